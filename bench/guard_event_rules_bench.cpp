// The event rules' answer to an unlink, a rename and an open with 256 leased
// storages of 64 ancestor folders each in the index, while a publisher
// replaces the snapshot every millisecond, against the same messages and the
// same publisher over an empty index, in the same run, on 1 and 8 threads.
// The figure to watch is each ratio of time per message (goal: at most 3).

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_console.h"
#include "guard/events/guard_prototype_service.h"

namespace {

using namespace tessarine;

constexpr int kLeases = 256;
constexpr int kAncestors = 64;

// Answers every response at once, from any thread.
class AnsweringSource final : public GuardEventSource {
public:
    GuardEventSourceCapabilities capabilities() const override { return {true, true, true}; }
    bool connect(Handler, std::string&) override { return true; }
    uint32_t respondAuth(const GuardEventMessage&, bool) override { return guard_event::kRespondSuccess; }
    uint32_t respondFlags(const GuardEventMessage&, uint32_t) override { return guard_event::kRespondSuccess; }
};

std::shared_ptr<const StorageGuardMountedSnapshot> leasedSnapshot() {
    auto snapshot = std::make_shared<StorageGuardMountedSnapshot>();
    for (uint64_t lease = 0; lease < kLeases; ++lease) {
        const StorageGuardNodeID file{1, 1'000'000 + lease, 0, 0};
        snapshot->files.insert(file);
        if (lease % 2) snapshot->readerFiles.insert(file);
        for (uint64_t level = 0; level < kAncestors; ++level)
            snapshot->directories.insert({1, 2'000'000 + lease * kAncestors + level, 0, 0});
    }
    return snapshot;
}

// The rules over one memory whose snapshot a thread replaces every millisecond.
struct Index {
    std::shared_ptr<StorageGuardMountedMemory> memory = std::make_shared<StorageGuardMountedMemory>();
    AnsweringSource source;
    std::unique_ptr<GuardPrototypeService> service;
    std::jthread publisher;

    explicit Index(bool leased) {
        memory->setEnabled(true);
        GuardPrototypeService::Services services;
        services.memory = memory;
        service = std::make_unique<GuardPrototypeService>(source, std::move(services));
        service->markControlReady();
        const auto first = leased ? leasedSnapshot() : std::make_shared<StorageGuardMountedSnapshot>();
        const auto second = leased ? leasedSnapshot() : std::make_shared<StorageGuardMountedSnapshot>();
        memory->publish(first);
        publisher = std::jthread([this, first, second](std::stop_token stop) {
            for (bool flip = false; !stop.stop_requested(); flip = !flip) {
                memory->publish(flip ? first : second);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
};

Index& index(bool leased) {
    static Index full(true), empty(false);
    return leased ? full : empty;
}

GuardEventFile unrelatedFile(std::string path, uint64_t inode, uint32_t mode) {
    GuardEventFile file;
    file.path = std::move(path);
    file.device = 1;
    file.inode = inode;
    file.mode = mode;
    return file;
}

// What every file operation of the machine looks like to the rules: files
// and folders outside the index.
GuardEventMessage message(const std::string& kind) {
    GuardEventMessage message;
    message.version = 4;
    message.action = GuardActionType::auth;
    message.deadline = UINT64_MAX;
    if (kind == "unlink") {
        message.eventType = guard_event::kAuthUnlink;
        message.target = unrelatedFile("/home/u/Documents/report.odt", 7, S_IFREG | 0644);
    } else if (kind == "rename") {
        message.eventType = guard_event::kAuthRename;
        message.target = unrelatedFile("/home/u/Documents/Old", 8, S_IFDIR | 0755);
        message.destinationExisting = true;
        message.destination = unrelatedFile("/home/u/Documents/New", 9, S_IFDIR | 0755);
    } else {
        message.eventType = guard_event::kAuthOpen;
        message.target = unrelatedFile("/home/u/Documents/report.odt", 7, S_IFREG | 0644);
    }
    return message;
}

void rules(benchmark::State& state, std::string kind, bool leased) {
    GuardPrototypeService& service = *index(leased).service;
    const GuardEventMessage event = message(kind);
    for (auto _ : state) service.handleMessage(event);
    state.SetItemsProcessed(state.iterations());
}

std::string benchName(const std::string& kind, bool leased, int threads) {
    return "rules/" + kind + (leased ? "/leased" : "/empty") + "/threads" + std::to_string(threads);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> kinds = {"unlink", "rename", "open"};
    for (const std::string& kind : kinds)
        for (const int threads : {1, 8})
            for (const bool leased : {true, false})
                benchmark::RegisterBenchmark(benchName(kind, leased, threads).c_str(), rules, kind, leased)
                    ->Threads(threads)
                    ->Repetitions(5)
                    ->MinTime(0.2);
    int count = argc;
    tessarine::bench::SampleReporter reporter(tessarine::bench::consoleOptions(count, argv));
    benchmark::Initialize(&count, argv);
    if (benchmark::ReportUnrecognizedArguments(count, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nEvent rules with %d leases x %d ancestors over an empty index, snapshots replaced every ms:\n",
                kLeases, kAncestors);
    for (const std::string& kind : kinds)
        for (const int threads : {1, 8}) {
            const std::string leased = benchName(kind, true, threads);
            const double full = reporter.median(leased), empty = reporter.median(benchName(kind, false, threads));
            if (full > 0 && empty > 0)
                std::printf("%-6s %d thread(s): leased %10.0f/s, empty %10.0f/s, ratio %5.2f (%s of %zu)\n",
                            kind.c_str(), threads, full, empty, empty / full, reporter.figureName(leased),
                            reporter.sampleCount(leased));
        }
    benchmark::Shutdown();
    return 0;
}
