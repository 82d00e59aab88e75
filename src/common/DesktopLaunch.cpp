#include "common/DesktopLaunch.h"

#if JUCE_LINUX || JUCE_BSD
 #include <unistd.h>

namespace
{
    /** The desktop's opener for addresses, documents and folders. */
    constexpr const char* opener = "xdg-open";

    bool run (const juce::StringArray& arguments)
    {
        // An empty argument would be dropped by ChildProcess and shift the others.
        for (auto& argument : arguments)
            if (argument.isEmpty())
                return false;

        // The child is not waited for: it outlives this call, as a browser must.
        juce::ChildProcess process;
        return process.start (arguments, 0);
    }

    bool isExecutableFile (const juce::File& file)
    {
        return file.existsAsFile() && ::access (file.getFullPathName().toRawUTF8(), X_OK) == 0;
    }
}

bool DesktopLaunch::openInBrowser (const juce::URL& url)
{
    return run ({ opener, url.toString (true) });
}

bool DesktopLaunch::startFile (const juce::File& file)
{
    if (! file.exists())
        return false;

    if (isExecutableFile (file))
        return run ({ file.getFullPathName() });

    return run ({ opener, file.getFullPathName() });
}

bool DesktopLaunch::revealInFileManager (const juce::File& file)
{
    const auto folder = file.isDirectory() ? file : file.getParentDirectory();

    if (! folder.isDirectory())
        return false;

    return run ({ opener, folder.getFullPathName() });
}

#else

// JUCE's calls on these systems hand the text to the system as one item, with no shell.
bool DesktopLaunch::openInBrowser (const juce::URL& url)
{
    return url.launchInDefaultBrowser();
}

bool DesktopLaunch::startFile (const juce::File& file)
{
    return file.startAsProcess();
}

bool DesktopLaunch::revealInFileManager (const juce::File& file)
{
    if (! file.exists())
        return false;

    file.revealToUser();
    return true;
}

#endif
