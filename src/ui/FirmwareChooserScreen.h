#pragma once

#include "ui/AppScreen.h"
#include "ui/Dialogs.h"
#include "firmware/FirmwareManager.h"
#include "props/PropManager.h"

/** "Firmware": pick a catalogue image that suits the connected props, or a local file. */
class FirmwareChooserScreen : public AppScreen,
                              public juce::Button::Listener,
                              public juce::ComboBox::Listener,
                              public QueuedNotifier<FirmwareManager::FirmwareManagerEvent>::Listener,
                              private QueuedNotifier<PropManager::PropManagerEvent>::Listener
{
public:
    FirmwareChooserScreen();
    ~FirmwareChooserScreen() override;

    void mouseDown (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;
    void resized() override;
    void screenActivated() override;

    void buttonClicked (juce::Button* button) override;
    void comboBoxChanged (juce::ComboBox*) override {}
    void newMessage (const FirmwareManager::FirmwareManagerEvent& event) override;

    /** Rebuilds the box from the catalogue, the prop type and the first prop; on
        every catalogue event and every change of the props' type or revisions. */
    void updateFirmwareList();

    /** The status line (or the instructions) and its colour, as painted now. */
    std::pair<juce::String, juce::Colour> getStatus() const;

    /** Tests replace the file chooser and message boxes through this. */
    void setDialogs (std::unique_ptr<Dialogs> newDialogs)  { dialogs = std::move (newDialogs); }

    juce::ReferenceCountedArray<Firmware> listedFirmwares;
    juce::ComboBox firmwareBox;
    juce::TextButton uploadButton { "upload" };
    juce::TextButton chooseFileButton { "Choose local file" };
    juce::Label helpLabel;

private:
    void newMessage (const PropManager::PropManagerEvent& event) override;
    void chooseLocalFile();
    void localFileChosen (const juce::File& file);
    /** A local file was taken: it becomes the selected item. */
    void selectLocalFile();
    static int referenceRevision();
    static juce::Array<int> revisionsNotFitting (const Firmware& firmware);
    void notePick();

    /** What the box depends on of the props. */
    struct PropsSeen
    {
        int propType = -1, reference = -1;
        juce::Array<int> revisions;
        bool revisionsDiffer = false;

        static PropsSeen now();
        bool operator== (const PropsSeen& other) const;
    };

    std::unique_ptr<Dialogs> dialogs;
    PropsSeen listedFor;   // what the list was built for

    // The item the user picked in the box, kept across rebuilds while it is offered.
    Firmware::Ptr userPick;
    bool userPickIsLocal = false;
    Firmware::Ptr listedLocal;   // the local record as of the last rebuild
    int selectionNoted = 0;      // the selection the last rebuild made, or a pick noted since
    // Since "upload" handed the pick over, until the user picks again: the box shows the
    // image the last upload wrote, which a refused request leaves as it was.
    bool showWritten = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FirmwareChooserScreen)
};
