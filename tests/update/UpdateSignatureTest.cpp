#include <gtest/gtest.h>

#include "update/UpdateSignature.h"
#include "UpdateTestSupport.h"

using namespace update_test;

namespace
{
    /** Replaces line `index` of a signature file. */
    juce::String withLine (const juce::String& signature, int index, const juce::String& line)
    {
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
        unsigned char raw[74];
        size_t length = 0;
        sodium_base642bin (raw, sizeof (raw), lines[1].toRawUTF8(), (size_t) lines[1].getNumBytesAsUTF8(),
                           nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
        change (raw);
        return withLine (signature, 1, base64 (raw, sizeof (raw)));
    }

    bool runTool (const juce::StringArray& args, juce::String* output = nullptr)
    {
        juce::ChildProcess process;
        if (! process.start (args))
            return false;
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
        folder.createDirectory();
        file.replaceWithData (data.getData(), data.getSize());
    }

    void TearDown() override { folder.deleteRecursively(); }

    juce::File folder { juce::File::createTempFile ("sigtest") };
    juce::File file { folder.getChildFile ("update.zip") };
    juce::MemoryBlock data { randomBytes (300000, 5) };
    SigningKey key;
};

TEST_F (UpdateSignatureTest, BothAlgorithmsVerify)
{
    for (auto* algorithm : { "ED", "Ed" })
    {
        EXPECT_TRUE (UpdateSignature::verifyFile (file, key.sign (data, algorithm), key.publicKeyLine()).wasOk())
            << algorithm;
    }

    // CR LF line ends, a whole public key file, and blanks at the end of the trusted comment
    const auto crlf = key.sign (data, "ED", "comment with blanks  ").replace ("\n", "\r\n");
    const auto pubFile = "untrusted comment: minisign public key\n" + key.publicKeyLine() + "\n";
    EXPECT_TRUE (UpdateSignature::verifyFile (file, crlf, pubFile).wasOk());
}

TEST_F (UpdateSignatureTest, RefusesWhatIsNotProven)
{
    const auto good = key.sign (data);
    SigningKey other;
    auto sameIdOtherKey = other;
    std::memcpy (sameIdOtherKey.keyId, key.keyId, 8);

    const std::pair<const char*, std::function<juce::Result()>> cases[] = {
        { "no key configured", [&] { return UpdateSignature::verifyFile (file, good, ""); } },
        { "malformed key", [&] { return UpdateSignature::verifyFile (file, good, "RWQnotakey"); } },
        { "missing signature", [&] { return UpdateSignature::verifyFile (file, "", key.publicKeyLine()); } },
        { "three lines", [&] { return UpdateSignature::verifyFile (file, withLine (good, 3, ""), key.publicKeyLine()); } },
        { "bad base64", [&] { return UpdateSignature::verifyFile (file, withLine (good, 1, "@@@"), key.publicKeyLine()); } },
        { "short signature", [&] { return UpdateSignature::verifyFile (file, withLine (good, 1, base64 ("EDabc", 5)), key.publicKeyLine()); } },
        { "unknown algorithm", [&] { return UpdateSignature::verifyFile (file,
              alterSignatureLine (good, [] (unsigned char* raw) { raw[1] = 'X'; }), key.publicKeyLine()); } },
        { "algorithm swapped", [&] { return UpdateSignature::verifyFile (file,
              alterSignatureLine (good, [] (unsigned char* raw) { raw[1] = 'd'; }), key.publicKeyLine()); } },
        { "other key", [&] { return UpdateSignature::verifyFile (file, other.sign (data), key.publicKeyLine()); } },
        { "same key id, other key", [&] { return UpdateSignature::verifyFile (file, sameIdOtherKey.sign (data), key.publicKeyLine()); } },
        { "other file", [&] { return UpdateSignature::verifyFile (file, key.sign (randomBytes (100, 2)), key.publicKeyLine()); } },
        { "trusted comment changed", [&] { return UpdateSignature::verifyFile (file,
              withLine (good, 2, "trusted comment: something else"), key.publicKeyLine()); } },
        { "global signature of another comment", [&] {
              juce::StringArray b;
              b.addLines (key.sign (data, "ED", "another"));
              return UpdateSignature::verifyFile (file, withLine (good, 3, b[3]), key.publicKeyLine()); } },
        { "file missing", [&] { return UpdateSignature::verifyFile (folder.getChildFile ("none"), good, key.publicKeyLine()); } },
    };

    for (auto& [name, check] : cases)
    {
        const auto result = check();
        EXPECT_TRUE (result.failed()) << name;
        EXPECT_TRUE (result.getErrorMessage().isNotEmpty()) << name;
    }

    // the file changed after signing
    file.appendText ("x");
    EXPECT_TRUE (UpdateSignature::verifyFile (file, good, key.publicKeyLine()).failed());
}

TEST_F (UpdateSignatureTest, AgreesWithTheMinisignTool)
{
    const auto pub = folder.getChildFile ("key.pub");
    const auto sec = folder.getChildFile ("key.sec");
    ASSERT_TRUE (runTool ({ "minisign", "-G", "-W", "-f", "-p", pub.getFullPathName(), "-s", sec.getFullPathName() }));

    for (const bool legacy : { false, true })
    {
        const auto sig = folder.getChildFile (legacy ? "legacy.minisig" : "hashed.minisig");
        juce::StringArray args { "minisign", "-S", "-s", sec.getFullPathName(), "-m", file.getFullPathName(),
                                 "-x", sig.getFullPathName(), "-t", "release 1.2.0" };
        if (legacy)
            args.add ("-l");
        ASSERT_TRUE (runTool (args));

        EXPECT_TRUE (UpdateSignature::verifyFile (file, sig.loadFileAsString(), pub.loadFileAsString()).wasOk())
            << (legacy ? "legacy" : "prehashed");
        EXPECT_TRUE (UpdateSignature::verifyFile (file, sig.loadFileAsString(), key.publicKeyLine()).failed());
    }

    // and the tool accepts what the tests sign with
    const auto ourPub = folder.getChildFile ("ours.pub");
    const auto ourSig = folder.getChildFile ("ours.minisig");
    ourPub.replaceWithText ("untrusted comment: test key\n" + key.publicKeyLine() + "\n");
    ourSig.replaceWithText (key.sign (data));
    EXPECT_TRUE (runTool ({ "minisign", "-V", "-p", ourPub.getFullPathName(), "-m", file.getFullPathName(),
                            "-x", ourSig.getFullPathName() }));
}
