// Writes a small seed corpus for each fuzz target: fuzz_seeds <folder>
// gives <folder>/<target>/<n> files, all made here from the formats' rules.

#include "firmware/FwimgBuilder.h"
#include "update/UpdatePlatform.h"

#include <iostream>

namespace
{
    // Writes each added input into folder as its own file, named by a running count.
    struct Corpus
    {
        juce::File folder;
        int count = 0;

        void add (const juce::MemoryBlock& bytes)
        {
            // The count is raised before use, so the first seed is file "1", the second "2", and
            // so on.
            folder.getChildFile (juce::String (++count)).replaceWithData (bytes.getData(), bytes.getSize());
        }

        void add (const juce::String& text) { add (fwtest::bytesOf (text)); }
    };

    // The target's folder is emptied first, so a rerun replaces the old seeds instead of adding to
    // them, and the count starts again from 0.
    Corpus corpus (const juce::File& root, const char* target)
    {
        Corpus c { root.getChildFile (target) };
        c.folder.deleteRecursively();
        c.folder.createDirectory();
        return c;
    }

    void fwimgSeeds (Corpus c)
    {
        using namespace fwtest;

        // Each of the three images is built twice, with deflate true and with false, which gives
        // six seeds.
        for (auto deflate : { true, false })
        {
            c.add (fwimg (imageBytes (61), metaJson (0x010A, 0x300, 0x1000), deflate));
            c.add (fwimg (imageBytes (0), metaJson (0x0109, 0x800, 0x1001), deflate));
            c.add (fwimg (imageBytes (600, 3), "{}", deflate));
        }

        // Meta that is a JSON array, not an object.
        c.add (fwimg (imageBytes (1), "[1, 2]"));
        // Numbers far out of range, a negative fraction, and a product id given as a string.
        c.add (fwimg (imageBytes (1), R"({"fw_rev": 1e300, "hw_rev": -2.5, "usb_pid": "4097"})"));
        // Entry names that differ from "meta" and "data" by case or by a folder, a missing meta,
        // and an entry beside the two.
        c.add (zipOf ({ { "META", bytesOf ("{}") }, { "DATA", imageBytes (10) } }));
        c.add (zipOf ({ { "fw/meta", bytesOf ("{}") }, { "fw/data", imageBytes (10) } }));
        c.add (zipOf ({ { "data", imageBytes (10) } }));
        c.add (zipOf ({ { "meta", bytesOf ("{}"), false }, { "data", imageBytes (100), false },
                        { "notes.txt", bytesOf ("other entries are ignored") } }));
    }

    void listSeeds (Corpus c)
    {
        c.add (R"({"files":["a.fwimg","b 1.fwimg"]})");
        c.add (R"({"clear":true,"files":["Tessely_1.10.fwimg"]})");
        c.add (R"({"clear":false,"files":[]})");
        // Names that are paths, empty, "." or "..", or not strings at all.
        c.add (R"({"files":["../up.fwimg","sub/x.fwimg","..","." ,"c:\\x.fwimg","~/x.fwimg","",5,null]})");
        c.add (R"({"clear":"true","files":"a.fwimg"})");
        c.add (R"({"other":{"files":["a"]}})");
        c.add (R"([{"files":["a.fwimg"]}])");
        c.add ("not json");
        c.add ("{\"files\":[\"\\u00e9t\\u00e9.fwimg\"]}");
    }

