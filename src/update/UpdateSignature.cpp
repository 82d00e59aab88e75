/*
 * Verifies a downloaded update against a minisign signature, step by step. First the public key is
 * parsed, then the four-line signature. The key ids must agree. The second signature must cover
 * the first signature plus the trusted comment, and that comment must name the expected file. Only
 * then is the file read, from position 0. An "ED" signature is checked against its BLAKE2b-512
 * digest, built up in 64 KiB pieces. An "Ed" signature is checked against the whole file in
 * memory, up to a size limit.
 */
#include "update/UpdateSignature.h"

#include "common/BoundedRead.h"

#include <sodium.h>

namespace
{
    // These sizes set the exact decoded lengths accepted. A signature line must decode to 2 + 8 +
    // 64 = 74 bytes, and a key line to 2 + 8 + 32 = 42.
    constexpr size_t keyIdSize = 8;
    constexpr size_t signatureSize = crypto_sign_BYTES;          // 64
    constexpr size_t publicKeySize = crypto_sign_PUBLICKEYBYTES; // 32

    struct PublicKey
    {
        unsigned char keyId[keyIdSize];
        unsigned char key[publicKeySize];
    };

    struct Signature
    {
        unsigned char algorithm[2];
        unsigned char keyId[keyIdSize];
        unsigned char signature[signatureSize];
    };

