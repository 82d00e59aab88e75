/*
 * Tests the prop's wire protocol against a simulated device and against the bare parsers. Output
 * reports are compared byte by byte with expected 65-byte frames. Status and info replies are fed
 * straight into applyStatusReply and applyInfoReply to check each field's offset and sign, and
 * what short or cut replies do. The simulator tests call propsim::reset, plug a spec and open a
 * prop on it, then read back the reports written to that device; detachedProp gives a prop with no
 * device for parser-only checks. Timing tests cover failed reads during an upload and a reply that
 * arrives after its read timed out.
 */
#include "PropTestSupport.h"

using namespace props_test;

namespace
{
    using Bytes = std::vector<std::uint8_t>;

    // Copies the bytes into a MemoryBlock, the form the reply parsers and buildChunk take.
    juce::MemoryBlock block (const Bytes& b) { return juce::MemoryBlock (b.data(), b.size()); }

    // Returns a copy of b with values written from index at, first growing it with zero bytes when
    // the values run past its end; for example, withAt (Bytes (9, 0), 9, { 'o', 'k' }) gives 11
    // bytes.
    Bytes withAt (Bytes b, size_t at, const Bytes& values)
    {
        if (b.size() < at + values.size())
            b.resize (at + values.size(), 0);
        std::copy (values.begin(), values.end(), b.begin() + (long) at);
        return b;
    }

    /** A prop without a device: the parsing halves only. */
    std::unique_ptr<Prop> detachedProp()
    {
        return std::make_unique<Prop> ("Orvane Bootloader", "S", nullptr, 2, 0xC4E9, 0x1001, L"S");
    }
}

TEST (PropProtocol, CommandFramesAreExact)
{
    propsim::reset();
    auto spec = bootloaderSpec (2);
    spec.infoWord1 = 0xA1B2;
    spec.infoWord2 = 0xC3D4;
    spec.hwRev = 0x0600;
    const int id = propsim::plug (spec);
    auto prop = openProp (spec);

    juce::uint8 chunk[60];
    for (int i = 0; i < 60; ++i)
        chunk[i] = (juce::uint8) (0x80 + i);

    // Each output report is 65 bytes: byte 0 is the report id, left at zero, and the command
    // payload starts at byte 1 with the rest zero-filled.
    auto frame = [] (const Bytes& payload) { Bytes r (65, 0); std::copy (payload.begin(), payload.end(), r.begin() + 1); return r; };
    Bytes dataPayload { 0x80, 0, 0, 0 };
    dataPayload.insert (dataPayload.end(), chunk, chunk + 60);

    struct Case { const char* name; std::function<void()> send; Bytes expected; };
    // Begin upload packs 113700 (0x0001BC24) low byte first as 24 BC 01 00, then four zero bytes,
    // then infoWord1, infoWord2 and hwRev as set above, each low byte first. The data case is
    // command 0x80, three zero bytes and the 60-byte chunk.
    const std::vector<Case> cases {
        { "status",       [&] { prop->updateStatus(); },          frame ({ 0, 0, 0, 0 }) },
        { "info 2",       [&] { prop->requestInfo (2); },         frame ({ 16, 0, 0, 0, 2, 0, 0, 0 }) },
        { "enter upload", [&] { prop->sendEnterUploadMode(); },   frame ({ 2, 0, 0, 0 }) },
        { "begin upload", [&] { prop->sendBeginUpload (113700); },
          frame ({ 1, 0, 0, 0, 0x24, 0xBC, 0x01, 0x00, 0, 0, 0, 0, 0xB2, 0xA1, 0xD4, 0xC3, 0x00, 0x06 }) },
        { "data",         [&] { prop->sendDataChunk (chunk); },   frame (dataPayload) },
        { "restart 1",    [&] { prop->sendRestart (1); },         frame ({ 0xFF, 0, 0, 0, 1, 0, 0, 0 }) },
        { "restart 2",    [&] { prop->sendRestart (2); },         frame ({ 0xFF, 0, 0, 0, 2, 0, 0, 0 }) },
    };

    // The constructor asked for both info blocks, and nothing else.
    auto written = propsim::reports (id);
    // Opening the prop writes two info requests, block 1 then block 2, before the test sends
    // anything.
    ASSERT_EQ (written.size(), 2u);
    EXPECT_EQ (written[0], frame ({ 16, 0, 0, 0, 1, 0, 0, 0 }));
    EXPECT_EQ (written[1], frame ({ 16, 0, 0, 0, 2, 0, 0, 0 }));

    for (const auto& c : cases)
    {
        c.send();
        written = propsim::reports (id);
        // Only the newest report is checked, since reports returns every report written to the
        // device so far.
        EXPECT_EQ (written.back(), c.expected) << c.name;
    }

    // The data report is filled to its end by the chunk.
    EXPECT_EQ (written[6].back(), 0x80 + 59);
}

