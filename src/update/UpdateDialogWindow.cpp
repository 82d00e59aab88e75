/*
 * Builds the update dialog's content and keeps it in step with an updater. Button clicks go to the
 * updater (start the download) or to the browser (open the download address), and the updater's
 * events come back through newMessage. Those events change the status line, the text area and the
 * progress bar. The updater is held as a weak reference, so every use first checks that it still
 * exists. Once showFailure runs, downloadFailed stays set: paint then draws a full bar in the
 * error colour, and Update stays disabled.
 */
#include "update/UpdateDialogWindow.h"

#include "update/AppUpdater.h"
#include "update/UpdateSystemActions.h"

// Delegates, by way of the reference constructor, to the pointer constructor with the process's
// updater.
UpdateDialogWindow::UpdateDialogWindow (const juce::String& message, const juce::String& changelog)
    : UpdateDialogWindow (AppUpdater::getInstance(), message, changelog)
{
}

UpdateDialogWindow::UpdateDialogWindow (AppUpdater& owner, const juce::String& message, const juce::String& changelog)
    : UpdateDialogWindow (&owner, message, changelog)
{
}

UpdateDialogWindow::UpdateDialogWindow (AppUpdater* owner, const juce::String& message, const juce::String& changelog)
    : updater (owner)
{
    addAndMakeVisible (messageLabel);
    addAndMakeVisible (changelogEditor);
    addAndMakeVisible (statusLabel);

    messageLabel.setColour (juce::Label::textColourId, juce::Colour (textColour));
    messageLabel.setText (message, juce::dontSendNotification);

    statusLabel.setColour (juce::Label::textColourId, juce::Colour (textColour));
    statusLabel.setText ("Click \"Update\" to continue...", juce::dontSendNotification);

    changelogEditor.setMultiLine (true, true);
    changelogEditor.setColour (juce::TextEditor::backgroundColourId, juce::Colour (changelogColour));
    changelogEditor.setColour (juce::TextEditor::textColourId, juce::Colour (textColour));
    changelogEditor.setScrollBarThickness (8);
    changelogEditor.setReadOnly (true);
    changelogEditor.setText (changelog, false);

    // Every button reports to buttonClicked on this component.
    for (auto* button : { &updateButton, &cancelButton, &downloadManuallyButton })
    {
        addAndMakeVisible (button);
        button->addListener (this);
    }

    setSize (500, 400);

    // Registers for the updater's events so that newMessage receives them.
    if (owner != nullptr)
        owner->getNotifier().addListener (this);
}

UpdateDialogWindow::~UpdateDialogWindow()
{
    // The weak reference yields null once the updater is gone; there is then no notifier to leave.
    if (auto* u = updater.get())
        u->getNotifier().removeListener (this);
}

void UpdateDialogWindow::resized()
{
    // Laid out from the bottom up. At the 500 x 400 size, the reduced area is 480 x 380. The
    // button row is y 370 to 390: Cancel at x 390 to 490, Update at 280 to 380, and Download
    // Manually at 120 to 270. Above them come the bar (y 352 to 360), the status line (334 to
    // 350), and the message (10 to 110), which leaves the change log 184 px (120 to 304).
    auto area = getLocalBounds().reduced (10);

    auto buttonRow = area.removeFromBottom (20);
    cancelButton.setBounds (buttonRow.removeFromRight (100));
    buttonRow.removeFromRight (10);
    updateButton.setBounds (buttonRow.removeFromRight (100));
    buttonRow.removeFromRight (10);
    downloadManuallyButton.setBounds (buttonRow.removeFromRight (150));

    area.removeFromBottom (10);
    progressBarBounds = area.removeFromBottom (8);
    area.removeFromBottom (2);
    statusLabel.setBounds (area.removeFromBottom (16));
    area.removeFromBottom (30);

    messageLabel.setBounds (area.removeFromTop (100));
    area.removeFromTop (10);
    changelogEditor.setBounds (area);
}

