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

#include "platform/keychain/hand_over_keychain_items.h"

namespace {

using tessarine::HandOverKeychainItems;
using tessarine::KeychainData;

const std::string benchService = "com.ombrix.tessarinemount.mount-token";
const KeychainData benchData(256, 0x5a);

std::string& storeRoot() {
    static std::string root;
    return root;
}

std::unique_ptr<HandOverKeychainItems> openBenchStore() {
    return std::make_unique<HandOverKeychainItems>(storeRoot() + "/keychain", storeRoot().size());
}

// The service directory, where the bare calls run too.
std::string serviceDirectory() { return storeRoot() + "/keychain/" + HandOverKeychainItems::encodeName(benchService); }

void bareCreateAndDelete(int directory, const char* name) {
    int fd = openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    if (write(fd, benchData.data(), benchData.size()) != static_cast<ssize_t>(benchData.size())) std::abort();
    close(fd);
    unlinkat(directory, name, 0);
}

// One step of each measured operation; `who` keeps the two processes' items apart.
using Step = std::function<void(HandOverKeychainItems& store, int directory, const std::string& who)>;

const std::map<std::string, Step>& steps() {
    static const std::map<std::string, Step> table = {
        {"bare", [](HandOverKeychainItems&, int directory,
                    const std::string& who) { bareCreateAndDelete(directory, ("bare-" + who).c_str()); }},
        // add, then the unlink that the bare cycle also pays.
        {"add",
         [](HandOverKeychainItems& store, int, const std::string& who) {
             store.add(benchService, "add-" + who, benchData);
             store.remove(benchService, "add-" + who);
         }},
        {"read",
         [](HandOverKeychainItems& store, int, const std::string& who) {
             auto answer = store.read(benchService, "read-" + who);
             if (!answer.ok()) std::abort();
             benchmark::DoNotOptimize(answer.value().data());
         }},
        {"write", [](HandOverKeychainItems& store, int,
                     const std::string& who) { store.write(benchService, "write-" + who, benchData); }},
        // A whole hand-over: publish, then take.
        {"consume",
         [](HandOverKeychainItems& store, int, const std::string& who) {
             store.add(benchService, "consume-" + who, benchData);
             auto answer = store.consume(benchService, "consume-" + who, [](const KeychainData&) { return true; });
             if (!answer.ok()) std::abort();
         }},
    };
    return table;
}

void prepare(HandOverKeychainItems& store, const std::string& who) {
    store.write(benchService, "read-" + who, benchData);
}

// Runs `name` in a second process until stopped.
pid_t startCompanion(const std::string& name) {
    pid_t pid = fork();
    if (pid == 0) {
        auto store = openBenchStore();
        prepare(*store, "companion");
        int directory = open(serviceDirectory().c_str(), O_RDONLY | O_DIRECTORY);
        const Step& step = steps().at(name);
        for (;;) step(*store, directory, "companion");
    }
    return pid;
}

void stopCompanion(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

void runStep(benchmark::State& state, const std::string& name) {
    auto store = openBenchStore();
    prepare(*store, "main");
    int directory = open(serviceDirectory().c_str(), O_RDONLY | O_DIRECTORY);
    pid_t companion = state.range(0) == 2 ? startCompanion(name) : -1;
    if (companion > 0) usleep(20000);  // let it get going
    const Step& step = steps().at(name);
    for (auto _ : state) step(*store, directory, "main");
    stopCompanion(companion);
    close(directory);
    store->remove(benchService, std::nullopt);
}

void Bare(benchmark::State& state) { runStep(state, "bare"); }
void Add(benchmark::State& state) { runStep(state, "add"); }
void Read(benchmark::State& state) { runStep(state, "read"); }
void Write(benchmark::State& state) { runStep(state, "write"); }
void Consume(benchmark::State& state) { runStep(state, "consume"); }

BENCHMARK(Bare)->ArgName("processes")->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(Add)->ArgName("processes")->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(Read)->ArgName("processes")->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(Write)->ArgName("processes")->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(Consume)->ArgName("processes")->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's time per operation for the closing ratios.
class KeychainRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (!run.error_occurred && run.run_type == Run::RT_Iteration)
                nanoseconds[run.benchmark_name()] = run.real_accumulated_time * 1e9 / double(run.iterations);
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> nanoseconds;
};

}  // namespace

int main(int argc, char** argv) {
    char pattern[] = "/dev/shm/tessarine-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    storeRoot() = pattern;
    openBenchStore()->write(benchService, "setup", benchData);  // makes the service directory
    benchmark::Initialize(&argc, argv);
    KeychainRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf(
        "\nhand-over store on tmpfs, time per operation as a ratio to open(O_CREAT|O_EXCL)+write+close+unlink "
        "of the same %zu bytes (goal <= 3):\n",
        benchData.size());
    for (const char* processes : {"1", "2"}) {
        const double bare = reporter.nanoseconds[std::string("Bare/processes:") + processes];
        for (const char* name : {"Add", "Read", "Write", "Consume"}) {
            const double time = reporter.nanoseconds[std::string(name) + "/processes:" + processes];
            if (bare > 0 && time > 0)
                std::printf("  %-8s %s process%s: %6.2f  (%.0f ns against %.0f ns)\n", name, processes,
                            processes[0] == '1' ? " " : "es", time / bare, time, bare);
        }
    }
    std::printf("  (Add is add+delete and Consume is add+consume, so that each leaves the store as it found it.)\n");
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
    return 0;
}
