// The device side of the props' bootloader protocol, and the hidapi functions the
// program calls, over a list of simulated devices. One lock guards the whole bus;
// every wait (report delay, read time-out) happens outside it.

#include "PropSim.h"
#include "DeviceFolder.h"
#include "RequestOrder.h"

#include <hidapi/hidapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#ifdef __linux__
 #include <sys/prctl.h>
#endif

using Clock = std::chrono::steady_clock;

namespace propsim
{
    // One queued input report; hid_read_timeout hands it out only once readyAt has passed, which
    // is how report delays and late replies are simulated.
    struct Reply
    {
        std::vector<std::uint8_t> bytes;
        Clock::time_point readyAt;
    };

    // All of a simulated device's state, read and written under the bus mutex except
    // nextFileCheck, which checkFileStillThere touches without the lock and is therefore atomic.
    struct Device
    {
        // Taken from Bus::nextId, which reset never rewinds, so ids are not reused while the
        // process runs.
        int id = 0;
        DeviceSpec spec;
        std::string file;               // device file it came from, if any
        std::atomic<Clock::rep> nextFileCheck { 0 };   // when the file is looked for again

        // Cleared by leaveBus; refresh sets it again when a restart finishes, and replug sets it
        // directly.
        bool present = true;
        int generation = 0;             // moves on when the device leaves: old handles die
        bool returning = false;         // restarting into its bootloader
        Clock::time_point returnsAt;

        // Reported in status replies: 0 idle, 2 ready, 3 erasing, 4 receiving, 5 busy, 6 complete,
        // 10 error.
        int state = 0;
        // Bytes erased so far while erasing; the offset wanted next while receiving.
        int position = 0;
        int uploadSize = 0;
        bool erasing = false;
        RequestOrder order;             // the offsets it asks for in this upload
        Clock::time_point busyUntil;    // stepMs: busy with the last chunk until then ...
        int nextPosition = 0;           // ... and asks for this offset afterwards
        Clock::time_point eraseStart;
        // Filled with 0xFF when an upload starts; chunks overwrite it at the device's own
        // position.
        std::vector<std::uint8_t> flash;

        // Raw reports as written, report ID byte included, while recording is on.
        std::vector<std::vector<std::uint8_t>> reports;
        std::map<int, int> restarts;
        // Counts each command that builds a reply, silenced and dropped ones too; answer uses it
        // as the request index.
        int requests = 0;
        int dropped = 0;
        int openHandles = 0;
        int writesUnderWay = 0;
    };

    namespace
    {
        // The condition variable wakes readers blocked on an empty queue when a device leaves or
        // is replugged.
        struct Bus
        {
            std::mutex mutex;
            std::condition_variable changed;
            std::vector<std::shared_ptr<Device>> devices;
            int nextId = 1;
            bool recordReports = true;
        };

        Bus& bus()
        {
            static Bus b;
            return b;
        }