void UpdateDialogWindow::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (backgroundColour));

    // The bar has no component of its own; paint draws the track and then the filled part over it.
    const auto bar = progressBarBounds.toFloat();
    g.setColour (juce::Colour (trackColour));
    g.fillRoundedRectangle (bar, 2.0f);

    const auto* u = updater.get();
    const float fraction = downloadFailed ? 1.0f : (u != nullptr ? u->getProgress() : 0.0f);

    g.setColour (juce::Colour (downloadFailed ? errorColour : progressColour));
    g.fillRoundedRectangle (bar.withWidth (juce::jmax (0.0f, bar.getWidth() * fraction)), 2.0f);
}

void UpdateDialogWindow::closeWindow()
{
    // Ends the modal state of the window that holds this component, with result 0.
    if (auto* window = getTopLevelComponent())
        window->exitModalState (0);
}

void UpdateDialogWindow::buttonClicked (juce::Button* button)
{
    if (button == &updateButton)
    {
        if (auto* u = updater.get())
            u->downloadUpdate();
    }
    else if (button == &cancelButton)
    {
        closeWindow();
    }
    else if (button == &downloadManuallyButton)
    {
        auto* u = updater.get();

        // The update is being put in place; a second copy by hand could only get in its way.
        if (u != nullptr && u->isInstalling())
            return;

        if (u == nullptr)
        {
            closeWindow();
            return;
        }

        // The same address the browser would open, built from the updater's base and file name.
        const auto address = u->getDownloadURLBase() + u->getDownloadFileName();

        if (UpdateSystemActions::get().launchInBrowser (juce::URL (address)))
        {
            closeWindow();
            return;
        }

        // Closing would leave the user with nothing: the address stays on show,
        // where it can be selected and copied, above what was there.
        const auto current = changelogEditor.getText();

        // Repeated clicks would otherwise stack the address once more above itself each time.
        if (! current.startsWith (openByHandText))
            showText (juce::String (openByHandText) + ":\n" + address + "\n\n" + current);

        statusLabel.setText (openByHandStatus, juce::dontSendNotification);
    }
}

void UpdateDialogWindow::newMessage (const AppUpdateEvent& event)
{
    switch (event.type)
    {
        case AppUpdateEvent::downloadStarted:
            statusLabel.setText ("Downloading update...", juce::dontSendNotification);
            break;

        // Repainting is enough, because paint reads the progress from the updater itself.
        case AppUpdateEvent::downloadProgress:
            repaint();
            break;

        case AppUpdateEvent::downloadError:
            // With no reason given, only the generic text appears. With one, the reason and the
            // file go into the text area, and the status line points to them.
            if (event.message.isEmpty())
            {
                showFailure (downloadErrorText);
                break;
            }

            showAbove (event.message, event.file);
            showFailure (refusedText);
            break;

        case AppUpdateEvent::updateNotStarted:
            // The text area gets notStartedText with the file's path, then the event's message if
            // there is one.
            showText (juce::String (notStartedText) + ":\n" + event.file + "\n"
                      + (event.message.isNotEmpty() ? "\n" + event.message + "\n" : juce::String()));
            showFailure (juce::String (notStartedText) + " (its path is above).");
            break;

        case AppUpdateEvent::updateCannotRun:
            showText (juce::String (cannotRunText) + ":\n" + event.message + "\n\nYour version is in place, as it was:\n"
                      + event.file + "\n");
            showFailure (cannotRunStatus);
            break;

        default:
            break;
    }
}

void UpdateDialogWindow::showAbove (const juce::String& text, const juce::String& path)
{
    // The path goes where it can be read whole and copied: the status line holds
    // one short line.
    showText (text + ":\n" + path + "\n");
}

void UpdateDialogWindow::showText (const juce::String& text)
{
    // Replaces the change log entirely; the caret moves to the top so the start of the new text is
    // visible.
    changelogEditor.setText (text, false);
    changelogEditor.moveCaretToTop (false);
}

void UpdateDialogWindow::showFailure (const juce::String& text)
{
    statusLabel.setText (text, juce::dontSendNotification);
    statusLabel.setColour (juce::Label::textColourId, juce::Colour (errorColour));
    downloadFailed = true;
    repaint();
    // Nothing shown here enables Update again, so a failed attempt cannot be retried from this
    // dialog.
    updateButton.setEnabled (false);
}
