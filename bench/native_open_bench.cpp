// The native open of the volume manager. One read-only openNativeSession and
// the close of its volume, with fake operations that answer at once except
// where the application's own touch the disk (the record's folder, and
// persist writing each record through the journal off the main thread),
// against the same operations called one after another without a session:
// the same record location, the same stage lines, the same records written.
// Both sides run in turn in every iteration (which goes first alternates) so
// that a shared disk's drifting load weighs on both alike; the ratio of
// their summed times shows what the session, the base name, the rollback
// guard and the volume bookkeeping cost.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "app/runtime/blocking_work.h"
#include "app/runtime/main_actor.h"
#include "app/volumes/native/route/native_session_open.h"
#include "app/volumes/volume_manager.h"
#include "bench/bench_console.h"
#include "platform/random/random_uuid.h"
#include "sector/native/native_tvc_journal.h"
#include "tests/support/fake_ports.h"
#include "tests/support/scripted_native_session_operations.h"

namespace {

using namespace tessarine;
using Registration = SectorProbeRegistration;
using Snapshot = NativeSessionSnapshot;
using Phase = NativeTVCSessionPhase;

// Set by main before the benchmark runs; the manager's defaults file is placed in it.
std::string& dataFolder() {
    static std::string folder;
    return folder;
}

// Only the ids vary between calls. The digest and geometry are filler of a fixed size, so the
// encoded records carry data without any container being read.
Registration benchRegistration(const Uuid& requestID) {
    Registration r;
    r.version = 4;
    r.requestID = requestID;
    r.identifier = requestID;
    r.readOnly = true;
    r.headerDigest = std::vector<uint8_t>(32, 1);
    r.geometry = std::vector<uint8_t>(64, 2);
    return r;
}

// This mount, the image and the volume below are constants handed out by the fake operations, so
// both sides see the same values and put them in their records.
const NativeTVCServiceMount kService{StorageURL::fileURL("/media/user/.service"),
                                     NativeTVCServiceIdentity{1234567890123ull, "service"}};
const NativeTVCImage kImage{"/dev/loop9", StorageURL::fileURL("/media/user/.service/disk.raw"), 77, std::nullopt,
                            std::nullopt};
const std::vector<NativeTVCVolume> kVolumes = {
    NativeTVCVolume{"/dev/loop9p1", "0C2E", "ext4", StorageURL::fileURL("/media/user/Storage")}};

// For the closing operations, which have nothing to do and finish at once.
QCoro::Task<> done() { co_return; }

// Builds the one set of operations that both sides call. Since the fakes cost next to nothing,
// what differs between the two times is the work around the calls.
std::shared_ptr<NativeSessionOperations> benchOperations() {
    tessarine::testing::NativeSessionScripts o;
    o.registerSource = [](NativeSessionContext, std::string, Uuid id) -> QCoro::Task<Registration> {
        co_return benchRegistration(id);
    };
    o.mountService = [](NativeSessionContext, Registration) -> QCoro::Task<NativeTVCServiceMount> {
        co_return kService;
    };
    o.attachImage = [](NativeSessionContext, StorageURL, Registration) -> QCoro::Task<NativeTVCImage> {
        co_return kImage;
    };
    o.mountNativeVolumes = [](NativeSessionContext, NativeTVCImage,
                              Registration) -> QCoro::Task<std::vector<NativeTVCVolume>> { co_return kVolumes; };
    o.detachImage = [](NativeSessionContext, auto, auto, auto, auto) { return done(); };
    o.unmountService = [](NativeSessionContext, auto, auto, auto) { return done(); };
    o.retireRegistration = [](NativeSessionContext, Registration) { return done(); };
    o.releaseSource = [](NativeSessionContext) { return done(); };
    o.persist = [](NativeSessionContext context, Snapshot snapshot) -> QCoro::Task<> {
        // The record is encoded here, before the work is handed over, so the worker holds its own
        // bytes and target and shares nothing with the coroutine. Encoding must also come before
        // the snapshot is moved from below.
        auto work = [bytes = snapshot.encode(), target = context.binding->recordURL] {
            NativeTVCJournal::write(bytes, target);
        };
        QCoro::Task<> writing = runBlockingWork(WorkPriority::userInitiated, std::move(work));
        co_await std::move(writing);
        // Set after the write has been awaited, so this cell does not name a record that is still
        // on its way to disk.
        context.cells->lastWritten = std::move(snapshot);
    };
    return tessarine::testing::scriptedNativeSessionOperations(std::move(o));
}

NativeOpenRequest benchRequest() {
    NativeOpenRequest r;
    r.path = "/home/user/Documents/Storage.tvc";
    r.url = StorageURL::fileURL(r.path);
    r.name = "Storage";
    r.password = "password";
    r.readOnly = true;
    return r;
}

// The open and the close of its volume.
QCoro::Task<int> openAndClose(VolumeManager& manager, std::shared_ptr<NativeSessionOperations> operations) {
    // Held in a named task and then awaited, the pattern used throughout this benchmark. The
    // request is built anew for each open.
    QCoro::Task<std::optional<MountedVolume>> opening = openNativeSession(manager, benchRequest(), operations);
    const std::optional<MountedVolume> volume = co_await std::move(opening);
    // An open without a volume would skip the close and make this side look cheap, so the run
    // aborts instead.
    if (!volume) std::abort();
    QCoro::Task<> closing = manager.closeNativeSession(*volume, false);
    co_await std::move(closing);
    co_return 0;
}

// The same operations in the order the session calls them, each stage logged
// and stored as the session would.
QCoro::Task<int> operationsInSequence(VolumeManager& manager, NativeSessionOperations& o) {
    // A new id for each pass, from which the record's location is derived, as the location call
    // takes nothing else.
    const Uuid requestID = randomUuid();
    auto locate = [&o, requestID] { return o.recordURL(requestID); };
    NativeSessionBinding binding;
    binding.url = benchRequest().url;
    // Done off the main thread because finding the location may touch the disk. It must finish
    // before the binding is moved into its shared, constant form, after which the URL can't be
    // filled in.
    binding.recordURL = co_await runBlockingWork(WorkPriority::userInitiated, std::move(locate));
    const NativeSessionContext c{&manager, std::make_shared<const NativeSessionBinding>(std::move(binding)),
                                 std::make_shared<NativeSessionCells>()};
    Snapshot snapshot(requestID, c.binding->url);
    // Captures the snapshot by reference, so a stage stores whatever has been set up to that
    // moment. A field therefore has to be assigned before the stage that should record it: the
    // registration first appears in the mountingService record. One pass stores ten records, five
    // up to mounted and five for the close.
    auto stage = [&](Phase phase) -> QCoro::Task<> {
        snapshot.phase = phase;
        logNativeSessionStage(manager, snapshot);
        QCoro::Task<> storing = o.persist(c, snapshot);
        // The next operation starts only once this record is written, which keeps the records in
        // stage order.
        co_await std::move(storing);
    };
    QCoro::Task<> step = stage(Phase::registering);
    co_await std::move(step);
    QCoro::Task<Registration> registering = o.registerSource(c, "password", requestID);
    const Registration registration = co_await std::move(registering);
    snapshot.registration = registration;
    step = stage(Phase::mountingService);
    co_await std::move(step);
    QCoro::Task<NativeTVCServiceMount> mounting = o.mountService(c, registration);
    const NativeTVCServiceMount service = co_await std::move(mounting);
    snapshot.serviceURL = service.url;
    snapshot.serviceIdentity = service.identity;
    step = stage(Phase::attachingImage);
    co_await std::move(step);
    QCoro::Task<NativeTVCImage> attaching = o.attachImage(c, service.url, registration);
    // Has to be set before the volumes are mounted, because that call dereferences the optional.
    snapshot.image = co_await std::move(attaching);
    step = stage(Phase::mountingNativeVolumes);
    co_await std::move(step);
    QCoro::Task<std::vector<NativeTVCVolume>> mountingVolumes = o.mountNativeVolumes(c, *snapshot.image, registration);
    snapshot.volumes = co_await std::move(mountingVolumes);
    step = stage(Phase::mounted);
    co_await std::move(step);

    // From here the close undoes the open in reverse: the image, the service, the registration and
    // finally the source. Each stage is stored before its operation runs, so the record names the
    // step about to be taken.
    step = stage(Phase::closingImage);
    co_await std::move(step);
    QCoro::Task<> detaching = o.detachImage(c, snapshot.serviceURL, snapshot.image, registration, service.identity);
    co_await std::move(detaching);
    // Cleared after the detach, which still needs the image, and before the next stage, so the
    // closingService record no longer lists the image or its volumes.
    snapshot.image.reset();
    snapshot.volumes.clear();
    step = stage(Phase::closingService);
    co_await std::move(step);
    QCoro::Task<> unmounting = o.unmountService(c, snapshot.serviceURL, registration, service.identity);
    co_await std::move(unmounting);
    // The unmount above takes this URL from the snapshot, so it can be cleared only now.
    snapshot.serviceURL.reset();
    snapshot.serviceIdentity.reset();
    step = stage(Phase::retiringContext);
    co_await std::move(step);
    QCoro::Task<> retiring = o.retireRegistration(c, registration);
    co_await std::move(retiring);
    snapshot.registration.reset();
    step = stage(Phase::releasingSource);
    co_await std::move(step);
    QCoro::Task<> releasing = o.releaseSource(c);
    co_await std::move(releasing);
    // By this point the image, volumes, service and registration are gone from the snapshot, so
    // the last record carries none of them.
    step = stage(Phase::closed);
    co_await std::move(step);
    co_return 0;
}

// Runs both sides against one manager and one set of operations, adds up their times over all
// iterations and publishes a single ratio. Summing first lets slow disk moments weigh in by their
// length, where averaging a ratio per iteration would let one odd pass distort it.
void openAgainstOperations(benchmark::State& state) {
    VolumeManager::Environment environment;
    environment.defaults.emplace(std::filesystem::path(dataFolder()) / "defaults.json");
    // A host whose members are never called: the session only asks it
    // whether mounts go through block devices.
    tessarine::testing::FakeCallLog hostLog;
    // Declared after the log it writes to and before the manager that uses it, so that destruction
    // in reverse order ends the manager first.
    tessarine::testing::FakeMountHostPort host(hostLog);
    VolumeManager::System system;
    system.host = host.hostPort();
    VolumeManager manager(
        std::move(system), [](const ImportantNotificationEvent&) {}, std::move(environment));
    const std::shared_ptr<NativeSessionOperations> operations = benchOperations();
    std::chrono::nanoseconds session{0}, sequence{0};
    const auto timed = [](std::chrono::nanoseconds& total, QCoro::Task<int> task) {
        const auto start = std::chrono::steady_clock::now();
        // Turns an event loop until the task is done, which lets a coroutine on this thread resume
        // after its blocking work has finished elsewhere. Both sides return Task<int> so that this
        // one helper can take either.
        QCoro::waitFor(std::move(task));
        total += std::chrono::steady_clock::now() - start;
    };
    bool sessionFirst = true;
    for (auto _ : state) {
        // The first pass times the session first, the second the plain sequence, and so on, so
        // neither side always gets the disk as the other left it.
        if (sessionFirst) {
            timed(session, openAndClose(manager, operations));
            timed(sequence, operationsInSequence(manager, *operations));
        } else {
            timed(sequence, operationsInSequence(manager, *operations));
            timed(session, openAndClose(manager, operations));
        }
        sessionFirst = !sessionFirst;
    }
    // After the closes the manager must hold no volume and no reserved base name; otherwise the
    // session side did not do its full work and the result is marked as an error.
    if (!manager.volumes().empty() || !manager.nativeMountBaseNames().empty()) state.SkipWithError("volume left");
    // Session time over sequence time: 12 ms against 10 ms gives 1.2, which is just at the goal.
    state.counters["ratio"] = double(session.count()) / double(sequence.count());
}

}  // namespace

int main(int argc, char** argv) {
    // Has to exist before the benchmark waits on a task, since the event loop needs the
    // application object.
    QCoreApplication application(argc, argv);
    registerMainActor();
    // The session records go to a data folder of the benchmark's own on disk.
    std::string pattern = "/var/tmp/tessarine-native-open-bench-XXXXXX";
    // mkdtemp writes the final name into the string's own buffer, so the lines below see the real
    // path.
    if (!mkdtemp(pattern.data())) return 1;
    dataFolder() = pattern;
    // Set before the benchmark runs so that record locations are looked up under the new folder.
    // The last argument replaces a value already in the environment.
    setenv("XDG_DATA_HOME", pattern.c_str(), 1);
    benchmark::RegisterBenchmark("openNativeSession+close/inTurn", openAgainstOperations);
    tessarine::bench::RatioCounterReporter reporter(tessarine::bench::consoleOptions(argc, argv));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The ratio is optional: when a filter keeps the benchmark from running there is none, and the
    // summary line is left out.
    if (reporter.ratio)
        std::printf("openNativeSession and close / the same operations in sequence: %.3f (goal <= 1.2)\n",
                    *reporter.ratio);
    std::filesystem::remove_all(pattern);
    return 0;
}
