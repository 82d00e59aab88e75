#pragma once

#include <juce_events/juce_events.h>
#include <atomic>

/** Bounded cross-thread event queue. Records posted on the message thread are
    handed to the listeners at once; records posted elsewhere wait in a ring and
    go out together in one asynchronous callback on the message thread. The
    notifier owns every record it is given. */
template <typename MessageType, typename LockType = juce::CriticalSection>
class QueuedNotifier : public juce::AsyncUpdater
{
public:
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void newMessage (const MessageType& message) = 0;
    };

    explicit QueuedNotifier (int capacity)
        : fifo (capacity), maxSize (capacity)
    {
    }

    ~QueuedNotifier() override
    {
        listeners.clear();
        numListeners = 0;
        {
            const typename LockType::ScopedLockType sl (messageQueue.getLock());
            messageQueue.clear (true);
        }
        cancelPendingUpdate();
    }

    void addListener (Listener* listener)
    {
        if (listener == nullptr)
            return;
        listeners.add (listener);
        numListeners = listeners.size();
    }

    void removeListener (Listener* listener)
    {
        listeners.remove (listener);
        numListeners = listeners.size();
    }

    /** Posts one record and takes ownership of it; never waits for a listener. */
    void addMessage (MessageType* message)
    {
        std::unique_ptr<MessageType> owned (message);

        if (numListeners.load() == 0)
            return;

        if (juce::MessageManager::getInstanceWithoutCreating() != nullptr
            && juce::MessageManager::getInstanceWithoutCreating()->isThisTheMessageThread())
        {
            callListeners (*owned);
            return;
        }

        {
            // Several threads may post into one notifier, but the ring admits one
            // writer at a time: hold this from the search for a slot to the commit.
            const typename LockType::ScopedLockType writer (writeLock);
            int start1, size1, start2, size2;
            fifo.prepareToWrite (1, start1, size1, start2, size2);

            if (size1 + size2 > 0)
            {
                const int position = size1 > 0 ? start1 : start2;
                {
                    const typename LockType::ScopedLockType sl (messageQueue.getLock());

                    if (messageQueue.size() < maxSize)
                    {
                        jassert (messageQueue.size() == position);
                        messageQueue.add (owned.release());
                    }
                    else
                    {
                        messageQueue.set (position, owned.release(), true);
                    }
                }
                fifo.finishedWrite (1);
            }
        }

        triggerAsyncUpdate();
    }

    void handleAsyncUpdate() override
    {
        int start1, size1, start2, size2;
        fifo.prepareToRead (fifo.getNumReady(), start1, size1, start2, size2);

        deliverRange (start1, size1);
        deliverRange (start2, size2);

        fifo.finishedRead (size1 + size2);
    }

private:
    void deliverRange (int start, int count)
    {
        for (int i = start; i < start + count; ++i)
        {
            MessageType* message = nullptr;
            {
                const typename LockType::ScopedLockType sl (messageQueue.getLock());
                message = messageQueue[i];
            }

            if (message != nullptr)
                callListeners (*message);
        }
    }

    void callListeners (const MessageType& message)
    {
        // Goes from the most recently added listener to the first one; a listener
        // may remove itself during its call.
        listeners.call ([&message] (Listener& l) { l.newMessage (message); });
    }

    juce::AbstractFifo fifo;
    const int maxSize;
    juce::OwnedArray<MessageType, LockType> messageQueue;
    juce::ListenerList<Listener> listeners;

    LockType writeLock;
    std::atomic<int> numListeners { 0 };

    JUCE_DECLARE_NON_COPYABLE (QueuedNotifier)
};
