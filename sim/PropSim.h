#pragma once

// The virtual prop bus: simulated props behind the hidapi C functions, for tests,
// benchmarks and the demo build. Program code includes <hidapi/hidapi.h> as usual;
// linking this library in place of hidapi-hidraw puts these devices on the "bus".

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace propsim
{
    /** A phase of an upload, where a fault strikes. */
    enum class FailPhase { none, enteringUploadMode, erasing, sendingData };

    /** Ways of moving for ever without finishing an upload. */
    enum class Wander
    {
        none,
        erasing,    // the erase position goes forward and back, erasing never ends
        growing,    // the erase position grows past the image and on, erasing never ends
        sending,    // after the last chunk it asks again from offset 0 instead of completing
        bouncing    // asks for offsets 0, 60, 0, 60, ...
    };

    struct DeviceSpec
    {
        std::uint16_t vendorId = 0xC4E9;
        std::uint16_t productId = 0x1001;
        std::wstring serialNumber = L"0001";
        std::wstring productString = L"Orvane Bootloader";

        /** false: the device runs its application; restart mode 1 then takes it off
            the bus and brings it back after restartDelayMs as a bootloader device
            named bootloaderProductString. */
        bool bootloader = true;
        std::wstring bootloaderProductString = L"Orvane Bootloader";
        int restartDelayMs = 200;

        // What the info replies hold.
        std::uint8_t info1Flag = 1, info2Flag = 1;
        std::uint16_t infoWord1 = 0x1234, infoWord2 = 0x5678, hwRev = 0x500;
        std::uint16_t firmwareVersionCode = 0x0102;
        std::int32_t buildTime = 1600000000;
        std::string info1Text = "BOOTLDR", info2Text = "sim";

        int initialState = 0;
        double eraseBytesPerMs = 1.0e6;     // erase speed
        int reportDelayUs = 0;              // every report, in or out, takes this long

        // Faults. Requests (status and info) are counted from 0 over the device's life.
        int silentFromRequest = -1;         // no reply to this request and all after it
        int dropEveryNthReply = 0;          // no reply to every n-th request ...
        int maxDroppedReplies = 0;          // ... this many times at most
        int lateRequest = -1;               // the reply to this request comes lateByMs late
        int lateByMs = 0;
        FailPhase failIn = FailPhase::none;    // reports state 10 there instead of going on
        int failAtOffset = 0;               // for sendingData: state 10 once this offset is asked for
        /** Keeps answering but never moves on in this phase: stays out of state 2 after
            enterUploadMode; stops erasing half-way, in state 3; from half the image on,
            takes no more data and asks for the same offset again and again. */
        FailPhase stuckIn = FailPhase::none;
        bool pastEnd = false;               // from half the image on, asks for an offset past its end
        bool beforeStart = false;           // from half the image on, asks for an offset before its start
        int vanishAtOffset = -1;            // leaves the bus once this offset is asked for
        bool completeAtOnce = false;        // answers beginUpload with state 6 at once: erases and takes nothing
        Wander wander = Wander::none;
        int completeAt = -1;                // reports state 6 once data up to this offset has arrived
        /** Healthy ways of going over the image more than once or out of order; each
            ends with every chunk asked for and state 6. */
        int passes = 1;                     // after the last chunk, asks again from offset 0 until this many passes are done
        int againAt = -1;                   // once, when data up to this offset has arrived, asks again from offset 0
        bool lastFirst = false;             // asks for the last chunk first, then the others from offset 0
        /** Never asks for a chunk holding a byte of skipFrom..skipTo (both included),
            and reports state 6 at the end all the same. */
        int skipFrom = -1, skipTo = -1;
        /** Slow but steady: the erase position grows only every stepMs, and after each
            chunk the device is busy (state 5) for stepMs before it asks for the next. */
        int stepMs = 0;
        bool refuseOpen = false;
        int slowCommand = -1;               // writes of this command take slowCommandMs
        int slowCommandMs = 0;
        int interfaces = 1;                 // listed this many times by hid_enumerate
        bool ignoresRestart = false;        // an application that stays on the bus when told to restart
        /** Every time the device comes onto the bus it is listed under a new path, as USB
            devices are on most buses; with this it keeps its path, as Linux hidraw gives a
            device plugged in again its old /dev/hidrawN. Old handles die either way. */
        bool keepsPath = false;

        /** Raw bytes that answer the next requests, in order, in place of the real reply
            (short or malformed replies). */
        std::deque<std::vector<std::uint8_t>> scriptedReplies;
    };

    /** Plugs a device in; returns its id. */
    int plug (const DeviceSpec& spec);
    void unplug (int id);
    /** Plugs an unplugged device in again, as after a power cycle: it keeps its flash,
        starts in state 0, and handles opened before it left stay dead. */
    void replug (int id);
    /** Unplugs every device and forgets them all (between tests). */
    void reset();

    bool isPresent (int id);
    int state (int id);
    /** The bytes the device received in its last upload (erased flash reads 0xFF). */
    std::vector<std::uint8_t> flash (int id);
    /** Every output report written to the device, 65 bytes each, oldest first. */
    std::vector<std::vector<std::uint8_t>> reports (int id);
    /** How many restart commands of the given mode the device received. */
    int restarts (int id, int mode);
    /** Open handles on the device. */
    int openHandles (int id);
    /** Writes to the device that are still in their delay (see slowCommand). */
    int writesUnderWay (int id);
    /** Answers the device's next requests with these bytes (see DeviceSpec::scriptedReplies). */
    void queueReplies (int id, const std::vector<std::vector<std::uint8_t>>& replies);
    /** Turns the recording of output reports on or off (benchmarks turn it off). */
    void setRecordReports (bool record);

    /** Name of the environment variable that names a folder of device files. */
    inline constexpr const char* folderVariable = "BRINDLEX_PROPSIM_DIR";
}
