/*
 * Tests the reader that turns a .fwimg zip archive into a Firmware record, and the record's own
 * helpers. Each case builds an archive with the helpers from FwimgBuilder.h, writes it into a
 * temporary folder and passes it through load, where a null result means the file was refused. The
 * checks cover the fields taken from the "meta" entry, the padding of "data", how the version
 * follows fw_rev, refusals that leave the file untouched, size limits, cut and corrupted archives,
 * hardware revision names, compatibility and sort order.
 */
#include "firmware/FirmwareManager.h"
#include "FwimgBuilder.h"

#include <gtest/gtest.h>

using namespace fwtest;

namespace
{
    // Shorthand for the static reader; a null Ptr is its only way of refusing a file.
    Firmware::Ptr load (const juce::File& f) { return FirmwareManager::loadFirmwareFile (f); }

    // Owns the temporary folder; the loops below write over the same file name each round, so
    // every round reads only its own archive.
    class FirmwareReaderTest : public ::testing::Test
    {
    protected:
        TempFolder tmp;
    };
}

TEST_F (FirmwareReaderTest, ReadsEveryFieldFromStoredAndDeflatedArchives)
{
    // Both compression methods must produce the same record from the same data and meta.
    for (bool deflate : { false, true })
    {
        SCOPED_TRACE (deflate ? "deflated" : "stored");
        const auto data = imageBytes (1000, 7);
        const auto file = write (tmp / "Spin 64.v2.fwimg", fwimg (data, metaJson (0x020B, 0x400, 0x1001, 0xC4E9), deflate));

        auto fw = load (file);
        ASSERT_NE (fw, nullptr);
        EXPECT_EQ (fw->data, data);
        // 1000 bytes rounded up to the next multiple of 60 is 1020 (17 × 60), while data itself
        // keeps its 1000 bytes.
        EXPECT_EQ (fw->paddedSize, 1020);
        EXPECT_EQ (fw->name, "Spin 64.v2");
        // fw_rev 0x020B gives major 0x02 and minor 0x0B, shown in decimal as "2.11".
        EXPECT_EQ (fw->version, "2.11");
        EXPECT_FLOAT_EQ (fw->versionNumber, 2.11f);
        EXPECT_EQ (fw->hwRev, 0x400);
        EXPECT_EQ (fw->usbPid, 0x1001);
        EXPECT_EQ (fw->usbVid, 0xC4E9);
        EXPECT_EQ (fw->propType, 2);
        // The whole meta object is kept, including keys the record has no field for.
        EXPECT_EQ (fw->meta["git_rev"].toString(), "abc123");
        EXPECT_EQ ((juce::int64) fw->meta["fw_date"], 1700000000);
    }
}

TEST_F (FirmwareReaderTest, PaddedSizeIsTheNextMultipleOfSixty)
{
    // Worked values: 51200 = 853 × 60 + 20, so it rounds to 854 × 60 = 51240; 113664 = 1894 × 60 +
    // 24, so it rounds to 113700. Exactly 16 MiB is still accepted, and it rounds up by 44.
    const std::pair<size_t, int> cases[] = {
        { 0, 0 }, { 1, 60 }, { 59, 60 }, { 60, 60 }, { 61, 120 }, { 51200, 51240 }, { 113664, 113700 },
        { 16777216, 16777216 + 44 },
    };

    for (auto [size, padded] : cases)
    {
        SCOPED_TRACE (juce::String ((juce::int64) size).toStdString());
        // Zero-filled data with a "{}" meta is enough for a record; no field of meta is required.
        juce::MemoryBlock data (size, true);
        auto fw = load (write (tmp / "p.fwimg", fwimg (data, "{}")));
        ASSERT_NE (fw, nullptr);
        EXPECT_EQ (fw->paddedSize, padded);
        EXPECT_EQ (fw->data.getSize(), size);
    }
}

TEST_F (FirmwareReaderTest, VersionTextAndNumberFollowFwRev)
{
    struct Case { juce::String fwRevJson; const char* version; float number; };
    // Bits 8–15 give the major number and bits 0–7 the minor, both written in decimal. So 0x010A
    // reads "1.10" but has the number 1.1, below 1.9; the sort test relies on that.
    const Case cases[] = {
        { "266", "1.10", 1.1f },             // 0x010A
        { "265", "1.9", 1.9f },              // 0x0109
        { "16777482", "1.10", 1.1f },        // 0x0100010A: bits above 15 ignored
        { "0", "0.0", 0.0f },
        { "266.9", "1.10", 1.1f },           // fractional numbers are truncated
        { "65535", "255.255", 255.255f },
        { "1e300", "255.255", 255.255f },    // out of int range: clamped, no undefined cast
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.fwRevJson.toStdString());
        auto fw = load (write (tmp / "v.fwimg", fwimg (imageBytes (10), "{\"fw_rev\":" + c.fwRevJson + "}")));
        ASSERT_NE (fw, nullptr);
        EXPECT_EQ (fw->version, c.version);
        EXPECT_FLOAT_EQ (fw->versionNumber, c.number);
    }

    // Without fw_rev the image still loads, as version "0.0".
    auto missing = load (write (tmp / "m.fwimg", fwimg (imageBytes (10), "{\"hw_rev\":768}")));
    ASSERT_NE (missing, nullptr);
    EXPECT_EQ (missing->version, "0.0");
}

