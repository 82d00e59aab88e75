#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

/** Calls its action once the time is up, unless it is destroyed first. */
class Deadline
{
public:
    Deadline (int ms, std::function<void()> onExpiry)
        : thread ([this, ms, action = std::move (onExpiry)] {
              std::unique_lock<std::mutex> lock (mutex);
              if (! wake.wait_for (lock, std::chrono::milliseconds (ms), [this] { return done; }))
                  action();
          })
    {
    }

    ~Deadline()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            done = true;
        }
        wake.notify_all();
        thread.join();
    }

private:
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    std::thread thread;   // last: it starts once the members it uses exist
};
