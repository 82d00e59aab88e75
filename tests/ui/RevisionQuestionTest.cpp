#include "ScreenWalk.h"

using namespace ui_test;

// Props plugged in, "Prop Type" and "Connect Props" clicked through, a local file
// picked on "Firmware", the revision question answered, then "upload" clicked when it
// can be. The question names every connected revision the file is not made for and
// "Yes" covers exactly those; a prop that reported no revision (0) is never named and
// never takes an image made for a revision, answer or not.
TEST (RevisionQuestion, YesCoversExactlyTheRevisionsItNames)
{
    enum Outcome { uploadDisabled, refused, complete };
    struct Case
    {
        const char* name;
        int propButton, productId;
        std::vector<int> revisions;   // in plugging order
        int fileRevision;
        bool answer;
        const char* named;            // the revisions in the question; nullptr: no question
        Outcome outcome;              // complete: every prop holds the file; otherwise none holds anything
    };
    const Case cases[] = {
        { "Tessely C, F; file E; yes",          0, 0x1000, { 0x300, 0x600 }, 0x500, true,  "C, F", complete },
        { "Tessely F, C; file E; yes",          0, 0x1000, { 0x600, 0x300 }, 0x500, true,  "C, F", complete },
        { "Tessely C, F; file E; no",           0, 0x1000, { 0x300, 0x600 }, 0x500, false, "C, F", uploadDisabled },
        { "Tessely C, none; file E; yes",       0, 0x1000, { 0x300, 0 },     0x500, true,  "C",    refused },
        { "Orvane none, E; file F; yes",        1, 0x1001, { 0, 0x500 },     0x600, true,  "E",    refused },
        { "Tessely C, none; file C",            0, 0x1000, { 0x300, 0 },     0x300, true,  nullptr, refused },
        { "Orvane none; file F",                1, 0x1001, { 0 },            0x600, true,  nullptr, refused },
        { "Tessely C, D; file D",               0, 0x1000, { 0x300, 0x400 }, 0x400, true,  nullptr, complete },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Bus bus;
        bus.manager->setPropType (0);
        // Images for revision G only: the box is shown, but offers none of them here.
        Catalogue catalogue ({ { "tess-g", 0x0105, 0x700, 0x1000 }, { "orv-g", 0x0201, 0x700, 0x1001 } });

        ScreenWalk walk;
        auto& script = walk.scriptDialogs();
        script.answer = c.answer;

        std::vector<int> ids;
        for (size_t i = 0; i < c.revisions.size(); ++i)
            ids.push_back (bus.plug (c.productId, c.revisions[i], "P" + std::to_string (i)));

        ASSERT_TRUE (click (*walk.propType.propButtons[c.propButton]));
        ASSERT_EQ (bus.manager->props.size(), (int) ids.size());
        ASSERT_TRUE (click (walk.connect.nextButton));
        ASSERT_EQ (walk.current(), "Firmware");

        script.nextFile = catalogue.localFile ("mine", c.fileRevision, c.productId);
        ASSERT_TRUE (click (walk.firmware.chooseFileButton));

        if (c.named == nullptr)
            EXPECT_TRUE (script.shown.isEmpty());
        else
            EXPECT_EQ (script.shown.joinIntoString ("\n---\n").toStdString(),
                       ("Incompatible Hardware revision|The selected firmware is made for a different revision that "
                        "the connected props (props are rev " + juce::String (c.named) + ", firmware is rev "
                        + Firmware::getHwRevName (c.fileRevision) + "\nAre you SURE you want to use this firmware ?")
                           .toStdString());

        const auto local = catalogue.manager->customFirmware;
        EXPECT_EQ (walk.firmware.firmwareBox.getText(), local != nullptr ? "mine (local)" : "");

        EXPECT_EQ (click (walk.firmware.uploadButton), c.outcome != uploadDisabled);
        if (c.outcome == complete)
        {
            EXPECT_TRUE (testing_support::runUntil ([&] { return walk.current() == "Complete"; }, 20000));
            ASSERT_NE (local, nullptr);
            for (int id : ids)
                EXPECT_EQ (propsim::flash (id), flashed (*local)) << "prop " << id;
            continue;
        }

        // Refused or never started: the upload ends at once, and nothing reaches a prop.
        EXPECT_TRUE (testing_support::runUntil ([&] { return ! bus.manager->isUploading; }, 20000));
        testing_support::pump (200);
        EXPECT_NE (walk.current(), "Complete");
        for (int id : ids)
            EXPECT_TRUE (propsim::flash (id).empty()) << "prop " << id;
    }
}
