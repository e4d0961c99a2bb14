// The sidebar's reloads over a mount table of 2,000 entries: a burst of 200
// reload requests (as a mount storm sends) against one reload, both to the
// applied result. Counter: the burst's process CPU time over the single
// reload's in the same run (goal: at most 3).

#include <benchmark/benchmark.h>
#include <time.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

#include "bench/bench_console.h"
#include "findersync/volume_sidebar_extension.h"
#include "platform/dispatch/serial_queue.h"

namespace {

using namespace tessarine;

const std::string kBenchRoot = "/run/media/bench";
constexpr int kTableEntries = 2000;
constexpr int kBurst = 200;

// Even entries are fuse.tessarine mounts below kBenchRoot, odd ones ext4 mounts elsewhere, 1,000
// of each. For i = 1 the line reads "101 1 0:101 / /srv/mount1 rw,nosuid - ext4 /dev/sdb1
// rw,user_id=1000,group_id=1000".
std::string largeMountTable() {
    std::string table;
    for (int i = 0; i < kTableEntries; ++i) {
        const bool storage = i % 2 == 0;
        table += std::to_string(100 + i) + " 1 0:" + std::to_string(100 + i) + " / " +
                 (storage ? kBenchRoot + "/Storage " : std::string("/srv/mount")) + std::to_string(i) +
                 " rw,nosuid - " + (storage ? "fuse.tessarine /home/u/s" : "ext4 /dev/sdb") + std::to_string(i) +
                 " rw,user_id=1000,group_id=1000\n";
    }
    return table;
}

// Counts the CPU time of all threads, so work on the rig's worker is included, while time spent
// blocked on the condition variable adds nothing.
double processCPUSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The principal over the large table, its main queue run by the caller.
struct ReloadRig {
    SerialQueue worker{"sidebar-bench-discovery"};
    std::mutex mutex;
    std::condition_variable queued;
    std::deque<std::function<void()>> mainQueue;
    int applied = 0;
    // Built once with the rig, which keeps the cost of composing 2,000 lines out of the measured
    // spans.
    std::shared_ptr<const std::string> table = std::make_shared<const std::string>(largeMountTable());
    // Declared last and so released first, while the queue, mutex and table that its ports reach
    // through `this` still exist.
    std::shared_ptr<VolumeSidebarExtension> extension;

    ReloadRig() {
        VolumeSidebarExtension::Ports ports;
        ports.discovery.loadSnapshot = [] { return std::optional<VolumeSidebarSnapshot>(); };
        ports.discovery.mountTable = [this] { return table; };
        ports.discovery.mountHolding = [](const std::string&) { return std::optional<MountEntry>(); };
        ports.discovery.mountRoot = [] { return kBenchRoot; };
        ports.discovery.user = 1000;
        ports.host.monitoredDirectories = [] { return std::optional<std::set<std::string>>(); };
        ports.host.setMonitoredDirectories = [](const std::set<std::string>&) {};
        // Each info message is taken as one applied result. Another info line logged during a
        // reload would end the wait in reloadAndWait early.
        ports.log.info = [this](const std::string&) { ++applied; };
        ports.log.error = [](const std::string&) {};
        // Only queues the work; reloadAndWait runs it on the benchmark's own thread. The lock is
        // needed because the worker may call this while that thread takes work out.
        ports.main = [this](std::function<void()> work) {
            std::lock_guard lock(mutex);
            mainQueue.push_back(std::move(work));
            queued.notify_one();
        };
        ports.background = [this](std::function<void()> work) { worker.async(std::move(work)); };
        extension = VolumeSidebarExtension::make(std::move(ports));
    }

    // Requests `count` reloads at once and runs the main queue until the last is applied.
    void reloadAndWait(int count) {
        // One more applied result ends the loop, whatever `count` is: with `applied` at 5, a burst
        // of 200 waits for 6. Waiting for 205 would hang once requests are merged.
        const int target = applied + 1;
        for (int i = 0; i < count; ++i) extension->reloadVolumes();
        while (applied < target) {
            std::unique_lock lock(mutex);
            queued.wait(lock, [this] { return !mainQueue.empty(); });
            auto work = std::move(mainQueue.front());
            mainQueue.pop_front();
            // The work may queue more through ports.main, which takes the same mutex, so it has to
            // run unlocked.
            lock.unlock();
            work();
        }
        // Waits for background work already queued, so that it does not run into the next
        // measurement. This comes before the clear, as that work may still add to mainQueue, and
        // without the lock, which it would need for that.
        worker.sync([] {});
        std::lock_guard lock(mutex);
        mainQueue.clear();
    }
};

void burstAgainstOneReload(benchmark::State& state) {
    ReloadRig rig;
    double single = 0, burst = 0;
    for (auto _ : state) {
        double start = processCPUSeconds();
        rig.reloadAndWait(1);
        single += processCPUSeconds() - start;
        start = processCPUSeconds();
        rig.reloadAndWait(kBurst);
        burst += processCPUSeconds() - start;
    }
    // Both sums cover the same iterations, so their number cancels out: 0.06 s over 0.02 s gives
    // 3.
    state.counters["ratio"] = burst / single;
}

}  // namespace

int main(int argc, char** argv) {
    // The fixed count keeps the library from choosing its own number of iterations.
    benchmark::RegisterBenchmark("reloadVolumes/200requests/2000mounts", burstAgainstOneReload)->Iterations(20);
    tessarine::bench::RatioCounterReporter reporter(tessarine::bench::consoleOptions(argc, argv));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (reporter.ratio)
        std::printf("200 reload requests / one reload, process CPU time: %.3f (goal <= 3)\n", *reporter.ratio);
    return 0;
}