TEST (PropProtocol, StatusReplies)
{
    auto prop = detachedProp();
    // Base status reply: position 0x00002710 = 10000, low byte first at bytes 4-7, and state 4 at
    // byte 8, nine bytes with no text.
    const Bytes full = withAt (withAt (Bytes (9, 0), 4, { 0x10, 0x27, 0, 0 }), 8, { 4 });

    struct Case { const char* name; Bytes reply; int position; int state; juce::String text; };
    // Missing fields read as 0: a reply cut to 8 bytes has no state byte, and one cut to 6 holds
    // only half the position. The state byte is signed, so 0xFF is -1, and F6 FF FF FF is -10.
    // Text runs from byte 9 to the first zero or the reply's end.
    const std::vector<Case> cases {
        { "position, state, text",     withAt (full, 9, { 'o', 'k', 0, 'x' }), 10000, 4, "ok" },
        { "exactly 8 bytes",           Bytes (full.begin(), full.begin() + 8), 10000, 0, "" },
        { "6 bytes",                   Bytes (full.begin(), full.begin() + 6), 0, 0, "" },
        { "signed state byte",         withAt (full, 8, { 0xFF }), 10000, -1, "" },
        { "negative position",         withAt (full, 4, { 0xF6, 0xFF, 0xFF, 0xFF }), -10, 4, "" },
        { "text to the reply's end",   withAt (full, 9, Bytes (55, 'a')), 10000, 4, juce::String::repeatedString ("a", 55) },
    };

    for (const auto& c : cases)
    {
        // Setting a stale text first shows that each reply replaces the text, even with an empty
        // one.
        prop->statusText = "stale";
        prop->applyStatusReply (block (c.reply));
        EXPECT_EQ (prop->position, c.position) << c.name;
        EXPECT_EQ (prop->state, c.state) << c.name;
        EXPECT_EQ (prop->statusText, c.text) << c.name;
    }
}

TEST (PropProtocol, InfoReplies)
{
    // Every field set, in both blocks' layout.
    Bytes reply (64, 0);
    // With 1 in byte 1 the block-1 parse sets info1Flag, while the block-2 parse below, with 2 in
    // that byte, leaves info2Flag false.
    reply = withAt (reply, 1, { 1 });
    // Block 1 reads words at bytes 4-5, 6-7 and 8-9 (0x2211, 0x4433 and hwRev 0x0500); block 2
    // reads the version code from bytes 10-11 (0x010A).
    reply = withAt (reply, 4, { 0x11, 0x22, 0x33, 0x44, 0x00, 0x05, 0x0A, 0x01 });
    reply = withAt (reply, 12, { 0x00, 0xE1, 0xF5, 0x05 });                     // 100,000,000 s
    reply = withAt (reply, 16, { 'B', 'O', 'O', 'T', 'L', 'D', 'R', '1' });      // 8 bytes, no zero
    // Block 2's text starts at byte 24 and stops at the zero, so the trailing 'x' is dropped.
    reply = withAt (reply, 24, { 'm', 'a', 'i', 'n', 0, 'x' });

    auto prop = detachedProp();
    prop->applyInfoReply (1, block (reply));
    EXPECT_TRUE (prop->info1Flag);
    EXPECT_EQ (prop->infoWord1, 0x2211);
    EXPECT_EQ (prop->infoWord2, 0x4433);
    EXPECT_EQ (prop->hwRev, 0x0500);
    EXPECT_EQ (prop->info1Text, "BOOTLDR1");
    // Block 1 leaves the version, the date and the second text alone.
    EXPECT_EQ (prop->firmwareVersionCode, 0);
    EXPECT_EQ (prop->firmwareVersion, "");
    EXPECT_EQ (prop->info2Text, "");

    auto second = detachedProp();
    second->applyInfoReply (2, block (withAt (reply, 1, { 2 })));
    EXPECT_FALSE (second->info2Flag);
    EXPECT_EQ (second->firmwareVersionCode, 0x010A);
    // The version code's high byte is the major number and its low byte the minor, printed in
    // decimal: 0x010A gives "1.10".
    EXPECT_EQ (second->firmwareVersion, "1.10");
    // The date field is seconds since 1970, scaled to milliseconds for juce::Time and formatted as
    // a date without a time.
    EXPECT_EQ (second->firmwareDate, juce::Time ((juce::int64) 100000000 * 1000).toString (true, false));
    EXPECT_EQ (second->info2Text, "main");
    // Block 2 leaves the three words alone.
    EXPECT_EQ (second->hwRev, 0);
    EXPECT_EQ (second->infoWord1, 0);

    struct TextCase { const char* name; Bytes field; juce::String text; };
    const std::vector<TextCase> texts {
        { "high byte before the zero", { 'a', 0x80, 'b', 0 }, "unknown" },
        { "high byte after the zero",  { 'a', 'b', 0, 0x80 }, "ab" },
        { "starts with zero",          { 0, 'a' },            "" },
    };

    for (const auto& t : texts)
    {
        auto p = detachedProp();
        p->applyInfoReply (1, block (withAt (reply, 16, t.field)));
        EXPECT_EQ (p->info1Text, t.text) << t.name;
    }
}

