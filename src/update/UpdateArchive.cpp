#include "update/UpdateArchive.h"

#include "common/PrivateFiles.h"
#include "common/Utf8.h"

namespace
{
    /** Writes one file entry, exactly as long as its header announces. An entry
        that inflates to more would fill the disk; one that ends early, or a write
        that fails on a full disk, would leave a cut-short file to be installed.
        The folder is the attempt's own and holds no links (link entries are
        refused), so nothing here is written through one. */
    bool unpackFileEntry (juce::ZipFile& zip, int index, const juce::File& folder)
    {
        const auto* entry = zip.getEntry (index);
        const auto target = folder.getChildFile (entry->filename.replaceCharacter ('\\', '/'));

        // A later entry of the same name replaces an earlier one.
        if (! target.isAChildOf (folder) || ! target.getParentDirectory().createDirectory()
            || (target.exists() && ! target.deleteFile()))
            return false;

        std::unique_ptr<juce::InputStream> in (zip.createStreamForEntry (index));

        if (in == nullptr)
            return false;

        auto fd = PrivateFiles::createExclusive (target);

        if (! fd.isValid())
            return false;

        PrivateFiles::FdOutputStream out (std::move (fd));
        const auto size = entry->uncompressedSize;

        if (size < 0 || out.writeFromInputStream (*in, size) != size)
            return false;

        char extra = 0;

        if (in->read (&extra, 1) > 0)
            return false;

        return out.isOk();
    }
}

bool UpdateArchive::unpack (juce::ZipFile& zip, const juce::File& folder)
{
    for (int i = 0; i < zip.getNumEntries(); ++i)
    {
        // Closing the window: the install stops here, with nothing installed yet.
        if (juce::Thread::currentThreadShouldExit())
            return false;

        const auto* entry = zip.getEntry (i);

        if (! UpdateArchive::isSafeEntryName (entry->filename))
            continue;

        // A link would let the entries after it, or the install, write outside
        // the folder; a signed archive has no business holding one.
        if (entry->isSymbolicLink)
            return false;

        const bool isFolder = entry->filename.endsWithChar ('/') || entry->filename.endsWithChar ('\\');
        const auto target = folder.getChildFile (entry->filename.replaceCharacter ('\\', '/'));

        const bool ok = isFolder ? (target.isAChildOf (folder) && target.createDirectory().wasOk())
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

