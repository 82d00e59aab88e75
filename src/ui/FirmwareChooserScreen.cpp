#include "ui/FirmwareChooserScreen.h"
#include "ui/HelpLinks.h"
#include "common/PropTypes.h"

namespace
{
    const char* const noFirmwareText = "No firmware available, are you connected to internet?";

    int currentPropType()
    {
        auto* manager = PropManager::getInstanceWithoutCreating();
        return manager != nullptr ? (int) manager->propType : 0;
    }
}

FirmwareChooserScreen::FirmwareChooserScreen()
    : AppScreen ("Firmware", 1),
      dialogs (std::make_unique<Dialogs>())
{
    addChildComponent (uploadButton);
    addChildComponent (firmwareBox);
    addAndMakeVisible (chooseFileButton);

    uploadButton.addListener (this);
    chooseFileButton.addListener (this);
    firmwareBox.addListener (this);

    HelpLinks::makeClickable (helpLabel, "need help? click here.", juce::Colour (0xffadd8e6), this);
    addAndMakeVisible (helpLabel);

    if (auto* catalogue = FirmwareManager::getInstance())
        catalogue->notifier.addListener (this);

    // A prop type chosen during an upload takes effect when it ends, possibly while
    // this screen is shown: the box must not keep offering the old type's images.
    if (auto* manager = PropManager::getInstance())
        manager->notifier.addListener (this);
}

FirmwareChooserScreen::~FirmwareChooserScreen()
{
    // Normally the catalogue is gone by now (it is deleted before the window);
    // a screen that dies first must not stay in its queue.
    if (auto* catalogue = FirmwareManager::getInstanceWithoutCreating())
        catalogue->notifier.removeListener (this);
    if (auto* manager = PropManager::getInstanceWithoutCreating())
        manager->notifier.removeListener (this);
}

void FirmwareChooserScreen::screenActivated()
{
    if (auto* catalogue = FirmwareManager::getInstanceWithoutCreating())
        if (! catalogue->hasFirmwares() || catalogue->offline)
            catalogue->refresh();

    updateFirmwareList();
}

void FirmwareChooserScreen::newMessage (const FirmwareManager::FirmwareManagerEvent&)
{
    updateFirmwareList();
}

void FirmwareChooserScreen::newMessage (const PropManager::PropManagerEvent& event)
{
    // Only what the list depends on: a prop that cannot be opened is reported on
    // every scan, and a rebuild each time would undo the user's pick in the box.
    if (event.type == PropManager::PropManagerEvent::propsChanged && ! (PropsSeen::now() == listedFor))
        updateFirmwareList();
}

FirmwareChooserScreen::PropsSeen FirmwareChooserScreen::PropsSeen::now()
{
    PropsSeen seen;
    seen.propType = currentPropType();
    seen.reference = referenceRevision();

    if (auto* manager = PropManager::getInstanceWithoutCreating())
    {
        seen.revisions = manager->getRevisions();
        seen.revisionsDiffer = manager->revisionsDiffer();
    }

    return seen;
}

bool FirmwareChooserScreen::PropsSeen::operator== (const PropsSeen& other) const
{
    return propType == other.propType && reference == other.reference
           && revisions == other.revisions && revisionsDiffer == other.revisionsDiffer;
}

int FirmwareChooserScreen::referenceRevision()
{
    auto* manager = PropManager::getInstanceWithoutCreating();
    if (manager == nullptr || manager->props.isEmpty())
        return -1;

    return (int) (juce::uint16) manager->props.getFirst()->hwRev;
}

juce::Array<int> FirmwareChooserScreen::revisionsNotFitting (const Firmware& firmware)
{
    // Without props the reference revision is -1, which no image fits.
    auto* manager = PropManager::getInstanceWithoutCreating();
    if (manager == nullptr || manager->props.isEmpty())
        return firmware.isCompatible (-1) ? juce::Array<int>() : juce::Array<int> (-1);

    // A prop that reported no revision (0) is left out: it takes no image made for a
    // revision whatever the user answers, so the question cannot offer it one.
    juce::Array<int> misfits;
    for (int revision : manager->getRevisions())
        if (revision != 0 && ! firmware.isCompatible (revision))
            misfits.add (revision);

    return misfits;
}

void FirmwareChooserScreen::notePick()
{
    // Every selection the list makes is its own; any other one is the user's.
    const int id = firmwareBox.getSelectedId();
    if (id == 0 || id == selectionNoted)
        return;

    userPick = listedFirmwares[id - 1];
    userPickIsLocal = userPick != nullptr && userPick == listedLocal;
    selectionNoted = id;
    showWritten = false;
}