TEST (PropProtocol, ShortInfoReplies)
{
    // A block-2 reply of 10 bytes: version 0.0, the date of time 0, no text.
    auto prop = detachedProp();
    // Bytes 10 onwards are absent, so the version code and the date seconds read as 0 and there is
    // no text field.
    prop->applyInfoReply (2, block (Bytes { 0, 1, 0, 0, 0x11, 0x22, 0, 0, 0, 0 }));
    EXPECT_TRUE (prop->info2Flag);
    EXPECT_EQ (prop->firmwareVersion, "0.0");
    EXPECT_EQ (prop->firmwareDate, juce::Time (0).toString (true, false));
    EXPECT_EQ (prop->info2Text, "");

    // Time 0 is 1 Jan 1970 at or east of UTC and 31 Dec 1969 west of it.
    const bool westOfUtc = juce::Time (0).getYear() == 1969;
    EXPECT_EQ (prop->firmwareDate, westOfUtc ? "31 Dec 1969" : "1 Jan 1970");

    // A text field cut by the reply's end holds what is there.
    auto cut = detachedProp();
    // Bytes 8-9 give hwRev 3; the text at byte 16 has no terminator and ends where the reply ends.
    cut->applyInfoReply (1, block (Bytes { 0, 1, 0, 0, 1, 0, 2, 0, 3, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c' }));
    EXPECT_EQ (cut->hwRev, 3);
    EXPECT_EQ (cut->info1Text, "abc");

    // A number half held reads as 0.
    auto half = detachedProp();
    // Byte 6 is present but byte 7 is not, so infoWord2 reads as 0 rather than 9.
    half->applyInfoReply (1, block (Bytes { 0, 0, 0, 0, 7, 0, 9 }));
    EXPECT_EQ (half->infoWord1, 7);
    EXPECT_EQ (half->infoWord2, 0);
}

TEST (PropProtocol, ConstructionReadsInfoAndDescribesTheProp)
{
    propsim::reset();
    auto spec = bootloaderSpec (2, L"HW-42");
    spec.firmwareVersionCode = 0x0203;
    spec.hwRev = 0x0700;
    spec.buildTime = 1600000000;
    propsim::plug (spec);

    auto prop = openProp (spec);
    EXPECT_EQ (prop->hwRev, 0x0700);
    // The description joins the version from 0x0203, shown as "2.3", the build date and the
    // hardware ID string given to the spec.
    EXPECT_EQ (prop->description, "firmware: 2.3, created: " + juce::Time ((juce::int64) 1600000000 * 1000).toString (true, false)
                                    + ", hardware ID: HW-42");

    // Unanswered info requests leave the initial values.
    auto silent = bootloaderSpec (2, L"QUIET");
    // From request 0 on the device answers nothing, so both info reads time out.
    silent.silentFromRequest = 0;
    propsim::plug (silent);
    auto quiet = openProp (silent);
    EXPECT_EQ (quiet->hwRev, 0);
    EXPECT_EQ (quiet->description, "firmware: , created: , hardware ID: QUIET");
}

TEST (PropProtocol, MissingRepliesCountOnlyDuringAnUpload)
{
    propsim::reset();
    const auto spec = bootloaderSpec (2);
    const int id = propsim::plug (spec);
    auto prop = openProp (spec);
    propsim::unplug (id);      // every read now fails at once

    prop->state = 4;
    // While isUploading is false, failed reads are not counted, so 25 of them leave the state as
    // set.
    for (int i = 0; i < 25; ++i)
        prop->updateStatus();
    EXPECT_EQ (prop->state, 4);

    prop->isUploading = true;
    // During an upload the 20th failed read in a row turns the state into uploadError; 19 are not
    // enough.
    for (int i = 0; i < 19; ++i)
        prop->updateStatus();
    EXPECT_EQ (prop->state, 4);
    prop->updateStatus();
    EXPECT_EQ (prop->state, PropDeviceState::uploadError);
    prop->isUploading = false;
}

TEST (PropProtocol, ALateReplyDoesNotAnswerTheNextRequest)
{
    propsim::reset();
    auto spec = bootloaderSpec (2);
    spec.lateRequest = 2;                  // the first status request after the two info requests
    // The delay is 50 ms longer than the read timeout, so updateStatus gives up before this reply
    // arrives.
    spec.lateByMs = Prop::readTimeoutMs + 50;
    propsim::plug (spec);
    auto prop = openProp (spec);

    prop->updateStatus();                  // times out; its reply (state 0) comes later
    // The timed-out read leaves the state at its initial 0.
    EXPECT_EQ (prop->state, 0);
    juce::Thread::sleep (100);             // let the late reply arrive

    prop->sendEnterUploadMode();
    prop->updateStatus();
    // The expected state shows that the stale state-0 reply, waiting since the sleep, was not
    // taken as the answer to this request.
    EXPECT_EQ (prop->state, PropDeviceState::readyForUpload);
}

TEST (PropProtocol, ChunksForAPosition)
{
    // A worked example, written out byte by byte: a 5-byte image padded to 60.
    const Bytes image { 0x11, 0x22, 0x33, 0x44, 0x55 };
    auto zeros = [] (size_t n) { return Bytes (n, 0); };
    auto join = [] (Bytes a, const Bytes& b) { a.insert (a.end(), b.begin(), b.end()); return a; };

    struct Case { int position; Bytes expected; };
    // Position is the image offset of the chunk's first byte. Bytes past the image's end are zero,
    // and a negative position puts -position zero bytes before image byte 0, so -59 leaves room
    // for one image byte and -60 for none.
    const Case cases[] = {
        { 0,   join ({ 0x11, 0x22, 0x33, 0x44, 0x55 }, zeros (55)) },
        { 2,   join ({ 0x33, 0x44, 0x55 }, zeros (57)) },
        { 4,   join ({ 0x55 }, zeros (59)) },
        { 5,   zeros (60) },                                     // padding beyond the image
        { 60,  zeros (60) },
        { -3,  join (join ({ 0, 0, 0 }, image), zeros (52)) },   // leading zeros, then byte 0
        { -59, join (zeros (59), { 0x11 }) },
        { -60, zeros (60) },
    };

    for (const auto& c : cases)
    {
        // Pre-filling with 0xEE shows that buildChunk writes all 60 bytes, the zero padding
        // included.
        Bytes chunk (60, 0xEE);
        Prop::buildChunk (block (image), c.position, chunk.data());
        EXPECT_EQ (chunk, c.expected) << "position " << c.position;
    }

    // On the wire: report id, the data command, then the chunk for position 0.
    propsim::reset();
    Rig rig (bootloaderSpec (2));
    const auto data = block (image);
    // The upload must run to completion for the data report checked below to be written.
    ASSERT_TRUE (rig.finish (rig.start (data)));

    const auto reports = propsim::reports (rig.id);
    // Byte 1 of a report is the first payload byte, so 0x80 there marks the data command.
    const auto sent = std::find_if (reports.begin(), reports.end(), [] (const Bytes& r) { return r[1] == 0x80; });
    ASSERT_NE (sent, reports.end());
    EXPECT_EQ (*sent, join ({ 0x00, 0x80, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55 }, zeros (55)));
    // A 5-byte image fits in one 60-byte chunk, so exactly one data command is sent.
    EXPECT_EQ (countCommands (rig.id, PropCommand::sendData), 1);
}
