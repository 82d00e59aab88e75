/*
 * Tests QueuedNotifier with a record type that registers each live instance, so every test can see
 * whether records were leaked or deleted twice. Records posted on the test's own thread reach
 * listeners at once. Records posted from a background thread wait until the message loop is
 * pumped. The tests cover delivery order, listener removal during delivery, dropping when the ring
 * is nearly full, deletion on destruction and concurrent posters. TearDown checks the
 * double-delete count after each test.
 */
#include "common/QueuedNotifier.h"
#include "support/MessageLoop.h"

#include <gtest/gtest.h>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using testing_support::runUntil;

namespace
{
    /** A record that keeps a register of live instances, so leaks and double
        deletes both show. */
    struct CountingRecord
    {
        CountingRecord (int senderId, int sequenceNumber) : sender (senderId), seq (sequenceNumber)
        {
            std::lock_guard<std::mutex> l (mutex());
            live().insert (this);
        }

        ~CountingRecord()
        {
            std::lock_guard<std::mutex> l (mutex());
            // An address missing from the register means this record was already destroyed once;
            // the count is static and never reset, so the TearDown of every later test also fails.
            if (live().erase (this) != 1)
                ++doubleDeletes();
        }

        static size_t numAlive()
        {
            std::lock_guard<std::mutex> l (mutex());
            return live().size();
        }

        // Function-local statics exist before the first record whatever the initialization order;
        // the mutex guards them because records are created on poster threads.
        static std::mutex& mutex()          { static std::mutex m; return m; }
        static std::set<const void*>& live() { static std::set<const void*> s; return s; }
        static int& doubleDeletes()         { static int n = 0; return n; }

        int sender, seq;
    };

    using Notifier = QueuedNotifier<CountingRecord>;

    struct RecordingListener : Notifier::Listener
    {
        explicit RecordingListener (std::vector<std::pair<int, int>>* sharedLog = nullptr, int listenerTag = 0)
            : log (sharedLog), tag (listenerTag) {}

        void newMessage (const CountingRecord& r) override
        {
            received.push_back ({ r.sender, r.seq });
            // The optional shared log records which listener saw which sequence number, so a test
            // can check the order across listeners.
            if (log != nullptr)
                log->push_back ({ tag, r.seq });
            if (onMessage)
                onMessage (r);
        }

        std::vector<std::pair<int, int>> received;
        std::vector<std::pair<int, int>>* log;
        int tag;
        std::function<void (const CountingRecord&)> onMessage;
    };

    /** Posts from a fresh background thread and waits for it, so the records
        take the queued path. */
    void postFromBackground (Notifier& n, int count, int sender = 0, int firstSeq = 0)
    {
        // Capturing by reference is sound because the thread is joined before the function
        // returns.
        std::thread t ([&] {
            for (int i = 0; i < count; ++i)
                n.addMessage (new CountingRecord (sender, firstSeq + i));
        });
        // After the join every record has been handed to the notifier, though none has been
        // delivered yet.
        t.join();
    }

    class QueuedNotifierTest : public ::testing::Test
    {
    protected:
        void TearDown() override
        {
            EXPECT_EQ (CountingRecord::doubleDeletes(), 0);
        }
    };
}

TEST_F (QueuedNotifierTest, RecordPostedWithoutListenerIsDeletedAndNeverDelivered)
{
    Notifier n (30);
    n.addMessage (new CountingRecord (0, 1));
    postFromBackground (n, 3);
    // Every record is deleted at the moment it is posted, including the three from the background
    // thread, not later by the loop.
    EXPECT_EQ (CountingRecord::numAlive(), 0u);

    RecordingListener l;
    n.addListener (&l);
    testing_support::pump (50);
    EXPECT_TRUE (l.received.empty());
}

