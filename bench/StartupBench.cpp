// Start-up of the real program on a private X server: the time from starting the
// process to the first painted window (the step header's current dot shows), the
// peak memory, and the time the close button takes to end the process.
// Prints figures only.

#include "../tests/e2e/XSession.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace
{
    long peakMemoryKb (pid_t pid)
    {
        std::ifstream status ("/proc/" + std::to_string (pid) + "/status");
        std::string line;
        while (std::getline (status, line))
            if (line.rfind ("VmHWM:", 0) == 0)
                return std::stol (line.substr (6));
        return -1;
    }

    double median (std::vector<double> v)
    {
        std::sort (v.begin(), v.end());
        return v.empty() ? 0.0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0);
    }
}

int main (int argc, char** argv)
{
    const std::string program = argc > 1 ? argv[1] : BRINDLEX_APP;
    const int runs = argc > 2 ? std::max (1, std::atoi (argv[2])) : 5;
    const std::string title = "BrindlexUpdater 1.1.9";

    xsession::XServer x;
    if (! x.ok())
    {
        std::cerr << "cannot start Xvfb\n";
        return 1;
    }

    // A fresh home folder: the catalogue starts empty, as on a new machine.
    char configTemplate[] = "/tmp/brindlex-bench-XXXXXX";
    if (mkdtemp (configTemplate) == nullptr)
        return 1;
    const std::string config = configTemplate;
    struct RemoveOnExit
    {
        std::string folder;
        ~RemoveOnExit() { std::error_code ec; std::filesystem::remove_all (folder, ec); }
    } cleanup { config };

    std::printf ("program: %s\nrun  first-paint-ms  peak-rss-MiB  close-to-exit-ms\n", program.c_str());
    std::vector<double> paints, peaks, closes;

    for (int run = 1; run <= runs; ++run)
    {
        const auto t0 = xsession::Clock::now();
        const pid_t pid = xsession::spawn ({ program }, { { "DISPLAY", x.displayName() },
                                                          { "HOME", config } });
        if (pid <= 0)
        {
            std::cerr << "cannot start " << program << "\n";
            return 1;
        }

        // The first step's orange dot tells that the first screen is painted.
        const Window w = x.waitForPaintedWindow (title, 40, 50, 0xffa500, 30000, 1);
        const double paintMs = std::chrono::duration<double, std::milli> (xsession::Clock::now() - t0).count();

        if (w == 0)
        {
            std::cerr << "run " << run << ": no painted window within 30 s\n";
            xsession::stopProcess (pid);
            return 1;
        }

        // Let the start-up settle (catalogue load, update check) before reading the peak.
        std::this_thread::sleep_for (std::chrono::seconds (2));
        const double peakMiB = (double) peakMemoryKb (pid) / 1024.0;

        const auto c0 = xsession::Clock::now();
        x.requestClose (w);
        const auto status = xsession::waitForExit (pid, 20000);
        const double closeMs = std::chrono::duration<double, std::milli> (xsession::Clock::now() - c0).count();
        if (! status)
            xsession::stopProcess (pid);

        std::printf ("%3d  %14.1f  %12.1f  %16.1f%s\n", run, paintMs, peakMiB, closeMs, status ? "" : " (killed)");
        paints.push_back (paintMs);
        peaks.push_back (peakMiB);
        closes.push_back (closeMs);
    }

    std::printf ("median  first paint %.1f ms, peak memory %.1f MiB, close to exit %.1f ms\n",
                 median (paints), median (peaks), median (closes));

    return 0;
}