TEST_F (FirmwareReaderTest, MissingIntegersAreZeroAndPropTypeFollowsUsbPid)
{
    struct Case { juce::String meta; int usbPid; int propType; int hwRev; };
    // usb_pid 0x1000 gives type 1 and 0x1001 gives type 2; any other value, absence included,
    // gives 0. Integers missing from meta read as 0.
    const Case cases[] = {
        { "{}", 0, 0, 0 },
        { "{\"usb_pid\":4096}", 0x1000, 1, 0 },
        { "{\"usb_pid\":4097,\"hw_rev\":1792}", 0x1001, 2, 0x700 },
        { "{\"usb_pid\":4098}", 0x1002, 0, 0 },
        { "{\"usb_pid\":0}", 0, 0, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.meta.toStdString());
        auto fw = load (write (tmp / "t.fwimg", fwimg (imageBytes (5), c.meta)));
        ASSERT_NE (fw, nullptr);
        EXPECT_EQ (fw->usbPid, c.usbPid);
        EXPECT_EQ (fw->propType, c.propType);
        EXPECT_EQ (fw->hwRev, c.hwRev);
        EXPECT_EQ (fw->usbVid, 0);
    }
}

TEST_F (FirmwareReaderTest, InvalidFilesGiveNoRecordAndStayUnchanged)
{
    const auto meta = bytesOf (metaJson (0x0101, 0x300, 0x1000));
    const auto data = imageBytes (100);

    struct Case { const char* what; juce::MemoryBlock bytes; };
    // Entry names must match "meta" and "data" exactly, in lower case and at the top level. meta
    // must parse as a JSON object and stay within 1 MiB.
    std::vector<Case> cases = {
        { "not a zip", bytesOf ("this is plain text, not an archive") },
        { "no data entry", zipOf ({ { "meta", meta } }) },
        { "no meta entry", zipOf ({ { "data", data } }) },
        { "upper-case names", zipOf ({ { "META", meta }, { "DATA", data } }) },
        { "entries in a folder", zipOf ({ { "fw/meta", meta }, { "fw/data", data } }) },
        { "meta is an array", zipOf ({ { "meta", bytesOf ("[1, 2]") }, { "data", data } }) },
        { "meta is a number", zipOf ({ { "meta", bytesOf ("42") }, { "data", data } }) },
        { "meta is a JSON text", zipOf ({ { "meta", bytesOf ("\"hello\"") }, { "data", data } }) },
        { "meta is not JSON", zipOf ({ { "meta", bytesOf ("usb_pid=4096") }, { "data", data } }) },
        { "meta nested absurdly deep", zipOf ({ { "meta", bytesOf (juce::String::repeatedString ("[", 200000)) }, { "data", data } }) },
        { "meta over 1 MiB", zipOf ({ { "meta", bytesOf ("{\"x\":\"" + juce::String::repeatedString ("a", 1 << 20) + "\"}") }, { "data", data } }) },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto file = write (tmp / "bad.fwimg", c.bytes);
        // Reading never alters a refused file; removing invalid images is left to the catalogue.
        EXPECT_EQ (load (file), nullptr);

        juce::MemoryBlock after;
        ASSERT_TRUE (file.loadFileAsData (after));
        EXPECT_EQ (after, c.bytes);
    }

    // A missing file and a zero-length one are both refused, and the empty one stays on disk.
    EXPECT_EQ (load (tmp / "missing.fwimg"), nullptr);
    const auto empty = write (tmp / "empty.fwimg", {});
    EXPECT_EQ (load (empty), nullptr);
    EXPECT_TRUE (empty.existsAsFile());
}

