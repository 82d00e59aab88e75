#pragma once

#include <juce_core/juce_core.h>
#include <sodium.h>

#include <map>
#include <tuple>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

#if ! JUCE_WINDOWS
 #include <unistd.h>
#endif

#include "update/AppUpdater.h"
#include "update/UpdateSystemActions.h"

namespace update_test
{
    /** A throw-away program folder: a small stand-in executable, and a separate
        folder that plays the system's temporary folder. */
    struct ProgramFolder
    {
        ProgramFolder()
        {
            root.createDirectory();
            temp.createDirectory();
            executable.replaceWithText ("old program");
            executable.setExecutePermission (true);
        }

        ~ProgramFolder()
        {
            root.deleteRecursively();
            temp.deleteRecursively();
        }

        juce::File root { juce::File::createTempFile ("program") };
        juce::File temp { juce::File::createTempFile ("systemtemp") };
        juce::File executable { root.getChildFile (juce::String ("BrindlexUpdater")
                                                   + juce::File::getSpecialLocation (juce::File::currentExecutableFile)
                                                         .getFileExtension()) };
    };

    /** Keeps a copy of every event the updater's queue delivers. */
    class EventRecorder : public QueuedNotifier<AppUpdateEvent>::Listener
    {
    public:
        explicit EventRecorder (AppUpdater& u) : updater (u) { updater.getNotifier().addListener (this); }
        ~EventRecorder() override { updater.getNotifier().removeListener (this); }

        void newMessage (const AppUpdateEvent& e) override { events.push_back (e); }

        int count() const { return (int) events.size(); }
        const AppUpdateEvent& last() const { return events.back(); }
        bool has (int type) const { return countOf (type) > 0; }

        int countOf (int type) const
        {
            int n = 0;
            for (auto& e : events)
                n += e.type == type ? 1 : 0;
            return n;
        }

        std::vector<int> types() const
        {
            std::vector<int> t;
            for (auto& e : events)
                t.push_back (e.type);
            return t;
        }

        /** The event types without the progress reports in between. */
        std::vector<int> typesWithoutProgress() const
        {
            std::vector<int> t;
            for (auto& e : events)
                if (e.type != AppUpdateEvent::downloadProgress)
                    t.push_back (e.type);
            return t;
        }

        std::vector<AppUpdateEvent> events;

    private:
        AppUpdater& updater;
    };

    /** Records what the update asks of the desktop instead of doing it. */
    class FakeSystemActions : public UpdateSystemActions
    {
    public:
        FakeSystemActions()  { UpdateSystemActions::setForTesting (this); }
        ~FakeSystemActions() override { UpdateSystemActions::setForTesting (nullptr); }

        bool launchInBrowser (const juce::URL& url) override
        {
            const std::lock_guard<std::mutex> lock (mutex);
            browsed.add (url.toString (true));
            return true;
        }

        DesktopLaunch::Outcome startFile (const juce::File& file) override
        {
            const std::lock_guard<std::mutex> lock (mutex);
            started.add (file.getFullPathName());
            startedContent.add (file.loadFileAsString());
            return { startSucceeds, startSucceeds ? juce::String() : notStartedReason };
        }

        bool revealInFileManager (const juce::File& file) override
        {
            const std::lock_guard<std::mutex> lock (mutex);
            revealed.add (file.getFullPathName());
            return revealSucceeds;
        }

        void quitApplication() override
        {
            const std::lock_guard<std::mutex> lock (mutex);
            ++quits;
        }

        int quitCount() const
        {
            const std::lock_guard<std::mutex> lock (mutex);
            return quits;
        }

        /** Forgets what was asked so far. */
        void reset()
        {
            const std::lock_guard<std::mutex> lock (mutex);
            browsed.clear();
            started.clear();
            startedContent.clear();
            revealed.clear();
            quits = 0;
        }

        mutable std::mutex mutex;
        juce::StringArray browsed, started, startedContent, revealed;
        int quits = 0;
        bool startSucceeds = true, revealSucceeds = true;
        juce::String notStartedReason { "BrindlexUpdater ended at once with status 127" };
    };

    inline juce::String base64 (const void* data, size_t size)
    {
        std::vector<char> out (sodium_base64_ENCODED_LEN (size, sodium_base64_VARIANT_ORIGINAL));
        sodium_bin2base64 (out.data(), out.size(), static_cast<const unsigned char*> (data), size,
                           sodium_base64_VARIANT_ORIGINAL);
        return juce::String (out.data());
    }

