/*
 * Runs the firmware step's dialogs on JUCE's asynchronous windows and passes each result to the
 * caller's done function; the calls return before the user answers.
 */
#include "ui/Dialogs.h"

void Dialogs::chooseFirmwareFile (std::function<void (const juce::File&)> done)
{
    // The FileChooser is kept as a member because launchAsync needs the chooser object to stay
    // alive until its callback has run.
    chooser = std::make_unique<juce::FileChooser> ("Choose a firmware file", juce::File(), "*.fwimg", true);
    chooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                          [done = std::move (done)] (const juce::FileChooser& fc)
                          {
                              // On cancel, getResult() is an empty juce::File, and that value goes
                              // to done as it is.
                              done (fc.getResult());
                          });
}

void Dialogs::showWarning (const juce::String& title, const juce::String& message,
                           std::function<void()> done)
{
    juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, title, message, "OK",
                                            nullptr,
                                            juce::ModalCallbackFunction::create ([done = std::move (done)] (int)
                                            {
                                                // An empty done is allowed here, and the box then
                                                // simply closes.
                                                if (done)
                                                    done();
                                            }));
}

void Dialogs::askYesNo (const juce::String& title, const juce::String& message,
                        std::function<void (bool)> done)
{
    juce::AlertWindow::showOkCancelBox (juce::MessageBoxIconType::WarningIcon, title, message, "Yes", "No",
                                        nullptr,
                                        juce::ModalCallbackFunction::create ([done = std::move (done)] (int result)
                                        {
                                            // showOkCancelBox reports 1 for the first button
                                            // ("Yes") and 0 for "No" or Escape.
                                            done (result != 0);
                                        }));
}
