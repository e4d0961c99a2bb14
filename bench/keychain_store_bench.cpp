// The hand-over item store on tmpfs against the bare file calls it is built
// from: open(O_CREAT|O_EXCL) + write + close + unlink of the same bytes in the
// same directory, measured in the same run, with one process and with a second
// process doing the same work beside it.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "bench/bench_console.h"
#include "platform/keychain/hand_over_keychain_items.h"

namespace {

using tessarine::HandOverKeychainItems;
using tessarine::KeychainData;

// Both the store's items and the bare files live under this one service, so every operation works
// in the same directory.
const std::string benchService = "com.ombrix.tessarinemount.mount-token";
// The bare calls and the store write this same buffer of 256 bytes, which keeps the ratios free of
// any difference in payload.
const KeychainData benchData(256, 0x5a);

// Empty until main puts the temporary directory's path in it, which has to happen before
// openBenchStore or serviceDirectory is called. A forked companion inherits the value.
std::string& storeRoot() {
    static std::string root;
    return root;
}

// The second argument is the length of the root without "/keychain": a root of 31 characters gives
// 31, the offset at which the store's own part of the path begins.
std::unique_ptr<HandOverKeychainItems> openBenchStore() {
    return std::make_unique<HandOverKeychainItems>(storeRoot() + "/keychain", storeRoot().size());
}

// The service directory, where the bare calls run too.
std::string serviceDirectory() { return storeRoot() + "/keychain/" + HandOverKeychainItems::encodeName(benchService); }

// The baseline for the ratios. O_EXCL refuses a name that exists, so the closing unlink is what
// lets the next call use the same name again. A failed create or a short write aborts, since a
// time taken over failed calls would mean nothing.
void bareCreateAndDelete(int directory, const char* name) {
    int fd = openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    if (write(fd, benchData.data(), benchData.size()) != static_cast<ssize_t>(benchData.size())) std::abort();
    close(fd);
    unlinkat(directory, name, 0);
}

// Timed calls use the indexes 0 to 999, and the untimed loops of "add" and "consume" cover the
// same range. The two must agree, or a timed call would reach an item that was not made ready.
constexpr int batchSize = 1000;

// Builds names such as "add-main-0" or "consume-companion-999", so neither the two operations nor
// the two processes ever share a batch item.
std::string batchAccount(const char* kind, const std::string& who, int index) {
    return std::string(kind) + "-" + who + "-" + std::to_string(index);
}

// Each measured operation: the timed call for item `index` of a batch, and
// the untimed work that makes a batch's items ready (or clears them) before
// it starts. `who` keeps the two processes' items apart.
struct Step {
    // The bare step uses the directory descriptor and ignores the store; the others do the
    // reverse. The index matters only where a call needs an item of its own, in "add" and
    // "consume".
    std::function<void(HandOverKeychainItems& store, int directory, const std::string& who, int index)> timed;
    // Runs before the first timed call and again after each full batch, so it must leave the whole
    // index range ready however the last batch left it.
    std::function<void(HandOverKeychainItems& store, const std::string& who)> beforeBatch;
};

// Built on first use and kept for the life of the process, so the references that runStep and the
// companion hold into it stay valid. The keys must match the names the benchmark functions pass,
// as at() throws on an unknown one.
const std::map<std::string, Step>& steps() {
    static const std::map<std::string, Step> table = {
        {"bare",
         {[](HandOverKeychainItems&, int directory, const std::string& who, int) {
              // One name per process is enough, because the call removes its file before it
              // returns.
              bareCreateAndDelete(directory, ("bare-" + who).c_str());
          },
          [](HandOverKeychainItems&, const std::string&) {}}},
        {"add",
         {[](HandOverKeychainItems& store, int, const std::string& who, int index) {
              store.add(benchService, batchAccount("add", who, index), benchData);
          },
          [](HandOverKeychainItems& store, const std::string& who) {
              // Clears the names the coming batch will add. Before the first batch this covers
              // names that have not been added yet in this run.
              for (int index = 0; index < batchSize; ++index)
                  store.remove(benchService, batchAccount("add", who, index));
          }}},
        {"read",
         {[](HandOverKeychainItems& store, int, const std::string& who, int) {
              // Reads the one item that prepare wrote, again and again; without prepare the first
              // read would abort.
              auto answer = store.read(benchService, "read-" + who);
              if (!answer.ok()) std::abort();
              benchmark::DoNotOptimize(answer.value().data());
          },
          [](HandOverKeychainItems&, const std::string&) {}}},
        {"write",
         {[](HandOverKeychainItems& store, int, const std::string& who, int) {
              // The account stays the same, so past the first call this times a write to an item
              // that is already there.
              store.write(benchService, "write-" + who, benchData);
          },
          [](HandOverKeychainItems&, const std::string&) {}}},
        {"consume",
         {[](HandOverKeychainItems& store, int, const std::string& who, int index) {
              // The callback accepts whatever data it is shown, so the item is taken. That uses it
              // up, which is why each index needs a fresh one.
              auto answer = store.consume(benchService, batchAccount("consume", who, index),
                                          [](const KeychainData&) { return true; });
              if (!answer.ok()) std::abort();
          },
          [](HandOverKeychainItems& store, const std::string& who) {
              for (int index = 0; index < batchSize; ++index)
                  store.add(benchService, batchAccount("consume", who, index), benchData);
          }}},
    };
    return table;
}

// Makes the item the "read" step depends on. It runs for every step, which is harmless to the
// others because they use different account names.
void prepare(HandOverKeychainItems& store, const std::string& who) {
    store.write(benchService, "read-" + who, benchData);
}

// Runs `name` in a second process until stopped.
pid_t startCompanion(const std::string& name) {
    // The child gets the storage root and the step name through fork, but opens a store and a
    // directory descriptor of its own instead of using the parent's.
    pid_t pid = fork();
    if (pid == 0) {
        auto store = openBenchStore();
        prepare(*store, "companion");
        int directory = open(serviceDirectory().c_str(), O_RDONLY | O_DIRECTORY);
        const Step& step = steps().at(name);
        // Has no exit: the child must never return into the benchmark library, whose state it
        // copied from the parent. It ends by the signal from stopCompanion.
        for (;;) {
            // The parent's clock does not pause for this, so the companion's clearing and
            // refilling is part of the load it puts on the directory.
            step.beforeBatch(*store, "companion");
            for (int index = 0; index < batchSize; ++index) step.timed(*store, directory, "companion", index);
        }
    }
    return pid;
}

void stopCompanion(pid_t pid) {
    // With one process runStep passes -1 here, and kill(-1, SIGKILL) would signal every process
    // the user may signal. This test must stay ahead of the kill.
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    int status = 0;
    // Waits until the child is really gone, so it can no longer touch the directory when runStep
    // clears it.
    waitpid(pid, &status, 0);
}

// The library may call this several times for one benchmark, to settle the iteration count and for
// the repetitions, so each call sets up its items and clears them again.
void runStep(benchmark::State& state, const std::string& name) {
    auto store = openBenchStore();
    prepare(*store, "main");
    int directory = open(serviceDirectory().c_str(), O_RDONLY | O_DIRECTORY);
    // The benchmark's argument is the number of processes: 1 runs alone, 2 adds the companion.
    pid_t companion = state.range(0) == 2 ? startCompanion(name) : -1;
    if (companion > 0) usleep(20000);  // let it get going
    const Step& step = steps().at(name);
    step.beforeBatch(*store, "main");
    int index = 0;
    for (auto _ : state) {
        // With 2,500 iterations the batch is prepared before the loop and again, with the clock
        // stopped, after 1,000 and 2,000 calls.
        if (index == batchSize) {
            state.PauseTiming();
            step.beforeBatch(*store, "main");
            index = 0;
            state.ResumeTiming();
        }
        step.timed(*store, directory, "main", index++);
    }
    // The companion has to stop before the items are removed, or it would go on creating new ones
    // behind the removal.
    stopCompanion(companion);
    close(directory);
    store->remove(benchService, std::nullopt);
}

void Bare(benchmark::State& state) { runStep(state, "bare"); }
void Add(benchmark::State& state) { runStep(state, "add"); }
void Read(benchmark::State& state) { runStep(state, "read"); }
void Write(benchmark::State& state) { runStep(state, "write"); }
void Consume(benchmark::State& state) { runStep(state, "consume"); }

// The function name and the argument name together form the key main looks up, such as
// "Bare/processes:1". The microsecond unit is also relied on, by the conversion in ReportRuns.
BENCHMARK(Bare)
    ->ArgName("processes")
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(Add)
    ->ArgName("processes")
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(Read)
    ->ArgName("processes")
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(Write)
    ->ArgName("processes")
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(Consume)
    ->ArgName("processes")
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Keeps each benchmark's median time per operation, real and on the CPU, for
// the closing ratios (the machine may be shared: the median of five runs).
class KeychainRatioReporter : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Of the aggregates that five repetitions yield, only the median is kept; failed runs
            // and single repetitions are passed over.
            if (run.error_occurred || run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
            const std::string name = run.run_name.function_name + "/" + run.run_name.args;
            // The adjusted time is per iteration in the benchmark's own unit, so 1.5 microseconds
            // becomes 1500. Another unit in a registration would make this factor wrong.
            realNanoseconds[name] = run.GetAdjustedRealTime() * 1e3;  // reported in microseconds
            cpuNanoseconds[name] = run.GetAdjustedCPUTime() * 1e3;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Filled while the benchmarks run and read by main afterwards. A benchmark that did not run
    // has no entry, and main's lookup then yields 0.
    std::map<std::string, double> realNanoseconds;
    std::map<std::string, double> cpuNanoseconds;
};

}  // namespace

