// The .fwimg reader on arbitrary archive bytes.

#include "FuzzCheck.h"
#include "firmware/FirmwareManager.h"

extern "C" int LLVMFuzzerTestOneInput (const juce::uint8* bytes, size_t size)
{
    juce::ZipFile zip (new juce::MemoryInputStream (bytes, size, false), true);
    const auto firmware = FirmwareManager::readFirmware (zip, "fuzz");

    if (firmware == nullptr)
        return 0;

    // Only the exact root entries make an image.
    const auto* dataEntry = zip.getEntry ("data");
    FUZZ_CHECK (dataEntry != nullptr && zip.getEntry ("meta") != nullptr);

    // The image is the entry's bytes, whole, and never beyond what a prop can hold.
    const auto length = firmware->data.getSize();
    FUZZ_CHECK ((juce::int64) length == dataEntry->uncompressedSize);
    FUZZ_CHECK (length <= 16 * 1024 * 1024);

    // Read again, up to one byte more than the record holds (readIntoMemoryBlock
    // would reserve whatever the directory claims).
    std::unique_ptr<juce::InputStream> in (zip.createStreamForEntry (*dataEntry));
    FUZZ_CHECK (in != nullptr || length == 0);
    juce::MemoryBlock direct (length + 1);
    size_t got = 0;
    while (in != nullptr && got < direct.getSize())
    {
        const auto n = in->read (static_cast<char*> (direct.getData()) + got, (int) (direct.getSize() - got));
        if (n <= 0)
            break;
        got += (size_t) n;
    }
    direct.setSize (got);
    FUZZ_CHECK (direct == firmware->data);

    // The upload sends whole 60-byte chunks covering the image and no more.
    FUZZ_CHECK (firmware->paddedSize >= 0 && firmware->paddedSize % 60 == 0);
    FUZZ_CHECK ((size_t) firmware->paddedSize >= length && (size_t) firmware->paddedSize < length + 60);

    FUZZ_CHECK (firmware->meta.getDynamicObject() != nullptr);

    const auto expectedType = firmware->usbPid == 0x1000 ? 1 : (firmware->usbPid == 0x1001 ? 2 : 0);
    FUZZ_CHECK (firmware->propType == expectedType);

    // "major.minor", each a byte.
    const auto major = firmware->version.upToFirstOccurrenceOf (".", false, false);
    const auto minor = firmware->version.fromFirstOccurrenceOf (".", false, false);
    FUZZ_CHECK (major.containsOnly ("0123456789") && minor.containsOnly ("0123456789"));
    FUZZ_CHECK (major.getIntValue() <= 255 && minor.getIntValue() <= 255);
    FUZZ_CHECK (firmware->versionNumber == (float) firmware->version.getDoubleValue());

    return 0;
}
