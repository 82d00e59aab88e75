/*
 * Finds the program's own file: readLink accepts a link's target only when it is an absolute path
 * to an existing regular file, and running resolves it once and keeps it.
 */
#include "update/ProgramFile.h"

#if ! JUCE_WINDOWS
 #include <sys/stat.h>
 #include <unistd.h>
 #include <vector>
#endif

juce::File ProgramFile::readLink (const juce::File& link)
{
   #if ! JUCE_WINDOWS
    std::vector<char> buffer (1024);

    for (;;)
    {
        const auto n = ::readlink (link.getFullPathName().toRawUTF8(), buffer.data(), buffer.size());

        if (n < 0)
            return {};

        // readlink adds no terminating zero and cuts a long target silently, so a result that
        // fills the buffer is retried with twice the room: 1024, 2048, and so on.
        if ((size_t) n < buffer.size())
        {
            const juce::String path (juce::CharPointer_UTF8 (buffer.data()), (size_t) n);
            struct stat info;

            if (! juce::File::isAbsolutePath (path) || ! path.startsWithChar ('/')
                || ::stat (path.toRawUTF8(), &info) != 0 || ! S_ISREG (info.st_mode))
                return {};

            return juce::File (path);
        }

        buffer.resize (buffer.size() * 2);
    }
   #else
    return link.isSymbolicLink() ? link.getLinkedTarget() : juce::File();
   #endif
}

juce::File ProgramFile::running()
{
   #if JUCE_LINUX
    static const auto file = readLink (juce::File ("/proc/self/exe"));
   #else
    // Elsewhere JUCE asks the system for the module's own path.
    static const auto file = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
   #endif
    return file;
}
