#include "update/UpdateSystemActions.h"

#include <juce_events/juce_events.h>
#include <atomic>

namespace
{
    std::atomic<UpdateSystemActions*> testActions { nullptr };
}

bool UpdateSystemActions::launchInBrowser (const juce::URL& url)
{
    return url.launchInDefaultBrowser();
}

bool UpdateSystemActions::startFile (const juce::File& file)
{
    return file.startAsProcess();
}

void UpdateSystemActions::revealInFileManager (const juce::File& file)
{
    file.revealToUser();
}

void UpdateSystemActions::quitApplication()
{
    juce::JUCEApplicationBase::quit();
}

UpdateSystemActions& UpdateSystemActions::get()
{
    if (auto* actions = testActions.load())
        return *actions;

    static UpdateSystemActions realActions;
    return realActions;
}

void UpdateSystemActions::setForTesting (UpdateSystemActions* actions)
{
    testActions = actions;
}
