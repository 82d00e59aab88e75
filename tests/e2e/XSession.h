#pragma once

// A private X server (Xvfb) for driving the real program from outside: its own
// display, so no other test's window can take the clicks. Header-only; used by
// the end-to-end tests and the start-up benchmark.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#ifndef BRINDLEX_TEST_SLOWDOWN
 #define BRINDLEX_TEST_SLOWDOWN 1
#endif

namespace xsession
{
    using Clock = std::chrono::steady_clock;

    /** Every wait here grows by the build's slowdown (the sanitizer builds set it):
        a program under a sanitizer starts, paints and ends many times slower. */
    inline std::chrono::milliseconds patience (int plainMs)
    {
        return std::chrono::milliseconds ((long long) plainMs * BRINDLEX_TEST_SLOWDOWN);
    }

    /** Starts a program with extra environment variables, in workingFolder when one
        is given; returns its pid or -1. */
    inline pid_t spawn (const std::vector<std::string>& argv, const std::map<std::string, std::string>& extraEnv,
                        const std::string& workingFolder = {})
    {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
        {
            const std::string entry (*e);
            const auto key = entry.substr (0, entry.find ('='));
            if (extraEnv.count (key) == 0)
                env.push_back (entry);
        }
        for (const auto& [k, v] : extraEnv)
            env.push_back (k + "=" + v);

        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back (const_cast<char*> (a.c_str()));
        args.push_back (nullptr);
        for (auto& e : env) envp.push_back (const_cast<char*> (e.c_str()));
        envp.push_back (nullptr);

        // The test process ignores SIGPIPE; the programs it starts get the default.
        posix_spawnattr_t attributes;
        posix_spawnattr_init (&attributes);
        sigset_t pipeSignal;
        sigemptyset (&pipeSignal);
        sigaddset (&pipeSignal, SIGPIPE);
        posix_spawnattr_setsigdefault (&attributes, &pipeSignal);
        posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSIGDEF);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        if (! workingFolder.empty())
            posix_spawn_file_actions_addchdir_np (&actions, workingFolder.c_str());

