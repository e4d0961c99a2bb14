// The creation progress relay under a flood: a worker reports 1,000,000
// rising fractions while the main loop runs, against the same loop storing
// each fraction into a bare relaxed atomic, in the same run. Counter: the
// relay's worker CPU time over the bare store's (goal: at most 3). It also prints
// how many main-thread updates were applied, the finishing one included, and
// whether the last one is the last fraction reported.

#include <benchmark/benchmark.h>
#include <time.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "app/runtime/main_actor.h"
#include "app/ui/newstorage/creation_progress_relay.h"
#include "bench/bench_console.h"

namespace {

using namespace tessarine;

constexpr int kReports = 1'000'000;

double fractionAt(int report) { return double(report + 1) / kReports; }

// The worker's own CPU time: a loaded machine's preemptions stay out of it.
double threadCPUSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Runs `work` on a worker while the main loop turns; answers the worker's CPU seconds.
template <typename Work>
double secondsWhileTheLoopRuns(Work work) {
    std::atomic<bool> done{false};
    double seconds = 0;
    std::thread worker([&] {
        const double start = threadCPUSeconds();
        work();
        seconds = threadCPUSeconds() - start;
        done.store(true, std::memory_order_release);
    });
    while (!done.load(std::memory_order_acquire)) QCoreApplication::processEvents(QEventLoop::AllEvents);
    worker.join();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    return seconds;
}

double middle(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

int64_t deliveredUpdates = 0;
double lastApplied = 0;

void relayToRelaxedStore(benchmark::State& state) {
    std::vector<double> relayed, bare;
    std::atomic<double> sink{0};
    for (auto _ : state) {
        QObject context;
        int64_t delivered = 0;
        double applied = 0;
        CreationProgressRelay relay(&context, [&](double fraction) {
            ++delivered;
            applied = fraction;
        });
        relayed.push_back(secondsWhileTheLoopRuns([&] {
            for (int i = 0; i < kReports; ++i) relay.report(fractionAt(i));
        }));
        relay.finish();
        bare.push_back(secondsWhileTheLoopRuns([&] {
            for (int i = 0; i < kReports; ++i) sink.store(fractionAt(i), std::memory_order_relaxed);
        }));
        deliveredUpdates = delivered;
        lastApplied = applied;
    }
    benchmark::DoNotOptimize(sink.load());
    state.counters["relay_ns"] = middle(relayed) / kReports * 1e9;
    state.counters["store_ns"] = middle(bare) / kReports * 1e9;
    state.counters["ratio"] = middle(relayed) / middle(bare);
    state.counters["updates"] = double(deliveredUpdates);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    registerMainActor();
    benchmark::RegisterBenchmark("CreationProgressRelay/1000000reports", relayToRelaxedStore)
        ->Iterations(9)
        ->Unit(benchmark::kMillisecond);
    tessarine::bench::RatioCounterReporter reporter(tessarine::bench::consoleOptions(argc, argv));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (reporter.ratio) {
        std::printf("\n1,000,000 progress reports: %.2f of a bare relaxed store's time (goal <= 3)\n", *reporter.ratio);
        std::printf("main-thread updates applied: %lld, the last %s the last fraction reported\n",
                    (long long)deliveredUpdates, lastApplied == fractionAt(kReports - 1) ? "is" : "is NOT");
    }
    benchmark::Shutdown();
    return 0;
}
