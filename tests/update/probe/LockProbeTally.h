#pragma once

#include <atomic>

/** What the lock probes share through one mapped file (see LockProbe.cpp). */
struct LockProbeTally
{
    std::atomic<int> ready { 0 };     // probes waiting for go
    std::atomic<int> go { 0 };        // set by the test once every probe waits
    std::atomic<int> holders { 0 };   // probes holding the lock right now
    std::atomic<int> taken { 0 };     // times any probe took the lock
    std::atomic<int> overlaps { 0 };  // times a probe took it while another held it

    static_assert (std::atomic<int>::is_always_lock_free, "shared between processes");
};
