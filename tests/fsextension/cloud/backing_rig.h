/*
 * Puts a cloud backing on top of test doubles, so that a test decides what the cloud answers, when
 * memory is short and what time it is. A read goes through the backing to the scripted reader, and
 * each byte that comes back is checked against the reader's pattern. The backing's log lines
 * collect in a shared log, which tests count or wait on to see what background threads did.
 * Teardown has an order: stuck requests end first, then the backing goes, then the pressure queue
 * runs empty.
 */
#pragma once

// A cloud backing over a scripted reader, a bootstrap cache in a folder of
// the test's own, a fake memory-pressure source and a fake clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fsextension/cloud/cloud_bootstrap_block_cache.h"
#include "fsextension/cloud/cloud_read_only_backing.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/memory/memory_pressure.h"
#include "tests/fsextension/cloud/scripted_cloud_reader.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_memory_pressure_source.h"
#include "tests/support/fake_monotonic_clock.h"
#include "tests/support/temporary_folder.h"

namespace tessarine::testing {

inline constexpr uint64_t kKiB = 1024;
inline constexpr uint64_t kMiB = 1024 * 1024;

// The backing's log lines, kept past the backing (its threads may log last).
class BackingLog {
public:
    void add(const std::string& line) {
        std::lock_guard lock(lock_);
        lines_.push_back(line);
    }
    // Takes the lock because a backing thread may be adding a line while the test counts. Matches
    // whole lines, so a longer line with the same beginning is not counted.
    size_t count(const std::string& line) const {
        std::lock_guard lock(lock_);
        return size_t(std::count(lines_.begin(), lines_.end(), line));
    }
    bool waitFor(const std::string& line) const {
        return eventually([&] { return count(line) > 0; });
    }
    size_t countStarting(const std::string& prefix) const {
        std::lock_guard lock(lock_);
        // rfind with position 0 can match at the very start and nowhere else, which makes it a
        // starts-with test: "ab" counts "abc" but not "cab".
        return size_t(
            std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

struct BackingRigOptions {
    // 24 MiB is three windows of 8 MiB, at 0, 8 and 16 MiB, so a prefetch of the second window
    // still leaves a third to read from.
    uint64_t size = 24 * kMiB;
    bool forMount = true;
    std::optional<std::string> identity = "mount|dropbox|account|id:file|rev1";
};

class BackingRig {
public:
    explicit BackingRig(BackingRigOptions options = {}) : reader(std::make_shared<ScriptedCloudReader>(options.size)) {
        // Made in the body rather than in the initialiser list, because make() uses the cache, the
        // pressure source, the clock and the log, which must all exist by then.
        backing = make(reader, options.forMount, options.identity);
    }
    ~BackingRig() {
        // Comes first, since a thread stuck in a request could keep the backing alive and the wait
        // for its end below would fail.
        reader->releaseStuckAndWait();
        std::weak_ptr<fsextension::CloudReadOnlyBacking> weak = backing;
        backing.reset();
        // A prefetch thread may still hold the backing for a moment.
        EXPECT_TRUE(eventually([&] { return weak.expired(); }));
        pressureQueue.drain();
    }

    // Another backing over the same cache, source of pressure and clock.
    std::shared_ptr<fsextension::CloudReadOnlyBacking> make(std::shared_ptr<ScriptedCloudReader> over, bool forMount,
                                                            std::optional<std::string> identity) {
        fsextension::CloudReadOnlyBacking::Options o;
        o.cacheIdentity = std::move(identity);
        o.forMount = forMount;
        // The cache and the pressure source are passed as plain pointers into the rig, so a
        // backing made here must not outlive the rig.
        o.bootstrapCache = &cache;
        o.memoryPressure = &pressure;
        o.timings.poll = std::chrono::milliseconds(1);
        o.clock = clock;
        // The closure holds its own share of the log, not a pointer to the rig, so a late line
        // still has somewhere to go.
        o.log = [lines = log](const std::string& line) { lines->add(line); };
        return fsextension::CloudReadOnlyBacking::make(std::move(over), std::move(o));
    }

    // Reads through the backing; every byte served must be the file's.
    static uint64_t readFrom(fsextension::CloudReadOnlyBacking& from, uint64_t offset, uint64_t count) {
        std::vector<uint8_t> bytes(count);
        const int64_t got = from.read(bytes.data(), int64_t(count), offset);
        EXPECT_GE(got, 0);
        for (int64_t i = 0; i < got; ++i) {
            if (bytes[size_t(i)] != cloudPatternByte(offset + uint64_t(i))) {
                ADD_FAILURE() << "wrong byte at " << offset + uint64_t(i);
                break;
            }
        }
        // A failed read has already been reported by the check above and counts as zero bytes. A
        // short read is no failure here: the caller compares the count.
        return got < 0 ? 0 : uint64_t(got);
    }
    uint64_t read(uint64_t offset, uint64_t count) { return readFrom(*backing, offset, count); }

    // Requests the reader has had at `offset`.
    size_t requestsAt(uint64_t offset) const {
        auto all = reader->requests();
        return size_t(std::count_if(all.begin(), all.end(), [&](const auto& r) { return r.offset == offset; }));
    }
    void publishPressure(MemoryPressureLevel level) {
        pressure.publish(level);
        // Draining lets the handlers queued by publish() finish, so a test sees their effect as
        // soon as this returns.
        pressureQueue.drain();
    }

    // Declaration order matters from here on: the cache needs the folder's path and the pressure
    // source needs its queue, and destruction runs the other way round.
    TemporaryFolder folder;
    CloudBootstrapCache cache{{.directoryOverride = folder.path()}};
    SerialQueue pressureQueue{"com.ombrix.tessarinemount.test.pressure"};
    FakeMemoryPressureSource pressure{pressureQueue};
    std::shared_ptr<FakeMonotonicClock> clock = std::make_shared<FakeMonotonicClock>();
    std::shared_ptr<BackingLog> log = std::make_shared<BackingLog>();
    std::shared_ptr<ScriptedCloudReader> reader;
    std::shared_ptr<fsextension::CloudReadOnlyBacking> backing;
};

}  // namespace tessarine::testing