TEST_F (FirmwareReaderTest, OtherEntriesAreIgnored)
{
    // Only the top-level "data" entry is read; "fw/data" is skipped even though it comes first.
    auto fw = load (write (tmp / "x.fwimg", zipOf ({ { "readme.txt", bytesOf ("hi") },
                                                    { "meta", bytesOf ("{\"usb_pid\":4096}") },
                                                    { "fw/data", bytesOf ("wrong") },
                                                    { "data", bytesOf ("right") } })));
    ASSERT_NE (fw, nullptr);
    EXPECT_EQ (fw->data, bytesOf ("right"));
}

// A data entry that would decompress to more than 16 MiB is refused before any of it
// is read, and a directory whose size for "data" disagrees with what the archive
// holds is invalid: more would fail the read, and fewer would silently cut the image.
TEST_F (FirmwareReaderTest, OversizedOrLyingDataEntriesAreInvalid)
{
    {
        // One byte over the 16 MiB limit is enough for a refusal.
        juce::MemoryBlock big ((size_t) 16 * 1024 * 1024 + 1, true);
        EXPECT_EQ (load (write (tmp / "big.fwimg", fwimg (big, "{}"))), nullptr);
    }

    // Patch the sizes of "data" in the central directory: claims 4 GiB - 1, then
    // claims more than the stored entry holds.
    const auto stored = fwimg (imageBytes (300), "{}", false);
    const auto deflated = fwimg (imageBytes (300), "{}", true);
    // The lambda finds each central-directory header (signature 0x02014b50) whose name, with its
    // length at offset 28, is the four bytes "data" at offset 46. It then rewrites that header's
    // uncompressed-size field at offset 24, least significant byte first.
    auto patchedFrom = [&] (const juce::MemoryBlock& archive, juce::uint32 claimedSize)
    {
        juce::MemoryBlock copy (archive);
        auto* bytes = static_cast<juce::uint8*> (copy.getData());
        for (size_t i = 0; i + 46 < copy.getSize(); ++i)
        {
            if (juce::ByteOrder::littleEndianInt (bytes + i) == 0x02014b50
                && juce::ByteOrder::littleEndianShort (bytes + i + 28) == 4
                && memcmp (bytes + i + 46, "data", 4) == 0)
            {
                for (int b = 0; b < 4; ++b)
                    bytes[i + 24 + (size_t) b] = (juce::uint8) (claimedSize >> (8 * b));
            }
        }
        return copy;
    };
    auto patched = [&] (juce::uint32 claimedSize) { return patchedFrom (stored, claimedSize); };

    // The real data is 300 bytes. Claims of 0xffffffff, 400, 240 or 0 must all fail, stored or
    // deflated, and only the true 300 is read.
    EXPECT_EQ (load (write (tmp / "huge.fwimg", patched (0xffffffffu))), nullptr);
    EXPECT_EQ (load (write (tmp / "short.fwimg", patched (400))), nullptr);
    EXPECT_EQ (load (write (tmp / "cut.fwimg", patched (240))), nullptr);
    EXPECT_EQ (load (write (tmp / "empty.fwimg", patched (0))), nullptr);
    EXPECT_EQ (load (write (tmp / "cut-deflated.fwimg", patchedFrom (deflated, 240))), nullptr);
    EXPECT_EQ (load (write (tmp / "long-deflated.fwimg", patchedFrom (deflated, 400))), nullptr);
    ASSERT_NE (load (write (tmp / "exact.fwimg", patchedFrom (deflated, 300))), nullptr);
}

// Every prefix of a valid archive (a download cut short) and a few corrupted copies
// are refused or read without crashing.
TEST_F (FirmwareReaderTest, TruncatedAndCorruptedArchivesNeverCrash)
{
    const auto archive = fwimg (imageBytes (2000), metaJson (0x0102, 0x300, 0x1000));
    const auto file = tmp / "cut.fwimg";

    // Prefixes of 1, 8, 15 and so on bytes, each shorter than the full archive, must all be
    // refused.
    for (size_t len = 1; len < archive.getSize(); len += 7)
    {
        write (file, juce::MemoryBlock (archive.getData(), len));
        EXPECT_EQ (load (file), nullptr) << len;
    }

    // The fixed seed makes the same 200 corruptions on every run.
    juce::Random random (42);
    for (int round = 0; round < 200; ++round)
    {
        juce::MemoryBlock copy (archive);
        // XOR with a value from 1 to 255 always changes the chosen byte, though two flips may land
        // on the same byte.
        for (int flips = 0; flips < 4; ++flips)
            static_cast<juce::uint8*> (copy.getData())[(size_t) random.nextInt ((int) copy.getSize())] ^= (juce::uint8) (1 + random.nextInt (255));
        write (file, copy);
        // A corrupted copy may still load; then its data must not be larger than its padded size.
        if (auto fw = load (file))
        {
            EXPECT_LE ((int) fw->data.getSize(), fw->paddedSize);
        }
    }
}

