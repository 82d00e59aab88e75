/*
 * Implements link-refusing file helpers on plain POSIX calls. The opening functions return an Fd,
 * which closes its descriptor when it is reset or destroyed, and the two stream classes take
 * ownership of such an Fd. randomName turns getrandom bytes into letters and digits, and
 * createPrivateFolder uses it to retry mkdir under fresh names. FdOutputStream writes until every
 * byte is out and stays failed after one failed write. FdInputStream reads at its own position
 * with pread, using the size fstat gave when it was built.
 */
#include "common/PrivateFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

namespace
{
    /** Fills the buffer with the system's randomness; false when it has none. */
    bool fillRandom (unsigned char* buffer, size_t size)
    {
        // getrandom may return fewer bytes than asked, so the rest is requested again; an
        // interrupted call is retried, while an error or a zero return stops the loop with size
        // above zero, which makes the result false.
        while (size > 0)
        {
            const auto n = ::getrandom (buffer, size, 0);

            if (n < 0 && errno == EINTR)
                continue;

            if (n <= 0)
                break;

            buffer += n;
            size -= (size_t) n;
        }

        return size == 0;
    }
}

void PrivateFiles::Fd::reset (int d) noexcept
{
    // Only a held descriptor is closed, so reset() with the default -1 closes and leaves the Fd
    // invalid.
    if (fd >= 0)
        ::close (fd);
    fd = d;
}

PrivateFiles::Fd PrivateFiles::createExclusive (const juce::File& file, int mode)
{
    // O_CREAT with O_EXCL fails when any entry, a dangling link included, already has this name;
    // O_CLOEXEC keeps the descriptor out of started programs, and the umask still narrows mode.
    return Fd (::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

PrivateFiles::Fd PrivateFiles::openForReading (const juce::File& file)
{
    Fd fd (::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info;

    // The check runs on the descriptor actually opened, not on the path, so a folder, device or
    // pipe swapped in is refused and an invalid Fd returned.
    if (fd.isValid() && (::fstat (fd.get(), &info) != 0 || ! S_ISREG (info.st_mode)))
        fd.reset();

    return fd;
}

juce::String PrivateFiles::randomName (int length)
{
    // 32 letters and digits: each byte's low five bits pick one without bias.
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
    // A length of zero or less gives an empty vector, so the result is an empty name, just as when
    // randomness fails.
    std::vector<unsigned char> bytes ((size_t) juce::jmax (0, length));

    if (! fillRandom (bytes.data(), bytes.size()))
        return {};

    juce::String name;
    name.preallocateBytes (bytes.size());

    // For example, byte 0x47 (71) keeps 7 in its low five bits and adds 'h'.
    for (auto b : bytes)
        name << alphabet[b & 31];

    return name;
}

juce::File PrivateFiles::createPrivateFolder (const juce::File& parent, const juce::String& prefix)
{
    // Only EEXIST, a name already taken, leads to another of the 100 tries; any other mkdir error
    // or missing randomness gives an empty File.
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const auto random = randomName (folderNameLength);

        if (random.isEmpty())
            break;

        const auto folder = parent.getChildFile (prefix + random);

        // mkdir fails when the name exists, so a folder returned here was made by this call; its
        // mode is still narrowed by the umask.
        if (::mkdir (folder.getFullPathName().toRawUTF8(), 0700) == 0)
            return folder;

        if (errno != EEXIST)
            break;
    }

    return {};
}

bool PrivateFiles::statNoFollow (const juce::File& file, struct stat& info)
{
    return ::lstat (file.getFullPathName().toRawUTF8(), &info) == 0;
}

//==============================================================================
bool PrivateFiles::FdOutputStream::write (const void* data, size_t size)
{
    auto* p = static_cast<const char*> (data);

    // A partial write continues from where it stopped; a zero or failing write sets failed for
    // good, so later calls return false at once, and written counts only accepted bytes.
    while (size > 0 && ! failed)
    {
        const auto n = ::write (fd.get(), p, size);

        if (n < 0 && errno == EINTR)
            continue;

        if (n <= 0)
        {
            failed = true;
            break;
        }

        p += n;
        size -= (size_t) n;
        written += n;
    }

    return ! failed;
}

bool PrivateFiles::FdOutputStream::sync()
{
    // A stream that has already failed stays failed without calling fsync.
    failed = failed || ! fd.isValid() || ::fsync (fd.get()) != 0;
    return ! failed;
}

//==============================================================================
PrivateFiles::FdInputStream::FdInputStream (Fd d) : fd (std::move (d))
{
    struct stat info;
    failed = ! fd.isValid() || ::fstat (fd.get(), &info) != 0;
    // The length is fixed here; isExhausted and setPosition use it even if the file changes later.
    length = failed ? 0 : (juce::int64) info.st_size;
}

int PrivateFiles::FdInputStream::read (void* dest, int maxBytes)
{
    // After a failure every read gives -1; a maxBytes of zero or less reads nothing and gives 0.
    if (failed || maxBytes <= 0)
        return failed ? -1 : 0;

    for (;;)
    {
        // pread leaves the descriptor's own offset unmoved; a return of 0 means end of file.
        const auto n = ::pread (fd.get(), dest, (size_t) maxBytes, (off_t) position);

        if (n < 0 && errno == EINTR)
            continue;

        if (n < 0)
        {
            failed = true;
            return -1;
        }

        position += n;
        return (int) n;
    }
}

bool PrivateFiles::FdInputStream::setPosition (juce::int64 pos)
{
    // With length 1000, setPosition (-5) gives 0 and setPosition (2000) gives 1000; it always
    // reports success.
    position = juce::jlimit ((juce::int64) 0, length, pos);
    return true;
}

bool PrivateFiles::copyAll (juce::InputStream& in, juce::OutputStream& out)
{
    juce::HeapBlock<char> buffer (0x10000);

    for (;;)
    {
        const auto n = in.read (buffer.get(), 0x10000);

        if (n < 0)
            return false;
        // A read of 0 counts as success only at the end of input, so a stream that stalls before
        // its end fails rather than looping.
        if (n == 0)
            return in.isExhausted();
        if (! out.write (buffer.get(), (size_t) n))
            return false;
    }
}
