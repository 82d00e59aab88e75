#pragma once

#include "firmware/FirmwareManager.h"
#include "support/MessageLoop.h"
#include "FirmwareServer.h"
#include "FwimgBuilder.h"

namespace fwtest
{
    using Event = FirmwareManager::FirmwareManagerEvent;

    /** Records the catalogue's events in the order the message thread got them. */
    struct EventLog : QueuedNotifier<Event>::Listener
    {
        void newMessage (const Event& e) override { types.push_back (e.type); }

        int count (int type) const { return (int) std::count (types.begin(), types.end(), type); }

        int indexOf (int type) const
        {
            auto it = std::find (types.begin(), types.end(), type);
            return it == types.end() ? -1 : (int) (it - types.begin());
        }

        std::vector<int> types;
    };

    /** An image archive for prop product id `pid` with version `fwRev`. */
    inline juce::MemoryBlock image (int fwRev, int pid = 0x1000, int hwRev = 0x300, size_t size = 2000, int seed = 1)
    {
        return fwimg (imageBytes (size, seed), metaJson (fwRev, hwRev, pid));
    }

    inline juce::String listOf (const juce::StringArray& names, bool clear = false)
    {
        juce::String json = "{";
        if (clear)
            json << "\"clear\":true,";
        json << "\"files\":[";
        for (int i = 0; i < names.size(); ++i)
            json << (i > 0 ? "," : "") << juce::JSON::toString (names[i]);
        return json + "]}";
    }

    /** A server, a temporary folder tree (root / "BrindlexFirmwares") and a
        catalogue on them, with its events logged. The catalogue dies first. */
    struct Rig
    {
        Rig()  = default;
        ~Rig() { stop(); }

        /** Creates the catalogue (its first refresh starts at once); the list
            answer waits until the event log listens, so no event is missed. */
        void start (const juce::String& base = {})
        {
            server.listGate.close();
            manager = std::make_unique<FirmwareManager> (base.isEmpty() ? server.baseURL() : base, folder);
            manager->notifier.addListener (&events);
            server.listGate.open();
        }

        /** Starts with a server that lists no file; true once that first refresh has ended. */
        bool startWithEmptyList()
        {
            server.setList ("{\"files\":[]}");
            start();
            return waitForEvents (Event::firmwaresLoaded) && settle();
        }

        void stop()
        {
            manager.reset();
            server.shutdown();
        }

        bool waitForEvents (int type, int count = 1, int timeoutMs = 15000)
        {
            return testing_support::runUntil ([&] { return events.count (type) >= count; }, timeoutMs);
        }

        /** Waits until the catalogue thread and every download have ended, then
            lets queued events out. */
        bool settle (int timeoutMs = 15000)
        {
            const bool idle = testing_support::runUntil ([&]
            {
                if (manager->isThreadRunning())
                    return false;
                const juce::ScopedLock sl (manager->getLock());
                for (auto* task : manager->downloadTasks)
                    if (! task->isFinished())
                        return false;
                return true;
            }, timeoutMs);
            testing_support::pump (100);
            return idle;
        }

        std::vector<float> slots()
        {
            const juce::ScopedLock sl (manager->getLock());
            return { manager->fileProgress.begin(), manager->fileProgress.end() };
        }

        juce::StringArray names (const juce::ReferenceCountedArray<Firmware>& list) const
        {
            juce::StringArray result;
            for (auto* fw : list)
                result.add (fw->name);
            return result;
        }

        juce::StringArray listedNames() { return names (manager->getFirmwares()); }

        /** Every entry of the folder, hidden ones included, sorted. */
        juce::StringArray folderContents() const
        {
            juce::StringArray result;
            for (const auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*"))
                result.add (f.getFileName());
            result.sort (false);
            return result;
        }

        juce::File put (const juce::String& name, const juce::MemoryBlock& bytes) { return write (folder.getChildFile (name), bytes); }

        TempFolder root;
        juce::File folder = root / "BrindlexFirmwares";
        FirmwareServer server;
        EventLog events;
        std::unique_ptr<FirmwareManager> manager;
    };
}
