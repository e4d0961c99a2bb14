// Memory pressure: the levels that texts of /proc/pressure/memory show, the
// delivery of events to subscribers on the utility queue, the poll of a file
// of the test's own on a clock that stands still, and the kernel's triggers
// where the kernel takes one from this process.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/memory/memory_pressure.h"
#include "platform/memory/pressure_stall_source.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_memory_pressure_source.h"
#include "tests/support/fake_monotonic_clock.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

using Level = MemoryPressureLevel;

// What reached a handler, and whether each call ran on the utility queue.
class PressureEvents {
public:
    // The handler keeps a pointer to this object, so the object must outlive the subscription. The
    // tests declare it first, which destroys it last.
    MemoryPressureSource::Handler handler() {
        return [this](Level level) {
            // Handlers run on the utility queue while the test thread reads, hence the lock here
            // and in the readers.
            const std::lock_guard guard(lock_);
            levels_.push_back(level);
            // Once false it stays false, so a single call on the wrong thread is remembered.
            onUtilityQueue_ = onUtilityQueue_ && utilityQueue().isCurrent();
        };
    }
    // Returns a copy, so the caller can go through it without the lock while more events arrive.
    std::vector<Level> levels() const {
        const std::lock_guard guard(lock_);
        return levels_;
    }
    bool onUtilityQueue() const {
        const std::lock_guard guard(lock_);
        return onUtilityQueue_;
    }

private:
    mutable std::mutex lock_;
    std::vector<Level> levels_;
    bool onUtilityQueue_ = true;
};

// Builds the two-line text of the kernel's file. Just the ten-second averages vary; the other
// numbers are fixed filler.
std::string pressureText(const std::string& some, const std::string& full) {
    return "some avg10=" + some + " avg60=0.00 avg300=0.00 total=1234\nfull avg10=" + full +
           " avg60=0.00 avg300=0.00 total=567\n";
}

