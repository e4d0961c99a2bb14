// The lifecycle owner's body with recorded steps: when it leaves at once,
// how it waits for the application and the lock, and what each retirement
// pass writes and waits.

#include <gtest/gtest.h>

#include <thread>

#include "app/volumes/native/native_lifecycle_owner_mode.h"
#include "app/volumes/native/native_lifecycle_owner_spawn.h"
#include "platform/random/random_uuid.h"
#include "tests/app/volumes/native/fake_native_owner.h"
#include "tests/support/temporary_folder.h"

namespace tessarine::testing {
namespace {

using namespace std::chrono_literals;

// The owner's steps as closures a bench sets.
struct OwnerStepScripts {
    // ScriptedOwnerSteps calls these closures without a check, so each one the owner reaches must
    // be set: an empty std::function throws std::bad_function_call.
    std::function<StorageURL(Uuid, SectorProbeWorkerIdentity)> recordURL;
    std::function<std::vector<uint8_t>()> handshake;
    std::function<bool(StorageURL, Uuid)> recordShowsClosed;
    std::function<bool(SectorProbeWorkerIdentity)> hasExited;
    std::function<std::shared_ptr<NativeTVCLifecycleLock>(StorageURL, Uuid)> acquireLock;
    std::function<void(std::shared_ptr<NativeTVCLifecycleLock>)> releaseLock;
    std::function<NativeSessionSnapshot(StorageURL, Uuid)> readRecord;
    std::function<void(std::string_view)> writeError;
    std::function<QCoro::Task<void>(std::chrono::nanoseconds)> sleep;
    std::function<QCoro::Task<bool>(NativeSessionSnapshot)> inventory;
    std::function<QCoro::Task<void>(NativeSessionSnapshot, StorageURL)> close;
    bool readOnlyMountsOnly = true;
};

// Passes each step straight to its closure and decides nothing itself, so the order a bench
// records is the order in which runNativeLifecycleOwner asks for the steps.
class ScriptedOwnerSteps final : public NativeLifecycleOwnerSteps {
public:
    explicit ScriptedOwnerSteps(OwnerStepScripts scripts) : s_(std::move(scripts)) {}

    StorageURL recordURL(Uuid request, SectorProbeWorkerIdentity parent) override {
        return s_.recordURL(request, parent);
    }
    std::vector<uint8_t> handshake() override { return s_.handshake(); }
    bool recordShowsClosed(StorageURL url, Uuid request) override { return s_.recordShowsClosed(url, request); }
    bool hasExited(SectorProbeWorkerIdentity parent) override { return s_.hasExited(parent); }
    std::shared_ptr<NativeTVCLifecycleLock> acquireLock(StorageURL url, Uuid request) override {
        return s_.acquireLock(url, request);
    }
    void releaseLock(std::shared_ptr<NativeTVCLifecycleLock> lock) override { s_.releaseLock(std::move(lock)); }
    NativeSessionSnapshot readRecord(StorageURL url, Uuid request) override { return s_.readRecord(url, request); }
    void writeError(std::string_view text) override { s_.writeError(text); }
    Task<void> sleep(std::chrono::nanoseconds duration) override { return s_.sleep(duration); }
    Task<bool> inventory(NativeSessionSnapshot record) override { return s_.inventory(std::move(record)); }
    Task<void> close(NativeSessionSnapshot record, StorageURL url) override {
        return s_.close(std::move(record), std::move(url));
    }
    bool readOnlyMountsOnly() const override { return s_.readOnlyMountsOnly; }

private:
    // The sleep, inventory and close closures of the bench are coroutines that reach their
    // captures through the closure object, so this member must stay alive until the owner's task
    // has finished.
    OwnerStepScripts s_;
};

// One run of the owner with its surroundings faked. The defaults describe the plain path: parent
// proven and already gone, lock free, record mounted, graph not in use, close succeeding. A test
// changes the fields its case is about, runs the owner once and compares events and standardError.
// The scripts count down or use up several fields, so a bench serves a single run.
struct OwnerBench {
    Uuid request = randomUuid();
    // No such process has to exist, because the scripted recordURL and hasExited ignore the
    // identity they are given.
    SectorProbeWorkerIdentity parent{4242, 1000, randomUuid(), 1, 2};
    NativeSnapshot record;
    bool parentProven = true;
    bool recordClosedAtHandshake = false;
    // Counted down by each poll: with 2 the answers are false, false, true, and they stay true
    // once the count is negative.
    int runningPolls = 0;  // answers of "still running" before the exit
    int busyLocks = 0;     // EBUSY answers before the lock
    bool recordGone = false;
    // Used up from the front. An empty list answers "not in use", so two in-use entries let the
    // third pass go on to the close.
    std::vector<std::function<bool()>> inventories;  // each pass: in use, or throws
    std::vector<bool> closes;                        // each close: succeeds
    std::function<void(std::chrono::nanoseconds)> onSleep;
    std::vector<std::string> events;
    std::string standardError;
    bool readOnlyMountsOnly = true;