        void preciseSleepUntil (Clock::time_point t)
        {
           #ifdef __linux__
            // The default 50 us timer slack would dwarf a simulated 1 ms report.
            thread_local bool slackSet = false;
            if (! slackSet)
            {
                prctl (PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
                slackSet = true;
            }
           #endif
            std::this_thread::sleep_until (t);
        }

        std::uint32_t le32 (const std::uint8_t* p)
        {
            return (std::uint32_t) p[0] | ((std::uint32_t) p[1] << 8) | ((std::uint32_t) p[2] << 16) | ((std::uint32_t) p[3] << 24);
        }

        void put16 (std::vector<std::uint8_t>& b, size_t at, std::uint16_t v)
        {
            b[at] = (std::uint8_t) v;
            b[at + 1] = (std::uint8_t) (v >> 8);
        }

        void put32 (std::vector<std::uint8_t>& b, size_t at, std::uint32_t v)
        {
            for (int i = 0; i < 4; ++i)
                b[at + (size_t) i] = (std::uint8_t) (v >> (8 * i));
        }

        // No terminator is written: the zeroed buffer ends a shorter text, while a text of width
        // bytes or more fills the field and the rest is cut.
        void putText (std::vector<std::uint8_t>& b, size_t at, size_t width, const std::string& text)
        {
            std::memcpy (b.data() + at, text.data(), std::min (width, text.size()));
        }

        // Bumping the generation makes every handle opened before this fail alive(), even if the
        // device later comes back; the notify wakes waiting readers so they see the loss.
        void leaveBus (Device& d)
        {
            d.present = false;
            ++d.generation;
            bus().changed.notify_all();
        }

        /** The device wants the 60 bytes at `position` now: faults keyed to an offset fire here. */
        void asksFor (Device& d)
        {
            // No check stops the next, so a device can both enter the error state and vanish. With
            // pastEnd and uploadSize 1000, a request for 500 becomes 1060; if beforeStart is also
            // set, it then becomes -60.
            if (d.spec.failIn == FailPhase::sendingData && d.position >= d.spec.failAtOffset)
                d.state = 10;

            if (d.spec.pastEnd && d.position * 2 >= d.uploadSize)
                d.position = d.uploadSize + 60;

            if (d.spec.beforeStart && d.position * 2 >= d.uploadSize)
                d.position = -60;

            if (d.spec.vanishAtOffset >= 0 && d.position >= d.spec.vanishAtOffset)
                leaveBus (d);
        }

        /** A state that means nothing to the host: the device is writing a chunk. */
        constexpr int busy = 5;

        void writeFlashFile (const Device& d)
        {
            if (d.file.empty())
                return;

            // Drops the trailing ".prop" that readDeviceFolder requires: "/tmp/bus/left.prop"
            // becomes "/tmp/bus/left.flash". A file that can't be opened is simply not written.
            std::string out = d.file.substr (0, d.file.size() - std::string (".prop").size()) + ".flash";
            std::ofstream (out, std::ios::binary).write ((const char*) d.flash.data(), (std::streamsize) d.flash.size());
        }

        /** Brings time-driven state up to date: a restarting device comes back, erasing advances. */
        void refresh (Device& d, Clock::time_point now)
        {
            // A finished restart comes back as a bootloader under its bootloader name, idle at
            // offset 0; removeLocked and unplug clear returning so a removed device never returns
            // this way.
            if (d.returning && now >= d.returnsAt)
            {
                d.returning = false;
                d.present = true;
                d.spec.bootloader = true;
                d.spec.productString = d.spec.bootloaderProductString;
                d.state = 0;
                d.position = 0;
            }

            // End of the per-chunk pause: the device now asks for the offset chosen when the chunk
            // arrived, with offset failures applied.
            if (d.state == busy && now >= d.busyUntil)
            {
                d.state = 4;
                d.position = d.nextPosition;
                asksFor (d);
            }

            if (! d.erasing)
                return;

            // Rounded down to whole steps when stepMs is set: with stepMs 10, 37 ms counts as 30,
            // so the position advances in jumps.
            double ms = std::chrono::duration<double, std::milli> (now - d.eraseStart).count();
            if (d.spec.stepMs > 0)
                ms = std::floor (ms / d.spec.stepMs) * d.spec.stepMs;
            const double erased = ms * d.spec.eraseBytesPerMs;

            // This and the stuck case trigger at half the image: with uploadSize 10000 at 100
            // bytes per ms, after 50 ms.
            if (d.spec.failIn == FailPhase::erasing && erased * 2 >= d.uploadSize)
            {
                d.erasing = false;
                d.state = 10;
            }
            else if (d.spec.stuckIn == FailPhase::erasing && erased * 2 >= d.uploadSize)
            {
                // erasing stays true, so every refresh lands here again and the offset never
                // passes the middle.
                d.position = d.uploadSize / 2;   // and there it stays, in state 3
            }
            else if (d.spec.wander == Wander::erasing)
            {
                // Up to the image's end and back down, again and again, in steps of
                // 1000 bytes, so every sweep tops out at the same position.
                const double span = std::max (1, d.uploadSize);
                // A triangle wave rounded down to thousands: with uploadSize 10000 and erased
                // 13500, phase is 13500, the position 20000 - 13500 = 6500, reported as 6000.
                const double phase = std::fmod (erased, 2 * span);
                d.position = (int) (phase <= span ? phase : 2 * span - phase) / 1000 * 1000;
            }
            else if (d.spec.wander == Wander::growing)
            {
                // Grows past the image's end and this branch never ends the erase; the clamp keeps
                // the cast to int in range.
                d.position = (int) std::min (erased, (double) std::numeric_limits<int>::max());
            }
            else if (erased >= d.uploadSize)
            {
                d.erasing = false;
                // An offset at or past the end, as with an empty image, completes the upload at
                // once; otherwise the first request gets the same offset failures as later ones.
                d.position = d.order.start (d.spec, d.uploadSize);
                d.state = d.position < d.uploadSize ? 4 : 6;
                if (d.state == 4)
                    asksFor (d);
            }
            else
            {
                d.position = (int) erased;
            }
        }

        std::vector<std::uint8_t> statusReply (const Device& d)
        {
            // States 1 and 5, and any value above 6 other than 10, get an empty text.
            static const char* const texts[] = { "idle", "", "ready", "erasing", "receiving", "", "complete" };
            // Layout: bytes 0-3 zero, 4-7 position little-endian, 8 state, 9-63 text.
            std::vector<std::uint8_t> r (64, 0);
            put32 (r, 4, (std::uint32_t) d.position);
            r[8] = (std::uint8_t) d.state;
            putText (r, 9, 55, d.state == 10 ? "error" : (d.state >= 0 && d.state <= 6 ? texts[d.state] : ""));
            return r;
        }

        std::vector<std::uint8_t> infoReply (const Device& d, std::uint32_t which)
        {
            const auto& s = d.spec;
            std::vector<std::uint8_t> r (64, 0);
            // Argument 1 selects the first flag; any other argument, not only 2, selects the
            // second.
            r[1] = which == 1 ? s.info1Flag : s.info2Flag;
            put16 (r, 4, s.infoWord1);
            put16 (r, 6, s.infoWord2);
            put16 (r, 8, s.hwRev);
            put16 (r, 10, s.firmwareVersionCode);
            put32 (r, 12, (std::uint32_t) s.buildTime);
            putText (r, 16, 8, s.info1Text);
            putText (r, 24, 20, s.info2Text);
            return r;
        }
    }
}

// A handle holds a share of its Device, so the Device outlives removal from the bus and a stale
// handle still points at a real object, only no longer alive. Replies go into the queue of the
// handle that wrote the request.
struct hid_device_
{
    std::shared_ptr<propsim::Device> device;
    int generation = 0;
    bool nonBlocking = false;
    std::deque<propsim::Reply> input;
};

namespace propsim
{
    namespace
    {
        // keepsPath affects only opening by path; a handle from before a restart fails here
        // regardless.
        bool alive (const hid_device* h)
        {
            return h->device->present && h->generation == h->device->generation;
        }

