// The diagnostic report's redaction over 2 MiB texts with 50 literal values:
// a realistic log against texts built to make the rules backtrack (runs of
// "a.", one compact JSON line, one base64 token, hex digits and colons, "@"
// runs). Counters: the ratio of each adversarial text's time to the realistic
// one's in the same run (goal: at most 3) and whether the text came out as the
// placeholder (goal: never).
//
// The journal producer over a tool printing 200 MB against the same producer
// over 2 MiB: the ratio of the heap each holds at its peak (bench/heap_peak.h;
// goal: at most 2).

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/diagnostics/diagnostic_redaction.h"
#include "app/diagnostics/diagnostic_sections.h"
#include "bench/heap_peak.h"

namespace {

// Builds texts of one fixed size, redacts each beside the realistic log in the same iteration, and
// publishes the quotient of the summed times as a counter. Texts come from repeatedTo before
// timing begins and go through runAgainstRealistic together with one shared list of values. The
// time the library prints for a redaction benchmark thus covers both texts, so the ratio counter
// is the figure to compare. The journal benchmark takes another path: it measures peak heap
// instead of time, over a shell command that prints a chosen number of bytes.
constexpr size_t kTextSize = 2u << 20;

// Calls piece with 0, 1, 2 and so on until the text is long enough, then cuts it to exactly
// kTextSize, possibly inside the last piece. The 13-byte cycle of the hex text fits 161319 times
// and leaves 5 bytes, so that text ends in "c2:0a". A piece must not be empty at every call, or
// the loop would not end.
std::string repeatedTo(const std::function<std::string(size_t)>& piece) {
    std::string text;
    for (size_t n = 0; text.size() < kTextSize; ++n) text += piece(n);
    text.resize(kTextSize);
    return text;
}

std::string realisticLog() {
    return repeatedTo([](size_t n) -> std::string {
        const std::string id = std::to_string(n);
        switch (n % 6) {
            case 0:
                return "2026-12-18T09:00:00+0000 host tessarine-mount[812]: mounted /home/user" + id +
                       "/Vaults/Work.tvc at /media/user/Work" + id + "\n";
            case 1:
                return "2026-12-18T09:00:01+0000 host tessarinefs[900]: probe 0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0 "
                       "volume " +
                       id + " ok\n";
            case 2:
                // The remainder keeps the last octet between 0 and 249, so the address stays well
                // formed however large n grows.
                return "2026-12-18T09:00:02+0000 host tessarine-guard[1]: peer 192.168.1." + std::to_string(n % 250) +
                       " fe80::1ff:fe23:4567:890a%eth0 denied\n";
            case 3:
                return "Authorization: Bearer ya29.a0AfB_" + id + " refresh_token=1//0g" + id + "\n";
            case 4:
                return "2026-12-18T09:00:03+0000 host tessarine-mount[812]: cloud sync for owner" + id +
                       "@example.org finished in 12 ms\n";
            default:
                return "2026-12-18T09:00:04+0000 host tessarine-sidebar[77]: reload of 3 storages, 00:1a:2b:3c:4d:5e\n";
        }
    });
}

std::vector<std::string> fiftyValues() {
    std::vector<std::string> values{"/home/user", "user", "workstation-7"};
    // Three fixed values plus 24 pairs make 51, and the resize below drops the last one, "Storage
    // 23".
    for (int n = 0; values.size() < 50; ++n) {
        values.push_back("/home/user/Vaults/Storage " + std::to_string(n) + ".tvc");
        values.push_back("Storage " + std::to_string(n));
    }
    values.resize(50);
    return tessarine::prepareRedactionValues(values);
}

double secondsOf(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both statics are built at the first call, outside the timed loop, and reused by the later
// benchmarks. Times are summed over the iterations before dividing, so the ratio is one of totals,
// not a mean of ratios.
void runAgainstRealistic(benchmark::State& state, const std::string& adversarial) {
    static const std::string realistic = realisticLog();
    static const std::vector<std::string> values = fiftyValues();
    double attacked = 0, plain = 0;
    bool placeholder = false;
    for (auto _ : state) {
        attacked += secondsOf([&] {
            // The compound assignment does not short-circuit: the redaction runs in every
            // iteration even after a placeholder was seen, and one sighting is kept to the end.
            placeholder |= tessarine::redactDiagnosticText(adversarial, values) == tessarine::kUnsanitizedSectionText;
        });
        plain += secondsOf([&] { benchmark::DoNotOptimize(tessarine::redactDiagnosticText(realistic, values)); });
    }
    state.counters["ratio"] = plain > 0 ? attacked / plain : 0;
    state.counters["placeholder"] = placeholder ? 1 : 0;
}

// The same log stands on both sides here, so the ratio should come out near 1; its distance from 1
// shows the noise of the run.
void BM_RedactRealistic(benchmark::State& state) { runAgainstRealistic(state, realisticLog()); }
void BM_RedactDottedRun(benchmark::State& state) {
    runAgainstRealistic(state, repeatedTo([](size_t) { return std::string("a."); }));
}
void BM_RedactCompactJson(benchmark::State& state) {
    // The braces are added after the cut, so this text is two bytes longer than the others and its
    // last pair may be incomplete.
    runAgainstRealistic(state, "{" + repeatedTo([](size_t n) {
                                   return "\"key" + std::to_string(n) + "\":\"value." + std::to_string(n) + "\",";
                               }) + "}");
}
void BM_RedactBase64Token(benchmark::State& state) {
    runAgainstRealistic(state, repeatedTo([](size_t n) { return std::string(n % 2 ? "Zm9v+/Ab" : "QmFy0=9a"); }));
}
void BM_RedactHexAndColons(benchmark::State& state) {
    runAgainstRealistic(state, repeatedTo([](size_t n) { return std::string(n % 3 ? "0a1b:" : "c2:"); }));
}
void BM_RedactAtRuns(benchmark::State& state) {
    // One "a@b." is followed by four pieces of "@@@@", which gives runs of 16 "@" between the
    // address-like fragments.
    runAgainstRealistic(state, repeatedTo([](size_t n) { return std::string(n % 5 ? "@@@@" : "a@b."); }));
}
BENCHMARK(BM_RedactRealistic)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RedactDottedRun)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RedactCompactJson)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RedactBase64Token)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RedactHexAndColons)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RedactAtRuns)->Unit(benchmark::kMillisecond)->Iterations(3);