void FirmwareChooserScreen::updateFirmwareList()
{
    notePick();

    auto* catalogue = FirmwareManager::getInstanceWithoutCreating();
    const bool catalogueHasFirmwares = catalogue != nullptr && catalogue->hasFirmwares();

    firmwareBox.clear (juce::dontSendNotification);
    firmwareBox.setTextWhenNoChoicesAvailable (noFirmwareText);

    listedFirmwares.clear();
    Firmware::Ptr custom, selected;

    if (catalogue != nullptr)
    {
        listedFirmwares = catalogue->getFirmwaresForType (currentPropType());
        custom = catalogue->customFirmware;
        selected = catalogue->selectedFirmware;
    }

    if (showWritten)
    {
        userPick = selected;
        userPickIsLocal = selected != nullptr && selected == custom;
    }

    listedFor = PropsSeen::now();
    listedLocal = custom;
    const int reference = listedFor.reference;
    int candidate = 0, picked = 0;

    for (int i = 0; i < listedFirmwares.size(); ++i)
    {
        auto* firmware = listedFirmwares.getObjectPointerUnchecked (i);
        const int id = i + 1;
        const bool isLocal = custom != nullptr && firmware == custom.get();

        // An image without data would only erase the props.
        if (firmware->data.isEmpty())
            continue;

        if (isLocal)
            firmwareBox.addItem (firmware->name + " (local)", id);
        else if (firmware->isCompatible (reference))
            firmwareBox.addItem (firmware->name, id);
        else
            continue;

        if (isLocal || (selected != nullptr && firmware == selected.get()))
            candidate = id;

        // A reload replaces the catalogue's records: the same file is the same pick.
        if (userPick != nullptr
            && (firmware == userPick.get()
                || (! isLocal && ! userPickIsLocal && firmware->name == userPick->name)))
            picked = id;
    }

    // Catalogue events come several times a second during a refresh; the user's
    // pick must outlast them, or "upload" would write another image.
    if (picked != 0)
    {
        candidate = picked;
        userPick = listedFirmwares[picked - 1];
    }
    else
    {
        userPick = nullptr;
    }

    const int numItems = firmwareBox.getNumItems();
    firmwareBox.setTextWhenNothingSelected (numItems == 0 ? noFirmwareText : "select a firmware");

    uploadButton.setVisible (catalogueHasFirmwares);
    firmwareBox.setVisible (catalogueHasFirmwares);
    // Orvane props of different revisions are refused on "Connect Props" already;
    // without props an upload would wait for them for ever.
    uploadButton.setEnabled (numItems > 0 && ! listedFor.revisionsDiffer && ! listedFor.revisions.isEmpty());

    if (candidate != 0)
        firmwareBox.setSelectedId (candidate, juce::dontSendNotification);
    else if (numItems > 0)
        firmwareBox.setSelectedItemIndex (0, juce::dontSendNotification);

    selectionNoted = firmwareBox.getSelectedId();
    repaint();
}

void FirmwareChooserScreen::buttonClicked (juce::Button* button)
{
    if (button == &uploadButton)
    {
        auto* catalogue = FirmwareManager::getInstanceWithoutCreating();
        if (catalogue == nullptr)
            return;

        auto* manager = PropManager::getInstanceWithoutCreating();
        if (manager == nullptr || manager->props.isEmpty())
            return;

        const int id = firmwareBox.getSelectedId();
        Firmware::Ptr chosen = id >= 1 ? listedFirmwares[id - 1] : listedFirmwares[0];
        if (chosen == nullptr)
            return;

        // Only a request: the upload step decides whether it is carried out.
        catalogue->requestedFirmware = chosen;
        userPick = nullptr;
        showWritten = true;
        selectionNoted = id;
        notifyScreenFinished();
    }
    else if (button == &chooseFileButton)
    {
        chooseLocalFile();
    }
}

void FirmwareChooserScreen::chooseLocalFile()
{
    juce::Component::SafePointer<FirmwareChooserScreen> safeThis (this);
    dialogs->chooseFirmwareFile ([safeThis] (const juce::File& file)
    {
        if (safeThis != nullptr && file != juce::File())
            safeThis->localFileChosen (file);
    });
}

