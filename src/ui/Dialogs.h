#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <functional>

/** The file chooser and message boxes of the firmware step. They run
    asynchronously, so the catalogue's events keep arriving while one is open;
    tests put a scripted version in their place. */
class Dialogs
{
public:
    virtual ~Dialogs() = default;

    /** Calls back with the chosen file, or with no file when cancelled. */
    virtual void chooseFirmwareFile (std::function<void (const juce::File&)> done);

    /** A warning with a single "OK" button. */
    virtual void showWarning (const juce::String& title, const juce::String& message,
                              std::function<void()> done);

    /** A warning asking "Yes" or "No"; Escape counts as "No". */
    virtual void askYesNo (const juce::String& title, const juce::String& message,
                           std::function<void (bool yes)> done);

private:
    std::unique_ptr<juce::FileChooser> chooser;
};
