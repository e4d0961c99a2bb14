// The local mount road (mountLocalStorage, then eject) of a quick-KDF
// container over the live record and the shipped tessarinefs, against a bare
// `tessarinefs mount -r` and unmount of the same container plus the one
// read-only StorageSession open the road's password check makes, in the same
// run (goal: median ratio at most 1.2). Also four mounts started together
// against one (goal: at most 1.5) and the main thread's CPU time per mount
// (goal: under 5 ms). The three kinds of run take turns. Protection members
// accept at once; needs root.

#include <benchmark/benchmark.h>

#include <future>
#include <stdexcept>

#include "app/runtime/main_actor.h"
#include "bench/bench_console.h"
#include "bench/volume_mount_bench_support.h"
#include "engine/interface/c/engine_lock.h"

namespace {

using namespace tessarine;
using namespace tessarine::bench;

constexpr int kCycles = 20;
constexpr int kParallelRounds = 5;
constexpr int kParallel = VolumeManager::kMountLimit;

struct Run {
    MountBenchPlace* place = nullptr;
    VolumeManager* manager = nullptr;
    std::vector<std::string> storages;  // the first for the cycles, all for the parallel mounts
    std::vector<double> roadCycle, roadMount, mainThread, bareCycle, parallel;
    std::vector<double> roadCPU, bareCPU, roadSelfCPU, bareSelfCPU, parallelCPU, hostVersion, hostProbe,
        parallelLockWait, parallelFirst, bareParallel, bareMount, parallelLockTakes;
    std::string failure;
};

Run* run = nullptr;

// One road cycle: mountLocalStorage, then eject.
void roadCycle() {
    const double cpu = processTreeSeconds(), self = processSeconds(RUSAGE_SELF), start = nowSeconds();
    const TimedMount mounted = timedMount(*run->manager, run->storages[0]);
    ejectVolume(*run->manager, mounted.volume);
    run->roadCPU.push_back(processTreeSeconds() - cpu);
    run->roadSelfCPU.push_back(processSeconds(RUSAGE_SELF) - self);
    run->roadCycle.push_back(nowSeconds() - start);
    run->roadMount.push_back(mounted.wall);
    run->mainThread.push_back(mounted.mainThread);
}

// One bare cycle: the host mounts and unmounts, and the password check of the road.
void bareCycle() {
    const std::string& storage = run->storages[0];
    const std::string point = run->place->mountRoot() + "/bare";
    // Blocking work as the road's own runs it: off the main thread.
    auto cycle = std::async(std::launch::async, [&]() -> double {
        const double start = nowSeconds();
        registerForBareHost(storage);
        std::filesystem::create_directory(point);
        const pid_t host = bareHostMount(storage, point);
        if (host < 0) return -1;
        bareHostUnmount(point, host);
        ::rmdir(point.c_str());
        verifyStoragePassword(storage, "pw", true);
        return nowSeconds() - start;
    });
    const double cpu = processTreeSeconds(), self = processSeconds(RUSAGE_SELF);
    const double seconds = cycle.get();
    if (seconds < 0) throw std::runtime_error("tessarinefs did not mount");
    run->bareCPU.push_back(processTreeSeconds() - cpu);
    run->bareSelfCPU.push_back(processSeconds(RUSAGE_SELF) - self);
    run->bareCycle.push_back(seconds);
}

// The host alone: four bare host mounts started together, and one. What
// they cost beyond one is the floor under the road's four mounts.
void bareParallelRound() {
    auto mountOne = [](int index) -> double {
        const std::string& storage = run->storages[index];
        const std::string point = run->place->mountRoot() + "/bare" + std::to_string(index);
        const double start = nowSeconds();
        registerForBareHost(storage);
        std::filesystem::create_directory(point);
        const pid_t host = bareHostMount(storage, point);
        const double mounted = nowSeconds() - start;
        if (host >= 0) bareHostUnmount(point, host);
        ::rmdir(point.c_str());
        return host < 0 ? -1 : mounted;
    };
    // Off the main thread, as the road's blocking work runs.
    const double one = std::async(std::launch::async, mountOne, 0).get();
    std::vector<std::future<double>> together;
    for (int index = 0; index < kParallel; ++index) together.push_back(std::async(std::launch::async, mountOne, index));
    // Started together: the slowest mount is the round's time to mounted.
    double slowest = 0;
    bool failed = one < 0;
    for (auto& mount : together) {
        const double seconds = mount.get();
        failed = failed || seconds < 0;
        slowest = std::max(slowest, seconds);
    }
    if (failed) throw std::runtime_error("tessarinefs did not mount");
    run->bareMount.push_back(one);
    run->bareParallel.push_back(slowest);
}

// Four mountLocalStorage calls started together, then their ejects.
void parallelRound() {
    std::vector<std::optional<MountedVolume>> volumes(kParallel);
    std::vector<std::string> errors;
    int left = kParallel;
    QEventLoop loop;
    double first = 0;
    const double start = nowSeconds();
    auto one = [&](int index) -> QCoro::Task<> {
        try {
            volumes[index] = co_await run->manager->mountLocalStorage(benchMountRequest(run->storages[index]));
        } catch (const Error& error) {
            errors.push_back(error.description());
        }
        if (first == 0) first = nowSeconds() - start;
        if (--left == 0) loop.quit();
    };
    const auto lockBefore = bridge::engineLockStatistics();
    const double cpu = processTreeSeconds();
    std::vector<QCoro::Task<>> tasks;
    for (int index = 0; index < kParallel; ++index) tasks.push_back(one(index));
    if (left > 0) loop.exec();
    const double wall = nowSeconds() - start;
    for (const auto& volume : volumes)
        if (volume) ejectVolume(*run->manager, *volume);
    if (!errors.empty()) throw std::runtime_error("parallel mount: " + errors.front());
    run->parallel.push_back(wall);
    run->parallelFirst.push_back(first);
    run->parallelCPU.push_back(processTreeSeconds() - cpu);
    const auto lockAfter = bridge::engineLockStatistics();
    run->parallelLockWait.push_back(double(lockAfter.waitNanoseconds - lockBefore.waitNanoseconds) / 1e9);
    run->parallelLockTakes.push_back(double(lockAfter.acquisitions - lockBefore.acquisitions));
}

// The three kinds of run take turns, so a change of the machine's load weighs
// on all of them alike: a bare and a road cycle in each iteration (their order
// swapped every time), and a parallel round every fourth.
void interleavedRuns(benchmark::State& state) {
    int iteration = 0;
    for (auto _ : state) {
        try {
            const double start = nowSeconds();
            if (iteration % 2 == 0) {
                bareCycle();
                roadCycle();
            } else {
                roadCycle();
                bareCycle();
            }
            if (iteration % (kCycles / kParallelRounds) == kCycles / kParallelRounds - 1) {
                parallelRound();
                bareParallelRound();
            }
            ++iteration;
            state.SetIterationTime(nowSeconds() - start);
        } catch (const Error& error) {
            state.SkipWithError(("mount road: " + error.description()).c_str());
            return;
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            return;
        }
    }
}

// The two host runs the road makes besides the mount itself: the version
// check of the extension's preparation and the probe that names the folder.
void hostRuns(benchmark::State& state, bool probe) {
    for (auto _ : state) {
        const double start = nowSeconds();
        const int status = probe ? runQuietly({TESSARINEFS_PATH, "probe", run->storages[0]})
                                 : runQuietly({TESSARINEFS_PATH, "--version"});
        const double seconds = nowSeconds() - start;
        if (status < 0) {
            state.SkipWithError("tessarinefs did not run");
            return;
        }
        (probe ? run->hostProbe : run->hostVersion).push_back(seconds);
        state.SetIterationTime(seconds);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (const std::string reason = mountBenchSkipReason(); !reason.empty()) {
        std::printf("volume_mount_bench skipped: %s\n", reason.c_str());
        return 0;
    }
    MountBenchPlace place;
    if (!place.ready()) return 1;
    QCoreApplication application(argc, argv);
    registerMainActor();

    Run state;
    state.place = &place;
    std::vector<std::unique_ptr<testing::PlaintextContainer>> containers;
    for (int index = 0; index < kParallel; ++index) {
        const std::string path = place.file("Bench" + std::to_string(index) + ".tvc");
        containers.push_back(quickContainer(path));
        if (!containers.back()) {
            std::printf("could not make %s\n", path.c_str());
            return 1;
        }
        state.storages.push_back(path);
    }
    auto manager = makeBenchManager(place, acceptingGuard(), "road");
    state.manager = manager.get();
    run = &state;
    // One untimed cycle of each: the host binary and the file are in the caches.
    try {
        ejectVolume(*manager, timedMount(*manager, state.storages[0]).volume);
    } catch (const Error& error) {
        std::printf("the mount road failed: %s\n%s\n", error.description().c_str(),
                    manager->log().toStdString().c_str());
        return 1;
    }

    benchmark::RegisterBenchmark("bare cycle + road cycle (+ 4 mounts together every 4th)", interleavedRuns)
        ->Iterations(kCycles)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("tessarinefs --version", hostRuns, false)
        ->Iterations(kCycles)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("tessarinefs probe", hostRuns, true)
        ->Iterations(kCycles)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::ConsoleReporter reporter(consoleOptions(argc, argv));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const double road = medianOf(state.roadCycle), bare = medianOf(state.bareCycle);
    const double oneMount = medianOf(state.roadMount), together = medianOf(state.parallel);
    std::printf("\nMedians of %zu cycles:\n", state.roadCycle.size());
    if (road > 0 && bare > 0)
        std::printf(
            "mountLocalStorage+eject %8.1f ms = %5.2f of bare tessarinefs+session (%.1f ms; goal <= 1.2); "
            "difference %+.1f ms\n",
            road * 1e3, road / bare, bare * 1e3, (road - bare) * 1e3);
    if (road > 0 && bare > 0)
        std::printf(
            "  CPU of process and hosts per cycle: road %.1f ms (this process %.1f), bare %.1f ms (this process "
            "%.1f); host runs the road adds: --version %.1f ms, probe %.1f ms (wall)\n",
            medianOf(state.roadCPU) * 1e3, medianOf(state.roadSelfCPU) * 1e3, medianOf(state.bareCPU) * 1e3,
            medianOf(state.bareSelfCPU) * 1e3, medianOf(state.hostVersion) * 1e3, medianOf(state.hostProbe) * 1e3);
    if (oneMount > 0 && together > 0)
        std::printf("4 mounts together       %8.1f ms = %5.2f of one mount (%.1f ms; goal <= 1.5)\n", together * 1e3,
                    together / oneMount, oneMount * 1e3);
    if (!state.parallelCPU.empty())
        std::printf(
            "  CPU of process and hosts per round of 4: %.1f ms on %ld processors; first mount done after %.1f ms; "
            "this process took the engine-wide lock %.0f times and waited %.1f ms for it\n",
            medianOf(state.parallelCPU) * 1e3, ::sysconf(_SC_NPROCESSORS_ONLN), medianOf(state.parallelFirst) * 1e3,
            medianOf(state.parallelLockTakes), medianOf(state.parallelLockWait) * 1e3);
    if (!state.bareParallel.empty())
        std::printf("  the host alone: 4 bare mounts together %.1f ms = %.2f of one (%.1f ms)\n",
                    medianOf(state.bareParallel) * 1e3, medianOf(state.bareParallel) / medianOf(state.bareMount),
                    medianOf(state.bareMount) * 1e3);
    if (!state.mainThread.empty())
        std::printf("main thread per mount   %8.2f ms CPU (median; max %.2f ms; goal < 5 ms)\n",
                    medianOf(state.mainThread) * 1e3,
                    *std::max_element(state.mainThread.begin(), state.mainThread.end()) * 1e3);
    benchmark::Shutdown();
    manager.reset();
    return 0;
}