    OwnerBench() {
        record = NativeSnapshot(request, StorageURL::fileURL("/data/c.tvc"));
        record.phase = NativePhase::mounted;
        record.registration = nativeRegistrationFor(request);
    }

    // The closures hold a pointer to this bench, so it must outlive them, and a field set after
    // this call, such as onSleep, still takes effect. readOnlyMountsOnly is copied here and has to
    // be set before.
    OwnerStepScripts steps() {
        OwnerStepScripts s;
        s.recordURL = [this](Uuid, SectorProbeWorkerIdentity) {
            if (!parentProven) throw PlatformError::posix(ESTALE);
            return StorageURL::fileURL("/sessions/" + request.text() + ".json");
        };
        s.handshake = [this] {
            events.push_back("handshake");
            return std::vector<uint8_t>();
        };
        s.recordShowsClosed = [this](StorageURL, Uuid) { return recordClosedAtHandshake; };
        s.hasExited = [this](SectorProbeWorkerIdentity) { return runningPolls-- <= 0; };
        s.acquireLock = [this](StorageURL, Uuid) -> std::shared_ptr<NativeTVCLifecycleLock> {
            // A refused attempt leaves no event of its own and shows only as the wait that follows
            // it.
            if (busyLocks-- > 0) throw PlatformError::posix(EBUSY);
            events.push_back("lock");
            // A null lock is enough here. The cases still expect "release", so the owner must give
            // back what acquireLock returned without first testing the pointer.
            return nullptr;
        };
        s.releaseLock = [this](std::shared_ptr<NativeTVCLifecycleLock>) { events.push_back("release"); };
        s.readRecord = [this](StorageURL, Uuid) {
            if (recordGone) throw PlatformError::posix(ENOENT);
            return record;
        };
        s.writeError = [this](std::string_view line) { standardError += line; };
        s.sleep = [this](std::chrono::nanoseconds duration) -> QCoro::Task<void> {
            // Recorded before onSleep can throw, so a wait that fails is still in the list. The
            // cast drops fractions: 1500 ms would read "sleep 1". No real time passes, which keeps
            // runs of hundreds of passes quick.
            events.push_back("sleep " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count()));
            if (onSleep) onSleep(duration);
            co_return;
        };
        s.inventory = [this](NativeSnapshot) -> QCoro::Task<bool> {
            events.push_back("inventory");
            std::function<bool()> answer = inventories.empty() ? [] { return false; } : inventories.front();
            // The answer is taken off the list before it is called, so one that throws is used up
            // too and the next pass gets the next entry.
            if (!inventories.empty()) inventories.erase(inventories.begin());
            co_return answer();
        };
        s.close = [this](NativeSnapshot, StorageURL) -> QCoro::Task<void> {
            events.push_back("close");
            const bool succeeds = closes.empty() || closes.front();
            if (!closes.empty()) closes.erase(closes.begin());
            if (!succeeds) throw PlatformError::posix(EBUSY);
            co_return;
        };
        s.readOnlyMountsOnly = readOnlyMountsOnly;
        return s;
    }

    // 0, or the POSIX code the owner ended with.
    int run() {
        ScriptedOwnerSteps scripted(steps());
        const std::exception_ptr failure = outcomeOf(runNativeLifecycleOwner(scripted, request, parent));
        if (!failure) return 0;
        try {
            // Only a PlatformError becomes a code. An exception of another type, such as a
            // CancellationError the owner let through, leaves run() and fails the test.
            std::rethrow_exception(failure);
        } catch (const PlatformError& error) {
            return error.errorCode();
        }
    }
};

const std::function<bool()> ownerGraphInUse = [] { return true; };
// The return type is spelled out because a body that only throws would be deduced as void, which
// does not convert to std::function<bool()>.
const std::function<bool()> ownerInventoryUncertain = []() -> bool { throw PlatformError::posix(EIO); };

// Makes a std::string of a line, so that expected output can be joined with +.
std::string ownerLine(std::string_view line) { return std::string(line); }

}  // namespace

