// mountCloudObject to a ready volume, over the live system and the full
// edition's file-system host, as a ratio to that host's own
// `tessarinefs mount -r --image` of a proxy file whose descriptor and token
// are already stored, both medians of one run (goal: at most 1.3). The
// storage, made by the fixture tool, is kept on the loopback Dropbox fake,
// which answers every request 50 ms after it came, as a distant provider
// would; the account's credential is in a Secret Service of the benchmark's
// own. What the ratio shows is the cost of the mount's own steps around the
// host: the checks, the records, the proxy file, the attach handler's probe
// that names the folder, and the mount-table reads.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/runtime/main_actor.h"
#include "bench/bench_console.h"
#include "bench/bench_host_mount.h"
#include "cloudcore/records/cloud_mount_records.h"
#include "cloudcore/records/cloud_proxy_files.h"
#include "platform/keychain/keychain_backend.h"
#include "platform/random/random_uuid.h"
#include "registry/hand_over_services.h"
#include "tests/app/volumes/system/cloud/live_cloud_mount_scene.h"

namespace {

using tessarine::testing::LiveCloudMountScene;

constexpr std::chrono::milliseconds kProviderDelay{50};
LiveCloudMountScene* scene = nullptr;

// The provider's requests so far, both hosts.
size_t providerRequests() { return scene->fake().api().requests().size() + scene->fake().content().requests().size(); }

// The requests per iteration of each benchmark, reported beside the ratio.
void noteRequests(benchmark::State& state, size_t before) {
    if (state.iterations() > 0)
        state.counters["requests"] = double(providerRequests() - before) / double(state.iterations());
}

// The records the application hands over for a mount, and its proxy file.
std::string prepareProxy(const tessarine::Uuid& mountID) {
    tessarine::storeCloudMountDescriptor({1, mountID, scene->locator(), 0});
    const std::string password = LiveCloudMountScene::kPassword;
    tessarine::KeychainBackend::shared().perform([&](tessarine::KeychainItems& items) {
        items.write(tessarine::handover::kMountTokenService, mountID.text(),
                    {reinterpret_cast<const uint8_t*>(password.data()), password.size()});
    });
    return tessarine::createCloudProxyFile(mountID);
}

// `tessarinefs mount -r --image proxy point` until its ready line; the
// host's pid, or -1 when it did not mount.
pid_t hostMount(const std::string& proxy, const std::string& point) {
    return tessarine::bench::hostMountUntilReady({TESSARINEFS_PATH, "mount", "-r", "--image", proxy, point});
}

void BM_HostMountOfReadyProxy(benchmark::State& state) {
    const std::string point = scene->root() + "/Bench";
    std::filesystem::create_directories(point);
    const size_t before = providerRequests();
    for (auto _ : state) {
        state.PauseTiming();
        const tessarine::Uuid mountID = tessarine::randomUuid();
        const std::string proxy = prepareProxy(mountID);
        state.ResumeTiming();
        const pid_t host = hostMount(proxy, point);
        state.PauseTiming();
        if (host < 0) {
            state.SkipWithError("the host did not mount the proxy");
            break;
        }
        if (::umount2(point.c_str(), 0) != 0) ::umount2(point.c_str(), MNT_DETACH);
        ::waitpid(host, nullptr, 0);
        tessarine::removeCloudProxyFile(proxy);
        state.ResumeTiming();
    }
    noteRequests(state, before);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_MountCloudObject(benchmark::State& state) {
    tessarine::VolumeManager& manager = scene->manager();
    const size_t before = providerRequests();
    for (auto _ : state) {
        const tessarine::testing::LiveCloudMountOutcome mounted = QCoro::waitFor(
            tessarine::testing::settledCloudMount(manager, scene->locator(), LiveCloudMountScene::kPassword));
        state.PauseTiming();
        if (!mounted.volume) {
            state.SkipWithError(("the mount failed: " + tessarine::describeError(mounted.failure)).c_str());
            break;
        }
        if (QCoro::waitFor(tessarine::testing::settledCloudEject(manager, *mounted.volume)).failure) {
            state.SkipWithError("the eject failed");
            break;
        }
        state.ResumeTiming();
    }
    noteRequests(state, before);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_HostMountOfReadyProxy)->Repetitions(7)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MountCloudObject)->Repetitions(7)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    tessarine::registerMainActor();
    if (const std::string reason = LiveCloudMountScene::skipReason(); !reason.empty()) {
        std::printf("skipped: %s\n", reason.c_str());
        return 0;
    }
    tessarine::testing::TestSecretService secrets;
    if (!secrets.skipReason().empty() || !secrets.failure().empty()) {
        std::printf("skipped: %s%s\n", secrets.skipReason().c_str(), secrets.failure().c_str());
        return 0;
    }
    LiveCloudMountScene place(secrets, TESSARINEFS_PATH, TESSARINE_FIXTURE_EXE);
    if (!place.ready()) {
        std::printf("no scene: %s\n", place.failure().c_str());
        return 1;
    }
    place.fake().api().pace(kProviderDelay, 0);
    place.fake().content().pace(kProviderDelay, 0);
    scene = &place;
    const auto options = tessarine::bench::consoleOptions(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    tessarine::bench::SampleReporter reporter(options);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double hosts = reporter.median("BM_HostMountOfReadyProxy"), mounts = reporter.median("BM_MountCloudObject");
    if (hosts > 0 && mounts > 0) {
        std::printf(
            "\nmountCloudObject against the host's mount of a ready proxy, provider answering after %lld ms, %s/s: "
            "host %.3g, mount %.3g: time ratio %.2f (goal <= 1.3)\n",
            static_cast<long long>(kProviderDelay.count()), reporter.figureName("BM_MountCloudObject"), hosts, mounts,
            hosts / mounts);
    }
    scene = nullptr;
    benchmark::Shutdown();
    return 0;
}
