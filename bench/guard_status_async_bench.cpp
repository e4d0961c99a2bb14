// statusAsync, the coroutine face of the protection client, against the
// callback transaction it awaits, in the same run: batches of 1,000 status
// fetches on fresh connections to an in-process control server, alternating.
// The ratio of the median batches is the figure to watch (goal: at most 1.2).
// Needs root, as the server does.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>

#include <QCoro/QCoroTask>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/protection/storage_guard_async.h"
#include "app/runtime/main_actor.h"
#include "bench/bench_console.h"
#include "bench/bench_guard_server.h"
#include "guard/control/control_server.h"
#include "guard/control/storage_guard_control_failure.h"

namespace {

using namespace tessarine;

constexpr int kCallsPerBatch = 1000;

bench::BenchGuardServer& asyncSetting() {
    static bench::BenchGuardServer instance;
    return instance;
}

bool asyncBatch() {
    bool all = true;
    for (int call = 0; call < kCallsPerBatch; ++call) {
        try {
            benchmark::DoNotOptimize(QCoro::waitFor(statusAsync(asyncSetting().endpoint())));
        } catch (StorageGuardClientFailure) {
            all = false;
        }
    }
    return all;
}

bool callbackBatch() {
    bool all = true;
    for (int call = 0; call < kCallsPerBatch; ++call) {
        std::promise<bool> fetched;
        StorageGuardControlTransaction::start(asyncSetting().endpoint(), std::nullopt, [&](auto result) {
            fetched.set_value(std::holds_alternative<StorageGuardStatus>(result));
        });
        all = fetched.get_future().get() && all;
    }
    return all;
}

double seconds(bool (*batch)(), bool& succeeded) {
    const auto start = std::chrono::steady_clock::now();
    succeeded = batch() && succeeded;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double middle(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// Both batches in turn in each iteration; the counter is the median async
// batch over the median callback batch.
void statusAsyncToCallback(benchmark::State& state) {
    if (::geteuid() != 0 || !asyncSetting().ready()) return state.SkipWithError("needs root and a control server");
    std::vector<double> async, callback;
    bool succeeded = true;
    for (auto _ : state) {
        async.push_back(seconds(asyncBatch, succeeded));
        callback.push_back(seconds(callbackBatch, succeeded));
    }
    if (!succeeded) return state.SkipWithError("a status fetch failed");
    state.counters["async_ms"] = middle(async) * 1000;
    state.counters["callback_ms"] = middle(callback) * 1000;
    state.counters["ratio"] = middle(async) / middle(callback);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    registerMainActor();
    benchmark::RegisterBenchmark("statusAsync/callback x1000", statusAsyncToCallback)
        ->Iterations(5)
        ->Unit(benchmark::kMillisecond);
    tessarine::bench::RatioCounterReporter reporter(tessarine::bench::consoleOptions(argc, argv));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (reporter.ratio)
        std::printf("\n1,000 statusAsync calls: %.2f of the callback transport's time (goal <= 1.2)\n",
                    *reporter.ratio);
    benchmark::Shutdown();
    return 0;
}