    // The buffer is one byte longer than the text, which is more than any base64 text decodes to.
    // Any decoded length other than expectedSize fails, so a truncated or padded value is refused.
    bool decodeBase64 (const juce::String& text, void* out, size_t expectedSize)
    {
        const auto trimmed = text.trim().toStdString();
        std::vector<unsigned char> buffer (trimmed.size() + 1);
        size_t length = 0;

        if (sodium_base642bin (buffer.data(), buffer.size(), trimmed.data(), trimmed.size(),
                               nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0
            || length != expectedSize)
            return false;

        std::memcpy (out, buffer.data(), expectedSize);
        return true;
    }

    // Lines made only of blanks are dropped, but kept lines are not trimmed. For a public key
    // file, the key is then its last line.
    juce::StringArray nonEmptyLines (const juce::String& text)
    {
        // Only line ends are stripped: blanks at the end of the trusted comment
        // are part of what was signed.
        juce::StringArray all, lines;
        all.addLines (text);
        for (auto& line : all)
            if (line.trim().isNotEmpty())
                lines.add (line);
        return lines;
    }

    juce::Result parsePublicKey (const juce::String& text, PublicKey& key)
    {
        const auto lines = nonEmptyLines (text);

        if (lines.isEmpty())
            return juce::Result::fail ("no public key is configured for updates");

        unsigned char raw[2 + keyIdSize + publicKeySize];

        // Only the last non-empty line is decoded, so both a bare key line and a whole key file
        // work. The first two bytes must be 'E', 'd'.
        if (! decodeBase64 (lines[lines.size() - 1], raw, sizeof (raw)) || raw[0] != 'E' || raw[1] != 'd')
            return juce::Result::fail ("the configured update public key is malformed");

        std::memcpy (key.keyId, raw + 2, keyIdSize);
        std::memcpy (key.key, raw + 2 + keyIdSize, publicKeySize);
        return juce::Result::ok();
    }

    /** Whether the trusted comment's tab-separated fields hold exactly one
        "file:" field, naming exactly that file. */
    bool namesFile (const juce::String& trustedComment, const juce::String& fileName)
    {
        // An empty name never matches, even a "file:" field with nothing after it.
        if (fileName.isEmpty())
            return false;

        juce::StringArray fields;
        fields.addTokens (trustedComment, "\t", {});

        const juce::String prefix ("file:");
        int fileFields = 0;
        bool matches = false;

        for (auto& field : fields)
        {
            if (field.startsWith (prefix))
            {
                ++fileFields;
                // matches is overwritten by each "file:" field, but the count check makes only the
                // single one count. Given "timestamp:1\tfile:a.zip\thashed" and "a.zip", this
                // passes; two "file:" fields fail even if one names a.zip.
                matches = field.substring (prefix.length()) == fileName;
            }
        }

        return fileFields == 1 && matches;
    }

    /** The whole file, for a legacy signature that signs the bytes themselves. */
    juce::Result loadForLegacyCheck (juce::InputStream& in, juce::MemoryOutputStream& data)
    {
        const auto tooLarge = juce::Result::fail ("the update is too large for a legacy signature; "
                                                  "sign it with a prehashed one (minisign's default)");

        // Refuses at once by the reported length, before any byte is read.
        if (in.getTotalLength() > UpdateSignature::maxLegacySignedFileSize)
            return tooLarge;

        // Bounded again: the file may have grown since its size was read.
        if (! BoundedRead::readAtMost (in, data, UpdateSignature::maxLegacySignedFileSize))
            return tooLarge;

        // A read that failed part-way ends early.
        if ((juce::int64) data.getDataSize() != in.getTotalLength())
            return juce::Result::fail ("the update file cannot be read");

        return juce::Result::ok();
    }

    /** BLAKE2b-512 of the file, read in pieces so a large update needs no big buffer. */
    bool hashStream (juce::InputStream& in, unsigned char (&digest)[crypto_generichash_BYTES_MAX])
    {
        crypto_generichash_state state;
        // Unkeyed BLAKE2b with a 64-byte output, the digest that an "ED" signature signs.
        crypto_generichash_init (&state, nullptr, 0, sizeof (digest));

        juce::HeapBlock<unsigned char> buffer (65536);

        for (;;)
        {
            const auto n = in.read (buffer.get(), 65536);

            // A negative count is a read error and fails the hash; zero is the end of the stream.
            if (n < 0)
                return false;
            if (n == 0)
                break;

            crypto_generichash_update (&state, buffer.get(), (unsigned long long) n);
        }

        crypto_generichash_final (&state, digest, sizeof (digest));
        return true;
    }
}

juce::Result UpdateSignature::verifyFile (const juce::File& file,
                                          const juce::String& signatureText,
                                          const juce::String& publicKeyText,
                                          const juce::String& fileName)
{
    juce::FileInputStream in (file);

    if (! in.openedOk())
        return juce::Result::fail ("the update file cannot be read");

    return verifyStream (in, signatureText, publicKeyText, fileName);
}

juce::Result UpdateSignature::verifyStream (juce::InputStream& file,
                                            const juce::String& signatureText,
                                            const juce::String& publicKeyText,
                                            const juce::String& fileName)
{
    // sodium_init returns a negative value only on failure; repeated calls are fine.
    if (sodium_init() < 0)
        return juce::Result::fail ("the signature library could not be started");

    // The key is parsed first, so a missing key is reported even when the signature is missing
    // too.
    PublicKey key;
    const auto keyResult = parsePublicKey (publicKeyText, key);

    if (keyResult.failed())
        return keyResult;

    if (signatureText.isEmpty())
        return juce::Result::fail ("the update has no signature");

    const auto lines = nonEmptyLines (signatureText);
    const juce::String trustedPrefix ("trusted comment: ");

    // Exactly four non-empty lines are required, in minisign's order; the comment lines are told
    // apart only by their prefixes.
    if (lines.size() != 4
        || ! lines[0].startsWith ("untrusted comment:")
        || ! lines[2].startsWith (trustedPrefix))
        return juce::Result::fail ("the update's signature file is malformed");

    Signature sig;
    unsigned char globalSignature[signatureSize];

    if (! decodeBase64 (lines[1], &sig, sizeof (sig))
        || ! decodeBase64 (lines[3], globalSignature, sizeof (globalSignature)))
        return juce::Result::fail ("the update's signature file is malformed");

    // The algorithm bytes differ only in case: "ED" selects the digest, and "Ed" the raw bytes.
    const bool prehashed = sig.algorithm[0] == 'E' && sig.algorithm[1] == 'D';
    const bool legacy    = sig.algorithm[0] == 'E' && sig.algorithm[1] == 'd';

    if (! prehashed && ! legacy)
        return juce::Result::fail ("the update's signature uses an unknown algorithm");

    if (std::memcmp (sig.keyId, key.keyId, keyIdSize) != 0)
        return juce::Result::fail ("the update was signed with a different key");

    // The trusted comment is covered by its own signature; without checking it a
    // signature could be moved under any comment. It is checked before the file,
    // so a signature made for another file is refused without reading this one.
    const auto trustedComment = lines[2].substring (trustedPrefix.length());
    const auto commentBytes = trustedComment.toStdString();
    // The signed message is the 64 signature bytes followed by the comment's UTF-8 bytes, with its
    // trailing blanks kept.
    std::vector<unsigned char> signedComment (sig.signature, sig.signature + signatureSize);
    signedComment.insert (signedComment.end(), commentBytes.begin(), commentBytes.end());

    if (crypto_sign_verify_detached (globalSignature, signedComment.data(), signedComment.size(), key.key) != 0)
        return juce::Result::fail ("the update's trusted comment signature does not match");

    if (! namesFile (trustedComment, fileName))
        return juce::Result::fail ("the update's signature was made for another file than " + fileName);

    int verdict = -1;

    if (prehashed)
    {
        unsigned char digest[crypto_generichash_BYTES_MAX];

        // Rewound because the stream's position is not known; a stream that cannot seek fails as
        // unreadable.
        if (! file.setPosition (0) || ! hashStream (file, digest))
            return juce::Result::fail ("the update file cannot be read");

        verdict = crypto_sign_verify_detached (sig.signature, digest, sizeof (digest), key.key);
    }
    else
    {
        // The whole file is loaded into memory, within maxLegacySignedFileSize, and the signature
        // is checked over those exact bytes.
        juce::MemoryOutputStream data;
        const auto loaded = file.setPosition (0) ? loadForLegacyCheck (file, data)
                                                 : juce::Result::fail ("the update file cannot be read");

        if (loaded.failed())
            return loaded;

        verdict = crypto_sign_verify_detached (sig.signature, static_cast<const unsigned char*> (data.getData()),
                                               data.getDataSize(), key.key);
    }

    // Reached only after the key id, the trusted comment and the file name have all been accepted.
    if (verdict != 0)
        return juce::Result::fail ("the update's signature does not match the file");

    return juce::Result::ok();
}