    /** A minisign key pair made with libsodium. */
    struct SigningKey
    {
        SigningKey()
        {
            if (sodium_init() < 0)
                throw std::runtime_error ("sodium_init");
            crypto_sign_keypair (publicKey, secretKey);
            randombytes_buf (keyId, sizeof (keyId));
        }

        /** The base64 line of a minisign public key file. */
        juce::String publicKeyLine() const
        {
            unsigned char raw[42] = { 'E', 'd' };
            std::memcpy (raw + 2, keyId, 8);
            std::memcpy (raw + 10, publicKey, 32);
            return base64 (raw, sizeof (raw));
        }

        /** The signature file that `minisign -S -m <fileName>` writes for the
            data: "ED" signs its BLAKE2b-512 digest, "Ed" (-l) the data itself. */
        juce::String signFile (const juce::MemoryBlock& data, const juce::String& fileName,
                               const char* algorithm = "ED") const
        {
            return signWithComment (data, algorithm, defaultComment (fileName, algorithm));
        }

        /** What minisign puts in the trusted comment when it is given none. */
        static juce::String defaultComment (const juce::String& fileName, const char* algorithm = "ED")
        {
            return "timestamp:1700000000\tfile:" + fileName + (algorithm[1] == 'D' ? "\thashed" : "");
        }

        /** A signature file for the data with a trusted comment of one's own. */
        juce::String signWithComment (const juce::MemoryBlock& data, const char* algorithm,
                                      const juce::String& trustedComment) const
        {
            unsigned char sig[74] = { (unsigned char) algorithm[0], (unsigned char) algorithm[1] };
            std::memcpy (sig + 2, keyId, 8);

            if (algorithm[1] == 'D')
            {
                unsigned char digest[64];
                crypto_generichash (digest, 64, static_cast<const unsigned char*> (data.getData()), data.getSize(),
                                    nullptr, 0);
                crypto_sign_detached (sig + 10, nullptr, digest, 64, secretKey);
            }
            else
            {
                crypto_sign_detached (sig + 10, nullptr, static_cast<const unsigned char*> (data.getData()),
                                      data.getSize(), secretKey);
            }

            const auto comment = trustedComment.toStdString();
            std::vector<unsigned char> global (sig + 10, sig + 74);
            global.insert (global.end(), comment.begin(), comment.end());
            unsigned char globalSig[64];
            crypto_sign_detached (globalSig, nullptr, global.data(), global.size(), secretKey);

            return "untrusted comment: signature from test key\n" + base64 (sig, sizeof (sig)) + "\n"
                   + "trusted comment: " + trustedComment + "\n" + base64 (globalSig, sizeof (globalSig)) + "\n";
        }

        unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
        unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
        unsigned char keyId[8];
    };

    /** size bytes that do not compress. */
    inline juce::MemoryBlock randomBytes (size_t size, juce::int64 seed = 1)
    {
        juce::MemoryBlock block (size);
        juce::Random random (seed);
        auto* p = static_cast<juce::uint8*> (block.getData());
        for (size_t i = 0; i < size; ++i)
            p[i] = (juce::uint8) random.nextInt (256);
        return block;
    }

    /** A zip archive with the given entries, stored without compression. */
    inline juce::MemoryBlock makeZip (const std::vector<std::pair<juce::String, juce::MemoryBlock>>& entries)
    {
        juce::ZipFile::Builder builder;
        for (auto& [name, data] : entries)
            builder.addEntry (new juce::MemoryInputStream (data, true), 0, name, juce::Time (2024, 0, 1, 0, 0));

        juce::MemoryOutputStream out;
        builder.writeToStream (out, nullptr);
        return out.getMemoryBlock();
    }

    inline bool isExecutable (const juce::File& file)
    {
       #if JUCE_WINDOWS
        return file.existsAsFile();
       #else
        return ::access (file.getFullPathName().toRawUTF8(), X_OK) == 0;
       #endif
    }

