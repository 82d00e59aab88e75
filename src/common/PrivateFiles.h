#pragma once

#include <juce_core/juce_core.h>

#include <sys/stat.h>

/** Files that nobody else may slip a link under: created exclusively, opened
    without following links, read and written through one descriptor. POSIX only. */
namespace PrivateFiles
{
    /** An open file descriptor that closes itself. */
    class Fd
    {
    public:
        Fd() = default;
        explicit Fd (int d) noexcept : fd (d) {}
        Fd (Fd&& other) noexcept : fd (other.release()) {}
        Fd& operator= (Fd&& other) noexcept { reset (other.release()); return *this; }
        ~Fd() { reset(); }

        int get() const noexcept        { return fd; }
        bool isValid() const noexcept   { return fd >= 0; }
        int release() noexcept          { const auto d = fd; fd = -1; return d; }
        void reset (int d = -1) noexcept;

    private:
        int fd = -1;
        JUCE_DECLARE_NON_COPYABLE (Fd)
    };

    /** A new file at that path, or nothing when anything (a link too) is there already. */
    Fd createExclusive (const juce::File& file, int mode = 0600);

    /** An existing regular file opened for reading, never through a link at its path. */
    Fd openForReading (const juce::File& file);

    /** length letters and digits from the system's randomness (getrandom), for
        names that nobody may know in advance; empty when the system has none.
        Never from juce::Random, whose shared generator can be predicted. */
    juce::String randomName (int length);

    /** How many random letters and digits follow the prefix of a private folder's name. */
    inline constexpr int folderNameLength = 12;

    /** A new folder inside parent named prefix + random letters, mode 0700; made in
        one step, so it is never someone else's. A non-existent File on failure. */
    juce::File createPrivateFolder (const juce::File& parent, const juce::String& prefix);

    /** The entry itself, not what a link at it points to. */
    bool statNoFollow (const juce::File& file, struct stat& info);

    /** Writes to a descriptor it owns; every write checked. */
    class FdOutputStream : public juce::OutputStream
    {
    public:
        explicit FdOutputStream (Fd d) : fd (std::move (d)) {}

        void flush() override {}
        bool setPosition (juce::int64) override   { return false; }
        juce::int64 getPosition() override         { return written; }
        bool write (const void* data, size_t size) override;

        /** Whether every write succeeded. */
        bool isOk() const noexcept { return ! failed && fd.isValid(); }

        /** Whether every write succeeded and the bytes reached the disk. */
        bool sync();
        int getFd() const noexcept { return fd.get(); }

    private:
        Fd fd;
        juce::int64 written = 0;
        bool failed = false;
    };

    /** Reads a descriptor it owns from any position, without moving the descriptor's own. */
    class FdInputStream : public juce::InputStream
    {
    public:
        explicit FdInputStream (Fd d);

        juce::int64 getTotalLength() override      { return length; }
        bool isExhausted() override                { return position >= length; }
        int read (void* dest, int maxBytes) override;
        juce::int64 getPosition() override         { return position; }
        bool setPosition (juce::int64 pos) override;

        bool hadError() const noexcept             { return failed; }
        int getFd() const noexcept                 { return fd.get(); }

    private:
        Fd fd;
        juce::int64 length = 0, position = 0;
        bool failed = false;
    };

    /** Copies all of in to out; false on any failed read or write. */
    bool copyAll (juce::InputStream& in, juce::OutputStream& out);
}
