// The record of a native session: persistNativeSnapshot of a 4 KiB snapshot
// (owners off, so only the record's write: a temporary file written and
// flushed, renamed over the record, the folder flushed) against a plain
// write and fsync of the same bytes into one file of the same folder. Both
// run in turn in every iteration (which goes first alternates) so that a
// shared disk's drifting load weighs on both alike.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "app/runtime/main_actor.h"
#include "app/volumes/native/route/native_snapshot_persist.h"
#include "app/volumes/system/live_native_route_port.h"
#include "app/volumes/volume_manager.h"
#include "bench/bench_console.h"
#include "platform/random/random_uuid.h"

namespace {

using namespace tessarine;

std::string& dataFolder() {
    static std::string folder;
    return folder;
}

// A mounted session's snapshot of about 4 KiB.
NativeSessionSnapshot fourKilobyteSnapshot(const Uuid& requestID) {
    NativeSessionSnapshot snapshot(requestID, StorageURL::fileURL("/home/user/Documents/Storage.tvc"));
    snapshot.phase = NativeTVCSessionPhase::mounted;
    for (int n = 0; snapshot.encode().size() < 4096; ++n)
        snapshot.volumes.push_back(NativeTVCVolume{"/dev/loop9p" + std::to_string(n), "0C2E-77A1", "ext4",
                                                   StorageURL::fileURL("/media/user/Storage " + std::to_string(n))});
    return snapshot;
}

void plainWrite(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) || ::fsync(fd) != 0) std::abort();
    ::close(fd);
}

void persistAgainstPlainWrite(benchmark::State& state) {
    VolumeManager::System system;
    system.native = std::make_shared<LiveNativeRoutePort>(false, std::make_shared<UnboundMachineFacts>());
    system.native->nativeLifecycleOwnerEnabled = false;
    VolumeManager::Environment environment;
    environment.defaults.emplace(std::filesystem::path(dataFolder()) / "defaults.json");
    VolumeManager manager(
        std::move(system), [](const ImportantNotificationEvent&) {}, std::move(environment));

    const Uuid requestID = randomUuid();
    auto binding = std::make_shared<NativeSessionBinding>();
    binding->recordURL = nativeSessionRecordURL(requestID);
    const NativeSessionContext context{&manager, binding, std::make_shared<NativeSessionCells>()};
    const NativeSessionSnapshot snapshot = fourKilobyteSnapshot(requestID);
    const std::string bytes = snapshot.encode();
    const std::string plainPath = binding->recordURL.deletingLastPathComponent().path() + "/plain";

    std::chrono::nanoseconds persisted{0}, plain{0};
    const auto timed = [](std::chrono::nanoseconds& total, auto work) {
        const auto start = std::chrono::steady_clock::now();
        work();
        total += std::chrono::steady_clock::now() - start;
    };
    const auto persist = [&] { QCoro::waitFor(persistNativeSnapshot(context, snapshot)); };
    const auto write = [&] { plainWrite(plainPath, bytes); };
    bool persistFirst = true;
    for (auto _ : state) {
        if (persistFirst) {
            timed(persisted, persist);
            timed(plain, write);
        } else {
            timed(plain, write);
            timed(persisted, persist);
        }
        persistFirst = !persistFirst;
    }
    state.counters["bytes"] = double(bytes.size());
    state.counters["ratio"] = double(persisted.count()) / double(plain.count());
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    registerMainActor();
    // The records go to a data folder of the benchmark's own on disk.
    std::string pattern = "/var/tmp/tessarine-native-persist-bench-XXXXXX";
    if (!mkdtemp(pattern.data())) return 1;
    dataFolder() = pattern;
    setenv("XDG_DATA_HOME", pattern.c_str(), 1);
    benchmark::RegisterBenchmark("persistNativeSnapshot/4KiB/inTurn", persistAgainstPlainWrite);
    tessarine::bench::RatioCounterReporter reporter(tessarine::bench::consoleOptions(argc, argv));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (reporter.ratio)
        std::printf("persistNativeSnapshot / a plain write and fsync of the same bytes: %.3f (goal <= 1.5)\n",
                    *reporter.ratio);
    std::filesystem::remove_all(pattern);
    return 0;
}