void FirmwareChooserScreen::localFileChosen (const juce::File& file)
{
    auto* catalogue = FirmwareManager::getInstanceWithoutCreating();
    if (catalogue == nullptr)
        return;

    const int propType = currentPropType();
    juce::Component::SafePointer<FirmwareChooserScreen> safeThis (this);
    const Firmware::Ptr previous = catalogue->customFirmware;

    // Whatever the box showed before the file stays picked until the file is taken:
    // a file that is not taken changes nothing.
    notePick();

    if (! catalogue->setCustomFirmware (file, propType)
        || (catalogue->customFirmware != nullptr && catalogue->customFirmware->data.isEmpty()))
    {
        // An image without data is never offered: said like any other unusable file,
        // and the previous local firmware stays.
        catalogue->customFirmware = previous;

        dialogs->showWarning ("Bad file",
                              "The file you chose is either corrupted or not a firmware for "
                                  + propTypeDisplayNames[juce::jlimit (0, numPropTypes - 1, propType)] + ".",
                              [safeThis]
                              {
                                  if (safeThis != nullptr)
                                      safeThis->updateFirmwareList();
                              });
        return;
    }

    Firmware::Ptr local = catalogue->customFirmware;
    const auto misfits = local != nullptr ? revisionsNotFitting (*local) : juce::Array<int>();

    if (misfits.isEmpty())
    {
        selectLocalFile();
        return;
    }

    juce::StringArray names;
    for (int revision : misfits)
        names.addIfNotAlreadyThere (Firmware::getHwRevName (revision));

    // "Yes" answers for exactly the revisions named: a prop of another revision
    // plugged in later is not covered, and an upload to it is refused.
    auto covered = misfits;
    covered.removeAllInstancesOf (-1);

    dialogs->askYesNo ("Incompatible Hardware revision",
                       "The selected firmware is made for a different revision that the connected props (props are rev "
                           + names.joinIntoString (", ") + ", firmware is rev "
                           + Firmware::getHwRevName (local->hwRev)
                           + "\nAre you SURE you want to use this firmware ?",
                       [safeThis, local, previous, covered] (bool yes)
                       {
                           auto* fm = FirmwareManager::getInstanceWithoutCreating();
                           const bool stillThatFile = fm != nullptr && fm->customFirmware == local;   // not replaced meanwhile

                           // "No" is as if the file had never been chosen: the local
                           // file before it is back, and the pick in the box stays.
                           if (stillThatFile)
                           {
                               if (yes)
                                   fm->acceptRevisions (local, covered);
                               else
                                   fm->customFirmware = previous;
                           }

                           if (safeThis == nullptr)
                               return;

                           if (stillThatFile && yes)
                               safeThis->selectLocalFile();
                           else
                               safeThis->updateFirmwareList();
                       });
}

void FirmwareChooserScreen::selectLocalFile()
{
    // The new local file is the item to select: the pick before it is over.
    userPick = nullptr;
    showWritten = false;
    updateFirmwareList();
}

std::pair<juce::String, juce::Colour> FirmwareChooserScreen::getStatus() const
{
    const juce::Colour orange (0xffffa500), grey (0xffd3d3d3);
    auto* catalogue = FirmwareManager::getInstanceWithoutCreating();
    if (catalogue == nullptr)
        return { {}, grey };

    const bool hasAny = catalogue->hasFirmwares();
    const bool offline = catalogue->offline;

    if (hasAny && offline)
        return { "There were errors while downloading oneline firmwares, showing only local firmwares.", orange };

    if (hasAny)
    {
        juce::String text ("SELECT YOUR FIRMWARE \n\nIf your updater has been open for awhile, "
                           "restart to ensure the latest firmware versions have loaded");
        if (currentPropType() == 2)
            text << "\nselect your vurn type, or for all other props select \"spin(pixel count)\" "
                    "or next higher pixel count available \n\n\n"
                    "TO FIND THE CORRECT PIXEL COUNT FOR YOUR PROP \n"
                    "turn on your prop + count the number of pixels down the length \n"
                    "for staves it is 1/2 the total pixels \n"
                    "only count 1 column of leds down the length \n"
                    "don't count every LED around the prop - there are 2-4 LEDs per pixel";
        return { text, grey };
    }

    if (offline)
        return { "There were errors while downloading online firmwares and no local firmwares availables.", orange };

    if (catalogue->numToDownload != 0)
    {
        const int percent = (int) (catalogue->getDownloadProgress() * 100.0f);
        return { "Loading firmwares, please wait.... " + juce::String (percent) + "%", orange };
    }

    return { "No firmwares available online or locally right now.", orange };
}

void FirmwareChooserScreen::paint (juce::Graphics& g)
{
    const auto [text, colour] = getStatus();
    const int top = juce::jmin (getHeight(), 150);

    g.setColour (colour);
    g.drawFittedText (text, 40, 10, juce::jmax (0, getWidth() - 80), juce::jmax (0, top - 20),
                      juce::Justification::centred, 20);
}

void FirmwareChooserScreen::resized()
{
    const int w = getWidth(), h = getHeight();
    const int m = juce::jmin (h, 200);
    const int b = h - m;

    uploadButton.setBounds ((w - 100) / 2, b + (m - 40) / 2 - 50, 100, 40);
    chooseFileButton.setBounds ((w - 120) / 2, b + (m - 40) / 2, 120, 40);
    helpLabel.setBounds ((w - 450) / 2, (b - 30) / 2 + 40, 450, 30);
    firmwareBox.setBounds ((w - 450) / 2, (b - 30) / 2 + 80, 450, 30);
}

void FirmwareChooserScreen::mouseDown (const juce::MouseEvent& event)
{
    if (event.eventComponent == &helpLabel)
        HelpLinks::open (HelpLinks::updateArticle (currentPropType()));
}