        void answer (Device& d, hid_device* h, std::vector<std::uint8_t> bytes, Clock::time_point now)
        {
            const int index = d.requests++;
            auto& s = d.spec;

            // Scripted replies replace computed ones in queue order and are used up even when the
            // reply is then silenced or dropped.
            if (! s.scriptedReplies.empty())
            {
                bytes = std::move (s.scriptedReplies.front());
                s.scriptedReplies.pop_front();
            }

            if (s.silentFromRequest >= 0 && index >= s.silentFromRequest)
                return;

            // With dropEveryNthReply 3, requests 2, 5, 8 and so on lose their replies until
            // maxDroppedReplies have gone.
            if (s.dropEveryNthReply > 0 && (index + 1) % s.dropEveryNthReply == 0 && d.dropped < s.maxDroppedReplies)
            {
                ++d.dropped;
                return;
            }

            // Readers look only at the front reply, so a late reply also holds back every reply
            // queued behind it.
            auto readyAt = now + std::chrono::microseconds (s.reportDelayUs);
            if (index == s.lateRequest)
                readyAt += std::chrono::milliseconds (s.lateByMs);

            h->input.push_back ({ std::move (bytes), readyAt });
        }

        void receive (Device& d, hid_device* h, const std::uint8_t* report, size_t length, Clock::time_point now)
        {
            if (bus().recordReports)
                d.reports.emplace_back (report, report + length);

            std::uint8_t payload[64] = {};
            // Byte 0 is the report ID and is skipped; a short report leaves the rest zero, so a
            // missing command or argument reads as 0.
            if (length > 1)
                std::memcpy (payload, report + 1, std::min<size_t> (64, length - 1));

            const auto command = le32 (payload);
            const auto argument = le32 (payload + 4);

            // Application mode queues no replies and doesn't advance the request count.
            if (! d.spec.bootloader)
            {
                // An application only understands the request to restart into its bootloader.
                if (command == 255 && argument == 1)
                {
                    // Counted before ignoresRestart is checked, so an ignored request still shows
                    // in restarts().
                    ++d.restarts[1];
                    if (d.spec.ignoresRestart)
                        return;
                    // Open handles die, and refresh brings the device back as a bootloader after
                    // restartDelayMs.
                    leaveBus (d);
                    d.returning = true;
                    d.returnsAt = now + std::chrono::milliseconds (d.spec.restartDelayMs);
                }
                return;
            }

            // Only commands 0 and 16 produce replies; the others change state silently.
            switch (command)
            {
                case 0:
                    answer (d, h, statusReply (d), now);
                    break;

                case 16:
                    answer (d, h, infoReply (d, argument), now);
                    break;

                case 2:
                    // Stuck here, the command is ignored and the state stays as it was; otherwise
                    // any erase under way is abandoned.
                    if (d.spec.stuckIn == FailPhase::enteringUploadMode)
                        break;
                    d.erasing = false;
                    d.position = 0;
                    d.state = d.spec.failIn == FailPhase::enteringUploadMode ? 10 : 2;
                    break;

                case 1:
                    // Accepted only in state 2, so repeating it while erasing or receiving does
                    // nothing; completeAtOnce skips erasing and data, and flash keeps its earlier
                    // contents.
                    if (d.state == 2 && d.spec.completeAtOnce)
                    {
                        d.uploadSize = (int) argument;
                        d.state = 6;
                        d.position = 0;
                    }
                    else if (d.state == 2)
                    {
                        d.uploadSize = (int) argument;
                        d.flash.assign (argument, 0xFF);
                        d.erasing = true;
                        d.eraseStart = now;
                        d.state = 3;
                        d.position = 0;
                    }
                    break;

                case 128:
                    // From the middle of the image on, chunks are ignored and the device keeps
                    // asking for the same offset.
                    if (d.spec.stuckIn == FailPhase::sendingData && d.position * 2 >= d.uploadSize)
                        break;

                    // A chunk lands at the device's own position whatever the host meant; chunks
                    // in the busy state or with the position outside the image are dropped.
                    if (d.state == 4 && d.position >= 0 && d.position < d.uploadSize)
                    {
                        // The last chunk may be short: size 130 at position 120 copies 10 of the
                        // 60 bytes.
                        const auto n = (size_t) std::min (60, d.uploadSize - d.position);
                        std::memcpy (d.flash.data() + d.position, payload + 4, n);

                        const int next = d.order.after (d.position);
                        // A negative offset means the order is exhausted: the upload completes and
                        // the image is written beside the device file.
                        if (next < 0)
                        {
                            d.state = 6;
                            writeFlashFile (d);
                            break;
                        }

                        // The device reports busy and asks for the next offset only once refresh
                        // sees the step has passed.
                        if (d.spec.stepMs > 0)
                        {
                            d.state = busy;
                            d.busyUntil = now + std::chrono::milliseconds (d.spec.stepMs);
                            d.nextPosition = next;
                            break;
                        }

                        d.position = next;
                        asksFor (d);
                    }
                    break;

                case 255:
                    // Counted for every argument; only argument 2 also returns the device to idle.
                    ++d.restarts[(int) argument];
                    if (argument == 2)
                        d.state = 0;
                    break;

                default:
                    break;
            }
        }