        pid_t pid = -1;
        const int result = posix_spawnp (&pid, args[0], &actions, &attributes, args.data(), envp.data());
        posix_spawn_file_actions_destroy (&actions);
        posix_spawnattr_destroy (&attributes);
        return result == 0 ? pid : -1;
    }

    /** Waits for the process to end; returns its exit status, or nothing on time-out. */
    inline std::optional<int> waitForExit (pid_t pid, int timeoutMs)
    {
        const auto end = Clock::now() + patience (timeoutMs);
        for (;;)
        {
            int status = 0;
            const pid_t r = waitpid (pid, &status, WNOHANG);
            if (r == pid)
                return WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
            if (r < 0 || Clock::now() > end)
                return std::nullopt;
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
    }

    inline void stopProcess (pid_t pid)
    {
        if (pid <= 0)
            return;
        kill (pid, SIGTERM);
        if (! waitForExit (pid, 3000))
        {
            kill (pid, SIGKILL);
            waitForExit (pid, 3000);
        }
    }

    /** Polls until the condition holds; false on time-out. */
    inline bool waitUntil (const std::function<bool()>& condition, int timeoutMs, int pollMs = 20)
    {
        const auto end = Clock::now() + patience (timeoutMs);
        while (! condition())
        {
            if (Clock::now() > end)
                return false;
            std::this_thread::sleep_for (std::chrono::milliseconds (pollMs));
        }
        return true;
    }

    class XServer
    {
    public:
        XServer()
        {
            int fds[2];
            if (pipe (fds) != 0)
                return;

            // Xvfb writes its display number to the descriptor once it accepts clients.
            // -noreset: without it the server resets whenever its last client leaves
            // and drops a client (a tool, the program) that connects at that moment.
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init (&actions);
            posix_spawn_file_actions_addclose (&actions, fds[0]);
            const std::string fd = std::to_string (fds[1]);
            const char* argv[] = { "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
                                   "-noreset", "-nolisten", "tcp", nullptr };
            if (posix_spawnp (&serverPid, "Xvfb", &actions, nullptr, const_cast<char**> (argv), environ) != 0)
                serverPid = -1;
            posix_spawn_file_actions_destroy (&actions);
            close (fds[1]);

            std::string number;
            char c;
            while (serverPid > 0 && read (fds[0], &c, 1) == 1 && c != '\n')
                number += c;
            close (fds[0]);

            if (number.empty())
                return;

            name = ":" + number;
            // Windows come and go while we look at them (JUCE re-creates its window
            // when it switches to the native title bar); Xlib's default handler
            // would end this process on the first stale id.
            XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
            display = XOpenDisplay (name.c_str());

            // A desktop's window manager has made these atoms before any program starts;
            // JUCE only looks them up, and without them it offers no close protocol.
            if (display != nullptr)
                for (const char* atom : { "WM_PROTOCOLS", "WM_DELETE_WINDOW", "WM_TAKE_FOCUS", "_NET_WM_PING" })
                    XInternAtom (display, atom, False);
        }

        ~XServer()
        {
            if (display != nullptr)
                XCloseDisplay (display);
            stopProcess (serverPid);
        }

        bool ok() const                     { return display != nullptr; }
        const std::string& displayName() const { return name; }
        Display* get() const                { return display; }

        /** The top-level window whose title is exactly the text, or 0. */
        Window findWindow (const std::string& title)
        {
            return search (DefaultRootWindow (display), title);
        }

        /** The window with the title once it is viewable and the pixel at (dx, dy) inside
            it has the colour, or 0 when that does not happen within the time-out. Looked
            up afresh on every poll: JUCE replaces its first window when it switches to
            the native title bar. */
        Window waitForPaintedWindow (const std::string& title, int dx, int dy, unsigned long colour,
                                     int timeoutMs, int pollMs = 20)
        {
            Window w = 0;
            const bool painted = waitUntil ([&]
            {
                w = findWindow (title);
                if (w == 0)
                    return false;
                const auto g = geometry (w);
                return g.viewable && pixel (g.x + dx, g.y + dy) == colour;
            }, timeoutMs, pollMs);
            return painted ? w : 0;
        }

        /** The window's title as the window manager would show it (JUCE sets it as UTF-8). */
        std::string windowTitle (Window w)
        {
            XTextProperty prop {};
            std::string text;
            if (XGetWMName (display, w, &prop) != 0 && prop.value != nullptr)
            {
                text.assign ((const char*) prop.value, prop.nitems);
                XFree (prop.value);
            }
            return text;
        }

        /** How many top-level windows carry the title. */
        int countWindows (const std::string& title)
        {
            Window root = DefaultRootWindow (display), parent, *children = nullptr;
            unsigned int n = 0;
            int count = 0;
            if (XQueryTree (display, root, &root, &parent, &children, &n) != 0)
            {
                for (unsigned int i = 0; i < n; ++i)
                    count += windowTitle (children[i]) == title;
                if (children != nullptr)
                    XFree (children);
            }
            return count;
        }

        struct Geometry { int x = 0, y = 0, width = 0, height = 0; bool viewable = false; };

        Geometry geometry (Window w)
        {
            Geometry g;
            XWindowAttributes attr;
            if (XGetWindowAttributes (display, w, &attr) == 0)
                return g;
            Window child;
            XTranslateCoordinates (display, w, DefaultRootWindow (display), 0, 0, &g.x, &g.y, &child);
            g.width = attr.width;
            g.height = attr.height;
            g.viewable = attr.map_state == IsViewable;
            return g;
        }

        /** The colour of one screen pixel as 0xRRGGBB. */
        unsigned long pixel (int x, int y)
        {
            XImage* image = XGetImage (display, DefaultRootWindow (display), x, y, 1, 1, AllPlanes, ZPixmap);
            if (image == nullptr)
                return 0;
            const unsigned long p = XGetPixel (image, 0, 0) & 0xffffff;
            XDestroyImage (image);
            return p;
        }

        /** What a window manager sends when the user presses the close button. */
        void requestClose (Window w)
        {
            XEvent e {};
            e.xclient.type = ClientMessage;
            e.xclient.window = w;
            e.xclient.message_type = XInternAtom (display, "WM_PROTOCOLS", False);
            e.xclient.format = 32;
            e.xclient.data.l[0] = (long) XInternAtom (display, "WM_DELETE_WINDOW", False);
            e.xclient.data.l[1] = CurrentTime;
            XSendEvent (display, w, False, NoEventMask, &e);
            XFlush (display);
        }

        /** Clicks at a screen position with xdotool, as a user would. */
        bool click (int x, int y)
        {
            const pid_t pid = spawn ({ "xdotool", "mousemove", "--sync", std::to_string (x), std::to_string (y),
                                       "click", "1" },
                                     { { "DISPLAY", name } });
            const auto status = pid > 0 ? waitForExit (pid, 10000) : std::nullopt;
            return status && *status == 0;
        }

        /** Moves the pointer to a screen position with xdotool. */
        bool moveMouse (int x, int y)
        {
            const pid_t pid = spawn ({ "xdotool", "mousemove", "--sync", std::to_string (x), std::to_string (y) },
                                     { { "DISPLAY", name } });
            const auto status = pid > 0 ? waitForExit (pid, 10000) : std::nullopt;
            return status && *status == 0;
        }

        /** Saves a picture of the whole screen (for looking at a failure). */
        void screenshot (const std::string& file)
        {
            const pid_t pid = spawn ({ "import", "-window", "root", file }, { { "DISPLAY", name } });
            if (pid > 0)
                waitForExit (pid, 10000);
        }

    private:
        Window search (Window w, const std::string& title)
        {
            if (windowTitle (w) == title)
                return w;

            Window root, parent, *children = nullptr;
            unsigned int count = 0;
            Window found = 0;
            if (XQueryTree (display, w, &root, &parent, &children, &count) != 0)
            {
                for (unsigned int i = 0; i < count && found == 0; ++i)
                    found = search (children[i], title);
                if (children != nullptr)
                    XFree (children);
            }
            return found;
        }

        pid_t serverPid = -1;
        std::string name;
        Display* display = nullptr;
    };
}
