/*
 * Forwards each desktop action to DesktopLaunch or to JUCE's application quit, and hands out the
 * object to use: one that a test installed through setForTesting, or else a single function-local
 * static instance.
 */
#include "update/UpdateSystemActions.h"

#include "common/DesktopLaunch.h"

#include <juce_events/juce_events.h>
#include <atomic>

namespace
{
    std::atomic<UpdateSystemActions*> testActions { nullptr };
}

bool UpdateSystemActions::launchInBrowser (const juce::URL& url)
{
    return DesktopLaunch::openInBrowser (url);
}

DesktopLaunch::Outcome UpdateSystemActions::startFile (const juce::File& file)
{
    return DesktopLaunch::startFile (file);
}

bool UpdateSystemActions::revealInFileManager (const juce::File& file)
{
    return DesktopLaunch::revealInFileManager (file);
}

void UpdateSystemActions::quitApplication()
{
    juce::JUCEApplicationBase::quit();
}

UpdateSystemActions& UpdateSystemActions::get()
{
    // Read on every call, so installing or clearing a test object takes effect at the next get.
    if (auto* actions = testActions.load())
        return *actions;

    static UpdateSystemActions realActions;
    return realActions;
}

void UpdateSystemActions::setForTesting (UpdateSystemActions* actions)
{
    testActions = actions;
}