        /** A device of a removed file leaves the bus for good; a new file of that name is a new device. */
        std::vector<std::shared_ptr<Device>>::iterator removeLocked (std::vector<std::shared_ptr<Device>>::iterator it)
        {
            (*it)->returning = false;
            // Caller holds the bus lock. returning was cleared above so refresh can't bring the
            // device back; erasing it from the list means find no longer sees its id.
            leaveBus (**it);
            return bus().devices.erase (it);
        }

        /** While the program talks to a device, its file is looked for every few ms,
            so deleting it unplugs the device at once, also during an upload, when no
            enumeration runs. Cheap per report: most calls only read the clock. */
        void checkFileStillThere (const std::shared_ptr<Device>& d)
        {
            if (d->file.empty())
                return;

            const auto now = Clock::now().time_since_epoch().count();
            auto due = d->nextFileCheck.load (std::memory_order_relaxed);
            const auto interval = std::chrono::duration_cast<Clock::duration> (std::chrono::milliseconds (2)).count();
            // Runs without the bus lock. The compare-exchange lets one thread per 2 ms window
            // claim the check; others return at once, most at the clock comparison.
            if (now < due || ! d->nextFileCheck.compare_exchange_strong (due, now + interval))
                return;

            std::error_code ec;
            // An error while checking keeps the device; only a definite absence unplugs it.
            if (std::filesystem::exists (d->file, ec) || ec)
                return;

            std::lock_guard<std::mutex> lock (bus().mutex);
            auto& devices = bus().devices;
            // Found by pointer, since another thread such as syncWithFolder may already have
            // removed it.
            const auto it = std::find (devices.begin(), devices.end(), d);
            if (it != devices.end())
                removeLocked (it);
        }

