// `ls -lR` of a mount's 10,000 files while a `cat` of a 1 GiB file on the
// same mount runs, against `ls -lR` alone, in the same run (goal: median
// ratio at most 1.5). The mount is the fskit test host serving its in-memory
// volume, whose contents are generated: the figures are the host's and the
// kernel's, not a storage's. The kernel's caches are dropped before every
// listing; needs root and /dev/fuse.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_console.h"
#include "platform/fskit/host.h"
#include "tests/platform/fskit/testhost/memory_volume.h"

namespace {

using namespace tessarine;

constexpr int kRounds = 7;
// What the cat has read before the listing starts: it is under way at full speed.
constexpr uint64_t kReadBeforeListing = 64u << 20;

double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double medianOf(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Starts a program with its output thrown away; `keepFd` survives the exec.
pid_t start(const std::vector<std::string>& arguments, int keepFd = -1) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        if (keepFd >= 0) fcntl(keepFd, F_SETFD, 0);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

int finish(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool running(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
}

// The bytes a process has read so far (its rchar).
uint64_t bytesRead(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

// Test runs on the machine that a drop would disturb (FUSE servers that
// number files anew) hold a share of this lock meanwhile: the drop waits.
void dropKernelCaches() {
    const int lock = ::open("/run/lock/tessarine-kernel-caches.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    ::sync();
    std::ofstream("/proc/sys/vm/drop_caches") << "3";
    if (lock >= 0) ::close(lock);
}

// The test host's volume, mounted in a process of its own under a fresh
// folder; unmounted and removed with the object.
class BenchMount {
public:
    BenchMount() {
        char pattern[] = "/tmp/tessarine-fskit-bench-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("no temporary folder");
        directory_ = pattern;
        mountPoint_ = directory_ + "/mnt";
        const std::string source = directory_ + "/volume.tvc";
        std::filesystem::create_directories(mountPoint_);
        std::filesystem::create_directories(directory_ + "/run");
        std::ofstream(source) << fskit::testing::kMemoryVolumeMagic;
        // Host locks and the module log stay in the folder.
        setenv("XDG_RUNTIME_DIR", (directory_ + "/run").c_str(), 1);
        setenv("XDG_STATE_HOME", directory_.c_str(), 1);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
        host_ = start({TESSARINE_FSKIT_TESTHOST, "mount", "-o", "ro,testmany=10000,testbigmib=1024", source,
                       mountPoint_, "--ready-fd", std::to_string(fds[1])},
                      fds[1]);
        close(fds[1]);
        std::string line;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        close(fds[0]);
        if (line.find("\"ok\":true") == std::string::npos)
            throw std::runtime_error("the test host did not mount: " + line);
    }
    ~BenchMount() {
        if (host_ > 0) {
            finish(start({"umount", mountPoint_}));
            fskit::waitForHostExit(mountPoint_, std::chrono::seconds(60));
            finish(host_);
        }
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
    BenchMount(const BenchMount&) = delete;
    BenchMount& operator=(const BenchMount&) = delete;

    const std::string& mountPoint() const { return mountPoint_; }

private:
    std::string directory_, mountPoint_;
    pid_t host_ = -1;
};

struct Samples {
    const BenchMount* mount = nullptr;
    std::vector<double> alone, duringRead, readRate;
    int catEndedFirst = 0;
};

Samples* samples = nullptr;

double listing() {
    const double begin = nowSeconds();
    if (finish(start({"ls", "-lR", samples->mount->mountPoint()})) != 0) throw std::runtime_error("ls -lR failed");
    return nowSeconds() - begin;
}

void listingAlone() {
    dropKernelCaches();
    samples->alone.push_back(listing());
}

void listingDuringRead() {
    dropKernelCaches();
    const pid_t cat = start({"cat", samples->mount->mountPoint() + "/big.bin"});
    while (running(cat) && bytesRead(cat) < kReadBeforeListing)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const uint64_t before = bytesRead(cat);
    const double seconds = listing();
    const uint64_t during = bytesRead(cat) - before;
    if (running(cat)) {
        kill(cat, SIGKILL);
    } else {
        ++samples->catEndedFirst;
    }
    finish(cat);
    samples->duringRead.push_back(seconds);
    samples->readRate.push_back(double(during) / seconds);
}

// Both kinds of listing in every round, their order swapped each time, so a
// change of the machine's load weighs on both alike.
void interleavedListings(benchmark::State& state) {
    int round = 0;
    for (auto _ : state) {
        try {
            const double begin = nowSeconds();
            if (round++ % 2 == 0) {
                listingAlone();
                listingDuringRead();
            } else {
                listingDuringRead();
                listingAlone();
            }
            state.SetIterationTime(nowSeconds() - begin);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0 || access("/proc/sys/vm/drop_caches", W_OK) != 0) {
        std::printf("fskit_listing_bench skipped: needs root, /dev/fuse and /proc/sys/vm/drop_caches\n");
        return 0;
    }
    const auto options = tessarine::bench::consoleOptions(argc, argv);
    try {
        BenchMount mount;
        Samples state;
        state.mount = &mount;
        samples = &state;
        listing();  // untimed: the programs and the host's code are in memory

        benchmark::RegisterBenchmark("ls -lR alone + ls -lR during a 1 GiB cat", interleavedListings)
            ->Iterations(kRounds)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::ConsoleReporter reporter(options);
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
        benchmark::RunSpecifiedBenchmarks(&reporter);

        const double alone = medianOf(state.alone), loaded = medianOf(state.duringRead);
        if (alone > 0 && loaded > 0) {
            std::printf("\nMedians of %zu rounds:\n", state.alone.size());
            std::printf("ls -lR during a 1 GiB cat %8.1f ms = %5.2f of ls -lR alone (%.1f ms; goal <= 1.5)\n",
                        loaded * 1e3, loaded / alone, alone * 1e3);
            std::printf("  the cat read %.0f MiB/s meanwhile\n", medianOf(state.readRate) / (1 << 20));
        }
        if (state.catEndedFirst)
            std::printf("  in %d rounds the cat ended before the listing did\n", state.catEndedFirst);
    } catch (const std::exception& error) {
        std::printf("fskit_listing_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