TEST_F (QueuedNotifierTest, MessageThreadPostIsDeliveredAtOnceAheadOfQueuedRecords)
{
    Notifier n (30);
    RecordingListener l;
    n.addListener (&l);

    postFromBackground (n, 2, 1, 10);
    // Background posts wait for the message loop, which has not run yet.
    EXPECT_TRUE (l.received.empty());

    // Posted on the test's own thread, this record is delivered inside addMessage, so 99 arrives
    // before the queued 10 and 11.
    n.addMessage (new CountingRecord (0, 99));
    ASSERT_EQ (l.received.size(), 1u);
    EXPECT_EQ (l.received[0].second, 99);

    ASSERT_TRUE (runUntil ([&] { return l.received.size() == 3; }));
    EXPECT_EQ (l.received[1].second, 10);
    EXPECT_EQ (l.received[2].second, 11);
}

TEST_F (QueuedNotifierTest, ListenersCalledNewestFirstInPostingOrder)
{
    Notifier n (50);
    std::vector<std::pair<int, int>> log;
    RecordingListener first (&log, 1), second (&log, 2);
    n.addListener (&first);
    n.addListener (&second);
    n.addListener (&second); // a second add changes nothing

    postFromBackground (n, 5);
    // Five records for two listeners give 10 entries; a duplicate registration would make it 15,
    // and the newest listener, tag 2, comes first for each record.
    ASSERT_TRUE (runUntil ([&] { return log.size() == 10; }));

    for (int i = 0; i < 5; ++i)
    {
        EXPECT_EQ (log[(size_t) (2 * i)], std::make_pair (2, i));
        EXPECT_EQ (log[(size_t) (2 * i + 1)], std::make_pair (1, i));
    }
}

TEST_F (QueuedNotifierTest, DropsWhenCapacityMinusOneWaitAndRecovers)
{
    Notifier n (30);
    RecordingListener l;
    n.addListener (&l);

    postFromBackground (n, 30); // the 30th finds 29 waiting
    ASSERT_TRUE (runUntil ([&] { return l.received.size() >= 29; }));
    // Pumping further shows record 29 was dropped, not just late: 29 records are delivered, the
    // last of them 28.
    testing_support::pump (30);
    ASSERT_EQ (l.received.size(), 29u);
    EXPECT_EQ (l.received.back().second, 28);

    // Once the queue has drained, a new post is accepted again.
    postFromBackground (n, 1, 0, 500);
    ASSERT_TRUE (runUntil ([&] { return l.received.size() == 30; }));
    EXPECT_EQ (l.received.back().second, 500);
}

TEST_F (QueuedNotifierTest, ListenerRemovingItselfDoesNotDisturbOthers)
{
    Notifier n (30);
    RecordingListener a, b, c;
    n.addListener (&a);
    n.addListener (&b);
    n.addListener (&c);
    b.onMessage = [&] (const CountingRecord&) { n.removeListener (&b); };

    postFromBackground (n, 2);
    ASSERT_TRUE (runUntil ([&] { return a.received.size() == 2; }));
    // b removed itself while handling the first record, so it got one of the two, and a and c are
    // unaffected.
    EXPECT_EQ (b.received.size(), 1u);
    EXPECT_EQ (c.received.size(), 2u);

    // And the same on the immediate path.
    RecordingListener d;
    n.addListener (&d);
    d.onMessage = [&] (const CountingRecord&) { n.removeListener (&d); };
    n.addMessage (new CountingRecord (0, 7));
    n.addMessage (new CountingRecord (0, 8));
    EXPECT_EQ (d.received.size(), 1u);
    // a has the two queued records plus 7 and 8 from the immediate path; d removed itself after 7.
    EXPECT_EQ (a.received.size(), 4u);
}

TEST_F (QueuedNotifierTest, DestructionDeletesWaitingRecordsAndDeliversNothing)
{
    RecordingListener l;
    {
        Notifier n (30);
        n.addListener (&l);
        postFromBackground (n, 10);
        // None has been delivered yet; all ten are waiting.
        EXPECT_EQ (CountingRecord::numAlive(), 10u);
    }
    // The notifier's destructor deleted the ten waiting records; pumping afterwards shows that no
    // delivery was left behind.
    EXPECT_EQ (CountingRecord::numAlive(), 0u);
    testing_support::pump (50);
    EXPECT_TRUE (l.received.empty());
}

