// The volume manager's activity log: the cost of one appended line when the
// log already holds 100,000 lines, as a ratio to the cost when it holds
// 1,000, in the same run (goal: at most 2). A receiver is connected to the
// log's change signal and reads the log's length on every line, as a window
// showing the log does.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/runtime/clock.h"
#include "app/runtime/main_actor.h"
#include "app/volumes/volume_manager.h"
#include "platform/log/unified_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/unified_log_capture.h"

namespace {

using tessarine::VolumeManager;

std::unique_ptr<VolumeManager> makeManager(tessarine::ManualClock& clock) {
    VolumeManager::Environment environment;
    environment.clock = &clock;
    environment.defaults.emplace("/nonexistent/tessarine-bench-defaults.json");
    return std::make_unique<VolumeManager>(VolumeManager::System{}, nullptr, std::move(environment));
}

// Appends state.range(0) lines to a fresh manager; reports the time per line.
void appendLines(benchmark::State& state) {
    const int64_t lines = state.range(0);
    tessarine::ManualClock clock;
    tessarine::UnifiedLogCapture capture;  // the echo goes to memory, not to syslog
    for (auto _ : state) {
        state.PauseTiming();
        auto manager = makeManager(clock);
        qsizetype seen = 0;
        QObject::connect(manager.get(), &VolumeManager::logChanged,
                         [&seen, manager = manager.get()] { seen = manager->log().size(); });
        state.ResumeTiming();
        for (int64_t i = 0; i < lines; ++i) manager->appendLog("ejected /media/user/Storage volume number 12345");
        benchmark::DoNotOptimize(seen);
        state.PauseTiming();
        manager.reset();
        state.ResumeTiming();
    }
    state.counters["ns/line"] =
        benchmark::Counter(double(lines), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Keeps the median of the time per line of every size.
class LineCostReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
            auto found = run.counters.find("ns/line");
            if (found != run.counters.end()) samples_[run.run_name.args].push_back(found->second.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double median(const std::string& args) const {
        auto found = samples_.find(args);
        if (found == samples_.end() || found->second.empty()) return 0;
        std::vector<double> v = found->second;
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    }

private:
    std::map<std::string, std::vector<double>> samples_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    tessarine::registerMainActor();
    benchmark::RegisterBenchmark("appendLog", appendLines)
        ->Arg(1000)
        ->Arg(100000)
        ->Repetitions(5)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    LineCostReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double small = reporter.median("1000"), large = reporter.median("100000");
    if (small > 0 && large > 0) {
        std::printf("\nappendLog per line: %.3g s at 1,000 lines, %.3g s at 100,000 lines: ratio %.2f (goal <= 2)\n",
                    small, large, large / small);
    }
    benchmark::Shutdown();
    return 0;
}
