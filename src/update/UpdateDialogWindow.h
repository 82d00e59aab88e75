#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "common/QueuedNotifier.h"
#include "update/AppUpdateEvent.h"

class AppUpdater;

/** Content of the dialog that offers a newer version: prompt, change log,
    progress bar, status line, and the buttons "Update", "Cancel" and
    "Download Manually". */
class UpdateDialogWindow : public juce::Component,
                           public juce::Button::Listener,
                           public QueuedNotifier<AppUpdateEvent>::Listener
{
public:
    static constexpr juce::uint32 backgroundColour   = 0xff555555;
    static constexpr juce::uint32 textColour         = 0xffd3d3d3;
    static constexpr juce::uint32 errorColour        = 0xffff4500;
    static constexpr juce::uint32 changelogColour    = 0xff3c3c3c;
    static constexpr juce::uint32 trackColour        = 0xff111111;
    static constexpr juce::uint32 progressColour     = 0xff32cd32;

    /** The status line after any failure of the download, its check or its install. */
    static constexpr const char* downloadErrorText = "There was a problem with the auto-update, please download the file manually.";

    /** Where the update is ready but could not be started; the dialog adds the
        file's full path. */
    static constexpr const char* notStartedText = "The update could not be started, please start it by hand";

    /** Why an update was refused, where the dialog can say more than downloadErrorText;
        the dialog adds the folder or name concerned. */
    static constexpr const char* otherUsersUpdateText = "An unfinished update by another user is in the program's folder; "
                                                        "that user must finish or undo it (by starting the program) first. The folder";
    static constexpr const char* reservedNameText = "The update was not installed: it holds a file under a name that the "
                                                    "update keeps for its own use";

    /** The status line beside such a reason. */
    static constexpr const char* refusedText = "The update was not installed (the reason is above).";
    /** Where the new program of an archive release did not start on this
        machine and the old release was put back; the dialog adds why, and the
        program's path. */
    static constexpr const char* cannotRunText = "The new version could not start on this machine, so the update was undone";
    static constexpr const char* cannotRunStatus = "The new version could not start here; your version was kept.";

    /** "Download Manually" where no web browser could be opened: the address is
        shown above whatever the text area held. */
    static constexpr const char* openByHandText = "No web browser could be opened. To download the update, open this address by hand";
    static constexpr const char* openByHandStatus = "No web browser could be opened, please open the address above by hand.";

    /** A dialog for the given updater (the one that shows it). */
    UpdateDialogWindow (AppUpdater& updater, const juce::String& message, const juce::String& changelog);

    /** A dialog for the process's updater. */
    UpdateDialogWindow (const juce::String& message, const juce::String& changelog);

    ~UpdateDialogWindow() override;

    void paint (juce::Graphics& g) override;
    void resized() override;
    void buttonClicked (juce::Button* button) override;
    void newMessage (const AppUpdateEvent& event) override;

    // For tests and the updater.
    juce::Label& getMessageLabel() noexcept                  { return messageLabel; }
    juce::TextEditor& getChangelogEditor() noexcept          { return changelogEditor; }
    juce::Label& getStatusLabel() noexcept                   { return statusLabel; }
    juce::TextButton& getUpdateButton() noexcept             { return updateButton; }
    juce::TextButton& getCancelButton() noexcept             { return cancelButton; }
    juce::TextButton& getDownloadManuallyButton() noexcept   { return downloadManuallyButton; }
    juce::Rectangle<int> getProgressBarBounds() const        { return progressBarBounds; }
    bool hasDownloadFailed() const noexcept                  { return downloadFailed; }

private:
    UpdateDialogWindow (AppUpdater* updater, const juce::String& message, const juce::String& changelog);
    void closeWindow();
    void showFailure (const juce::String& text);
    void showAbove (const juce::String& text, const juce::String& path);
    void showText (const juce::String& text);

    juce::WeakReference<AppUpdater> updater;

    juce::Label messageLabel;
    juce::TextEditor changelogEditor;
    juce::Label statusLabel;
    juce::TextButton updateButton { "Update" };
    juce::TextButton cancelButton { "Cancel" };
    juce::TextButton downloadManuallyButton { "Download Manually" };
    juce::Rectangle<int> progressBarBounds;
    bool downloadFailed = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpdateDialogWindow)
};
