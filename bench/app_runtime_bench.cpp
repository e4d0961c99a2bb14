// The application runtime against the bare mechanisms under it, in one run:
// runProcess("/bin/true") against posix_spawn + waitpid (goal: at most 1.5
// times the time), and a runBlockingWork round trip against QtConcurrent::run
// with a QFutureWatcher (goal: at most 1.2 times the time).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "app/runtime/blocking_work.h"
#include "app/runtime/main_actor.h"
#include "bench/bench_console.h"
#include "platform/process/run_process.h"

extern char** environ;

namespace {

void runProcessTrue(benchmark::State& state) {
    for (auto _ : state) {
        auto result = tessarine::runProcess("/bin/true", {});
        if (result.status != 0) state.SkipWithError("/bin/true failed");
    }
}

void bareSpawnTrue(benchmark::State& state) {
    // A writable array, because argv takes pointers to non-const char.
    char path[] = "/bin/true";
    char* argv[] = {path, nullptr};
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn failed");
        int status;
        // Waiting puts the child's whole run into the measured time and reaps it, so that no
        // zombies pile up over the iterations.
        waitpid(pid, &status, 0);
    }
}

void blockingWorkRoundTrip(benchmark::State& state) {
    for (auto _ : state) {
        // The work only returns a constant, so the time is that of the handover to the pool and
        // back.
        int value =
            QCoro::waitFor(tessarine::runBlockingWork(tessarine::WorkPriority::userInitiated, [] { return 1; }));
        benchmark::DoNotOptimize(value);
    }
}

void concurrentRunRoundTrip(benchmark::State& state) {
    // A pool of the size of the user-initiated one.
    static QThreadPool pool;
    // The pool is static and outlives each call, so its threads can be reused between repetitions.
    pool.setMaxThreadCount(tessarine::blockingWorkPool(tessarine::WorkPriority::userInitiated).maxThreadCount());
    for (auto _ : state) {
        QEventLoop loop;
        QFutureWatcher<int> watcher;
        // Connected before the future is set, so that the finished signal cannot be missed.
        QObject::connect(&watcher, &QFutureWatcher<int>::finished, &loop, &QEventLoop::quit);
        watcher.setFuture(QtConcurrent::run(&pool, [] { return 1; }));
        // Work that has already finished needs no event loop; otherwise exec returns once the
        // signal quits it.
        if (!watcher.isFinished()) loop.exec();
        benchmark::DoNotOptimize(watcher.result());
    }
}

// Keeps the median time per iteration of every benchmark.
class TimeReporter : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Aggregate rows such as mean and standard deviation are left out, as they would
            // distort the samples. Each repetition adds one sample.
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0)
                samples_[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Works on a copy, since nth_element reorders its input. Three samples give the middle one,
    // v[1]; an even count gives the upper of the two middle ones, so four give v[2]. 0 means that
    // no sample was kept.
    double median(const std::string& name) const {
        auto found = samples_.find(name);
        if (found == samples_.end() || found->second.empty()) return 0;
        std::vector<double> v = found->second;
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    }

private:
    // Keyed by the bare registered name, without the iteration and repetition suffixes that the
    // console shows.
    std::map<std::string, std::vector<double>> samples_;
};

// Prints nothing when either side has no samples, for example when a command-line filter left it
// out; this also keeps the division from a zero base. 900 us against 600 us prints 1.50.
void printRatio(const TimeReporter& reporter, const char* ours, const char* bare, double goal) {
    double mine = reporter.median(ours), base = reporter.median(bare);
    if (mine > 0 && base > 0)
        std::printf("%-26s %9.1f us = %5.2f of %s (%.1f us; goal <= %.1f)\n", ours, mine, mine / base, bare, base,
                    goal);
}

}  // namespace

int main(int argc, char** argv) {
    // Must exist before the round trips run, as they depend on Qt's event loop.
    QCoreApplication application(argc, argv);
    tessarine::registerMainActor();
    // Both process benchmarks run the same fixed number of iterations, so that each side starts
    // equally many children per sample.
    benchmark::RegisterBenchmark("runProcess(/bin/true)", runProcessTrue)
        ->Iterations(1000)
        ->Repetitions(3)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("posix_spawn+waitpid", bareSpawnTrue)
        ->Iterations(1000)
        ->Repetitions(3)
        ->Unit(benchmark::kMicrosecond);
    // Without a fixed count the library picks the iterations; the figures compared are per
    // iteration, so the two counts may differ.
    benchmark::RegisterBenchmark("runBlockingWork", blockingWorkRoundTrip)
        ->Repetitions(3)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("QtConcurrent+watcher", concurrentRunRoundTrip)
        ->Repetitions(3)
        ->Unit(benchmark::kMicrosecond);
    TimeReporter reporter(tessarine::bench::consoleOptions(argc, argv));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nMedians:\n");
    // The names must match the registered ones exactly, or median finds nothing and the line is
    // dropped. Both sides also need the same time unit, because the ratio divides the figures as
    // reported.
    printRatio(reporter, "runProcess(/bin/true)", "posix_spawn+waitpid", 1.5);
    printRatio(reporter, "runBlockingWork", "QtConcurrent+watcher", 1.2);
    benchmark::Shutdown();
    return 0;
}