        std::shared_ptr<Device> find (int id)
        {
            // Caller holds the lock. A removed device is no longer found, while an unplugged one
            // still is.
            for (auto& d : bus().devices)
                if (d->id == id)
                    return d;
            return {};
        }

        wchar_t* copyText (const std::wstring& s)
        {
            // Allocated with calloc so hid_free_enumeration can release it with std::free; the
            // extra zeroed element ends the string.
            auto* out = static_cast<wchar_t*> (std::calloc (s.size() + 1, sizeof (wchar_t)));
            std::wmemcpy (out, s.data(), s.size());
            return out;
        }

        int plugLocked (const DeviceSpec& spec, const std::string& file)
        {
            auto d = std::make_shared<Device>();
            d->id = bus().nextId++;
            d->spec = spec;
            d->file = file;
            d->state = spec.initialState;
            bus().devices.push_back (d);
            return d->id;
        }
    }

    // Devices plugged here have no file, so folder syncs and file checks never remove them.
    int plug (const DeviceSpec& spec)
    {
        std::lock_guard<std::mutex> lock (bus().mutex);
        return plugLocked (spec, {});
    }

    // The device stays in the list with its state, so replug can bring it back under the same id;
    // a pending restart is cancelled.
    void unplug (int id)
    {
        std::lock_guard<std::mutex> lock (bus().mutex);
        if (auto d = find (id))
        {
            d->returning = false;
            leaveBus (*d);
        }
    }

    // Open handles die, and the device returns idle at offset 0, keeping its spec, mode, flash and
    // counters.
    void replug (int id)
    {
        std::lock_guard<std::mutex> lock (bus().mutex);
        if (auto d = find (id))
        {
            if (d->present)
                leaveBus (*d);

            d->returning = false;
            d->present = true;
            d->erasing = false;
            d->state = 0;
            d->position = 0;
            bus().changed.notify_all();
        }
    }

    void reset()
    {
        std::lock_guard<std::mutex> lock (bus().mutex);
        // Every device leaves first, so handles still open, which keep their Device alive, fail
        // from now on.
        for (auto& d : bus().devices)
        {
            d->returning = false;
            leaveBus (*d);
        }
        bus().devices.clear();
        bus().recordReports = true;
    }

    bool isPresent (int id)
    {
        std::lock_guard<std::mutex> lock (bus().mutex);
        auto d = find (id);
        if (d == nullptr)
            return false;
        // Time-driven changes are applied here too, so a restart finishing or an erase advancing
        // shows without any host traffic.
        refresh (*d, Clock::now());
        return d->present;
    }

