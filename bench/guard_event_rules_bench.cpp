// The event rules' answer to an unlink, a rename and an open with 256 leased
// storages of 64 ancestor folders each in the index, while a publisher
// replaces the snapshot every millisecond, against the same messages and the
// same publisher over an empty index, in the same run, on 1 and 8 threads.
// The figure to watch is each ratio of time per message (goal: at most 3).
// The leased index is measured again with the full table of 128 managed
// operation permits, none of which the messages concern (goal: at most 1.5
// times the permit-free figure), and the permits' match alone with that
// table against an empty one (goal: at most 20).

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_console.h"
#include "guard/events/guard_prototype_service.h"
#include "guard/runtime/operation_grants.h"
#include "platform/dispatch/monotonic_clock.h"
#include "platform/ipc/process_token.h"
#include "platform/random/random_uuid.h"
#include "tests/support/fake_monotonic_clock.h"

namespace {

using namespace tessarine;

constexpr int kLeases = 256;
constexpr int kAncestors = 64;
constexpr int kPermitFolders = 16;
// The permits never expire: the rules' clock stands still.
constexpr uint64_t kIssuedAt = 1'000'000'000'000ull;

enum class Table { empty, leased, leasedWithPermits };

// Answers every response at once, from any thread.
class AnsweringSource final : public GuardEventSource {
public:
    GuardEventSourceCapabilities capabilities() const override { return {true, true, true}; }
    bool connect(Handler, std::string&) override { return true; }
    uint32_t answerPermission(const GuardEventMessage&, bool) override { return guard_event::kRespondSuccess; }
    uint32_t answerOpen(const GuardEventMessage&, uint32_t) override { return guard_event::kRespondSuccess; }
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

// A full table of permits of other processes: deletes, moves to the Trash
// and renames of storage files each under a folder chain of its own.
StorageGuardOperationGrants fullPermitTable() {
    StorageGuardOperationGrants grants;
    for (uint64_t permit = 0; permit < StorageGuardOperationGrants::kMaximumEntries; ++permit) {
        const std::string folder = "/home/u/Projects/p" + std::to_string(permit);
        StorageGuardNodeSet frozen;
        for (uint64_t level = 0; level < kPermitFolders; ++level)
            frozen.insert({1, 3'000'000 + permit * kPermitFolders + level, 0, 0});
        StorageGuardOperationSpec spec;
        spec.action = StorageGuardOperationSpec::Action(permit % 3);
        spec.sourcePath = folder + "/s.tvc";
        spec.source = {1, 4'000'000 + permit, 0, 0};
        spec.sourceParent = {1, 3'000'000 + permit * kPermitFolders, 0, 0};
        if (spec.action != StorageGuardOperationSpec::Action::delete_) {
            spec.destinationPath =
                folder +
                (spec.action == StorageGuardOperationSpec::Action::trash ? "/.local/share/Trash/files" : "/r.tvc");
            spec.destinationParent = {1, 3'000'000 + permit * kPermitFolders + 1, 0, 0};
        }
        frozen.insert(spec.source);
        std::vector<uint8_t> peer(ProcessToken::kSize, 0);
        peer[0] = uint8_t(permit);
        if (!grants.issue(randomUuid(), peer, spec, frozen, kIssuedAt)) std::abort();
    }
    return grants;
}

// The rules over one memory whose snapshot a thread replaces every millisecond.
struct Index {
    std::shared_ptr<StorageGuardMountedMemory> memory = std::make_shared<StorageGuardMountedMemory>();
    AnsweringSource source;
    std::unique_ptr<GuardPrototypeService> service;
    std::jthread publisher;