TEST (FirmwareRecord, HwRevNames)
{
    // Only 0x300 to 0x800 in steps of 0x100 have letters, C to H, and 0 reads "notset"; 0x350, -1
    // and 0x900 are all "unknown".
    const std::pair<int, const char*> cases[] = {
        { 0, "notset" }, { 0x300, "C" }, { 0x400, "D" }, { 0x500, "E" }, { 0x600, "F" },
        { 0x700, "G" }, { 0x800, "H" }, { 0x350, "unknown" }, { -1, "unknown" }, { 0x900, "unknown" },
    };
    for (auto [code, name] : cases)
        EXPECT_EQ (Firmware::getHwRevName (code), name) << code;
}

TEST (FirmwareRecord, Compatibility)
{
    // propType is set after construction, so each case can give it a type independently of
    // usb_pid.
    auto make = [] (int propType, int hwRev)
    {
        Firmware::Ptr fw = new Firmware ({}, 0, {}, "x", "1.0", 1.0f, hwRev, 0, 0);
        fw->propType = propType;
        return fw;
    };

    struct Case { int propType, fwRev, propRev; bool compatible; };
    // Type 1 takes revisions C and D in either direction, but E only with E. Type 2 needs equal
    // revisions, so -1 matches -1, and type 0 is never compatible.
    const Case cases[] = {
        { 1, 0x300, 0x300, true }, { 1, 0x300, 0x400, true }, { 1, 0x400, 0x400, true }, { 1, 0x400, 0x300, true },
        { 1, 0x300, 0x500, false }, { 1, 0x500, 0x500, true },
        { 2, 0x300, 0x300, true }, { 2, 0x300, 0x400, false }, { 2, 0x400, 0x300, false },
        { 0, 0x300, 0x400, false },
        { 1, 0x300, -1, false }, { 2, 0, -1, false }, { 2, -1, -1, true },
    };

    for (const auto& c : cases)
        EXPECT_EQ (make (c.propType, c.fwRev)->isCompatible (c.propRev), c.compatible)
            << "type " << c.propType << " fw " << c.fwRev << " prop " << c.propRev;
}

TEST (FirmwareRecord, StableSortNewestFirstWithDecimalMinorNumbers)
{
    auto make = [] (const char* name, float number)
    {
        return Firmware::Ptr (new Firmware ({}, 0, {}, name, {}, number, 0, 0, 0));
    };

    // As floats, 1.10 and 1.1 tie, and so do the two 1.9 records.
    juce::ReferenceCountedArray<Firmware> list;
    list.add (make ("a-1.10", 1.1f));
    list.add (make ("b-1.9", 1.9f));
    list.add (make ("c-1.1", 1.1f));
    list.add (make ("d-2.0", 2.0f));
    list.add (make ("e-1.9", 1.9f));

    FirmwareComparator comparator;
    // Passing true keeps tied records in insertion order, so b stays before e and a before c.
    list.sort (comparator, true);

    juce::StringArray names;
    for (auto* fw : list)
        names.add (fw->name);

    EXPECT_EQ (names.joinIntoString (" "), "d-2.0 b-1.9 e-1.9 a-1.10 c-1.1");
}

// Malformed UTF-8 in "meta" (here a sequence cut off at the end of a text) once
// made the reader step past the end of the text. The image still loads; the bad
// bytes read as U+FFFD.
TEST_F (FirmwareReaderTest, MalformedUtf8InMetaLoadsWithReplacementCharacters)
{
    // fw_ident ends in a lone 0xF0 lead byte before its closing quote, and git_rev holds only a
    // lone 0xC3. Each must read as one U+FFFD, and fw_rev is still parsed.
    juce::MemoryOutputStream meta;
    meta << "{\"fw_rev\":266,\"fw_ident\":\"ab";
    meta.writeByte ((char) 0xF0);
    meta << "\",\"git_rev\":\"";
    meta.writeByte ((char) 0xC3);
    meta << "\"}";

    const auto file = write (tmp / "bad-utf8.fwimg",
                             zipOf ({ { "meta", meta.getMemoryBlock() }, { "data", imageBytes (10) } }));
    const auto record = load (file);

    ASSERT_NE (record, nullptr);
    EXPECT_EQ (record->version, "1.10");
    EXPECT_EQ (record->meta["fw_ident"].toString(), juce::String ("ab") + juce::String::charToString (0xFFFD));
    EXPECT_EQ (record->meta["git_rev"].toString(), juce::String::charToString (0xFFFD));
}
