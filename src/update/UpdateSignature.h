#pragma once

#include <juce_core/juce_core.h>

/** Checks a downloaded update against a detached minisign signature.

    The signature file has four lines: an untrusted comment, the base64 of
    algorithm (2 bytes), key id (8) and Ed25519 signature (64), the trusted
    comment, and the base64 of a second signature over the first signature
    followed by the trusted comment's text. Algorithm "ED" signs the BLAKE2b-512
    digest of the file, the older "Ed" the file itself; both are accepted, the
    older one only for files it can check in memory.

    The trusted comment must name the file it was made for, as minisign writes
    it by default ("timestamp:<n>\tfile:<name>\thashed"): otherwise a signed old
    release could be served under a newer release's name.

    The public key is the base64 line of a minisign public key file
    ("Ed", key id, 32-byte key); a whole public key file is accepted too. */
namespace UpdateSignature
{
    /** The largest signature file that is read; real ones are a few hundred bytes. */
    inline constexpr int maxSignatureFileSize = 8192;

    /** The largest file checked against a legacy "Ed" signature, which needs the
        whole file in memory. A prehashed "ED" signature has no such limit. */
    inline constexpr juce::int64 maxLegacySignedFileSize = 64 * 1024 * 1024;

    /** Ok only if the file carries a valid signature made with that key for a
        file named fileName; the failure's message says why not. */
    juce::Result verifyFile (const juce::File& file,
                             const juce::String& signatureText,
                             const juce::String& publicKeyText,
                             const juce::String& fileName);

    /** The same for the bytes of a stream, read from its start: what is checked
        here is what the caller goes on to use. */
    juce::Result verifyStream (juce::InputStream& file,
                               const juce::String& signatureText,
                               const juce::String& publicKeyText,
                               const juce::String& fileName);
}