    explicit Index(Table table) {
        const bool leased = table != Table::empty;
        memory->setEnabled(true);
        if (table == Table::leasedWithPermits)
            memory->withOperations([](StorageGuardOperationGrants& grants) { grants = fullPermitTable(); });
        GuardPrototypeService::Services services;
        services.memory = memory;
        services.clock = std::make_shared<FakeMonotonicClock>(std::chrono::nanoseconds(kIssuedAt));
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

Index& index(Table table) {
    static Index permits(Table::leasedWithPermits), full(Table::leased), empty(Table::empty);
    return table == Table::empty ? empty : table == Table::leased ? full : permits;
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
    message.action = GuardEventAction::permission;
    message.deadline = UINT64_MAX;
    if (kind == "unlink") {
        message.kind = GuardEventKind::unlink;
        message.target = unrelatedFile("/home/u/Documents/report.odt", 7, S_IFREG | 0644);
    } else if (kind == "rename") {
        message.kind = GuardEventKind::rename;
        message.target = unrelatedFile("/home/u/Documents/Old", 8, S_IFDIR | 0755);
        message.destinationExisting = true;
        message.destination = unrelatedFile("/home/u/Documents/New", 9, S_IFDIR | 0755);
    } else {
        message.kind = GuardEventKind::open;
        message.target = unrelatedFile("/home/u/Documents/report.odt", 7, S_IFREG | 0644);
    }
    return message;
}

void rules(benchmark::State& state, std::string kind, Table table) {
    GuardPrototypeService& service = *index(table).service;
    const GuardEventMessage event = message(kind);
    for (auto _ : state) service.handleMessage(event);
    state.SetItemsProcessed(state.iterations());
}

// The permits' answer to another process's unlink or rename of a file none of them concerns.
void match(benchmark::State& state, bool unlink, bool permits) {
    StorageGuardOperationGrants grants = permits ? fullPermitTable() : StorageGuardOperationGrants();
    StorageGuardOperationEvent event;
    event.peer = std::vector<uint8_t>(ProcessToken::kSize, 0xEE);
    event.deleting = unlink;
    event.source = {1, 7, 0, 0};
    event.sourcePath = "/home/u/Documents/report.tvc";
    event.regularSource = true;
    if (unlink) {
        event.sourceParent = {1, 6, 0, 0};
    } else {
        event.destinationParent = {1, 6, 0, 0};
        event.destinationName = "report old.tvc";
    }
    for (auto _ : state)
        if (grants.match(event, kIssuedAt) != StorageGuardOperationVerdict::noVerdict) state.SkipWithError("a verdict");
    state.SetItemsProcessed(state.iterations());
}

const char* tableName(Table table) {
    return table == Table::empty ? "/empty" : table == Table::leased ? "/leased" : "/leased+permits";
}

std::string benchName(const std::string& kind, Table table, int threads) {
    return "rules/" + kind + tableName(table) + "/threads" + std::to_string(threads);
}

std::string matchName(bool unlink, bool permits) {
    return std::string("match/") + (unlink ? "unlink" : "rename") + (permits ? "/permits128" : "/empty");
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> kinds = {"unlink", "rename", "open"};
    for (const std::string& kind : kinds)
        for (const int threads : {1, 8})
            for (const Table table : {Table::leasedWithPermits, Table::leased, Table::empty})
                benchmark::RegisterBenchmark(benchName(kind, table, threads).c_str(), rules, kind, table)
                    ->Threads(threads)
                    ->Repetitions(5)
                    ->MinTime(0.2);
    for (const bool unlink : {true, false})
        for (const bool permits : {true, false})
            benchmark::RegisterBenchmark(matchName(unlink, permits).c_str(), match, unlink, permits)
                ->Repetitions(5)
                ->MinTime(0.2);
    int count = argc;
    tessarine::bench::SampleReporter reporter(tessarine::bench::consoleOptions(count, argv));
    benchmark::Initialize(&count, argv);
    if (benchmark::ReportUnrecognizedArguments(count, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nEvent rules with %d leases x %d ancestors over an empty index, snapshots replaced every ms:\n",
                kLeases, kAncestors);
    // Each line: how many times longer a message takes with `measured` than with `base`.
    const auto ratio = [&](const std::string& label, const std::string& measured, const std::string& base) {
        const double slow = reporter.median(measured), fast = reporter.median(base);
        if (slow > 0 && fast > 0)
            std::printf("%-28s %12.0f/s against %12.0f/s, ratio %6.2f (%s of %zu)\n", label.c_str(), slow, fast,
                        fast / slow, reporter.figureName(measured), reporter.sampleCount(measured));
    };
    for (const std::string& kind : kinds)
        for (const int threads : {1, 8})
            ratio(kind + " " + std::to_string(threads) + " thread(s), leased", benchName(kind, Table::leased, threads),
                  benchName(kind, Table::empty, threads));
    std::printf("\nThe leased index with %zu permits of other files, against none (goal: at most 1.5):\n",
                StorageGuardOperationGrants::kMaximumEntries);
    for (const std::string& kind : kinds)
        for (const int threads : {1, 8})
            ratio(kind + " " + std::to_string(threads) + " thread(s), permits",
                  benchName(kind, Table::leasedWithPermits, threads), benchName(kind, Table::leased, threads));
    std::printf(
        "\nThe permits' match alone, %zu permits none of which is a candidate, against an empty table "
        "(goal: at most 20):\n",
        StorageGuardOperationGrants::kMaximumEntries);
    for (const bool unlink : {true, false})
        ratio(unlink ? "unlink" : "rename", matchName(unlink, true), matchName(unlink, false));
    benchmark::Shutdown();
    return 0;
}