    /** Every file, folder and link under root, hidden ones too, by relative path:
        a folder as such, a link as its target (never followed), a file as its
        size, a digest of its bytes and whether it is executable. Two snapshots are
        equal when the folders hold the same paths with the same bytes and the same
        links; a difference prints short. */
    inline void snapshotInto (const juce::File& root, const juce::File& dir, std::map<std::string, std::string>& result)
    {
        for (const auto& file : dir.findChildFiles (juce::File::findFilesAndDirectories, false, "*",
                                                    juce::File::FollowSymlinks::no))
        {
            const auto path = file.getRelativePathFrom (root).toStdString();

            if (file.isSymbolicLink())
            {
                result[path] = "link -> " + file.getNativeLinkedTarget().toStdString();
                continue;
            }

            if (file.isDirectory())
            {
                result[path] = "folder";
                snapshotInto (root, file, result);
                continue;
            }

            juce::MemoryBlock bytes;
            file.loadFileAsData (bytes);
            unsigned char digest[16];
            crypto_generichash (digest, sizeof (digest), static_cast<const unsigned char*> (bytes.getData()),
                                bytes.getSize(), nullptr, 0);

            result[path] = std::to_string (bytes.getSize()) + " bytes "
                           + juce::String::toHexString (digest, (int) sizeof (digest), 0).toStdString()
                           + (isExecutable (file) ? " executable" : "");
        }
    }

    inline std::map<std::string, std::string> snapshot (const juce::File& root)
    {
        std::map<std::string, std::string> result;
        snapshotInto (root, root, result);
        return result;
    }

    inline juce::MemoryBlock textBlock (const juce::String& text)
    {
        return juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8());
    }

    inline std::string toStd (const juce::MemoryBlock& block)
    {
        return std::string (static_cast<const char*> (block.getData()), block.getSize());
    }

    inline juce::MemoryBlock repeated (const juce::String& text, size_t size)
    {
        juce::MemoryOutputStream out;
        while (out.getDataSize() < size)
            out << text;
        return juce::MemoryBlock (out.getData(), size);
    }

    /** The name of the program's executable in a ProgramFolder. */
    inline const juce::String exeName = juce::String ("BrindlexUpdater")
        + juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFileExtension();

    /** An archive of at least the minimum size holding a new executable, after the extra entries. */
    inline juce::MemoryBlock archiveWithExecutable (std::vector<std::pair<juce::String, juce::MemoryBlock>> extra = {})
    {
        extra.insert (extra.begin(), { "lib.bin", randomBytes (1000000) });
        extra.push_back ({ exeName, textBlock ("new program") });
        return makeZip (extra);
    }

    /** A zip archive whose entries are deflated at the given level (0 stores). */
    inline juce::MemoryBlock makeZipAt (const std::vector<std::tuple<juce::String, juce::MemoryBlock, int>>& entries)
    {
        juce::ZipFile::Builder builder;
        for (auto& [name, data, level] : entries)
            builder.addEntry (new juce::MemoryInputStream (data, true), level, name, juce::Time (2024, 0, 1, 0, 0));

        juce::MemoryOutputStream out;
        builder.writeToStream (out, nullptr);
        return out.getMemoryBlock();
    }

    /** Marks the named entry of an archive as a symbolic link (its data is the
        link's target), as zip tools store links on Unix. */
    inline void markAsLink (juce::MemoryBlock& zip, const juce::String& name)
    {
        auto* d = static_cast<juce::uint8*> (zip.getData());
        const auto wanted = name.toStdString();

        for (size_t i = 0; i + 46 <= zip.getSize(); ++i)
        {
            const auto nameLength = (size_t) juce::ByteOrder::littleEndianShort (d + i + 28);

            if (juce::ByteOrder::littleEndianInt (d + i) == 0x02014b50 && nameLength == wanted.size()
                && i + 46 + nameLength <= zip.getSize() && std::memcmp (d + i + 46, wanted.data(), nameLength) == 0)
            {
                d[i + 4] = 20;  d[i + 5] = 3;   // made by: Unix
                const juce::uint32 attributes = 0xA1FF0000;   // link, rwxrwxrwx
                for (int b = 0; b < 4; ++b)
                    d[i + 38 + (size_t) b] = (juce::uint8) (attributes >> (8 * b));
            }
        }
    }

    /** The update was refused: the dialog shows the error; nothing was installed, started or quit. */
    inline void expectRefused (const EventRecorder& recorder, const FakeSystemActions& actions, bool dialogFailed)
    {
        EXPECT_TRUE (recorder.has (AppUpdateEvent::downloadError));
        EXPECT_FALSE (recorder.has (AppUpdateEvent::updateInstalled));
        EXPECT_EQ (actions.quitCount(), 0);
        EXPECT_TRUE (actions.started.isEmpty());
        EXPECT_TRUE (actions.revealed.isEmpty());
        EXPECT_TRUE (dialogFailed);
    }
}
