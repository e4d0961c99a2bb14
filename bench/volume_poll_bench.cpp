// One tick of the volume manager's poll with 4 native and 4 other volumes
// over a 5,000-entry mount table, as a ratio to one scan of that table, both
// medians of one run (goal: at most 1.5). The native volumes share one scan
// per tick; each other volume is checked with statfs(2) on a real folder.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/runtime/clock.h"
#include "app/runtime/main_actor.h"
#include "app/volumes/system/kernel_mounts.h"
#include "app/volumes/system/live_mount_host.h"
#include "app/volumes/system/live_native_route_port.h"
#include "app/volumes/system/mount_watcher.h"
#include "app/volumes/volume_manager.h"
#include "bench/bench_console.h"
#include "platform/random/random_uuid.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scripted_native_session_hooks.h"

namespace {

using tessarine::VolumeManager;

// The table size is also the count that BM_MountTableScan checks, so writeMountInfo must write
// exactly this many rows.
constexpr int kEntries = 5000;
constexpr int kNative = 4;
constexpr int kOther = 4;
// Both paths are empty until main fills them. SnapshotNativeRoute and PollRig read them while the
// benchmarks run, so main sets them and writes the table first.
std::string mountInfoFile;
std::string folder;

// The plain form of the mount point, with a real space. It has to equal what the table's escaped
// field decodes to: row 2 holds /media/user/Native\0402, which is "/media/user/Native 2".
std::string nativePoint(int i) { return "/media/user/Native " + std::to_string(i); }

void writeMountInfo(const std::string& path) {
    std::ofstream out(path);
    for (int i = 0; i < kEntries; ++i) {
        const int id = 100 + i;
        // Rows 0 to 3 describe the volumes PollRig records, with the same device, file system type
        // and mount point. A change to one side needs the same change to the other.
        if (i < kNative) {
            // Mountinfo writes a space inside a field as the octal escape \040, because bare
            // spaces separate the fields.
            out << id << " 35 7:" << i << " / /media/user/Native\\040" << i
                << " ro,nosuid,nodev,relatime - ext4 /dev/loop" << i << "p1 ro\n";
        } else if (i % 2 == 0) {
            // Even rows from 4 on carry the optional shared: field before the lone dash and the
            // other rows have none, so the parser meets both row shapes. Row 4 gets id 104, device
            // 0:64 and source /home/user/Vault\0404.tvc.
            out << id << " 35 0:" << (60 + i % 200) << " / /media/user/Storage\\040number\\040" << i
                << " rw,nosuid,nodev,noexec,relatime shared:" << i << " - fuse.tessarine /home/user/Vault\\040" << i
                << ".tvc ro,user_id=1000,group_id=1000,default_permissions\n";
        } else {
            out << id << " 35 0:" << (30 + i % 100) << " / /run/user/1000/doc" << i
                << " rw,nosuid,nodev,relatime - tmpfs tmpfs rw,size=1048576k,mode=700,uid=1000,gid=1000\n";
        }
    }
}

tessarine::SectorProbeRegistration registrationFor(const tessarine::Uuid& requestID) {
    tessarine::SectorProbeRegistration registration;
    registration.version = 4;
    registration.requestID = requestID;
    registration.readOnly = true;
    return registration;
}

// The live check's work (statfs of the mount point), answered as mounted.
class StatfsMountHost final : public tessarine::UnboundMountHost {
public:
    // The result of statfs is not looked at: the folders are plain directories, so the call
    // supplies the cost and the fixed answer keeps the volumes counted as mounted.
    QCoro::Task<bool> isMountPoint(std::string path) override {
        struct statfs facts {};
        benchmark::DoNotOptimize(::statfs(path.c_str(), &facts));
        co_return true;
    }
};

// The native route of the poll: no lifecycle owners, one scan of the
// benchmark's mount table a tick, and no write failure to report.
class SnapshotNativeRoute final : public tessarine::LiveNativeRoutePort {
public:
    SnapshotNativeRoute() : LiveNativeRoutePort(false, std::make_shared<tessarine::UnboundMachineFacts>()) {
        nativeLifecycleOwnerEnabled = false;
    }
    bool hasNativeVolumePresence() const override { return true; }
    // Hands on the task of the shared snapshot function, pointed at the benchmark's table in place
    // of the kernel's. The predicate it yields answers for each native volume from that one scan.
    Task<std::function<bool(const tessarine::NativeTVCVolume&)>> nativeVolumePresence() override {
        return tessarine::nativeVolumePresenceSnapshot(mountInfoFile);
    }
    Task<std::optional<int32_t>> nativeWriteFailure(tessarine::SectorProbeRegistration) override {
        co_return std::nullopt;
    }
};

// A manager filled directly with volumes that count as mounted; no mount is run. The other
// volumes' folders are made below the benchmark's folder and stay there until main removes it.
struct PollRig {
    PollRig() {
        VolumeManager::System system;
        system.native = std::make_shared<SnapshotNativeRoute>();
        system.host = std::make_shared<StatfsMountHost>();
        VolumeManager::Environment environment;
        environment.clock = &clock;
        environment.defaults.emplace("/nonexistent/tessarine-bench-defaults.json");
        manager = std::make_unique<VolumeManager>(std::move(system), nullptr, std::move(environment));

        for (int i = 0; i < kNative; ++i) {
            VolumeManager::NativeSession::Snapshot snapshot(tessarine::randomUuid(),
                                                            tessarine::StorageURL::fileURL("/s/n.tvc"));
            snapshot.phase = tessarine::NativeTVCSessionPhase::mounted;
            // The registration carries the snapshot's own request ID, so the two name the same
            // request.
            snapshot.registration = registrationFor(snapshot.requestID);
            // For i = 1 this is /dev/loop1p1, ext4, at "/media/user/Native 1", matching row 1 of
            // the table.
            snapshot.volumes = {tessarine::NativeTVCVolume{"/dev/loop" + std::to_string(i) + "p1", std::nullopt, "ext4",
                                                           tessarine::StorageURL::fileURL(nativePoint(i))}};
            auto session = std::make_shared<VolumeManager::NativeSession>(
                snapshot,
                std::make_unique<tessarine::testing::ScriptedNativeSessionHooks<tessarine::SectorProbeRegistration>>(
                    tessarine::testing::ScriptedNativeSessionHooks<tessarine::SectorProbeRegistration>::Scripts{}));
            manager->recordNativeVolume(session, "/s/n" + std::to_string(i) + ".tvc", "n" + std::to_string(i),
                                        std::nullopt);
        }
        for (int i = 0; i < kOther; ++i) {
            const std::string point = folder + "/other" + std::to_string(i);
            std::filesystem::create_directories(point);
            tessarine::MountedVolume volume;
            volume.id = tessarine::randomUuid();
            volume.name = "o" + std::to_string(i);
            volume.containerPath = "/s/o" + std::to_string(i) + ".tvc";
            volume.mountPoint = point;
            manager->appendVolume(volume);
        }
    }
    // Declared before the manager, which holds a pointer to it: members are destroyed in reverse
    // order, so the clock outlives the manager.
    tessarine::ManualClock clock;
    std::unique_ptr<VolumeManager> manager;
};

void BM_MountTableScan(benchmark::State& state) {
    for (auto _ : state) {
        // The file is read again in each iteration, so the baseline includes the read as well as
        // the parse.
        const auto entries = tessarine::KernelMountTable::parse(tessarine::readMountInfoText(mountInfoFile.c_str()));
        if (entries.size() != size_t(kEntries)) state.SkipWithError("wrong entry count");
        benchmark::DoNotOptimize(entries.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// The rig is built once outside the loop, so its set-up is not timed and each tick meets the same
// eight volumes.
void BM_PollTick(benchmark::State& state) {
    PollRig rig;
    for (auto _ : state) {
        QCoro::waitFor(rig.manager->pollMountedVolumes());
    }
    // Checked once after the loop. A logged message or a missing volume turns the run into an
    // error, since ticks over fewer volumes would make the ratio look better than it is.
    if (!rig.manager->log().isEmpty()) state.SkipWithError(rig.manager->log().toStdString().c_str());
    if (rig.manager->volumes().size() != size_t(kNative + kOther)) state.SkipWithError("a volume went away");
    state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_MountTableScan)->Repetitions(9)->UseRealTime()->Unit(benchmark::kMillisecond);
// Wall time: the tick's scan runs on a pool thread while the main actor waits.
BENCHMARK(BM_PollTick)->Repetitions(9)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    tessarine::registerMainActor();
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char pattern[] = "/tmp/tessarine-poll-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    folder = pattern;
    mountInfoFile = folder + "/mountinfo";
    writeMountInfo(mountInfoFile);
    // Taken before benchmark::Initialize, which removes the flags it recognises from argv.
    const auto options = tessarine::bench::consoleOptions(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    tessarine::bench::SampleReporter reporter(options);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // These are rates per second, not times, so the time ratio is scans over ticks. With 200
    // scans/s (5 ms each) and 160 ticks/s (6.25 ms each) it is 200 / 160 = 1.25.
    const double scans = reporter.median("BM_MountTableScan"), ticks = reporter.median("BM_PollTick");
    if (scans > 0 && ticks > 0) {
        std::printf(
            "\n%d native and %d other volumes over %d mount entries, %s/s: scan %.3g, poll tick %.3g: "
            "time ratio %.2f (goal <= 1.5)\n",
            kNative, kOther, kEntries, reporter.figureName("BM_PollTick"), scans, ticks, scans / ticks);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    benchmark::Shutdown();
    return 0;
}
