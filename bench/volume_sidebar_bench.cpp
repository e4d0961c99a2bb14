// The sidebar snapshot's write (four storages: validated, encoded, written,
// flushed, renamed over the stored file, the folder flushed) against a bare
// temporary-file write, fsync and rename of the same bytes in the same
// folder. Both run in turn in every iteration, in the runtime directory's
// own kind of file system (tmpfs below /dev/shm).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "bench/bench_console.h"
#include "findersync/volume_sidebar_store.h"
#include "platform/random/random_uuid.h"

namespace {

using namespace tessarine;

// Holds the temporary folder's path for the benchmark, which is registered with no arguments of
// its own. main fills it before any benchmark runs; until then it is empty.
std::string& runtimeFolder() {
    static std::string folder;
    return folder;
}

// `root` has to be the mount root that main exports, since every storage lies below it. Three
// entries carry neither device nor mount list and the fourth carries both, so encoding passes
// through the filled and the empty form of these fields.
VolumeSidebarSnapshot fourStorages(const std::string& root) {
    VolumeSidebarSnapshot snapshot;
    snapshot.authorizationToken = randomUuid();
    for (const char* name : {"Documents", "Photos", "Archive"})
        snapshot.storages.push_back({root + "/" + name, true, std::nullopt, std::nullopt});
    snapshot.storages.push_back({root + "/Native", false, "/dev/loop7p1",
                                 std::vector<VolumeSidebarSnapshot::NativeMount>{
                                     {root + "/Native", "/dev/loop7p1"}, {root + "/Native 2", "/dev/loop7p2"}}});
    return snapshot;
}

// O_EXCL refuses a temporary file that already exists. The rename takes that name away again, so
// the next call can create it afresh; a short write or any failed step but close ends the program.
void bareReplace(const std::string& folder, const std::string& bytes) {
    const std::string temporary = folder + "/.bare.tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) || ::fsync(fd) != 0) std::abort();
    ::close(fd);
    if (::rename(temporary.c_str(), (folder + "/bare").c_str()) != 0) std::abort();
}

void writeAgainstBareReplace(benchmark::State& state) {
    const VolumeSidebarSnapshot snapshot = fourStorages(runtimeFolder() + "/media");
    const std::string bytes = snapshot.encode();
    const std::string suite = runtimeFolder() + "/tessarine/" + kVolumeSidebarSuite;
    // An untimed first write. bareReplace creates no folder, and nothing else in this function
    // makes `suite`, so this has to come before the loop.
    writeVolumeSidebarSnapshot(snapshot);

    std::chrono::nanoseconds written{0}, bare{0};
    const auto timed = [](std::chrono::nanoseconds& total, auto work) {
        const auto start = std::chrono::steady_clock::now();
        work();
        total += std::chrono::steady_clock::now() - start;
    };
    // The order flips with every iteration, so a cost that falls on whichever write comes first is
    // shared by both sides.
    bool writeFirst = true;
    for (auto _ : state) {
        if (writeFirst) {
            timed(written, [&] { writeVolumeSidebarSnapshot(snapshot); });
            timed(bare, [&] { bareReplace(suite, bytes); });
        } else {
            timed(bare, [&] { bareReplace(suite, bytes); });
            timed(written, [&] { writeVolumeSidebarSnapshot(snapshot); });
        }
        writeFirst = !writeFirst;
    }
    state.counters["bytes"] = double(bytes.size());
    // A ratio of sums, so long iterations weigh more: 1300 ns written against 1000 ns bare in
    // total gives 1.3.
    state.counters["ratio"] = double(written.count()) / double(bare.count());
}

}  // namespace

int main(int argc, char** argv) {
    std::string pattern = "/dev/shm/tessarine-sidebar-bench-XXXXXX";
    // mkdtemp replaces the X's in place, so `pattern` is the real folder from here on.
    if (!mkdtemp(pattern.data())) return 1;
    runtimeFolder() = pattern;
    setenv("XDG_RUNTIME_DIR", pattern.c_str(), 1);
    setenv("TESSARINE_MOUNT_ROOT", (pattern + "/media").c_str(), 1);
    benchmark::RegisterBenchmark("writeVolumeSidebarSnapshot/4storages/inTurn", writeAgainstBareReplace);
    // Made before Initialize, which removes the flags it recognises from argv.
    tessarine::bench::RatioCounterReporter reporter(tessarine::bench::consoleOptions(argc, argv));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (reporter.ratio)
        std::printf(
            "writeVolumeSidebarSnapshot / a bare write, fsync and rename of the same bytes: %.3f (goal <= 1.3)\n",
            *reporter.ratio);
    std::filesystem::remove_all(pattern);
    return 0;
}
