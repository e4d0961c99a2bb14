/*
 * Tests denial-notice wake-ups at three levels: the gate that limits attempts per user, the worker
 * that repeats its look at pending notices, and the launcher that starts a process for the console
 * user and stops it. Time comes from a fake clock or from plain numbers, so each step moves the
 * clock, lets queued work finish and only then reads the counters. The launcher tests need root
 * and start a real child process, which stands in for the launch command and ignores SIGTERM so
 * that the escalation to SIGKILL can be seen.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "guard/control/notice_launcher.h"
#include "guard/control/notice_wake.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_monotonic_clock.h"

extern char** environ;

namespace tessarine {
namespace {

using namespace std::chrono_literals;
constexpr uint64_t kSecondOfUptime = 1'000'000'000ull;

// Work queued so far, and timers due by the clock now, have run.
void settleQueue(SerialQueue& queue) {
    // The queue is serial, so the second pass returns only after work that was queued while the
    // first one was still outstanding.
    queue.sync([] {});
    queue.sync([] {});
}

TEST(GuardNoticeWakeGate, OrdinaryUsersOnlyAndOneAttemptInTenSeconds) {
    StorageGuardNoticeWakeGate gate;
    const uint64_t start = 100 * kSecondOfUptime;
    EXPECT_FALSE(gate.admit(0, start));
    EXPECT_FALSE(gate.admit(500, start));
    EXPECT_FALSE(gate.admit(2147483647u, start));
    EXPECT_TRUE(gate.admit(1000, start));
    // The limit counts from the admitted attempt: with the start at 100 s, 109.999999999 s is
    // refused and 110 s is admitted. The refusal in between doesn't restart the ten seconds.
    EXPECT_FALSE(gate.admit(1000, start + 10 * kSecondOfUptime - 1));
    EXPECT_TRUE(gate.admit(1000, start + 10 * kSecondOfUptime));
}

// The worker's callbacks capture this object's address, so a RetryRun must stay where it was
// built. The queue is declared after the clock it takes, and the worker after everything its
// callbacks use.
struct RetryRun {
    RetryRun()
        : retry(std::make_shared<StorageGuardNoticeRetryWorker>(
              queue, StorageGuardNoticeRetryWorker::Operations{[this](uint64_t) {
                                                                   ++looks;
                                                                   return pending;
                                                               },
                                                               [this] { return console; },
                                                               [this](uint32_t uid) { woken.push_back(uid); }})) {}
    void advance(std::chrono::nanoseconds by) {
        clock->advance(by);
        settleQueue(queue);
    }
    std::shared_ptr<FakeMonotonicClock> clock = std::make_shared<FakeMonotonicClock>();
    SerialQueue queue{"retry", clock};
    // Read and written on the queue only, once the test has settled it.
    std::set<uint32_t> pending;
    std::optional<uint32_t> console;
    int looks = 0;
    std::vector<uint32_t> woken;
    std::shared_ptr<StorageGuardNoticeRetryWorker> retry;
};

TEST(GuardNoticeRetryWorker, LooksEveryTwoSecondsWhileNoticesArePendingAndWakesOnlyTheConsoleUser) {
    RetryRun run;
    // Evaluation runs on the queue, where the callbacks also touch the plain fields; the sync
    // returns with the first look done, so the test can read the results without a lock.
    run.queue.sync([&] {
        run.pending = {1000, 1001};
        run.console = 1000;
        run.retry->evaluate();
    });
    EXPECT_EQ(run.woken, std::vector<uint32_t>{1000});
    run.advance(1999ms);
    EXPECT_EQ(run.looks, 1);
    run.advance(1ms);
    EXPECT_EQ(run.looks, 2);
    EXPECT_EQ(run.woken, (std::vector<uint32_t>{1000, 1000}));

    // Each value gets one two-second period, taking the looks from 2 to 6 while the wakes stay at
    // 2. User 1002 is ordinary but absent from the pending set {1000, 1001}.
    for (std::optional<uint32_t> console : {std::optional<uint32_t>{}, std::optional<uint32_t>{0},
                                            std::optional<uint32_t>{500}, std::optional<uint32_t>{1002}}) {
        run.queue.sync([&] { run.console = console; });
        run.advance(2s);
    }
    EXPECT_EQ(run.woken.size(), 2u) << "no console user, root, a system account, a user without notices";
    EXPECT_EQ(run.looks, 6);

    run.queue.sync([&] { run.pending.clear(); });
    run.advance(2s);
    EXPECT_EQ(run.looks, 7) << "the look that finds nothing pending stops the timer";
    run.advance(10s);
    EXPECT_EQ(run.looks, 7);
}

// SigIgn is a hexadecimal mask in which signal n has bit n - 1. SIGTERM is 15, so a mask of 4000
// shifted right by 14 gives 1. A process whose status can't be read counts as not ignoring it.
bool ignoresTermination(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("SigIgn:")) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    return false;
}

// The system of a launcher under test: a settable console user, and a spawn
// that records its arguments and starts a child that ignores SIGTERM.
struct LaunchRecord {
    std::mutex lock;
    std::atomic<uint32_t> console{1000};
    std::vector<std::vector<std::string>> spawned;
    std::vector<std::pair<pid_t, int>> signals;
    pid_t child = -1;

    StorageGuardNoticeLaunchSystem system() {
        // The console user is loaded at each call, so a test may change it after the launcher has
        // been built.
        return {[this] { return std::optional<uint32_t>(console.load()); },
                [this](const std::vector<std::string>& argv) -> std::optional<pid_t> {
                    std::lock_guard guard(lock);
                    // The requested command is only recorded; the process that really runs is the
                    // shell below. An ignored signal stays ignored across exec, so the sleep keeps
                    // both the pid and the deafness to SIGTERM.
                    spawned.push_back(argv);
                    const char* stubborn[] = {"/bin/sh", "-c", "trap '' TERM; exec sleep 60", nullptr};
                    if (posix_spawn(&child, stubborn[0], nullptr, nullptr, const_cast<char**>(stubborn), environ) != 0)
                        return std::nullopt;
                    // The launcher may signal it at once: hand it over once it ignores SIGTERM.
                    testing::eventually([&] { return ignoresTermination(child); });
                    return child;
                },
                [this](pid_t pid, int signal) {
                    std::lock_guard guard(lock);
                    signals.emplace_back(pid, signal);
                    ::kill(pid, signal);
                }};
    }
    // A child still unreaped (so its pid is still ours) is stopped.
    ~LaunchRecord() {
        int status = 0;
        // Zero means the child is still running. After the launcher has reaped it the call gives
        // -1, and no signal goes to a pid that may have been reused.
        if (child > 0 && ::waitpid(child, &status, WNOHANG) == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
    }
};

class GuardNoticeLauncher : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the service starts the application as root only";
    }
    uint64_t now() const { return uint64_t(clock->now().count()); }
    void advance(std::chrono::nanoseconds by) {
        clock->advance(by);
        launcher->settle();
    }
    std::shared_ptr<FakeMonotonicClock> clock = std::make_shared<FakeMonotonicClock>();
    LaunchRecord record;
    // Declared after the record, so it is destroyed first and its callbacks never outlive the
    // record they point into.
    std::unique_ptr<StorageGuardDenialUILauncher> launcher =
        std::make_unique<StorageGuardDenialUILauncher>(record.system(), clock);
    const std::string application = std::filesystem::read_symlink("/proc/self/exe").string();
};

TEST_F(GuardNoticeLauncher, StartsOnceAndStopsAStubbornLaunchAtFifteenThenSixteenSeconds) {
    launcher->setApplication(application);
    launcher->eligibility().replace({{1000, now() + 30 * kSecondOfUptime}});
    launcher->wake(1000);
    launcher->wake(1000);
    launcher->settle();
    ASSERT_EQ(record.spawned.size(), 1u) << "one launch process per user at a time";
    EXPECT_EQ(record.spawned[0],
              (std::vector<std::string>{"/usr/bin/systemd-run", "--user", "--machine=1000@.host", "--collect",
                                        "--quiet", "--", application, "--storage-guard-notice"}));
    const pid_t child = record.child;
    advance(14s);
    EXPECT_TRUE(record.signals.empty());
    advance(1s);
    ASSERT_EQ(record.signals, (std::vector<std::pair<pid_t, int>>{{child, SIGTERM}}));
    EXPECT_EQ(::kill(child, 0), 0) << "the child ignores SIGTERM";
    // Brings the launch to 15.999 s, one millisecond short of the second signal.
    advance(999ms);
    EXPECT_EQ(record.signals.size(), 1u);
    advance(1ms);
    EXPECT_EQ(record.signals, (std::vector<std::pair<pid_t, int>>{{child, SIGTERM}, {child, SIGKILL}}));
    // Reaped a second later: the pid is no longer a child of this process.
    ::usleep(100'000);
    // The pause before this is real time, because the fake clock can't make the kernel finish
    // ending the killed child; this step then takes the launch to 17 s.
    advance(1s);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), -1);
}

TEST_F(GuardNoticeLauncher, StartsNothingForAnyoneButAnEligibleOrdinaryConsoleUser) {
    // Each row breaks one condition and keeps the others, so a launch would point to the very
    // check that failed.
    struct Row {
        const char* what;
        uint32_t console;
        uint32_t uid;
        bool eligible;
        bool application;
    };
    for (const Row& row : {
             Row{"root at the console", 0, 0, true, true},
             Row{"a system account at the console", 500, 500, true, true},
             Row{"not the console user", 1001, 1000, true, true},
             Row{"no notices pending", 1000, 1000, false, true},
             Row{"no application known", 1000, 1000, true, false},
         }) {
        // A fresh record and launcher per row keep one row's attempt from holding back the next
        // row's wake for the same user.
        LaunchRecord quiet;
        StorageGuardDenialUILauncher idle(quiet.system(), clock);
        quiet.console = row.console;
        if (row.application) idle.setApplication(application);
        if (row.eligible) idle.eligibility().replace({{row.uid, now() + 30 * kSecondOfUptime}});
        idle.wake(row.uid);
        idle.settle();
        EXPECT_TRUE(quiet.spawned.empty()) << row.what;
    }
}

TEST_F(GuardNoticeLauncher, AnApplicationOthersCanReplaceIsNeverStartedAndTheAttemptStillCounts) {
    launcher->setApplication("/tmp");
    // The entry's time lies 30 s ahead, so it is still in the future at the wake 10 s later.
    launcher->eligibility().replace({{1000, now() + 30 * kSecondOfUptime}});
    launcher->wake(1000);
    launcher->settle();
    EXPECT_TRUE(record.spawned.empty());
    launcher->setApplication(application);
    launcher->wake(1000);
    launcher->settle();
    EXPECT_TRUE(record.spawned.empty()) << "within 10 s of the refused attempt";
    advance(10s);
    launcher->wake(1000);
    launcher->settle();
    EXPECT_EQ(record.spawned.size(), 1u);
    // Takes the launch past both stop signals and the second after them; a child still unreaped
    // then is left to the record's destructor.
    advance(16s);
    advance(1s);
}

}  // namespace
}  // namespace tessarine
