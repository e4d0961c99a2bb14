// The kernel mount scan's parser against libmount: both read one 5,000-entry
// mountinfo file made by the benchmark (bind mounts with escaped names, FUSE
// mounts with their options). The figure is parse time / libmount's time,
// both medians of one run; the goal is at most 1.

#include <benchmark/benchmark.h>
#include <libmount/libmount.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "app/volumes/system/kernel_mounts.h"
#include "bench/bench_console.h"

namespace {

constexpr int kEntries = 5000;
// Set by main before the benchmarks run; both of them read this path.
std::string mountInfoFile;

// Cycles through three line shapes, which differ in escapes and in the optional fields before the
// lone "-": one, two or none. A parser that assumes a fixed number of fields would fail on this
// mix.
void writeMountInfo(const std::string& path) {
    std::ofstream out(path);
    for (int i = 0; i < kEntries; ++i) {
        // Mount ids run from 100 to 5099, so no two lines share one.
        const int id = 100 + i;
        // The doubled backslash puts the four characters \040 in the file, which is how mountinfo
        // writes a space.
        if (i % 3 == 0) {
            out << id << " 35 0:" << (60 + i % 200) << " / /media/user/Storage\\040number\\040" << i
                << " rw,nosuid,nodev,noexec,relatime shared:" << i
                << " - fuse.tessarine /home/user/Documents/Vault\\040" << i
                << ".tvc ro,user_id=1000,group_id=1000,default_permissions\n";
        } else if (i % 3 == 1) {
            // Here \011 stands for a tab and \134 for a backslash, so decoding is tested beyond
            // spaces.
            out << id << " 35 8:" << (i % 16) << " /srv/export" << i << " /srv/bind/tab\\011and\\134slash" << i
                << " rw,relatime shared:1 master:2 - ext4 /dev/sda" << (i % 16 + 1) << " rw,errors=remount-ro\n";
        } else {
            out << id << " 35 0:" << (30 + i % 100) << " / /run/user/1000/doc" << i
                << " rw,nosuid,nodev,relatime - tmpfs tmpfs rw,size=1048576k,mode=700,uid=1000,gid=1000,inode64\n";
        }
    }
}

// The file is read inside the timed loop because libmount's call reads it too; timing the parse
// alone would favour this side.
void BM_KernelMountsParse(benchmark::State& state) {
    std::string text;  // as the scan keeps its room between scans
    for (auto _ : state) {
        tessarine::readMountInfoText(mountInfoFile.c_str(), text);
        const auto entries = tessarine::KernelMountTable::parse(text);
        // A parser that dropped lines would look faster, so a wrong count fails the benchmark.
        if (entries.size() != size_t(kEntries)) state.SkipWithError("wrong entry count");
        benchmark::DoNotOptimize(entries.data());
    }
    // Turns the result into entries per second, the figure main compares.
    state.SetItemsProcessed(int64_t(state.iterations()) * kEntries);
}

void BM_LibmountParse(benchmark::State& state) {
    for (auto _ : state) {
        // A new table for each pass, released inside the loop, so building and freeing the entries
        // counts here as it does for the vector above.
        libmnt_table* table = mnt_new_table();
        if (mnt_table_parse_file(table, mountInfoFile.c_str()) != 0 || mnt_table_get_nents(table) != kEntries)
            state.SkipWithError("libmount did not parse the table");
        mnt_unref_table(table);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kEntries);
}

BENCHMARK(BM_KernelMountsParse)->Repetitions(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibmountParse)->Repetitions(9)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    char pattern[] = "/tmp/tessarine-mountinfo-XXXXXX";
    // Creates the file to reserve a unique name; the descriptor is closed because writeMountInfo
    // opens the file again by path.
    const int fd = mkstemp(pattern);
    if (fd < 0) return 1;
    close(fd);
    mountInfoFile = pattern;
    writeMountInfo(mountInfoFile);
    const auto options = tessarine::bench::consoleOptions(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Comes after Initialize, which takes the flags it knows out of argv; whatever remains is
    // unknown.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    tessarine::bench::SampleReporter reporter(options);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double own = reporter.median("BM_KernelMountsParse"), libmount = reporter.median("BM_LibmountParse");
    if (own > 0 && libmount > 0) {
        // The medians are rates, so the time ratio is libmount's rate over the parser's: 4 million
        // entries/s against libmount's 2 million gives 0.50, half the time.
        std::printf(
            "\nmountinfo of %d entries, %s entries/s: scan parser %.3g, libmount %.3g: time ratio %.2f "
            "(goal <= 1)\n",
            kEntries, reporter.figureName("BM_KernelMountsParse"), own, libmount, libmount / own);
    }
    unlink(mountInfoFile.c_str());
    benchmark::Shutdown();
    return 0;
}