TEST(NativeLifecycleOwnerMode, EachWayThroughTheOwnerTakesItsStepsInOrder) {
    struct Case {
        const char* name;
        std::function<void(OwnerBench&)> arrange;
        int error;
        std::vector<std::string> events;
        std::string standardError;
    };
    // Each row starts from the bench's defaults, and its event list is compared whole, so an
    // extra, missing or reordered step fails the row.
    const std::vector<Case> cases = {
        {"clean close: nothing after the handshake",
         [](OwnerBench& b) { b.recordClosedAtHandshake = true; },
         0,
         {"handshake"},
         ""},
        {"parent not proven: no handshake", [](OwnerBench& b) { b.parentProven = false; }, ESTALE, {}, ""},
        {"record gone once the lock is held",
         [](OwnerBench& b) { b.recordGone = true; },
         0,
         {"handshake", "lock", "release"},
         ""},
        {"application still running, lock busy",
         [](OwnerBench& b) {
             // Two polls find the application running and two attempts find the lock busy, each
             // followed by a one-second wait: 2 + 2 gives the four "sleep 1" events before "lock".
             b.runningPolls = 2;
             b.busyLocks = 2;
         },
         0,
         {"handshake", "sleep 1", "sleep 1", "sleep 1", "sleep 1", "lock", "inventory", "close", "release"},
         ownerLine(kNativeOwnerRetiredLine)},
        {"closed record still holding a retired registration: a full pass",
         [](OwnerBench& b) {
             // The exchange moves the registration over and leaves the live one empty. The next
             // case keeps its live registration in a closed record and still gets no pass, so for
             // a closed record it is the retired registration that asks for work.
             b.record.phase = NativePhase::closed;
             b.record.retiredRegistration = std::exchange(b.record.registration, std::nullopt);
         },
         0,
         {"handshake", "lock", "inventory", "close", "release"},
         ownerLine(kNativeOwnerRetiredLine)},
        {"closed record after the lock",
         [](OwnerBench& b) { b.record.phase = NativePhase::closed; },
         0,
         {"handshake", "lock", "release"},
         ""},
        {"reader edition, writable registration",
         [](OwnerBench& b) { b.record.registration->readOnly = false; },
         EROFS,
         {"handshake", "lock", "release"},
         ""},
        {"full edition, writable registration",
         [](OwnerBench& b) {
             // The same registration ends with EROFS in the case above; only the edition flag
             // differs, and the check comes before the first inventory.
             b.record.registration->readOnly = false;
             b.readOnlyMountsOnly = false;
         },
         0,
         {"handshake", "lock", "inventory", "close", "release"},
         ownerLine(kNativeOwnerRetiredLine)},
        {"graph in use: two-second waits without a line",
         [](OwnerBench& b) {
             b.inventories = {ownerGraphInUse, ownerGraphInUse};
         },
         0,
         {"handshake", "lock", "inventory", "sleep 2", "inventory", "sleep 2", "inventory", "close", "release"},
         ownerLine(kNativeOwnerRetiredLine)},
        {"ownerInventoryUncertain inventory, then a failed close",
         [](OwnerBench& b) {
             // Pass 1 throws in the inventory, writes the uncertain line and waits 3 s. Pass 2
             // finds the graph free but its close fails: pending line, another 3 s. Pass 3 closes
             // and writes the retired line.
             b.inventories = {ownerInventoryUncertain};
             b.closes = {false, true};
         },
         0,
         {"handshake", "lock", "inventory", "sleep 3", "inventory", "close", "sleep 3", "inventory", "close",
          "release"},
         ownerLine(kNativeOwnerInventoryUncertainLine) + ownerLine(kNativeOwnerRetirementPendingLine) +
             ownerLine(kNativeOwnerRetiredLine)},
        {"a failed two-second wait counts as a failed retirement",
         [](OwnerBench& b) {
             b.inventories = {ownerGraphInUse};
             // std::function calls the closure as const and may copy it, so the flag lives behind
             // a shared pointer. Only the first two-second wait throws; the three-second wait
             // after it goes through, and the next pass closes.
             b.onSleep = [failed = std::make_shared<bool>(false)](std::chrono::nanoseconds d) {
                 if (d == 2s && !std::exchange(*failed, true)) throw CancellationError();
             };
         },
         0,
         {"handshake", "lock", "inventory", "sleep 2", "sleep 3", "inventory", "close", "release"},
         ownerLine(kNativeOwnerRetirementPendingLine) + ownerLine(kNativeOwnerRetiredLine)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnerBench bench;
        if (c.arrange) c.arrange(bench);
        EXPECT_EQ(bench.run(), c.error);
        EXPECT_EQ(bench.events, c.events);
        EXPECT_EQ(bench.standardError, c.standardError);
    }
}

TEST(NativeLifecycleOwnerMode, AFailedThreeSecondWaitReleasesTheLockAndEndsTheOwner) {
    OwnerBench bench;
    bench.inventories = {ownerInventoryUncertain};
    // Unlike the two-second wait, a failed three-second wait is not turned into another pass: its
    // code is the owner's result. No close is tried, but the lock is still given back.
    bench.onSleep = [](std::chrono::nanoseconds) { throw PlatformError::posix(ECANCELED); };
    EXPECT_EQ(bench.run(), ECANCELED);
    EXPECT_EQ(bench.events, (std::vector<std::string>{"handshake", "lock", "inventory", "sleep 3", "release"}));
    EXPECT_EQ(bench.standardError, ownerLine(kNativeOwnerInventoryUncertainLine));
}

TEST(NativeLifecycleOwnerMode, ARepeatedLineIsWrittenOnceEveryHundredPassesAndAChangeAtOnce) {
    OwnerBench bench;
    // With 100 passes between repeats this gives 201 uncertain passes, the last of them just far
    // enough to write the line a third time.
    for (int i = 0; i < 2 * kNativeOwnerRepeatedLinePasses + 1; ++i)
        bench.inventories.push_back(ownerInventoryUncertain);
    // A pass in use writes nothing but makes the owner forget the last line, so the uncertain pass
    // after it writes at once, though it comes only two passes after the third copy.
    bench.inventories.push_back(ownerGraphInUse);
    bench.inventories.push_back(ownerInventoryUncertain);
    // The list of inventories is empty by now, so the next pass reaches this failing close and
    // writes the pending line; the pass after that retires.
    bench.closes = {false};
    EXPECT_EQ(bench.run(), 0);
    const std::string uncertainLine = ownerLine(kNativeOwnerInventoryUncertainLine);
    // Passes 1, 101 and 201; after a pass in use the same line is a change.
    EXPECT_EQ(bench.standardError, uncertainLine + uncertainLine + uncertainLine + uncertainLine +
                                       ownerLine(kNativeOwnerRetirementPendingLine) +
                                       ownerLine(kNativeOwnerRetiredLine));
}

TEST(NativeLifecycleOwnerMode, TheStopLineNamesTheDomainAndCode) {
    EXPECT_EQ(
        nativeLifecycleOwnerStopLine(std::make_exception_ptr(PlatformError::posix(EROFS))),
        "Native lifecycle owner stopped: domain=NSPOSIXErrorDomain code=" + std::to_string(EROFS) + "; no force\n");
}

TEST(NativeLifecycleOwnerMode, ALockHeldByAnotherOpenFileIsRetriedEverySecondUntilReleased) {
    TemporaryFolder folder;
    OwnerBench bench;
    const StorageURL recordURL = StorageURL::fileURL(folder.path() + "/" + bench.request.text() + ".json");
    std::shared_ptr<NativeTVCLifecycleLock> held;
    // Joined at once, so the lock is held before the owner makes its first attempt.
    std::thread([&] { held = acquireNativeLifecycleLock(recordURL, bench.request); }).join();
    ASSERT_TRUE(held);

    OwnerStepScripts steps = bench.steps();
    // Only the lock is real: its file lies in the temporary folder, while the record and the other
    // steps still come from the bench.
    steps.recordURL = [recordURL](Uuid, SectorProbeWorkerIdentity) { return recordURL; };
    steps.acquireLock = [](StorageURL url, Uuid request) { return acquireNativeLifecycleLock(url, request); };
    steps.releaseLock = [](std::shared_ptr<NativeTVCLifecycleLock> lock) { lock->release(); };
    int waits = 0;
    bench.onSleep = [&](std::chrono::nanoseconds d) {
        // runningPolls is 0, so every one-second wait here follows a refused lock. Attempts 1 to 3
        // fail, the third wait releases the lock and joins the thread before it returns, and
        // attempt 4 succeeds.
        if (d == 1s && ++waits == 3) std::thread([&] { held->release(); }).join();
    };
    ScriptedOwnerSteps scripted(std::move(steps));
    EXPECT_FALSE(outcomeOf(runNativeLifecycleOwner(scripted, bench.request, bench.parent)));
    EXPECT_EQ(waits, 3);
    EXPECT_EQ(bench.standardError, ownerLine(kNativeOwnerRetiredLine));
    // Released: it can be taken again.
    std::thread([&] { EXPECT_TRUE(acquireNativeLifecycleLock(recordURL, bench.request)); }).join();
}

}  // namespace tessarine::testing