TEST_F (QueuedNotifierTest, QueuedRecordKeepsItsSlotUntilReused)
{
    Notifier n (30);
    RecordingListener l;
    n.addListener (&l);

    // Immediate and dropped records take no slot.
    n.addMessage (new CountingRecord (0, -1));
    // Delivered at once and deleted right after, so nothing is held.
    EXPECT_EQ (CountingRecord::numAlive(), 0u);

    for (int batch = 0; batch < 3; ++batch)
    {
        postFromBackground (n, 10, 0, batch * 10);
        // The received count is the immediate record plus ten per batch: 11, 21, 31.
        ASSERT_TRUE (runUntil ([&] { return l.received.size() == (size_t) (11 + batch * 10); }));
    }
    EXPECT_EQ (CountingRecord::numAlive(), 30u); // handed over, still held in their slots

    // Each further queued record replaces the one queued 30 records before it.
    postFromBackground (n, 1, 0, 30);
    // Still 30 alive: adding record 30 deleted record 0 from its slot.
    EXPECT_EQ (CountingRecord::numAlive(), 30u);
    ASSERT_TRUE (runUntil ([&] { return l.received.size() == 32; }));
    EXPECT_EQ (l.received.back().second, 30);
}

TEST_F (QueuedNotifierTest, ConcurrentPostersBelowCapacityLoseNothing)
{
    Notifier n (30);
    RecordingListener l;
    n.addListener (&l);

    constexpr int threads = 4, perThread = 7; // 28 records never fill the ring
    std::vector<std::thread> posters;
    std::atomic<bool> go { false };
    for (int t = 0; t < threads; ++t)
        posters.emplace_back ([&, t] {
            // Spin until all posters exist, so that they post at the same time.
            while (! go) {}
            for (int i = 0; i < perThread; ++i)
                n.addMessage (new CountingRecord (t, i));
        });
    go = true;
    for (auto& p : posters)
        p.join();

    ASSERT_TRUE (runUntil ([&] { return l.received.size() == threads * perThread; }));
    testing_support::pump (20);
    EXPECT_EQ (l.received.size(), (size_t) (threads * perThread));

    std::set<std::pair<int, int>> unique (l.received.begin(), l.received.end());
    EXPECT_EQ (unique.size(), l.received.size());

    // Within each sender, sequence numbers must rise; records from different senders may
    // interleave in any way.
    std::vector<int> lastSeq (threads, -1);
    for (auto [sender, seq] : l.received)
    {
        EXPECT_GT (seq, lastSeq[(size_t) sender]);
        lastSeq[(size_t) sender] = seq;
    }
}

TEST_F (QueuedNotifierTest, ConcurrentPostersWhileDeliveringKeepOrderAndDeleteEachRecordOnce)
{
    std::vector<std::pair<int, int>> received;
    {
        Notifier n (50);
        RecordingListener l;
        n.addListener (&l);

        // 12000 records against a capacity of 50 make drops likely, so the checks below are about
        // order and single deletion, not completeness.
        constexpr int threads = 6, perThread = 2000;
        std::atomic<int> running { threads };
        std::vector<std::thread> posters;
        for (int t = 0; t < threads; ++t)
            posters.emplace_back ([&, t] {
                for (int i = 0; i < perThread; ++i)
                {
                    n.addMessage (new CountingRecord (t, i));
                    if (i % 64 == 0)
                        std::this_thread::yield();
                }
                --running;
            });

        ASSERT_TRUE (runUntil ([&] { return running == 0; }, 60000));
        for (auto& p : posters)
            p.join();
        testing_support::pump (50);
        received = l.received;
        // Each record still held sits in one of the 50 slots.
        EXPECT_LE (CountingRecord::numAlive(), 50u);
    }
    EXPECT_EQ (CountingRecord::numAlive(), 0u);
    EXPECT_FALSE (received.empty());

    std::set<std::pair<int, int>> unique (received.begin(), received.end());
    EXPECT_EQ (unique.size(), received.size()) << "a record was delivered twice";

    std::map<int, int> lastSeq;
    for (auto [sender, seq] : received)
    {
        auto it = lastSeq.find (sender);
        // Drops are allowed, so sequence numbers need only rise, not be consecutive.
        if (it != lastSeq.end())
        {
            EXPECT_GT (seq, it->second);
        }
        lastSeq[sender] = seq;
    }
}
