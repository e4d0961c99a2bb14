// The log window's view: 20,000 entries appended to the volume manager's log
// with the view shown, as a ratio to QPlainTextEdit::appendPlainText of the
// same lines into a bare shown editor, both timed in the same iterations
// until the event loop has drawn them (goal: at most 1.5). Qt's offscreen
// platform unless QT_QPA_PLATFORM names another.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPlainTextEdit>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/runtime/clock.h"
#include "app/runtime/main_actor.h"
#include "app/ui/diagnostics/debug_log_view.h"
#include "app/volumes/volume_manager.h"
#include "bench/bench_console.h"
#include "platform/log/unified_log.h"
#include "tests/support/fake_ports.h"
#include "tests/support/manual_clock.h"
#include "tests/support/unified_log_capture.h"

namespace {

using tessarine::VolumeManager;
using Elapsed = std::chrono::steady_clock;

constexpr int kEntries = 20000;

std::unique_ptr<VolumeManager> makeLogManager(tessarine::ManualClock& clock) {
    VolumeManager::Environment environment;
    environment.clock = &clock;
    environment.defaults.emplace("/nonexistent/tessarine-bench-defaults.json");
    // A host whose members are never called: the view only asks it whether
    // mounts go through block devices.
    static tessarine::testing::FakeCallLog hostLog;
    static tessarine::testing::FakeMountHostPort host(hostLog);
    VolumeManager::System system;
    system.host = host.hostPort();
    return std::make_unique<VolumeManager>(std::move(system), nullptr, std::move(environment));
}

std::string entryText(int entry) {
    return "mounted /media/user/Storage " + std::to_string(entry) + " read-only through tessarinefs";
}

void BM_AppendsToTheShownView(benchmark::State& state) {
    tessarine::ManualClock clock;
    tessarine::UnifiedLogCapture capture;  // the echo goes to memory, not to syslog
    Elapsed::duration view{}, bare{};
    QStringList lines;
    const auto timeView = [&] {
        auto manager = makeLogManager(clock);
        tessarine::DebugLogView shown(*manager);
        shown.show();
        QApplication::processEvents();
        const auto begin = Elapsed::now();
        for (int entry = 0; entry < kEntries; ++entry) manager->appendLog(entryText(entry));
        QApplication::processEvents();
        view += Elapsed::now() - begin;
        // The same lines, time stamps included, for the bare editor.
        lines = manager->log().split(QLatin1Char('\n'));
        if (shown.logText()->document()->blockCount() != kEntries) std::abort();
    };
    const auto timeBare = [&] {
        QPlainTextEdit editor;
        editor.setReadOnly(true);
        editor.resize(720, 360);
        editor.show();
        QApplication::processEvents();
        const auto begin = Elapsed::now();
        for (const QString& line : lines) editor.appendPlainText(line);
        QApplication::processEvents();
        bare += Elapsed::now() - begin;
    };
    // A first run gives the bare editor its lines; it is not counted.
    timeView();
    view = {};
    bool viewFirst = false;
    for (auto _ : state) {
        // Alternating which goes first spreads cache effects over both.
        if (viewFirst) {
            timeView();
            timeBare();
        } else {
            timeBare();
            timeView();
        }
        viewFirst = !viewFirst;
    }
    const double n = double(state.iterations());
    state.counters["view_ms"] = std::chrono::duration<double, std::milli>(view).count() / n;
    state.counters["bare_ms"] = std::chrono::duration<double, std::milli>(bare).count() / n;
    state.counters["ratio"] = double(view.count()) / double(bare.count());
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    tessarine::registerMainActor();
    benchmark::RegisterBenchmark("DebugLogView/20000", BM_AppendsToTheShownView)
        ->Iterations(6)
        ->Unit(benchmark::kMillisecond);
    const auto options = tessarine::bench::consoleOptions(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    tessarine::bench::RatioCounterReporter reporter(options);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& [name, ratio] : reporter.ratios)
        std::printf("%s: shown view / appendPlainText of the same lines: %.3f (goal <= 1.5)\n", name.c_str(), ratio);
    benchmark::Shutdown();
    return 0;
}