// yes prints without end; head stops after the given number of bytes, and the closed pipe then
// ends yes.
tessarine::DiagnosticCommand journalPrinting(const std::string& bytes) {
    return {"/bin/sh",
            {"-c", "yes 'Dec 18 09:00:00 host tessarinefs[900]: a line of the journal' | head -c " + bytes},
            std::chrono::seconds(120)};
}

void BM_JournalFlood200MB(benchmark::State& state) {
    if (!kHeapPeakCounted) return state.SkipWithError("the heap is not counted under the sanitizers");
    uint64_t flood = 0, small = 0;
    for (auto _ : state) {
        flood =
            heapPeakKib([] { benchmark::DoNotOptimize(tessarine::collectUnifiedLog(journalPrinting("200000000"))); });
        small = heapPeakKib([] { benchmark::DoNotOptimize(tessarine::collectUnifiedLog(journalPrinting("2097152"))); });
    }
    state.counters["peak_heap_kib"] = static_cast<double>(flood);
    // The large output is about 95 times the small one, so a producer that kept everything would
    // push the ratio towards that figure. A ratio of 0 means that the small run counted no heap.
    state.counters["ratio"] = small > 0 ? static_cast<double>(flood) / static_cast<double>(small) : 0;
}
BENCHMARK(BM_JournalFlood200MB)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
