// The session's lock: one holder at a time, a waiting call before a waiting
// read, and an archive's long read in pieces with calls between them.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/session/session_lock.h"
#include "engine/session/storage_session.h"
#include "tests/engine/session/session_fixture.h"

namespace tessarine {
namespace {

void waitUntil(const std::function<bool()>& condition) {
    while (!condition()) std::this_thread::yield();
}

TEST(SessionLock, AWaitingCallGoesBeforeAWaitingRead) {
    SessionLock lock;
    lock.lockForRead();
    std::mutex orderLock;
    std::vector<std::string> order;
    auto note = [&](const char* who) {
        std::lock_guard guard(orderLock);
        order.push_back(who);
    };
    std::thread call([&] {
        lock.lock();
        note("call");
        lock.unlock();
    });
    waitUntil([&] { return lock.callWaiting(); });
    // A read arriving now waits behind the call, whether or not it found
    // the lock held.
    std::thread read([&] {
        lock.lockForRead();
        note("read");
        lock.unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lock.unlock();
    call.join();
    read.join();
    EXPECT_EQ(order, (std::vector<std::string>{"call", "read"}));
    EXPECT_FALSE(lock.callWaiting());
}

// Two threads that call without a pause never leave the lock free of a
// waiting call: a read still gets in after a bounded number of them.
TEST(SessionLock, SteadyCallsLetAWaitingReadIn) {
    SessionLock lock;
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 2; ++t) {
        callers.emplace_back([&] {
            while (!stop) {
                lock.lock();
                lock.unlock();
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        lock.lockForRead();
        lock.unlock();
    }
    stop = true;
    for (auto& caller : callers) caller.join();
}

TEST(SessionLock, HoldersNeverOverlapAndEveryWaitIsCounted) {
    SessionLock lock;
    const SessionLockStatistics before = sessionLockStatistics();
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    int counter = 0;  // guarded by the lock alone
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                if (t % 2)
                    lock.lockForRead();
                else
                    lock.lock();
                if (inside.fetch_add(1) != 0) ++overlaps;
                ++counter;
                inside.fetch_sub(1);
                lock.unlock();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, 8 * 2000);
    const SessionLockStatistics after = sessionLockStatistics();
    EXPECT_EQ(after.calls.acquisitions - before.calls.acquisitions, 4u * 2000);
    EXPECT_EQ(after.reads.acquisitions - before.reads.acquisitions, 4u * 2000);
    EXPECT_LE(after.calls.contended - before.calls.contended, 4u * 2000);
    EXPECT_GE(after.calls.waitNanoseconds, before.calls.waitNanoseconds);
}

// Reads of a whole archive file, each in pieces, while two threads list and
// stat: every read is exact (run under the sanitizer builds for the races).
TEST(SessionLock, AnArchiveReadInPiecesIsExactWhileOthersList) {
    session_test::FilledStorage storage(session_test::Kind::archive);
    StorageSession session(storage.path(), "pw", true);
    const std::vector<uint8_t> expected = session_test::pattern(session_test::kFileBytes);
    const StorageFileHandle file = session.openFile("/docs/a.bin", false);
    std::atomic<bool> reading{true};
    std::atomic<int> wrong{0};
    std::atomic<int> listings{0};
    std::thread reader([&] {
        std::vector<uint8_t> buffer(expected.size() + 4096);
        // Reads go on until the listers have had a turn: the reads may be done
        // before a lister thread has even started.
        for (int round = 0; round < 20 || listings.load() == 0; ++round) {
            const int64_t count = session.read(file, 0, buffer.data(), int64_t(buffer.size()));
            if (count != int64_t(expected.size()) || !std::equal(expected.begin(), expected.end(), buffer.begin()))
                ++wrong;
        }
        reading = false;
    });
    std::vector<std::thread> listers;
    for (int t = 0; t < 2; ++t) {
        listers.emplace_back([&] {
            while (reading) {
                if (session.list("/docs").size() != 1 || !session.stat("/docs/a.bin")) ++wrong;
                ++listings;
            }
        });
    }
    reader.join();
    for (auto& lister : listers) lister.join();
    session.closeFile(file);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(listings.load(), 0);
}

}  // namespace
}  // namespace tessarine