TEST(MemoryPressureAverages, TheTenSecondAveragesGiveTheLevel) {
    struct Case {
        std::string text;
        std::optional<Level> level;
    };
    // The limit is 10 and belongs to the higher level: "some" at 9.99 gives nothing, at 10.00 a
    // warning. "full" at 10.00 is critical whatever "some" says, as the 3.00 / 12.50 case shows.
    // avg10 must follow the first word directly, and one malformed line spoils the text:
    // "something" yields no level although the "full" line below it reads 50.00.
    const Case cases[] = {
        {pressureText("0.00", "0.00"), std::nullopt},
        {pressureText("9.99", "9.99"), std::nullopt},
        {pressureText("10.00", "0.00"), Level::warning},
        {pressureText("55.10", "9.99"), Level::warning},
        {pressureText("10.00", "10.00"), Level::critical},
        {pressureText("3.00", "12.50"), Level::critical},
        // Order of the lines, a file without "full", the last line unterminated.
        {"full avg10=20.00 avg60=0 avg300=0 total=1\nsome avg10=20.00 avg60=0 avg300=0 total=1\n", Level::critical},
        {"some avg10=11.00 avg60=0.00 avg300=0.00 total=1", Level::warning},
        // The averages of one minute and five do not count.
        {"some avg10=1.00 avg60=90.00 avg300=90.00 total=1\nfull avg10=1.00 avg60=90.00 avg300=90.00 total=1\n",
         std::nullopt},
        // Not the file's format.
        {"", std::nullopt},
        {"some avg10=abc avg60=0.00 avg300=0.00 total=1\n", std::nullopt},
        {"some avg10=-20.00 avg60=0.00\n", std::nullopt},
        {"some avg60=20.00 avg10=20.00\n", std::nullopt},
        {"something avg10=50.00\nfull avg10=50.00\n", std::nullopt},
        {"some avg10=20.00x avg60=0.00\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(memoryPressureFromAverages(c.text), c.level);
    }
}

TEST(MemoryPressureSubscriptions, EventsReachEverySubscriberOnTheUtilityQueueUntilItsSubscriptionEnds) {
    FakeMemoryPressureSource source;
    PressureEvents first;
    PressureEvents second;
    MemoryPressureSubscription firstSubscription = source.subscribe(first.handler());
    MemoryPressureSubscription secondSubscription = source.subscribe(second.handler());
    source.publish(Level::warning);
    source.publish(Level::critical);
    // publish() hands events over to the queue, so the test waits for it to run empty before it
    // reads the lists.
    utilityQueue().drain();
    EXPECT_EQ(first.levels(), (std::vector<Level>{Level::warning, Level::critical}));
    EXPECT_EQ(second.levels(), first.levels());
    EXPECT_TRUE(first.onUtilityQueue());

    // Queued before the end of the subscription, delivered after it: dropped.
    utilityQueue().async([&] { firstSubscription.reset(); });
    source.publish(Level::warning);
    utilityQueue().drain();
    // The first subscriber keeps its two events while the second gets the third, because the reset
    // was queued ahead of the delivery.
    EXPECT_EQ(first.levels().size(), 2u);
    EXPECT_EQ(second.levels().size(), 3u);
}

TEST(MemoryPressureSubscriptions, AHandlerMayEndItsOwnSubscription) {
    FakeMemoryPressureSource source;
    int calls = 0;
    // Declared before it is assigned because the handler captures it by reference.
    MemoryPressureSubscription subscription;
    subscription = source.subscribe([&](Level) {
        ++calls;
        subscription.reset();
    });
    // Both events are published before the drain. The first call ends the subscription from inside
    // the handler, which must not deadlock, and the second event is then dropped, so the count
    // stays 1.
    source.publish(Level::critical);
    source.publish(Level::critical);
    utilityQueue().drain();
    EXPECT_EQ(calls, 1);
}

TEST(PressureStallMemorySource, WithoutTriggersTheAveragesArePolledAtTheInterval) {
    testing::TemporaryFolder folder;
    const std::string file = folder.file("memory");
    // The unnamed stream is destroyed at the end of the statement, which writes out and closes the
    // file before the source opens it.
    std::ofstream(file) << pressureText("20.00", "0.00");
    auto clock = std::make_shared<FakeMonotonicClock>();
    PressureStallMemorySource::Settings settings;
    settings.path = file;
    // Forces polling even where the kernel would accept a trigger, so the result doesn't depend on
    // the machine.
    settings.useTriggers = false;
    settings.clock = clock;
    PressureStallMemorySource source(settings);
    ASSERT_EQ(source.mode(), PressureStallMemorySource::Mode::polling);
    PressureEvents events;
    const MemoryPressureSubscription subscription = source.subscribe(events.handler());
    // The poll waits for the whole interval on the fake clock.
    clock->advance(std::chrono::milliseconds(1999));
    // The advance is repeated inside the condition, since the poller may not yet be waiting on the
    // clock when the first one happens. Real time plays no part in the interval.
    ASSERT_TRUE(testing::eventually([&] {
        clock->advance(std::chrono::seconds(2));
        return !events.levels().empty();
    }));
    // Several polls may have passed by now, so there can be more than one event; each must be a
    // warning, as "some" is 20.00 and "full" 0.00.
    for (const Level level : events.levels()) EXPECT_EQ(level, Level::warning);

    // Opening the stream empties the file first. A poll in that moment would read a text without a
    // level. The new "full" of 25.00 is over the limit, so the next event should be critical.
    std::ofstream(file) << pressureText("40.00", "25.00");
    ASSERT_TRUE(testing::eventually([&] {
        clock->advance(std::chrono::seconds(2));
        // back() needs a list with something in it, which the wait above has ensured.
        return events.levels().back() == Level::critical;
    }));
    EXPECT_TRUE(events.onUtilityQueue());
}

TEST(PressureStallMemorySource, WithoutTheFileThereIsNoSource) {
    PressureStallMemorySource::Settings settings;
    // The process number makes it a name that doesn't exist under /proc/pressure.
    settings.path = "/proc/pressure/missing-" + std::to_string(::getpid());
    EXPECT_EQ(PressureStallMemorySource(settings).mode(), PressureStallMemorySource::Mode::unavailable);
}

TEST(PressureStallMemorySource, TheKernelsFileServesTriggersWhereItTakesThem) {
    const char* path = "/proc/pressure/memory";
    // Either window may be the one this process is allowed.
    bool accepted = false;
    // The numbers are microseconds: 150 ms of full stall within one second, or 300 ms within two,
    // which is 15 percent both times. Kernels differ in the windows they grant to processes
    // without privileges.
    for (const char* trigger : {"full 150000 1000000", "full 300000 2000000"}) {
        // Opened anew for each attempt, because the kernel takes one trigger per open file;
        // closing it removes the trigger.
        const int probe = ::open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (probe < 0) GTEST_SKIP() << path << " cannot be opened for triggers: " << std::strerror(errno);
        // The + 1 sends the terminating zero along. Once a trigger was accepted, the || skips
        // further writes.
        accepted = accepted || ::write(probe, trigger, std::strlen(trigger) + 1) >= 0;
        ::close(probe);
    }
    const PressureStallMemorySource source(PressureStallMemorySource::Settings{});
    // The expected mode comes from the probe above, so the test holds on kernels that accept
    // triggers and on those that refuse them.
    EXPECT_EQ(source.mode(),
              accepted ? PressureStallMemorySource::Mode::triggers : PressureStallMemorySource::Mode::polling);
    // Comes after the comparison, so polling has been checked by then; the skip just records that
    // triggers weren't exercised here.
    if (!accepted) GTEST_SKIP() << "the kernel refuses this process a trigger; the source polls";
}

}  // namespace
}  // namespace tessarine
