#pragma once

// Copies of a program folder as the disk held it at some moment, for starting
// the program again from each of them.

#include <juce_core/juce_core.h>

#include <sys/stat.h>

namespace update_test
{
    /** A folder's own entries (hidden ones too), sorted. */
    inline juce::StringArray namesIn (const juce::File& folder)
    {
        juce::StringArray names;
        for (auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*",
                                              juce::File::FollowSymlinks::no))
            names.add (f.getFileName());
        names.sort (false);
        return names;
    }

    /** Copies a folder of plain files and folders with their modes. */
    inline void copyTree (const juce::File& from, const juce::File& to)
    {
        to.createDirectory();

        for (auto& f : from.findChildFiles (juce::File::findFilesAndDirectories, false, "*",
                                            juce::File::FollowSymlinks::no))
        {
            const auto target = to.getChildFile (f.getFileName());
            struct stat info;
            ::lstat (f.getFullPathName().toRawUTF8(), &info);

            if (S_ISDIR (info.st_mode))
            {
                copyTree (f, target);
                continue;
            }

            juce::MemoryBlock bytes;
            f.loadFileAsData (bytes);
            // replaceWithData makes no empty file.
            if (bytes.isEmpty())
                target.create();
            else
                target.replaceWithData (bytes.getData(), bytes.getSize());
            ::chmod (target.getFullPathName().toRawUTF8(), info.st_mode & 07777);
        }
    }

    struct ScratchFolder
    {
        ScratchFolder()  { folder.createDirectory(); }
        ~ScratchFolder() { folder.deleteRecursively(); }

        juce::File folder { juce::File::createTempFile ("states") };
    };
}
