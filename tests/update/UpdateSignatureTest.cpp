/*
 * Checks UpdateSignature::verifyFile against minisign-style signature files, made both by the
 * SigningKey helper and by the external minisign tool. Before each test the fixture writes 300000
 * seeded random bytes to a file named like a release archive, in a fresh temporary folder; after
 * the test it deletes that folder. verify() checks that file under the fixture's name, using the
 * fixture key unless another public key is passed. The tests cover the formats that are accepted,
 * tampering that must be refused, binding to the file name through the trusted comment, the size
 * limit on legacy signatures, and agreement with the tool in both directions.
 */
#include <gtest/gtest.h>

#include "update/UpdateSignature.h"
#include "UpdateTestSupport.h"

#include <filesystem>

using namespace update_test;

namespace
{
    /** Replaces line `index` of a signature file. */
    juce::String withLine (const juce::String& signature, int index, const juce::String& line)
    {
        // Trimming first drops the final newline, so no empty line is added at the end. Lines
        // follow signWithComment's layout: 0 is the untrusted comment, 1 the signature, 2 the
        // trusted comment and 3 the global signature.
        juce::StringArray lines;
        lines.addLines (signature.trimEnd());
        lines.set (index, line);
        return lines.joinIntoString ("\n") + "\n";
    }

    /** The signature line with its bytes changed by `change`. */
    juce::String alterSignatureLine (const juce::String& signature, const std::function<void (unsigned char*)>& change)
    {
        juce::StringArray lines;
        lines.addLines (signature.trimEnd());
        // 74 bytes are the two algorithm bytes, the 8-byte key id and the 64-byte signature, as
        // signWithComment lays them out; the whole buffer is re-encoded whatever the decoded
        // length was.
        unsigned char raw[74];
        size_t length = 0;
        sodium_base642bin (raw, sizeof (raw), lines[1].toRawUTF8(), (size_t) lines[1].getNumBytesAsUTF8(),
                           nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
        // The callback edits the decoded bytes in place. For example, raw[1] = 'd' turns "ED" into
        // "Ed", presenting a prehashed signature as a legacy one.
        change (raw);
        return withLine (signature, 1, base64 (raw, sizeof (raw)));
    }

    bool runTool (const juce::StringArray& args, juce::String* output = nullptr)
    {
        juce::ChildProcess process;
        if (! process.start (args))
            return false;
        // All output is read before waiting, so a process that fills its pipe cannot stall the
        // wait; success also needs an exit within 20000 ms with status 0.
        const auto text = process.readAllProcessOutput();
        if (output != nullptr)
            *output = text;
        return process.waitForProcessToFinish (20000) && process.getExitCode() == 0;
    }
}

class UpdateSignatureTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // createTempFile only picks an unused path, and this turns that path into the folder.
        folder.createDirectory();
        file.replaceWithData (data.getData(), data.getSize());
    }

    void TearDown() override { folder.deleteRecursively(); }

    // An empty key means the fixture's key, so a test that needs a truly empty key calls
    // verifyFile directly.
    juce::Result verify (const juce::String& signature, const juce::String& publicKey = {}) const
    {
        return UpdateSignature::verifyFile (file, signature, publicKey.isNotEmpty() ? publicKey : key.publicKeyLine(),
                                            name);
    }

    juce::File folder { juce::File::createTempFile ("sigtest") };
    const juce::String name { "BrindlexUpdater-linux-x64-1.2.0.zip" };
    juce::File file { folder.getChildFile (name) };
    // The fixed seed makes the file's bytes the same on every run.
    juce::MemoryBlock data { randomBytes (300000, 5) };
    SigningKey key;
};

TEST_F (UpdateSignatureTest, BothAlgorithmsVerify)
{
    // "ED" signs the BLAKE2b digest (prehashed) and "Ed" signs the bytes themselves (legacy).
    for (auto* algorithm : { "ED", "Ed" })
        EXPECT_TRUE (verify (key.signFile (data, name, algorithm)).wasOk()) << algorithm;

    // CR LF line ends, a whole public key file, and blanks at the end of the trusted comment
    const auto crlf = key.signWithComment (data, "ED", SigningKey::defaultComment (name) + "\tcomment with blanks  ")
                          .replace ("\n", "\r\n");
    // A whole public key file, with its comment line, must work as well as the bare key line.
    const auto pubFile = "untrusted comment: minisign public key\n" + key.publicKeyLine() + "\n";
    EXPECT_TRUE (verify (crlf, pubFile).wasOk());
}

