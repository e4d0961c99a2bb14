// mountCloudObject to a ready volume over a disk-image tool whose attach
// answers after 50 ms (a provider that takes that long before the module
// has mounted), as a ratio to that attach alone of a proxy file made
// beforehand, both medians of one run (goal: at most 1.3). What the ratio
// shows is the cost of the mount's own steps around the attach: the checks,
// the records (in memory here), the real proxy file and its path, and the
// hops to the blocking-work pool. The attach through the file-system host
// of this platform is not part of it.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app/runtime/blocking_work.h"
#include "app/runtime/clock.h"
#include "app/runtime/main_actor.h"
#include "app/volumes/volume_manager.h"
#include "bench/bench_console.h"
#include "cloudcore/records/cloud_proxy_files.h"
#include "platform/random/random_uuid.h"

namespace {

using tessarine::VolumeManager;

constexpr std::chrono::milliseconds kProviderDelay{50};
const std::string kMountPoint = "/media/bench/Vault";
std::string folder;

template <class T>
using Task = QCoro::Task<T>;

// The tool as the attach of a ready proxy answers it, after the provider's delay, off the main thread.
Task<tessarine::ProcessResult> answerAttach(std::string, std::vector<std::string>,
                                            std::optional<std::chrono::nanoseconds>) {
    auto attach = [] {
        std::this_thread::sleep_for(kProviderDelay);
        return tessarine::ProcessResult{0,
                                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>"
                                        "<key>system-entities</key><array><dict><key>dev-entry</key><string>image:0:"
                                        "77</string><key>mount-point</key><string>" +
                                            kMountPoint + "</string></dict></array></dict>\n</plist>",
                                        true};
    };
    co_return co_await tessarine::runBlockingWork(tessarine::WorkPriority::userInitiated, std::move(attach));
}

struct CloudMountRig {
    CloudMountRig() {
        VolumeManager::System system;
        system.host.prepareFileSystemExtension = []() -> Task<void> { co_return; };
        system.host.run = answerAttach;
        system.records.clearCloudFailure = [](tessarine::Uuid) -> Task<void> { co_return; };
        system.records.registerCloud = [](tessarine::CloudMountDescriptor) -> Task<void> { co_return; };
        system.records.storeToken = [](std::string, std::string) -> Task<void> { co_return; };
        VolumeManager::Environment environment;
        environment.clock = &clock;
        environment.defaults.emplace(folder + "/defaults.json");
        manager = std::make_unique<VolumeManager>(std::move(system), nullptr, std::move(environment));
    }
    tessarine::ManualClock clock;
    std::unique_ptr<VolumeManager> manager;
};

Task<tessarine::MountedVolume> mountVault(VolumeManager& manager) {
    tessarine::CloudObjectLocator locator{
        tessarine::CloudProviderKind::dropbox, "dbid:bench", "id:vault", "Vault.tvc", 1 << 20, "rev-1"};
    std::string password = "bench password";
    Task<tessarine::MountedVolume> mounting =
        manager.mountCloudObject(std::move(locator), std::move(password), std::nullopt, false);
    co_return co_await std::move(mounting);
}

void BM_AttachReadyProxy(benchmark::State& state) {
    const std::string proxy = tessarine::createCloudProxyFile(tessarine::randomUuid());
    for (auto _ : state) {
        const tessarine::ProcessResult result =
            QCoro::waitFor(answerAttach("/usr/bin/hdiutil", {"attach", proxy}, std::nullopt));
        if (result.status != 0) state.SkipWithError("the attach failed");
    }
    tessarine::removeCloudProxyFile(proxy);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_MountCloudObject(benchmark::State& state) {
    CloudMountRig rig;
    for (auto _ : state) {
        const tessarine::MountedVolume volume = QCoro::waitFor(mountVault(*rig.manager));
        state.PauseTiming();
        // What an eject would leave: no volume, no proxy.
        if (volume.mountPoint != kMountPoint) state.SkipWithError("not mounted where the tool said");
        rig.manager->removeVolume(volume);
        tessarine::removeCloudProxyFile(volume.backingImagePath);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_AttachReadyProxy)->Repetitions(9)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MountCloudObject)->Repetitions(9)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    tessarine::registerMainActor();
    char pattern[] = "/tmp/tessarine-cloud-mount-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    folder = pattern;
    // The proxy files go to a caches folder of the benchmark's own.
    setenv("XDG_CACHE_HOME", (folder + "/cache").c_str(), 1);
    const auto options = tessarine::bench::consoleOptions(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    tessarine::bench::SampleReporter reporter(options);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double attaches = reporter.median("BM_AttachReadyProxy"), mounts = reporter.median("BM_MountCloudObject");
    if (attaches > 0 && mounts > 0) {
        std::printf(
            "\nmountCloudObject over an attach of %lld ms, %s/s: attach alone %.3g, mount %.3g: time ratio %.2f "
            "(goal <= 1.3)\n",
            static_cast<long long>(kProviderDelay.count()), reporter.figureName("BM_MountCloudObject"), attaches,
            mounts, attaches / mounts);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    benchmark::Shutdown();
    return 0;
}