int main(int argc, char** argv) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/dev/shm/tessarine-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    storeRoot() = pattern;
    openBenchStore()->write(benchService, "setup", benchData);  // makes the service directory
    KeychainRatioReporter reporter(tessarine::bench::consoleOptions(argc, argv));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf(
        "\nhand-over store on tmpfs, time per operation as a ratio to open(O_CREAT|O_EXCL)+write+close+unlink "
        "of the same %zu bytes (goal <= 3):\n",
        benchData.size());
    for (const char* processes : {"1", "2"}) {
        const std::string bare = std::string("Bare/processes:") + processes;
        for (const char* name : {"Add", "Read", "Write", "Consume"}) {
            const std::string key = std::string(name) + "/processes:" + processes;
            const double real = reporter.realNanoseconds[key], cpu = reporter.cpuNanoseconds[key];
            const double bareReal = reporter.realNanoseconds[bare], bareCpu = reporter.cpuNanoseconds[bare];
            // Guards the divisions and drops lines without a partner: if a filter leaves out Bare,
            // its times are 0 and no ratio is printed.
            if (bareReal > 0 && bareCpu > 0 && real > 0 && cpu > 0)
                std::printf("  %-8s %s process%s: %5.2f real (%.0f ns against %.0f ns), %5.2f CPU\n", name, processes,
                            processes[0] == '1' ? " " : "es", real / bareReal, real, bareReal, cpu / bareCpu);
        }
    }
    std::printf(
        "  (add and consume are timed alone: the items they leave, or take, are cleared or made between "
        "batches of %d, untimed)\n",
        batchSize);
    benchmark::Shutdown();
    std::error_code ignored;
    // With an error code the call reports a failed removal instead of throwing, so leftovers do
    // not turn a finished run into a failure.
    std::filesystem::remove_all(pattern, ignored);
    return 0;
}