TEST_F (UpdateSignatureTest, RefusesWhatIsNotProven)
{
    const auto good = key.signFile (data, name);
    SigningKey other;
    // This key pair is another's, but it carries the fixture key's id, so a matching id alone must
    // not be enough to verify.
    auto sameIdOtherKey = other;
    std::memcpy (sameIdOtherKey.keyId, key.keyId, 8);

    // Every case must fail and also give a non-empty error message.
    const std::pair<const char*, std::function<juce::Result()>> cases[] = {
        { "no key configured", [&] { return UpdateSignature::verifyFile (file, good, "", name); } },
        { "malformed key", [&] { return UpdateSignature::verifyFile (file, good, "RWQnotakey", name); } },
        { "missing signature", [&] { return verify (""); } },
        { "three lines", [&] { return verify (withLine (good, 3, "")); } },
        { "bad base64", [&] { return verify (withLine (good, 1, "@@@")); } },
        { "short signature", [&] { return verify (withLine (good, 1, base64 ("EDabc", 5))); } },
        { "unknown algorithm", [&] { return verify (alterSignatureLine (good, [] (unsigned char* raw) { raw[1] = 'X'; })); } },
        { "algorithm swapped", [&] { return verify (alterSignatureLine (good, [] (unsigned char* raw) { raw[1] = 'd'; })); } },
        { "other key", [&] { return verify (other.signFile (data, name)); } },
        { "same key id, other key", [&] { return verify (sameIdOtherKey.signFile (data, name)); } },
        { "other file", [&] { return verify (key.signFile (randomBytes (100, 2), name)); } },
        { "trusted comment changed", [&] { return verify (withLine (good, 2, "trusted comment: something else")); } },
        { "global signature of another comment", [&] {
              // The global signature made over the comment "another" is placed under good's
              // trusted comment, so it does not cover the comment shown.
              juce::StringArray b;
              b.addLines (key.signWithComment (data, "ED", "another"));
              return verify (withLine (good, 3, b[3])); } },
        { "file missing", [&] { return UpdateSignature::verifyFile (folder.getChildFile ("none"), good,
                                                                    key.publicKeyLine(), name); } },
    };

    for (auto& [caseName, check] : cases)
    {
        const auto result = check();
        EXPECT_TRUE (result.failed()) << caseName;
        EXPECT_TRUE (result.getErrorMessage().isNotEmpty()) << caseName;
    }

    // the file changed after signing
    file.appendText ("x");
    // good was made over the original bytes, so one appended byte must break it.
    EXPECT_TRUE (verify (good).failed());
}

// A genuine signature is bound to the name it was made for, so an older signed
// release cannot be served under a newer release's name.
TEST_F (UpdateSignatureTest, VouchesForTheFileItNamesOnly)
{
    // A comment is accepted only with a tab-separated field that is exactly "file:" plus the name,
    // in any position. Prefixes, suffixes, spaces, other case, a space as separator and a second
    // file field are all refused.
    const std::pair<juce::String, bool> comments[] = {
        { SigningKey::defaultComment (name, "ED"), true },
        { SigningKey::defaultComment (name, "Ed"), true },
        { "file:" + name, true },
        { "hashed\tfile:" + name + "\ttimestamp:1", true },
        { "timestamp:1700000000", false },
        { "release 1.2.0", false },
        { "", false },
        { SigningKey::defaultComment ("BrindlexUpdater-linux-x64-1.1.0.zip"), false },
        { "timestamp:1\tfile:" + name + ".old", false },
        { "timestamp:1\tfile:old-" + name, false },
        { "timestamp:1\tfile:" + name.dropLastCharacters (4), false },
        { "timestamp:1\tfile:" + name + " ", false },
        { "timestamp:1\tfile: " + name, false },
        { "timestamp:1\tFILE:" + name, false },
        { "timestamp:1 file:" + name, false },
        { "timestamp:1\tsigned file:" + name, false },
        { "file:" + name + "\tfile:BrindlexUpdater-linux-x64-1.1.0.zip", false },
        { "file:BrindlexUpdater-linux-x64-1.1.0.zip\tfile:" + name, false },
    };

    for (const auto& [comment, accepted] : comments)
        EXPECT_EQ (verify (key.signWithComment (data, "ED", comment)).wasOk(), accepted)
            << comment.replace ("\t", "<tab>");

    // a signature for no particular name vouches for none
    EXPECT_TRUE (UpdateSignature::verifyFile (file, key.signWithComment (data, "ED", "file:"),
                                              key.publicKeyLine(), {}).failed());
}