    int state (int id)
    {
        std::lock_guard<std::mutex> lock (bus().mutex);
        auto d = find (id);
        if (d == nullptr)
            return -1;
        refresh (*d, Clock::now());
        return d->state;
    }

    std::vector<std::uint8_t> flash (int id)
    {
        std::lock_guard<std::mutex> lock (bus().mutex);
        auto d = find (id);
        return d != nullptr ? d->flash : std::vector<std::uint8_t>();
    }

    std::vector<std::vector<std::uint8_t>> reports (int id)
    {
        std::lock_guard<std::mutex> lock (bus().mutex);
        auto d = find (id);
        return d != nullptr ? d->reports : std::vector<std::vector<std::uint8_t>>();
    }

    int restarts (int id, int mode)
    {
        std::lock_guard<std::mutex> lock (bus().mutex);
        auto d = find (id);
        // count() first, so asking about a mode never seen inserts no entry.
        return d != nullptr && d->restarts.count (mode) > 0 ? d->restarts[mode] : 0;
    }

    int openHandles (int id)
    {
        std::lock_guard<std::mutex> lock (bus().mutex);
        auto d = find (id);
        return d != nullptr ? d->openHandles : 0;
    }

    int writesUnderWay (int id)
    {
        std::lock_guard<std::mutex> lock (bus().mutex);
        auto d = find (id);
        return d != nullptr ? d->writesUnderWay : 0;
    }

    void queueReplies (int id, const std::vector<std::vector<std::uint8_t>>& replies)
    {
        std::lock_guard<std::mutex> lock (bus().mutex);
        if (auto d = find (id))
            d->spec.scriptedReplies.insert (d->spec.scriptedReplies.end(), replies.begin(), replies.end());
    }

    void setRecordReports (bool record)
    {
        std::lock_guard<std::mutex> lock (bus().mutex);
        bus().recordReports = record;
    }

