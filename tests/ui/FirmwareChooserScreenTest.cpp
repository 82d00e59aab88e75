#include "ScreenFixtures.h"
#include "ui/FirmwareChooserScreen.h"
#include "ui/HelpLinks.h"
#include "Pixels.h"
#include <BuildConfig.h>

using namespace ui_test;

namespace
{
    const juce::Colour orange (0xffffa500), grey (0xffd3d3d3);
    const char* const noFirmware = "No firmware available, are you connected to internet?";

    // Tessely images (0x1000) and Orvane images (0x1001) of two revisions.
    const std::vector<FirmwareSpec> images = {
        { "tess-c",   0x0105, 0x300, 0x1000 },
        { "tess-d",   0x0104, 0x400, 0x1000 },
        { "orv-c",    0x0201, 0x300, 0x1001 },
        { "orv-d-new",0x0200, 0x400, 0x1001 },
        { "orv-d-old",0x0109, 0x400, 0x1001 },
    };

    struct Chooser : ::testing::Test
    {
        explicit Chooser (const std::vector<FirmwareSpec>& list = images, bool serverFails = false)
            : catalogue (list, serverFails)
        {
            auto d = std::make_unique<ScriptedDialogs>();
            dialogs = d.get();
            screen = std::make_unique<FirmwareChooserScreen>();
            screen->setDialogs (std::move (d));
            screen->setSize (800, 500);
        }

        void connect (int type, const std::vector<int>& revisions)
        {
            bus.manager->setPropType (type);
            int i = 0;
            for (int rev : revisions)
                bus.plug (propTypeProductIds[type], rev, "F" + std::to_string (i++));
            bus.manager->checkDevices();
        }

        std::vector<std::pair<int, juce::String>> items() const
        {
            std::vector<std::pair<int, juce::String>> result;
            for (int i = 0; i < screen->firmwareBox.getNumItems(); ++i)
                result.push_back ({ screen->firmwareBox.getItemId (i), screen->firmwareBox.getItemText (i) });
            return result;
        }

        Bus bus;
        Catalogue catalogue;
        ScriptedDialogs* dialogs = nullptr;
        std::unique_ptr<FirmwareChooserScreen> screen;
    };

    using Items = std::vector<std::pair<int, juce::String>>;
}

