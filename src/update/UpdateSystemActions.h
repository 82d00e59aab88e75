#pragma once

#include "common/DesktopLaunch.h"

/** What the self-update asks of the desktop: open a web page, start a file,
    show a file in the file manager, quit the application. Tests install their
    own implementation so that nothing is really started or quit. */
class UpdateSystemActions
{
public:
    virtual ~UpdateSystemActions() = default;

    virtual bool launchInBrowser (const juce::URL& url);
    /** Started once the file's program (or the desktop's opener) runs, watched
        for a moment (DesktopLaunch::startFile); blocks for that moment. */
    virtual DesktopLaunch::Outcome startFile (const juce::File& file);
    /** True once the file manager has been started, watched as startFile is. */
    virtual bool revealInFileManager (const juce::File& file);
    virtual void quitApplication();

    /** The implementation in use: the real one unless a test installed its own. */
    static UpdateSystemActions& get();

    /** For tests only: routes every action to the given object until it is
        called again with nullptr. The object must outlive its use. */
    static void setForTesting (UpdateSystemActions* actions);
};
