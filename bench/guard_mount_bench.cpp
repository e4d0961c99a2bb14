// The --mount road (mountLocalStorage, then eject) of a quick-KDF container
// against a live tessarine-guard on a private socket, as a ratio to the same
// road whose three protection members (reserve, activate, release) accept at
// once, in the same run (goal: median ratio at most 1.5). Needs root.

#include <benchmark/benchmark.h>

#include "app/protection/transport_guard_volume_operations.h"
#include "app/runtime/main_actor.h"
#include "bench/bench_console.h"
#include "bench/volume_mount_bench_support.h"

namespace {

using namespace tessarine;
using namespace tessarine::bench;

// Times mounting and then ejecting one container through two volume managers that differ in their
// guard operations, and prints how the medians compare. main builds the working place, the guard,
// the Qt application, the container and the managers in that order, then runs each road once
// untimed. One benchmark function is registered twice, each time with a pointer to its own Road,
// and appends samples that main reads when the run is over.
constexpr int kCycles = 20;

// The manager is borrowed from main's smart pointers. Samples are in seconds and are not cleared
// between runs, so repetitions asked for on the command line feed the same medians.
struct Road {
    VolumeManager* manager = nullptr;
    std::vector<double> cycles, mounts;
};

std::string storage;
Road live, accepting;

void cycles(benchmark::State& state, Road* road) {
    for (auto _ : state) {
        try {
            const double start = nowSeconds();
            // The clock spans mount and eject. Samples are stored only once the eject has
            // succeeded, so a cycle that throws adds to neither vector.
            const TimedMount mounted = timedMount(*road->manager, storage);
            ejectVolume(*road->manager, mounted.volume);
            const double cycle = nowSeconds() - start;
            road->cycles.push_back(cycle);
            road->mounts.push_back(mounted.wall);
            state.SetIterationTime(cycle);
        } catch (const Error& error) {
            state.SkipWithError(("mount road: " + error.description()).c_str());
            return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (const std::string reason = mountBenchSkipReason(); !reason.empty()) {
        std::printf("guard_mount_bench skipped: %s\n", reason.c_str());
        return 0;
    }
    MountBenchPlace place;
    if (!place.ready()) return 1;
    BenchGuard guard(TESSARINE_GUARD_BINARY, place.work(), place.mountRoot());
    if (!guard.ready()) {
        std::printf("tessarine-guard did not start\n");
        return 1;
    }
    QCoreApplication application(argc, argv);
    registerMainActor();

    storage = place.file("Guarded.tvc");
    auto container = quickContainer(storage);
    if (!container) return 1;
    auto liveManager = makeBenchManager(place, liveStorageGuardVolumeOperations(), "live");
    auto acceptingManager = makeBenchManager(place, acceptingGuard(), "accepting");
    live.manager = liveManager.get();
    accepting.manager = acceptingManager.get();
    // One untimed cycle of each road: caches, the service's first index.
    for (VolumeManager* manager : {live.manager, accepting.manager}) {
        // Calls the helpers directly instead of cycles(), which keeps the warm-up out of the
        // samples.
        try {
            ejectVolume(*manager, timedMount(*manager, storage).volume);
        } catch (const Error& error) {
            std::printf("the mount road failed: %s\n%s\n", error.description().c_str(),
                        manager->log().toStdString().c_str());
            return 1;
        }
    }

    // The fixed iteration count keeps the library from making trial runs, whose samples would also
    // land in the Road.
    benchmark::RegisterBenchmark("--mount road, live guard", cycles, &live)
        ->Iterations(kCycles)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("--mount road, accepting guard", cycles, &accepting)
        ->Iterations(kCycles)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::ConsoleReporter reporter(consoleOptions(argc, argv));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const double withGuard = medianOf(live.cycles), without = medianOf(accepting.cycles);
    std::printf("\nMedians of %zu cycles:\n", live.cycles.size());
    // Medians of 0.300 s and 0.250 s print as 300.0 ms, 1.20 and +50.0 ms. The test also keeps the
    // division away from zero.
    if (withGuard > 0 && without > 0) {
        std::printf(
            "mount+eject, live guard %8.1f ms = %5.2f of accepting guard (%.1f ms; goal <= 1.5); "
            "difference %+.1f ms\n",
            withGuard * 1e3, withGuard / without, without * 1e3, (withGuard - without) * 1e3);
        std::printf("mount alone, live guard %8.1f ms, accepting guard %.1f ms\n", medianOf(live.mounts) * 1e3,
                    medianOf(accepting.mounts) * 1e3);
    }
    benchmark::Shutdown();
    liveManager.reset();
    acceptingManager.reset();
    return 0;
}
