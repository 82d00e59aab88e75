#pragma once

#include <juce_core/juce_core.h>

#if JUCE_LINUX || JUCE_BSD
 #include <fcntl.h>
 #include <sys/resource.h>
 #include <sys/syscall.h>
 #include <unistd.h>

/** The descriptors of this process from a given one on, before a program is run in
    its place: nothing of ours beyond what it is given may reach it (JUCE opens some
    without close-on-exec). */
namespace Descriptors
{
    /** How far a loop over descriptors must go; read before a fork, since the loop may
        run where only async-signal-safe calls are allowed. */
    inline int limit()
    {
        rlimit files {};
        return ::getrlimit (RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                   ? (int) juce::jmin ((rlim_t) 65536, files.rlim_cur) : 65536;
    }

    /** Closes every descriptor from first on, or, with onExecOnly, marks each to close
        when a program is run. Only async-signal-safe calls. */
    inline void closeFrom (int first, int limit, bool onExecOnly = false)
    {
       #if defined (SYS_close_range) && defined (CLOSE_RANGE_CLOEXEC)
        if (::syscall (SYS_close_range, (unsigned) first, ~0u, onExecOnly ? (unsigned) CLOSE_RANGE_CLOEXEC : 0u) == 0)
            return;
       #endif

        for (int fd = first; fd < limit; ++fd)
        {
            if (! onExecOnly)
                ::close (fd);
            else if (const int flags = ::fcntl (fd, F_GETFD); flags >= 0)
                ::fcntl (fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
}
#endif
