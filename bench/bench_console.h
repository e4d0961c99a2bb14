#pragma once

// What the benchmarks' own reporters share: the console options the library's
// default reporter would take from the command line (--benchmark_color,
// --benchmark_counters_tabular), and per-benchmark samples whose median gives
// the closing ratios.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessarine::bench {

inline bool flagIsTrue(std::string_view value) {
    return value == "true" || value == "yes" || value == "1" || value == "on";
}

inline bool flagIsFalse(std::string_view value) {
    return value == "false" || value == "no" || value == "0" || value == "off";
}

// Read before benchmark::Initialize, which takes the flags out of argv.
inline benchmark::ConsoleReporter::OutputOptions consoleOptions(int argc, char** argv) {
    const char* term = std::getenv("TERM");
    bool color = isatty(STDOUT_FILENO) && term && std::string_view(term) != "dumb";
    bool tabular = false;
    constexpr std::string_view kColor = "--benchmark_color=", kTabular = "--benchmark_counters_tabular=";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with(kColor)) {
            const std::string_view value = arg.substr(kColor.size());
            if (flagIsFalse(value)) color = false;
            if (flagIsTrue(value) || value == "force") color = true;
        } else if (arg.starts_with(kTabular)) {
            tabular = flagIsTrue(arg.substr(kTabular.size()));
        }
    }
    int options = benchmark::ConsoleReporter::OO_None;
    if (color) options |= benchmark::ConsoleReporter::OO_Color;
    if (tabular) options |= benchmark::ConsoleReporter::OO_Tabular;
    return benchmark::ConsoleReporter::OutputOptions(options);
}

// Keeps every sample's throughput (bytes per second, or items per second when
// no bytes are counted) while the console shows the runs.
class SampleReporter : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            auto rate = run.counters.find("bytes_per_second");
            if (rate == run.counters.end()) rate = run.counters.find("items_per_second");
            if (rate == run.counters.end()) continue;
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Iteration)
                samples_[name].push_back(rate->second.value);
            else if (run.aggregate_name == "median")  // the only figure when aggregates alone are shown
                reported_[name] = {rate->second.value, size_t(run.iterations)};
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // 0 when the benchmark did not run.
    double median(const std::string& name) const {
        const auto found = samples_.find(name);
        if (found == samples_.end() || found->second.empty()) {
            const auto median = reported_.find(name);
            return median == reported_.end() ? 0 : median->second.first;
        }
        std::vector<double> v = found->second;
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }

    size_t sampleCount(const std::string& name) const {
        const auto found = samples_.find(name);
        if (found != samples_.end() && !found->second.empty()) return found->second.size();
        const auto median = reported_.find(name);
        return median == reported_.end() ? 0 : median->second.second;
    }

    // How the closing lines name the figure they print.
    const char* figureName(const std::string& name) const { return sampleCount(name) > 1 ? "median" : "single sample"; }

private:
    std::map<std::string, std::vector<double>> samples_;
    std::map<std::string, std::pair<double, size_t>> reported_;  // median aggregate, repetitions
};

// Keeps the "ratio" counter of the last run that sets one, for benchmarks
// that time both sides in turn and count their ratio themselves.
class RatioCounterReporter : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (const auto found = run.counters.find("ratio"); found != run.counters.end()) {
                ratio = found->second;
                ratios.emplace_back(run.benchmark_name(), found->second);
            }
        ConsoleReporter::ReportRuns(runs);
    }

    // The last benchmark's, and each benchmark's by name in the order run.
    std::optional<double> ratio;
    std::vector<std::pair<std::string, double>> ratios;
};

}  // namespace tessarine::bench