// A legacy signature signs the file's bytes themselves and is checked in memory,
// so only up to a limit; a prehashed one streams the file through its digest.
TEST_F (UpdateSignatureTest, LegacySignaturesAreCheckedOnlyUpToTheirSizeLimit)
{
    constexpr auto limit = UpdateSignature::maxLegacySignedFileSize;
    // The loop tries exactly 64 MiB and one byte more.
    static_assert (limit == 64 * 1024 * 1024);

    for (const auto size : { limit, limit + 1 })
    {
        // zeros, written as a sparse file
        juce::MemoryBlock zeros ((size_t) size, true);
        ASSERT_TRUE (file.replaceWithText ({}));
        std::error_code error;
        // The file is emptied and then extended, which fills it with zeros. It then matches the
        // zeros block without 64 MiB being written.
        std::filesystem::resize_file (file.getFullPathName().toStdString(), (std::uintmax_t) size, error);
        ASSERT_FALSE (error) << error.message();
        ASSERT_EQ (file.getSize(), size);

        const auto legacy = verify (key.signFile (zeros, name, "Ed"));
        // At limit + 1 only the legacy check fails; the prehashed one below streams the file and
        // passes at both sizes.
        EXPECT_EQ (legacy.wasOk(), size <= limit) << size << ": " << legacy.getErrorMessage();
        EXPECT_TRUE (verify (key.signFile (zeros, name, "ED")).wasOk()) << size;
    }
}

TEST_F (UpdateSignatureTest, AgreesWithTheMinisignTool)
{
    const auto pub = folder.getChildFile ("key.pub");
    const auto sec = folder.getChildFile ("key.sec");
    // Needs minisign on the PATH. -G makes a key pair, -W without a password, and -f overwrites
    // files already there.
    ASSERT_TRUE (runTool ({ "minisign", "-G", "-W", "-f", "-p", pub.getFullPathName(), "-s", sec.getFullPathName() }));

    const auto signature = [&] (const juce::File& signed_, const juce::StringArray& options)
    {
        // Every call overwrites the same output file, and its text is read back at once.
        const auto sig = folder.getChildFile ("tool.minisig");
        auto args = juce::StringArray { "minisign", "-S", "-s", sec.getFullPathName(), "-m", signed_.getFullPathName(),
                                        "-x", sig.getFullPathName() };
        args.addArray (options);
        EXPECT_TRUE (runTool (args)) << args.joinIntoString (" ");
        return sig.loadFileAsString();
    };

    const auto publicKey = pub.loadFileAsString();

    // what the README's signing line makes, prehashed and legacy
    for (const bool legacy : { false, true })
    {
        const auto sig = signature (file, legacy ? juce::StringArray { "-l" } : juce::StringArray());
        EXPECT_TRUE (verify (sig, publicKey).wasOk()) << (legacy ? "legacy" : "prehashed");
        // The tool's key is not the fixture's, so the default key must refuse the signature.
        EXPECT_TRUE (verify (sig).failed());
    }

    // a comment of one's own carries no file name
    EXPECT_TRUE (verify (signature (file, { "-t", "release 1.2.0" }), publicKey).failed());

    // the same bytes, signed under an older release's name
    const auto older = folder.getChildFile ("BrindlexUpdater-linux-x64-1.1.0.zip");
    ASSERT_TRUE (file.copyFileTo (older));
    // The bytes are the same, but the tool's comment names the older file, so the check under the
    // fixture's name fails.
    EXPECT_TRUE (verify (signature (older, {}), publicKey).failed());

    // and the tool accepts what the tests sign with
    const auto ourPub = folder.getChildFile ("ours.pub");
    const auto ourSig = folder.getChildFile ("ours.minisig");
    ourPub.replaceWithText ("untrusted comment: test key\n" + key.publicKeyLine() + "\n");
    ourSig.replaceWithText (key.signFile (data, name));
    // The other direction: minisign -V must accept a prehashed signature from signFile, checked
    // with the fixture's public key written as a key file.
    EXPECT_TRUE (runTool ({ "minisign", "-V", "-p", ourPub.getFullPathName(), "-m", file.getFullPathName(),
                            "-x", ourSig.getFullPathName() }));
}