    void descriptionSeeds (Corpus c)
    {
        // Key names are built from UpdatePlatform::keyPrefix, so they are the same names the
        // platform keys use.
        const juce::String installer = juce::String ("\"") + UpdatePlatform::keyPrefix + "Installer\"";
        const juce::String extension = juce::String ("\"") + UpdatePlatform::keyPrefix + "Extension\"";

        c.add (R"({"version":"1.2.0","changelog":["a","b"]})");
        c.add (R"({"version":"1.2.0","testing":true})");
        // Archive entries with a missing version or a changelog that holds a number.
        c.add (R"({"version":"2","changelog":"x","archives":[{"version":"1.1.9","changelog":["q"]},{"changelog":[1]}]})");
        c.add ("{\"version\":\"1.10.0\"," + installer + ":\"exe\"}");
        c.add ("{\"version\":\"1.2\"," + extension + ":\"tar.gz\",\"testing\":\"no\"}");
        c.add (R"({"version":"1.1.9"})");
        c.add (R"({"version":"-1.99999999999.3","testing":0})");
        c.add (R"([1,2])");
    }

    void propReplySeeds (Corpus c)
    {
        auto reply = [] (std::initializer_list<int> bytes, const char* text = "", size_t textAt = 0)
        {
            // A 64-byte block filled with zeros, whose leading bytes are then set.
            juce::MemoryBlock block (64, true);
            size_t i = 0;
            for (auto b : bytes)
                block[i++] = (char) b;
            // The text stops at the block's end, so textAt plus its length never writes past byte
            // 63.
            for (size_t t = 0; text[t] != 0 && textAt + t < 64; ++t)
                block[textAt + t] = text[t];
            return block;
        };

        // status: erasing, accepting data at 120, complete, failed with text
        c.add (reply ({ 0, 0, 0, 0, 0x00, 0x10, 0, 0, 2 }));
        // Bytes 4 to 7 are the position, least significant first, so 120, 0, 0, 0 gives 120; byte
        // 8 is the state.
        c.add (reply ({ 0, 0, 0, 0, 120, 0, 0, 0, 4 }));
        // 0x60, 0xBC, 0x01 gives position 0x01BC60, that is 113760.
        c.add (reply ({ 0, 0, 0, 0, 0x60, 0xBC, 0x01, 0, 6 }));
        c.add (reply ({ 0, 0, 0, 0, 0, 0, 0, 0, 10 }, "flash error", 9));
        // All 0xFF, read as signed values, gives position -1 and state -1.
        c.add (reply ({ 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF }));
        // info: block 1 with revision D, block 2 with version 1.10
        c.add (reply ({ 0, 1, 0, 0, 0x34, 0x12, 0x78, 0x56, 0x00, 0x04 }, "BOOT", 16));
        // Bytes 10 and 11 give version code 0x010A, shown as "1.10".
        c.add (reply ({ 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0x01, 0x00, 0xF1, 0x53, 0x65 }, "release build", 24));
        // Eight bytes stop short of the state byte at index 8.
        c.add (juce::MemoryBlock (8, true));
    }

    void archiveNameSeeds (Corpus c)
    {
        // Names that climb out, are absolute, use a drive or home folder, use backslashes, or end
        // in a slash.
        for (const auto* name : { "BrindlexUpdater", "lib/libhelper.so", "../outside", "sub/../../outside",
                                  "/etc/passwd", "C:\\Windows\\x.dll", "~/x", "a\\..\\..\\b", "./plain", "dir/" })
            c.add (juce::String (name));

        // A ZIP as well, since the archive-name target also reads its input as an archive.
        c.add (fwtest::zipOf ({ { "BrindlexUpdater", fwtest::bytesOf ("program") },
                                { "res/icon.png", fwtest::imageBytes (20) },
                                { "../escape", fwtest::bytesOf ("x") } }));
    }
}

int main (int argc, char** argv)
{
    // Exactly one argument, the output folder; anything else prints the usage and returns 2.
    if (argc != 2)
    {
        std::cerr << "usage: fuzz_seeds <folder>\n";
        return 2;
    }

    const juce::File root (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));

    fwimgSeeds (corpus (root, "fwimg"));
    listSeeds (corpus (root, "firmware_list"));
    descriptionSeeds (corpus (root, "update_description"));
    propReplySeeds (corpus (root, "prop_replies"));
    archiveNameSeeds (corpus (root, "archive_names"));
    return 0;
}
