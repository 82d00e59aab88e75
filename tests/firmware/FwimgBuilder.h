#pragma once

#include <juce_core/juce_core.h>
#include <vector>

namespace fwtest
{
    /** One entry of a test archive: its stored name, its bytes, and whether it is
        deflated (otherwise stored). */
    struct Entry
    {
        juce::String name;
        juce::MemoryBlock bytes;
        bool deflate = true;
    };

    inline juce::MemoryBlock bytesOf (const juce::String& text)
    {
        return { text.toRawUTF8(), text.getNumBytesAsUTF8() };
    }

    /** Deterministic image bytes, different per seed. */
    inline juce::MemoryBlock imageBytes (size_t size, int seed = 1)
    {
        juce::MemoryBlock block (size);
        juce::Random random (seed);
        for (size_t i = 0; i < size; ++i)
            static_cast<juce::uint8*> (block.getData())[i] = (juce::uint8) random.nextInt (256);
        return block;
    }

    inline juce::String metaJson (int fwRev, int hwRev, int usbPid, int usbVid = 0xC4E9)
    {
        return "{\"usb_vid\":" + juce::String (usbVid) + ",\"usb_pid\":" + juce::String (usbPid)
             + ",\"fw_rev\":" + juce::String (fwRev) + ",\"hw_rev\":" + juce::String (hwRev)
             + ",\"fw_date\":1700000000,\"git_rev\":\"abc123\",\"fw_ident\":\"test\"}";
    }

    inline juce::MemoryBlock zipOf (const std::vector<Entry>& entries)
    {
        juce::ZipFile::Builder builder;
        for (const auto& e : entries)
            builder.addEntry (new juce::MemoryInputStream (e.bytes, true), e.deflate ? 9 : 0,
                              e.name, juce::Time::getCurrentTime());

        juce::MemoryOutputStream out;
        builder.writeToStream (out, nullptr);
        return out.getMemoryBlock();
    }

    /** A valid .fwimg archive. */
    inline juce::MemoryBlock fwimg (const juce::MemoryBlock& data, const juce::String& meta, bool deflate = true)
    {
        return zipOf ({ { "meta", bytesOf (meta), deflate }, { "data", data, deflate } });
    }

    inline juce::File write (const juce::File& file, const juce::MemoryBlock& bytes)
    {
        file.getParentDirectory().createDirectory();
        if (bytes.isEmpty())
            file.replaceWithText ({});   // replaceWithData would delete the file
        else
            file.replaceWithData (bytes.getData(), bytes.getSize());
        return file;
    }

    /** A folder of its own under the system's temporary folder, deleted with the
        object. The name is random: test processes run in parallel. */
    struct TempFolder
    {
        TempFolder()
            : folder (juce::File::getSpecialLocation (juce::File::tempDirectory)
                          .getChildFile ("brindlex_fwtest_" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64())))
        {
            folder.createDirectory();
        }

        ~TempFolder() { folder.deleteRecursively(); }

        juce::File operator/ (const juce::String& name) const { return folder.getChildFile (name); }

        juce::File folder;
    };
}
