#include "ScreenWalk.h"

using namespace ui_test;

// One Tessely C prop. On "Firmware" the user changes the box from the pre-selected
// tessely-2.1 to tessely-2.0 (and in one case then takes an earlier local file), a
// catalogue event comes, a local file is chosen and the revision question, if asked,
// answered; another catalogue event comes; "upload". "No" keeps what the box showed
// before the file; a file that is taken (one made for C, or "Yes") is selected and
// stays so. The prop holds what the box showed.
TEST (LocalFilePick, NoKeepsThePickAndATakenFileStaysSelected)
{
    struct Case
    {
        const char* name;
        bool earlierFile;       // an E file taken with "Yes" after the pick
        int fileRevision;
        bool answer;
        const char* shows;      // the box after the answer, and what "upload" writes
    };
    const Case cases[] = {
        { "E file, no",                         false, 0x500, false, "tessely-2.0" },
        { "E file, yes",                        false, 0x500, true,  "mine (local)" },
        { "C file, no question",                false, 0x300, true,  "mine (local)" },
        { "earlier E file, then E file, no",    true,  0x500, false, "earlier (local)" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Bus bus;
        bus.manager->setPropType (0);
        Catalogue catalogue ({ { "tessely-2.1", 0x0201, 0x300, 0x1000 }, { "tessely-2.0", 0x0200, 0x300, 0x1000 } });
        auto* fm = catalogue.manager;
        const auto catalogueEvent = [fm] { fm->notifier.addMessage (new FirmwareManager::FirmwareManagerEvent (
                                               FirmwareManager::FirmwareManagerEvent::downloadProgress)); };

        ScreenWalk walk;
        auto& script = walk.scriptDialogs();
        auto& box = walk.firmware.firmwareBox;

        const int prop = bus.plug (0x1000, 0x300, "P0");
        ASSERT_TRUE (click (*walk.propType.propButtons[0]));
        ASSERT_TRUE (click (walk.connect.nextButton));
        ASSERT_EQ (walk.current(), "Firmware");
        ASSERT_EQ (box.getText(), "tessely-2.1");
        ASSERT_TRUE (pick (box, "tessely-2.0"));

        if (c.earlierFile)
        {
            // Its own size, so its flash differs from the later file's.
            script.nextFile = catalogue.localFile ("earlier", 0x500, 0x1000, 800);
            script.answer = true;
            ASSERT_TRUE (click (walk.firmware.chooseFileButton));
            ASSERT_EQ (box.getText(), "earlier (local)");
        }
        catalogueEvent();

        script.shown.clear();
        script.nextFile = catalogue.localFile ("mine", c.fileRevision, 0x1000);
        script.answer = c.answer;
        ASSERT_TRUE (click (walk.firmware.chooseFileButton));
        EXPECT_EQ (script.shown.size(), c.fileRevision == 0x300 ? 0 : 1);
        EXPECT_EQ (box.getText(), c.shows);
        catalogueEvent();
        EXPECT_EQ (box.getText(), c.shows);

        const juce::String shows (c.shows);
        const auto expected = shows.endsWith (" (local)") ? fm->customFirmware : catalogue.byName (shows);
        ASSERT_NE (expected, nullptr);
        ASSERT_EQ (expected->name, shows.upToFirstOccurrenceOf (" (local)", false, false));

        ASSERT_TRUE (click (walk.firmware.uploadButton));
        EXPECT_TRUE (testing_support::runUntil ([&] { return walk.current() == "Complete"; }, 20000));
        EXPECT_EQ (propsim::flash (prop), flashed (*expected));
    }
}
