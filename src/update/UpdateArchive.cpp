#include "update/UpdateArchive.h"

#include "common/Utf8.h"

namespace
{
    /** True when a folder between root and dir is a symbolic link: writing
        through it could land outside root. */
    bool leadsThroughLink (const juce::File& root, juce::File dir)
    {
        for (; dir != root && dir.isAChildOf (root); dir = dir.getParentDirectory())
            if (dir.isSymbolicLink())
                return true;

        return false;
    }

    /** Writes one file entry, exactly as long as its header announces. An entry
        that inflates to more would fill the disk; one that ends early, or a write
        that fails on a full disk, would leave a cut-short file to be installed. */
    bool unpackFileEntry (juce::ZipFile& zip, int index, const juce::File& folder)
    {
        const auto* entry = zip.getEntry (index);
        const auto target = folder.getChildFile (entry->filename.replaceCharacter ('\\', '/'));

        if (! target.isAChildOf (folder) || ! target.getParentDirectory().createDirectory()
            || leadsThroughLink (folder, target.getParentDirectory())
            || (target.exists() && ! target.deleteFile()))
            return false;

        std::unique_ptr<juce::InputStream> in (zip.createStreamForEntry (index));

        if (in == nullptr)
            return false;

        juce::FileOutputStream out (target);

        if (out.failedToOpen())
            return false;

        const auto size = entry->uncompressedSize;

        if (size < 0 || out.writeFromInputStream (*in, size) != size)
            return false;

        char extra = 0;

        if (in->read (&extra, 1) > 0)
            return false;

        out.flush();
        return out.getStatus().wasOk();
    }
}

bool UpdateArchive::unpack (juce::ZipFile& zip, const juce::File& folder)
{
    for (int i = 0; i < zip.getNumEntries(); ++i)
    {
        const auto* entry = zip.getEntry (i);

        if (! UpdateArchive::isSafeEntryName (entry->filename))
            continue;

        const bool isFolder = entry->filename.endsWithChar ('/') || entry->filename.endsWithChar ('\\');

        const bool ok = (isFolder || entry->isSymbolicLink) ? zip.uncompressEntry (i, folder, true).wasOk()
                                                             : unpackFileEntry (zip, i, folder);
        if (! ok)
            return false;
    }

    return true;
}

bool UpdateArchive::isSafeEntryName (const juce::String& name)
{
    // Malformed UTF-8 (the archive's bytes as they are) would make the tokenising
    // below run past the name's end. isAbsolutePath also catches "~/..." and
    // "~user/...", which juce::File takes as home folders on Linux and macOS.
    if (! Utf8::isWellFormed (name) || name.isEmpty() || name.startsWithChar ('/') || name.startsWithChar ('\\')
        || (name.length() >= 2 && name[1] == ':') || juce::File::isAbsolutePath (name))
        return false;

    juce::StringArray parts;
    parts.addTokens (name, "/\\", {});

    return ! parts.contains ("..");
}

