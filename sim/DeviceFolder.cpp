/*
 * Turns a folder of "*.prop" text files into device specs for the simulated bus. readDeviceFolder
 * lists the regular files ending in ".prop", seeds each spec's serial number with the file's stem
 * and hands the text to parseDeviceFile. parseDeviceFile applies "key = value" lines in file order
 * through a table of setters, so a later line for a key overrides an earlier one. A value that
 * fails to parse leaves the previous value in place. hid_enumerate passes the path-sorted list to
 * syncWithFolder.
 */
#include "DeviceFolder.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace propsim
{
    namespace
    {
        // Strips spaces, tabs and carriage returns from both ends, so CRLF files parse the same;
        // an all-blank string gives an empty one.
        std::string trim (const std::string& s)
        {
            const auto first = s.find_first_not_of (" \t\r");
            if (first == std::string::npos)
                return {};
            return s.substr (first, s.find_last_not_of (" \t\r") - first + 1);
        }

        // Each byte becomes one wide character of the same value; no UTF-8 decoding is done.
        std::wstring widen (const std::string& s)
        {
            return std::wstring (s.begin(), s.end());
        }

        // Any other word, an empty value included, means no failure.
        FailPhase failPhase (const std::string& v)
        {
            if (v == "entering") return FailPhase::enteringUploadMode;
            if (v == "erasing")  return FailPhase::erasing;
            if (v == "sending")  return FailPhase::sendingData;
            return FailPhase::none;
        }

        Wander wander (const std::string& v)
        {
            if (v == "erasing")  return Wander::erasing;
            if (v == "growing")  return Wander::growing;
            if (v == "sending")  return Wander::sending;
            if (v == "bouncing") return Wander::bouncing;
            return Wander::none;
        }

        /** "<from>-<to>"; anything else leaves the device as it was. */
        void skipRange (const std::string& v, DeviceSpec& s)
        {
            // Searching from index 1 keeps a leading minus with the first number: "-5-10" splits
            // at index 2 and is then rejected because from is negative.
            const auto dash = v.find ('-', 1);
            if (dash == std::string::npos)
                return;
            // Base 0 accepts decimal, "0x" hex and leading-zero octal, so "0x100-0x1ff" gives 256
            // to 511; a non-number throws, and parseDeviceFile's catch leaves the range unchanged.
            const auto from = (int) std::stol (trim (v.substr (0, dash)), nullptr, 0);
            const auto to = (int) std::stol (trim (v.substr (dash + 1)), nullptr, 0);
            // Equal ends such as "40-40" are accepted; a reversed range such as "200-100" is
            // ignored.
            if (from >= 0 && to >= from)
            {
                s.skipFrom = from;
                s.skipTo = to;
            }
        }
    }

    // The defaults arrive by value and the setters capture that copy by reference, so each
    // accepted line updates the spec that is returned.
    DeviceSpec parseDeviceFile (const std::string& text, DeviceSpec s)
    {
        using Setter = std::function<void (const std::string&)>;
        // std::stol parses the longest valid prefix, so "12ms" reads as 12; the casts below keep
        // only the low bits for 16-bit fields, e.g. vendor "0x12345" becomes 0x2345.
        auto number = [] (const std::string& v) { return std::stol (v, nullptr, 0); };

        // Keys match exactly and case-sensitively. "mode" means bootloader for every value but
        // "application", and "order", "past_end" and "refuse_open" are false for any value not
        // listed.
        const std::map<std::string, Setter> keys {
            { "vendor",          [&] (auto& v) { s.vendorId = (std::uint16_t) number (v); } },
            { "product",         [&] (auto& v) { s.productId = (std::uint16_t) number (v); } },
            { "serial",          [&] (auto& v) { s.serialNumber = widen (v); } },
            { "name",            [&] (auto& v) { s.productString = widen (v); } },
            { "mode",            [&] (auto& v) { s.bootloader = v != "application"; } },
            { "bootloader_name", [&] (auto& v) { s.bootloaderProductString = widen (v); } },
            { "restart_delay_ms",[&] (auto& v) { s.restartDelayMs = (int) number (v); } },
            { "hwrev",           [&] (auto& v) { s.hwRev = (std::uint16_t) number (v); } },
            { "version",         [&] (auto& v) { s.firmwareVersionCode = (std::uint16_t) number (v); } },
            { "built",           [&] (auto& v) { s.buildTime = (std::int32_t) number (v); } },
            { "info1",           [&] (auto& v) { s.info1Text = v; } },
            { "info2",           [&] (auto& v) { s.info2Text = v; } },
            { "erase_bytes_per_ms", [&] (auto& v) { s.eraseBytesPerMs = std::stod (v); } },
            { "delay_us",        [&] (auto& v) { s.reportDelayUs = (int) number (v); } },
            { "fail",            [&] (auto& v) { s.failIn = failPhase (v); } },
            { "stuck",           [&] (auto& v) { s.stuckIn = failPhase (v); } },
            { "wander",          [&] (auto& v) { s.wander = wander (v); } },
            { "complete_at",     [&] (auto& v) { s.completeAt = (int) number (v); } },
            { "passes",          [&] (auto& v) { s.passes = (int) number (v); } },
            { "again_at",        [&] (auto& v) { s.againAt = (int) number (v); } },
            { "order",           [&] (auto& v) { s.lastFirst = v == "last_first"; } },
            { "skip",            [&] (auto& v) { skipRange (v, s); } },
            { "past_end",        [&] (auto& v) { s.pastEnd = v == "1" || v == "true"; } },
            { "fail_at",         [&] (auto& v) { s.failAtOffset = (int) number (v); } },
            { "silent_from",     [&] (auto& v) { s.silentFromRequest = (int) number (v); } },
            { "vanish_at",       [&] (auto& v) { s.vanishAtOffset = (int) number (v); } },
            { "refuse_open",     [&] (auto& v) { s.refuseOpen = v == "1" || v == "true"; } },
            { "interfaces",      [&] (auto& v) { s.interfaces = (int) number (v); } },
        };

        std::istringstream in (text);
        std::string line;

        while (std::getline (in, line))
        {
            // Everything from the first '#' on is dropped, inside a value too.
            line = trim (line.substr (0, line.find ('#')));
            const auto eq = line.find ('=');
            if (eq == std::string::npos)
                continue;

            const auto key = trim (line.substr (0, eq));
            const auto value = trim (line.substr (eq + 1));
            const auto it = keys.find (key);

            if (it == keys.end())
                continue;

            // std::stol and std::stod throw on bad or out-of-range text; catching here drops only
            // that line.
            try { it->second (value); }
            catch (const std::exception&) {}   // a bad number keeps the default
        }

        return s;
    }

    std::vector<FolderDevice> readDeviceFolder (const std::string& folder)
    {
        namespace fs = std::filesystem;
        std::vector<FolderDevice> result;
        std::error_code ec;

        // If the folder can't be opened, ec is set and the loop runs no times; the empty list then
        // makes syncWithFolder unplug every file-backed device.
        for (const auto& entry : fs::directory_iterator (folder, ec))
        {
            // The extension test is exact, so "A.PROP" or "a.prop.bak" is ignored.
            if (entry.path().extension() != ".prop" || ! entry.is_regular_file (ec))
                continue;

            // Without a "serial" line the file's name serves as the serial number.
            DeviceSpec defaults;
            // Example: "/tmp/bus/left.prop" gives serial L"left".
            defaults.serialNumber = widen (entry.path().stem().string());

            std::ifstream in (entry.path());
            std::stringstream text;
            text << in.rdbuf();
            result.push_back ({ entry.path().string(), parseDeviceFile (text.str(), defaults) });
        }

        // directory_iterator promises no order; sorting the full paths gives name order within the
        // folder.
        std::sort (result.begin(), result.end(),
                   [] (const FolderDevice& a, const FolderDevice& b) { return a.file < b.file; });
        return result;
    }
}
