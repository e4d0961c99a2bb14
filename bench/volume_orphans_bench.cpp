// The start-up removal of orphans with nothing to remove, as a ratio to one
// listing of the module mounts plus one of the loop devices over the same
// tables, both medians of one run (goal: at most 3). The
// removal lists the images and the mount table once each, each through the
// blocking-work pool (no proxy files in this build: no sweep); the cost of
// one such hop is printed beside the ratio. Images outside the benchmark's
// folder are hidden from the manager: it never detaches another
// program's loop device.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QCoreApplication>

#include <QCoro/QCoroTask>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "app/runtime/blocking_work.h"
#include "app/runtime/main_actor.h"
#include "app/volumes/system/live_mount_host.h"
#include "app/volumes/system/live_volume_manager_system.h"
#include "app/volumes/system/mount_tools.h"
#include "app/volumes/volume_manager.h"
#include "bench/bench_console.h"
#include "platform/disks/disk_image_tool.h"
#include "tests/support/own_attached_images.h"

namespace {

using tessarine::VolumeManager;

std::string folder;

tessarine::MountToolContext toolContext() {
    tessarine::MountToolContext context;
    context.mountRoot = folder + "/mnt";
    context.user = ::geteuid();
    return context;
}

std::unique_ptr<VolumeManager> makeManager() {
    const tessarine::MountToolContext context = toolContext();
    tessarine::LiveSystemOptions options;
    tessarine::bindLiveMounts(options);
    options.recentContainersFile = folder + "/recents.json";
    // The images as the baseline lists them: the loop devices, without the
    // live listing's pass over the cloud's proxy files.
    tessarine::testing::listOnlyImagesBelow(options, folder, context, [] { return tessarine::attachedLoopImages(); });
    VolumeManager::System system = tessarine::makeLiveVolumeManagerSystem(std::move(options));
    VolumeManager::Environment environment;
    environment.defaults.emplace(folder + "/defaults.json");
    return std::make_unique<VolumeManager>(std::move(system), nullptr, std::move(environment));
}

void BM_MountAndImageListings(benchmark::State& state) {
    const tessarine::MountToolContext context = toolContext();
    for (auto _ : state) {
        const std::vector<tessarine::ExistingFSKitMount> mounts = tessarine::listModuleMounts(context);
        const std::vector<tessarine::LoopImage> images = tessarine::attachedLoopImages();
        benchmark::DoNotOptimize(mounts.data());
        benchmark::DoNotOptimize(images.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_OrphanRemovalWithNothingToRemove(benchmark::State& state) {
    std::unique_ptr<VolumeManager> manager = makeManager();
    for (auto _ : state) {
        const std::vector<tessarine::VolumeEjectFailure> failures = QCoro::waitFor(manager->removeOrphanedVolumes());
        if (!failures.empty()) state.SkipWithError("something stayed busy");
    }
    if (!manager->log().isEmpty()) state.SkipWithError(manager->log().toStdString().c_str());
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// What one hop to the blocking-work pool and back costs the main actor.
void BM_OneBlockingWorkHop(benchmark::State& state) {
    for (auto _ : state) {
        const int value =
            QCoro::waitFor(tessarine::runBlockingWork(tessarine::WorkPriority::userInitiated, [] { return 1; }));
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_OneBlockingWorkHop)->Repetitions(9)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MountAndImageListings)->Repetitions(9)->UseRealTime()->Unit(benchmark::kMillisecond);
// Wall time: the listings run on pool threads while the main actor waits.
BENCHMARK(BM_OrphanRemovalWithNothingToRemove)->Repetitions(9)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    tessarine::registerMainActor();
    char pattern[] = "/tmp/tessarine-orphans-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    folder = pattern;
    std::filesystem::create_directories(folder + "/mnt");
    const auto options = tessarine::bench::consoleOptions(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    tessarine::bench::SampleReporter reporter(options);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double listings = reporter.median("BM_MountAndImageListings");
    const double removals = reporter.median("BM_OrphanRemovalWithNothingToRemove");
    if (listings > 0 && removals > 0) {
        std::printf(
            "\norphan removal with nothing to remove, %s/s: one mount plus one image listing %.3g, removal %.3g: "
            "time ratio %.2f (goal <= 3); one pool hop %.3g/s\n",
            reporter.figureName("BM_OrphanRemovalWithNothingToRemove"), listings, removals, listings / removals,
            reporter.median("BM_OneBlockingWorkHop"));
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    benchmark::Shutdown();
    return 0;
}