    void syncWithFolder (const std::vector<FolderDevice>& files)
    {
        // Matching is by full path. A file whose device exists isn't reread, so edits take effect
        // only after the file is seen gone; a device removed by checkFileStillThere is out of the
        // list, so its file's return plugs a new device with a new id.
        std::lock_guard<std::mutex> lock (bus().mutex);
        auto& devices = bus().devices;

        // A removed file unplugs its device.
        for (auto it = devices.begin(); it != devices.end();)
        {
            const auto& d = **it;
            const bool listed = std::any_of (files.begin(), files.end(),
                                             [&] (const FolderDevice& f) { return f.file == d.file; });
            // Devices without a file came from plug and are left alone.
            if (! d.file.empty() && ! listed)
            {
                it = removeLocked (it);
            }
            else
            {
                ++it;
            }
        }

        for (const auto& f : files)
        {
            const bool known = std::any_of (devices.begin(), devices.end(),
                                            [&] (const std::shared_ptr<Device>& d) { return d->file == f.file; });
            if (! known)
                plugLocked (f.spec, f.file);
        }
    }
}

using namespace propsim;

extern "C"
{
int hid_init (void) { return 0; }
int hid_exit (void) { return 0; }

struct hid_device_info* hid_enumerate (unsigned short vendor_id, unsigned short product_id)
{
    // The folder is reread on every enumeration, before the bus lock is taken, since
    // syncWithFolder takes it itself.
    if (const char* folder = std::getenv (folderVariable))
        syncWithFolder (readDeviceFolder (folder));

    std::lock_guard<std::mutex> lock (bus().mutex);
    const auto now = Clock::now();
    hid_device_info* first = nullptr;
    // tail points at the link to fill next, so entries come out in bus order.
    hid_device_info** tail = &first;

    for (auto& d : bus().devices)
    {
        refresh (*d, now);
        const auto& s = d->spec;

        // A vendor or product ID of 0 matches any.
        if (! d->present || (vendor_id != 0 && s.vendorId != vendor_id) || (product_id != 0 && s.productId != product_id))
            continue;

        for (int i = 0; i < s.interfaces; ++i)
        {
            auto* info = static_cast<hid_device_info*> (std::calloc (1, sizeof (hid_device_info)));
            // Example: "propsim:3:2:1"; keepsPath writes 0 for the generation so the path stays
            // the same across restarts.
            const std::string path = "propsim:" + std::to_string (d->id) + ":" + std::to_string (s.keepsPath ? 0 : d->generation)
                                     + ":" + std::to_string (i);
            info->path = strdup (path.c_str());
            info->vendor_id = s.vendorId;
            info->product_id = s.productId;
            info->serial_number = s.serialNumber.empty() ? nullptr : copyText (s.serialNumber);
            info->manufacturer_string = copyText (L"Brindlex");
            info->product_string = s.productString.empty() ? nullptr : copyText (s.productString);
            info->interface_number = i;
            info->bus_type = HID_API_BUS_USB;
            *tail = info;
            tail = &info->next;
        }
    }

    return first;
}

void hid_free_enumeration (struct hid_device_info* devs)
{
    while (devs != nullptr)
    {
        auto* next = devs->next;
        std::free (devs->path);
        // std::free ignores the null serial and product strings.
        std::free (devs->serial_number);
        std::free (devs->manufacturer_string);
        std::free (devs->product_string);
        std::free (devs);
        devs = next;
    }
}

static hid_device* openDevice (const std::function<bool (const Device&)>& matches)
{
    std::lock_guard<std::mutex> lock (bus().mutex);
    const auto now = Clock::now();

    for (auto& d : bus().devices)
    {
        refresh (*d, now);
        // The first present match is used; if it refuses opening, the call fails without trying
        // later devices.
        if (d->present && matches (*d))
        {
            if (d->spec.refuseOpen)
                return nullptr;

            auto* h = new hid_device_();
            h->device = d;
            h->generation = d->generation;
            ++d->openHandles;
            return h;
        }
    }

    return nullptr;
}

hid_device* hid_open (unsigned short vendor_id, unsigned short product_id, const wchar_t* serial_number)
{
    return openDevice ([&] (const Device& d)
    {
        return d.spec.vendorId == vendor_id && d.spec.productId == product_id
            && (serial_number == nullptr || d.spec.serialNumber == serial_number);
    });
}

hid_device* hid_open_path (const char* path)
{
    int id = 0, generation = 0;
    // The interface number is never read, so every interface opens the same device.
    if (path == nullptr || std::sscanf (path, "propsim:%d:%d:", &id, &generation) != 2)
        return nullptr;

    // The path of a device that has left the bus since names nothing.
    return openDevice ([id, generation] (const Device& d)
    {
        // keepsPath accepts any generation, matching the 0 that hid_enumerate writes for such
        // devices.
        return d.id == id && (d.spec.keepsPath || d.generation == generation);
    });
}

void hid_close (hid_device* dev)
{
    if (dev == nullptr)
        return;

    {
        std::lock_guard<std::mutex> lock (bus().mutex);
        --dev->device->openHandles;
    }
    delete dev;
}

int hid_write (hid_device* dev, const unsigned char* data, size_t length)
{
    if (dev == nullptr || data == nullptr)
        return -1;

    // May unplug the device, in which case the alive check below fails the write.
    checkFileStillThere (dev->device);

    auto delay = std::chrono::microseconds (dev->device->spec.reportDelayUs);
    // The command sits in bytes 1-4 after the report ID; 5 bytes is the least that holds it.
    if (length >= 5 && dev->device->spec.slowCommand >= 0 && (int) le32 (data + 1) == dev->device->spec.slowCommand)
        delay += std::chrono::milliseconds (dev->device->spec.slowCommandMs);
    if (delay.count() > 0)
    {
        {
            std::lock_guard<std::mutex> lock (bus().mutex);
            ++dev->device->writesUnderWay;
        }
        // The sleep happens outside the lock so other handles keep going; writesUnderWay shows it
        // meanwhile.
        preciseSleepUntil (Clock::now() + delay);
    }

    std::lock_guard<std::mutex> lock (bus().mutex);
    if (delay.count() > 0)
        --dev->device->writesUnderWay;

    // A device that left during the sleep fails the write; one that receives it returns the full
    // length even for an ignored command.
    if (! alive (dev))
        return -1;

    const auto now = Clock::now();
    auto& d = *dev->device;
    refresh (d, now);
    receive (d, dev, data, length, now);
    return (int) length;
}

int hid_read_timeout (hid_device* dev, unsigned char* data, size_t length, int milliseconds)
{
    if (dev == nullptr || data == nullptr)
        return -1;

    checkFileStillThere (dev->device);

    // A negative time-out waits indefinitely; 0 only polls.
    const bool forever = milliseconds < 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds (std::max (0, milliseconds));
    std::unique_lock<std::mutex> lock (bus().mutex);

    for (;;)
    {
        // Checked on every pass, so a gone device fails the read even with replies queued.
        if (! alive (dev))
            return -1;

        const auto now = Clock::now();

        if (! dev->input.empty())
        {
            const auto readyAt = dev->input.front().readyAt;

            if (readyAt <= now)
            {
                auto reply = std::move (dev->input.front());
                dev->input.pop_front();
                // Longer replies are cut to the caller's buffer; the return is the count copied.
                const auto n = std::min (length, reply.bytes.size());
                if (n > 0)   // an empty scripted reply has no bytes to copy from
                    std::memcpy (data, reply.bytes.data(), n);
                return (int) n;
            }

            // A reply that comes after the time-out stays queued, as it would in the kernel.
            const auto wakeAt = forever ? readyAt : std::min (readyAt, deadline);
            if (! forever && now >= deadline)
                return 0;

            // This sleep doesn't watch the condition variable, so a device leaving meanwhile is
            // seen only on waking.
            lock.unlock();
            preciseSleepUntil (wakeAt);
            lock.lock();
            continue;
        }

        if (! forever && now >= deadline)
            return 0;

        // Woken when a device leaves or is replugged, or at the deadline; the loop then rechecks
        // everything.
        if (forever)
            bus().changed.wait (lock);
        else
            bus().changed.wait_until (lock, deadline);
    }
}

int hid_read (hid_device* dev, unsigned char* data, size_t length)
{
    return hid_read_timeout (dev, data, length, dev != nullptr && dev->nonBlocking ? 0 : -1);
}

int hid_set_nonblocking (hid_device* dev, int nonblock)
{
    if (dev == nullptr)
        return -1;
    dev->nonBlocking = nonblock != 0;
    return 0;
}

static int copyString (const std::wstring& s, wchar_t* out, size_t maxlen)
{
    if (out == nullptr || maxlen == 0)
        return -1;
    // Cut to maxlen - 1 characters and always terminated: with maxlen 4, L"Prop-X" becomes L"Pro".
    const auto n = std::min (s.size(), maxlen - 1);
    std::wmemcpy (out, s.data(), n);
    out[n] = 0;
    return 0;
}

int hid_get_product_string (hid_device* dev, wchar_t* string, size_t maxlen)
{
    std::lock_guard<std::mutex> lock (bus().mutex);
    // Read under the lock because the product string switches to the bootloader name when a
    // restart finishes.
    return dev == nullptr ? -1 : copyString (dev->device->spec.productString, string, maxlen);
}

int hid_get_serial_number_string (hid_device* dev, wchar_t* string, size_t maxlen)
{
    std::lock_guard<std::mutex> lock (bus().mutex);
    return dev == nullptr ? -1 : copyString (dev->device->spec.serialNumber, string, maxlen);
}

int hid_get_manufacturer_string (hid_device*, wchar_t* string, size_t maxlen)
{
    return copyString (L"Brindlex", string, maxlen);
}

const wchar_t* hid_error (hid_device* dev)
{
    if (dev == nullptr)
        return L"virtual prop bus";

    std::lock_guard<std::mutex> lock (bus().mutex);
    // String literals last for the whole program, so the returned pointers remain usable.
    return alive (dev) ? L"Success" : L"device is gone";
}

const struct hid_api_version* hid_version (void)
{
    static const hid_api_version v { HID_API_VERSION_MAJOR, HID_API_VERSION_MINOR, HID_API_VERSION_PATCH };
    return &v;
}

const char* hid_version_str (void)
{
    return HID_API_VERSION_STR;
}
}