TEST_F (Chooser, OffersTheImagesThatSuitTheFirstProp)
{
    struct Case { int type, revision; Items expected; };
    const Case cases[] = {
        // Orvane: only equal revisions; ids keep the list positions of hidden entries.
        { 2, 0x400, { { 2, "orv-d-new" }, { 3, "orv-d-old" } } },
        { 2, 0x300, { { 1, "orv-c" } } },
        // Tessely: C and D share firmware.
        { 1, 0x300, { { 1, "tess-c" }, { 2, "tess-d" } } },
        { 1, 0x400, { { 1, "tess-c" }, { 2, "tess-d" } } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE ("type " + std::to_string (c.type) + " rev " + std::to_string (c.revision));
        propsim::reset();
        connect (c.type, { c.revision, 0x700 });   // only the first prop counts
        screen->screenActivated();
        EXPECT_EQ (items(), c.expected);
        EXPECT_EQ (screen->firmwareBox.getSelectedId(), c.expected.front().first);
        EXPECT_TRUE (screen->firmwareBox.isVisible());
        EXPECT_TRUE (screen->uploadButton.isVisible());
        EXPECT_EQ (screen->uploadButton.isEnabled(), c.type == 1) << "Orvane props of two revisions are not flashed together";
        EXPECT_EQ (screen->firmwareBox.getTextWhenNothingSelected(), "select a firmware");
    }
}

TEST_F (Chooser, NoPropConnectedStillOffersTheLocalFile)
{
    connect (2, {});
    screen->screenActivated();
    EXPECT_TRUE (items().empty());
    EXPECT_TRUE (screen->firmwareBox.isVisible());
    EXPECT_FALSE (screen->uploadButton.isEnabled());
    EXPECT_EQ (screen->firmwareBox.getTextWhenNothingSelected(), noFirmware);
    EXPECT_EQ (screen->firmwareBox.getTextWhenNoChoicesAvailable(), noFirmware);

    // The local file is offered whatever its revision; with no prop the question
    // names the props' revision "unknown"; "Yes" keeps it.
    dialogs->nextFile = catalogue.localFile ("mine", 0x500, 0x1001);
    dialogs->answer = true;
    screen->buttonClicked (&screen->chooseFileButton);
    ASSERT_EQ (dialogs->shown.size(), 1);
    EXPECT_EQ (dialogs->shown[0], "Incompatible Hardware revision|The selected firmware is made for a different revision "
                                  "that the connected props (props are rev unknown, firmware is rev E\n"
                                  "Are you SURE you want to use this firmware ?");
    EXPECT_EQ (items(), (Items { { 4, "mine (local)" } }));
    EXPECT_EQ (screen->firmwareBox.getSelectedId(), 4);
    EXPECT_FALSE (screen->uploadButton.isEnabled()) << "no prop to upload to";
    EXPECT_TRUE (catalogue.manager->getAcceptedRevisions (catalogue.manager->customFirmware.get()).isEmpty())
        << "with no prop, \"Yes\" covers no revision";
}

// The question is asked whenever the file does not fit some connected prop, not only
// the first, and names that prop's revision; "Yes" covers only the revision named.
TEST_F (Chooser, TheRevisionQuestionCoversEveryConnectedProp)
{
    connect (1, { 0x300, 0x500 });
    screen->screenActivated();
    dialogs->nextFile = catalogue.localFile ("mine", 0x300, 0x1000);
    dialogs->answer = true;
    ASSERT_TRUE (click (screen->chooseFileButton));

    ASSERT_EQ (dialogs->shown.size(), 1);
    EXPECT_TRUE (dialogs->shown[0].contains ("(props are rev E, firmware is rev C\n"));
    const auto local = catalogue.manager->customFirmware;
    ASSERT_NE (local, nullptr);
    EXPECT_EQ (catalogue.manager->getAcceptedRevisions (local.get()), juce::Array<int> (0x500));
    EXPECT_EQ (items().back(), (std::pair<int, juce::String> { 3, "mine (local)" }));
}

TEST_F (Chooser, LocalFileIsPreselectedOverThePreviousSelection)
{
    connect (2, { 0x400 });
    catalogue.manager->selectedFirmware = catalogue.byName ("orv-d-old");
    screen->screenActivated();
    EXPECT_EQ (screen->firmwareBox.getSelectedId(), 3) << "the previous selection when it is offered";

    // A compatible local file is taken without a question and wins the selection.
    dialogs->nextFile = catalogue.localFile ("mine", 0x400, 0x1001);
    screen->buttonClicked (&screen->chooseFileButton);
    EXPECT_TRUE (dialogs->shown.isEmpty());
    EXPECT_EQ (items().back(), (std::pair<int, juce::String> { 4, "mine (local)" }));
    EXPECT_EQ (screen->firmwareBox.getSelectedId(), 4);

    // A previous selection that is not offered gives the first item.
    catalogue.manager->customFirmware = nullptr;
    catalogue.manager->selectedFirmware = catalogue.byName ("orv-c");
    screen->updateFirmwareList();
    EXPECT_EQ (screen->firmwareBox.getSelectedId(), 2);
}

// A rebuild keeps the item the user picked while that image is offered, also as the
// record a reload made of the same file; a new local file is selected as it is taken.
TEST_F (Chooser, RebuildsKeepTheUsersPickWhileItIsOffered)
{
    auto* fm = catalogue.manager;
    const auto postEvent = [fm] (int type) { fm->notifier.addMessage (new FirmwareManager::FirmwareManagerEvent (type)); };

    connect (2, { 0x400 });
    screen->screenActivated();
    ASSERT_EQ (screen->firmwareBox.getSelectedId(), 2);
    screen->firmwareBox.setSelectedId (3, juce::dontSendNotification);   // the user's pick: orv-d-old

    // A local file taken after the pick is selected.
    dialogs->nextFile = catalogue.localFile ("mine", 0x400, 0x1001);
    screen->buttonClicked (&screen->chooseFileButton);
    ASSERT_EQ (items().back(), (std::pair<int, juce::String> { 4, "mine (local)" }));
    EXPECT_EQ (screen->firmwareBox.getSelectedId(), 4);

    // Picked again, it outlasts every kind of event and the props' scan, and a reload.
    screen->firmwareBox.setSelectedId (3, juce::dontSendNotification);
    const auto before = catalogue.byName ("orv-d-old");
    for (int type : { FirmwareManager::FirmwareManagerEvent::downloadProgress,
                      FirmwareManager::FirmwareManagerEvent::downloadError,
                      FirmwareManager::FirmwareManagerEvent::firmwaresLoaded })
    {
        postEvent (type);
        EXPECT_EQ (screen->firmwareBox.getSelectedId(), 3) << "event " << type;
    }
    bus.plug (0x1001, 0x300, "F9");   // another revision: the props rebuild the box too
    bus.manager->checkDevices();
    ASSERT_EQ (bus.manager->props.size(), 2);
    fm->reloadLocalFirmwares();
    testing_support::pump (30);
    ASSERT_NE (catalogue.byName ("orv-d-old"), before) << "a reload makes new records";
    EXPECT_EQ (screen->firmwareBox.getSelectedId(), 3);
    EXPECT_EQ (screen->listedFirmwares[2], catalogue.byName ("orv-d-old"));

    // The picked image goes from the catalogue: the pre-selection again (the local file).
    ASSERT_TRUE ((catalogue.folder / "catalogue/orv-d-old.fwimg").deleteFile());
    fm->reloadLocalFirmwares();
    testing_support::pump (30);
    EXPECT_EQ (items(), (Items { { 2, "orv-d-new" }, { 3, "mine (local)" } }));
    EXPECT_EQ (screen->firmwareBox.getSelectedId(), 3);
    postEvent (FirmwareManager::FirmwareManagerEvent::downloadProgress);
    EXPECT_EQ (screen->firmwareBox.getSelectedId(), 3);
}

// "upload" only asks for the chosen image: the upload step decides whether it is
// written, and only then does it become the selected firmware.
TEST_F (Chooser, UploadRequestsTheChosenFirmwareAndFinishes)
{
    ScreenRecorder recorder;
    screen->addScreenListener (&recorder);
    connect (2, { 0x400 });
    screen->screenActivated();
    screen->firmwareBox.setSelectedId (3, juce::dontSendNotification);

    screen->buttonClicked (&screen->uploadButton);
    EXPECT_EQ (catalogue.manager->requestedFirmware, catalogue.byName ("orv-d-old"));
    EXPECT_EQ (catalogue.manager->selectedFirmware, nullptr);
    EXPECT_EQ (recorder.finished, std::vector<AppScreen*> { screen.get() });

    // No selection in the box: the first entry of the list.
    screen->firmwareBox.setSelectedId (0, juce::dontSendNotification);
    screen->buttonClicked (&screen->uploadButton);
    EXPECT_EQ (catalogue.manager->requestedFirmware, catalogue.byName ("orv-c"));
    EXPECT_EQ (catalogue.manager->selectedFirmware, nullptr);
}

TEST_F (Chooser, BadFileMessagesNameThePropType)
{
    struct Case { int type; juce::File file; const char* ending; };
    auto invalid = fwtest::write (catalogue.folder / "picked/broken.fwimg", fwtest::bytesOf ("not a zip"));
    const auto orvaneFile = catalogue.localFile ("orv", 0x300, 0x1001);
    const Case cases[] = {
        { 1, invalid,    "Tessely 2.0." },
        { 2, invalid,    "Orvane." },
        { 1, orvaneFile, "Tessely 2.0." },   // an image of the other type
    };
    for (const auto& c : cases)
    {
        connect (c.type, {});
        dialogs->shown.clear();
        dialogs->nextFile = c.file;
        screen->buttonClicked (&screen->chooseFileButton);
        EXPECT_EQ (dialogs->shown, juce::StringArray (juce::String ("Bad file|The file you chose is either corrupted or not a firmware for ")
                                                      + c.ending));
        EXPECT_EQ (catalogue.manager->customFirmware, nullptr);
    }
    EXPECT_EQ (invalid.loadFileAsString(), "not a zip") << "the chosen file is left alone";

    // Cancelling the chooser changes nothing.
    dialogs->shown.clear();
    dialogs->nextFile = juce::File();
    screen->buttonClicked (&screen->chooseFileButton);
    EXPECT_TRUE (dialogs->shown.isEmpty());
}

TEST_F (Chooser, NoOnTheRevisionQuestionRemovesTheLocalFile)
{
    connect (2, { 0x300 });
    screen->screenActivated();
    dialogs->nextFile = catalogue.localFile ("other-rev", 0x400, 0x1001);
    dialogs->answer = false;
    screen->buttonClicked (&screen->chooseFileButton);
    ASSERT_EQ (dialogs->shown.size(), 1);
    EXPECT_TRUE (dialogs->shown[0].contains ("(props are rev C, firmware is rev D\n"));
    EXPECT_EQ (catalogue.manager->customFirmware, nullptr);
    EXPECT_EQ (items(), (Items { { 1, "orv-c" } }));
}

TEST_F (Chooser, LayoutAndHelpText)
{
    EXPECT_EQ (screen->helpLabel.getBounds(), juce::Rectangle<int> (175, 175, 450, 30));
    EXPECT_EQ (screen->firmwareBox.getBounds(), juce::Rectangle<int> (175, 215, 450, 30));
    EXPECT_EQ (screen->uploadButton.getBounds(), juce::Rectangle<int> (350, 330, 100, 40));
    EXPECT_EQ (screen->chooseFileButton.getBounds(), juce::Rectangle<int> (340, 380, 120, 40));

    OpenedLinks links;
    for (int type : { 1, 2 })
    {
        bus.manager->setPropType (type);
        screen->mouseDown (pressOn (screen->helpLabel, *screen));
    }
    screen->mouseDown (pressOn (*screen, *screen));
    EXPECT_EQ (links.urls, juce::StringArray (BuildConfig::helpType1UpdateURL, BuildConfig::helpType2UpdateURL));
}

TEST_F (Chooser, StatusTextsAndColours)
{
    connect (2, { 0x300 });
    screen->screenActivated();
    auto* fm = catalogue.manager;

    auto status = screen->getStatus();
    EXPECT_TRUE (status.first.startsWith ("SELECT YOUR FIRMWARE \n\nIf your updater has been open for awhile, restart"));
    EXPECT_TRUE (status.first.contains ("select \"spin(pixel count)\" or next higher pixel count available \n\n\nTO FIND"));
    EXPECT_EQ (status.second, grey);
    EXPECT_TRUE (containsColour (snapshot (*screen), { 40, 10, 720, 130 }, grey));

    bus.manager->setPropType (1);
    EXPECT_EQ (screen->getStatus().first, "SELECT YOUR FIRMWARE \n\nIf your updater has been open for awhile, "
                                          "restart to ensure the latest firmware versions have loaded");

    fm->offline = true;
    status = screen->getStatus();
    EXPECT_EQ (status.first, "There were errors while downloading oneline firmwares, showing only local firmwares.");
    EXPECT_EQ (status.second, orange);
    EXPECT_TRUE (containsColour (snapshot (*screen), { 40, 10, 720, 130 }, orange));
}

namespace
{
    struct EmptyChooser : Chooser { EmptyChooser() : Chooser ({}) {} };
}

TEST_F (EmptyChooser, StatusWhileLoadingAndWithNothing)
{
    auto* fm = catalogue.manager;
    screen->updateFirmwareList();
    EXPECT_FALSE (screen->firmwareBox.isVisible());
    EXPECT_FALSE (screen->uploadButton.isVisible());
    EXPECT_EQ (screen->getStatus(), (std::pair<juce::String, juce::Colour> { "No firmwares available online or locally right now.", orange }));

    {
        const juce::ScopedLock sl (fm->getLock());
        fm->fileProgress = { 1.0f, 0.5f, 0.0f };
    }
    fm->numToDownload = 3;
    EXPECT_EQ (screen->getStatus(), (std::pair<juce::String, juce::Colour> { "Loading firmwares, please wait.... 50%", orange }));
    EXPECT_TRUE (containsColour (snapshot (*screen), { 40, 10, 720, 130 }, orange));

    fm->offline = true;
    EXPECT_EQ (screen->getStatus().first, "There were errors while downloading online firmwares and no local firmwares availables.");

    // A local file with an empty catalogue: offered and selected, but still hidden.
    fm->offline = false;
    fm->numToDownload = 0;
    connect (2, { 0x300 });
    dialogs->nextFile = catalogue.localFile ("mine", 0x300, 0x1001);
    screen->buttonClicked (&screen->chooseFileButton);
    EXPECT_EQ (items(), (Items { { 1, "mine (local)" } }));
    EXPECT_TRUE (screen->uploadButton.isEnabled());
    EXPECT_FALSE (screen->uploadButton.isVisible());
    EXPECT_FALSE (screen->firmwareBox.isVisible());
}

// Entering the screen refreshes the catalogue only when it is empty or its last list
// request failed.
TEST (ChooserActivation, RefreshesOnlyAnEmptyOrOfflineCatalogue)
{
    struct Case { const char* name; std::vector<FirmwareSpec> images; bool serverFails; int activations, listRequests; };
    const Case cases[] = {
        { "empty catalogue",            {},     false, 1, 2 },
        { "after a failed list request", {},    true,  1, 2 },
        { "ready catalogue",            images, false, 2, 1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Bus bus;
        Catalogue catalogue (c.images, c.serverFails);
        FirmwareChooserScreen screen;
        ASSERT_EQ (catalogue.manager->offline.load(), c.serverFails);

        for (int i = 0; i < c.activations; ++i)
            screen.screenActivated();

        if (c.listRequests > 1)
            catalogue.waitForRefresh (c.listRequests);
        else
            testing_support::pump (100);

        EXPECT_EQ (catalogue.listRequests.load(), c.listRequests);
        EXPECT_FALSE (catalogue.manager->isThreadRunning());
    }
}

namespace
{
    void expectEmptyVisibleBox (const FirmwareChooserScreen& screen)
    {
        EXPECT_EQ (screen.firmwareBox.getNumItems(), 0);
        EXPECT_TRUE (screen.firmwareBox.isVisible());
        EXPECT_TRUE (screen.uploadButton.isVisible());
        EXPECT_FALSE (screen.uploadButton.isEnabled());
        EXPECT_EQ (screen.firmwareBox.getSelectedId(), 0);
        EXPECT_EQ (screen.firmwareBox.getTextWhenNothingSelected(), noFirmware);
    }

    struct TesselyOnlyChooser : Chooser
    {
        TesselyOnlyChooser() : Chooser ({ { "tess-c", 0x0105, 0x300, 0x1000 }, { "tess-d", 0x0104, 0x400, 0x1000 } }) {}
    };
}

TEST_F (Chooser, NoImageForTheFirstPropsRevisionGivesAnEmptyVisibleBox)
{
    // Orvane images exist, but none for revision E.
    connect (2, { 0x500 });
    screen->screenActivated();
    expectEmptyVisibleBox (*screen);
}

TEST_F (TesselyOnlyChooser, ImagesOfTheOtherTypeOnlyGiveAnEmptyVisibleBox)
{
    // Tessely images of both revisions, an Orvane prop of a revision they were built for.
    connect (2, { 0x300 });
    screen->screenActivated();
    expectEmptyVisibleBox (*screen);
}

// The props or their type change while the screen is built (a type chosen during an
// upload takes effect when it ends): the box follows at once, without an activation
// or a catalogue event.
TEST_F (Chooser, BoxFollowsThePropsAndTheirType)
{
    connect (2, { 0x300 });
    screen->screenActivated();
    ASSERT_EQ (items(), (Items { { 1, "orv-c" } }));
    ASSERT_TRUE (screen->uploadButton.isEnabled());

    // An Orvane prop of another revision joins: "upload" is disabled until it goes.
    const int other = bus.plug (0x1001, 0x400, "O2");
    bus.manager->checkDevices();
    EXPECT_EQ (items(), (Items { { 1, "orv-c" } }));
    EXPECT_FALSE (screen->uploadButton.isEnabled());
    propsim::unplug (other);
    bus.manager->checkDevices();
    EXPECT_TRUE (screen->uploadButton.isEnabled());

    // The new type takes effect and the scan lists a prop of it.
    bus.manager->setPropType (1);
    bus.plug (0x1000, 0x400, "T1");
    bus.manager->checkDevices();
    EXPECT_EQ (items(), (Items { { 1, "tess-c" }, { 2, "tess-d" } }));

    // Changes that leave the type and the props' revisions as they were keep the
    // user's pick in the box: a second prop of the same revision, and a device that
    // cannot be opened, which every scan reports.
    screen->firmwareBox.setSelectedId (2, juce::dontSendNotification);
    bus.plug (0x1000, 0x400, "T2");
    bus.manager->checkDevices();
    ASSERT_EQ (bus.manager->props.size(), 2);
    propsim::DeviceSpec unopenable;
    unopenable.productId = 0x1000;
    unopenable.productString = L"Tessely Bootloader";
    unopenable.serialNumber = L"LOCKED";
    unopenable.refuseOpen = true;
    propsim::plug (unopenable);
    bus.manager->checkDevices();
    bus.manager->checkDevices();
    EXPECT_EQ (screen->firmwareBox.getSelectedId(), 2);

    // A prop of another revision rebuilds the box (the Orvane case above shows it
    // behind the same first prop); the pick, still offered, stays.
    bus.plug (0x1000, 0x300, "T3");
    bus.manager->checkDevices();
    ASSERT_EQ (bus.manager->props.size(), 3);
    EXPECT_EQ (screen->firmwareBox.getSelectedId(), 2);

    // The props go: no reference revision, nothing offered.
    propsim::reset();
    bus.manager->checkDevices();
    EXPECT_TRUE (items().empty());
    EXPECT_FALSE (screen->uploadButton.isEnabled());
}

namespace
{
    struct ChooserWithEmptyImage : Chooser
    {
        ChooserWithEmptyImage() : Chooser ({ { "orv-new-empty", 0x0300, 0x300, 0x1001, true },
                                             { "orv-old",       0x0200, 0x300, 0x1001 } }) {}
    };
}

// An image without data would only erase the props: never offered, neither from the
// catalogue nor as a local file, which is refused like a bad one.
TEST_F (ChooserWithEmptyImage, ImagesWithoutDataAreNeverOffered)
{
    connect (2, { 0x300 });
    ASSERT_NE (catalogue.byName ("orv-new-empty"), nullptr) << "the reader takes an image without data";
    catalogue.manager->selectedFirmware = catalogue.byName ("orv-new-empty");
    screen->screenActivated();
    EXPECT_EQ (items(), (Items { { 2, "orv-old" } }));
    EXPECT_EQ (screen->firmwareBox.getSelectedId(), 2);

    // A usable local file first, then one without data: "Bad file", the first stays.
    dialogs->nextFile = catalogue.localFile ("mine", 0x300, 0x1001);
    screen->buttonClicked (&screen->chooseFileButton);
    const auto kept = catalogue.manager->customFirmware;
    ASSERT_NE (kept, nullptr);

    dialogs->nextFile = catalogue.localFile ("empty", 0x300, 0x1001, 0);
    screen->buttonClicked (&screen->chooseFileButton);
    EXPECT_EQ (dialogs->shown, juce::StringArray ("Bad file|The file you chose is either corrupted or not a firmware for Orvane."));
    EXPECT_EQ (catalogue.manager->customFirmware, kept);
    EXPECT_EQ (items(), (Items { { 2, "orv-old" }, { 3, "mine (local)" } }));
}
