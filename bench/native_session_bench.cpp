// The native session store. One journal write of a session record, on ext4
// and on tmpfs, against the bare calls it is built from (write, fsync,
// rename, folder fsync of the same bytes in the same folder); and a whole open
// and close with fake operations whose persist writes each record through the
// journal on a blocking-work thread, against the same number of journal
// writes alone. Both figures are measured in one run and printed as ratios;
// the "in turn" ones alternate the two sides within each iteration, which
// keeps a shared disk's drifting load out of the ratio. The open and close on
// tmpfs has no goal: without a disk's flushes it shows the hops to the
// blocking-work pool.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "app/runtime/blocking_work.h"
#include "app/volumes/native/native_tvc_session.h"
#include "platform/random/random_uuid.h"
#include "registry/hand_over_records.h"
#include "sector/native/native_tvc_journal.h"
#include "tests/support/scripted_native_session_hooks.h"

namespace {

using tessarine::NativeTVCImage;
using tessarine::NativeTVCServiceIdentity;
using tessarine::NativeTVCServiceMount;
using tessarine::NativeTVCVolume;
using tessarine::randomUuid;
using tessarine::StorageURL;
using tessarine::Uuid;
using Registration = tessarine::SectorProbeRegistration;
using Session = tessarine::NativeTVCSession<Registration>;

std::map<std::string, std::string>& folders() {
    static std::map<std::string, std::string> table;
    return table;
}

std::string makeFolder(const std::string& parent) {
    std::string pattern = parent + "/tessarine-native-bench-XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    return pattern;
}

Registration benchRegistration(const Uuid& requestID) {
    Registration r;
    r.version = 4;
    r.requestID = requestID;
    r.identifier = requestID;
    r.headerDigest = std::vector<uint8_t>(32, 1);
    r.geometry = std::vector<uint8_t>(64, 2);
    return r;
}

// A mounted session's record, about the size the application writes.
std::string mountedRecord() {
    const Uuid id = randomUuid();
    Session::Snapshot s(id, StorageURL::fileURL("/home/user/Documents/storage.tvc"));
    s.phase = tessarine::NativeTVCSessionPhase::mounted;
    s.registration = benchRegistration(id);
    s.serviceURL = StorageURL::fileURL("/media/user/.service");
    s.serviceIdentity = NativeTVCServiceIdentity{1234567890123ull, "service"};
    s.image = NativeTVCImage{"/dev/loop9", StorageURL::fileURL("/media/user/.service/disk.raw"), 77, randomUuid(),
                             std::nullopt};
    s.volumes = {NativeTVCVolume{"/dev/loop9p1", "0C2E", "ext4", StorageURL::fileURL("/media/user/Inner")}};
    return s.encode();
}

// A fresh temporary name each time, as the journal makes one.
void bareReplace(const std::string& folder, const std::string& bytes) {
    static unsigned long long counter = 0;
    char temporary[64];
    std::snprintf(temporary, sizeof temporary, ".bare-%020llu.pending", ++counter);
    const int directory = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int fd = openat(directory, temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (directory < 0 || fd < 0) std::abort();
    if (write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) std::abort();
    if (fsync(fd) != 0 || renameat(directory, temporary, directory, "bare.json") != 0 || fsync(directory) != 0)
        std::abort();
    close(fd);
    close(directory);
}

void journalWrite(benchmark::State& state, const std::string& fs) {
    const std::string record = mountedRecord();
    const StorageURL target = StorageURL::fileURL(folders().at(fs) + "/record.json");
    for (auto _ : state) tessarine::NativeTVCJournal::write(record, target);
}

void bareWrite(benchmark::State& state, const std::string& fs) {
    const std::string record = mountedRecord();
    for (auto _ : state) bareReplace(folders().at(fs), record);
}

// Both in turn, so that drifting load on a shared disk weighs on each alike;
// the ratio of their summed times is kept as a counter.
void journalAgainstBare(benchmark::State& state, const std::string& fs) {
    const std::string record = mountedRecord();
    const StorageURL target = StorageURL::fileURL(folders().at(fs) + "/record.json");
    std::chrono::nanoseconds journal{0}, bare{0};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        tessarine::NativeTVCJournal::write(record, target);
        const auto middle = std::chrono::steady_clock::now();
        bareReplace(folders().at(fs), record);
        const auto end = std::chrono::steady_clock::now();
        journal += middle - start;
        bare += end - middle;
    }
    state.counters["ratio"] = double(journal.count()) / double(bare.count());
}

// Fake operations that answer at once; persist writes the record through the
// journal off the main thread, as the application does.
std::unique_ptr<Session::Hooks> benchHooks(const std::string& folder, int& writes) {
    tessarine::testing::ScriptedNativeSessionHooks<Registration>::Scripts h;
    h.registerSource = [](std::string, Uuid id) -> QCoro::Task<Registration> { co_return benchRegistration(id); };
    h.mountService = [](Registration) -> QCoro::Task<NativeTVCServiceMount> {
        co_return NativeTVCServiceMount{StorageURL::fileURL("/media/user/.service"),
                                        NativeTVCServiceIdentity{1234567890123ull, "service"}};
    };
    h.attachImage = [](StorageURL url, Registration) -> QCoro::Task<NativeTVCImage> {
        co_return NativeTVCImage{"/dev/loop9", StorageURL::fileURL(url.path() + "/disk.raw"), 77, std::nullopt,
                                 std::nullopt};
    };
    h.mountNativeVolumes = [](NativeTVCImage, Registration) -> QCoro::Task<std::vector<NativeTVCVolume>> {
        co_return std::vector<NativeTVCVolume>{
            NativeTVCVolume{"/dev/loop9p1", "0C2E", "ext4", StorageURL::fileURL("/media/user/Inner")}};
    };
    h.detachImage = [](auto, auto, auto, auto) -> QCoro::Task<> { co_return; };
    h.unmountService = [](auto, auto, auto) -> QCoro::Task<> { co_return; };
    h.retireRegistration = [](Registration) -> QCoro::Task<> { co_return; };
    h.releaseSource = []() -> QCoro::Task<> { co_return; };
    h.persist = [folder, &writes](Session::Snapshot snapshot) -> QCoro::Task<> {
        ++writes;
        const std::string bytes = snapshot.encode();
        const StorageURL target = StorageURL::fileURL(folder + "/" + snapshot.requestID.text() + ".json");
        auto work = [bytes, target] { tessarine::NativeTVCJournal::write(bytes, target); };
        QCoro::Task<> writing = tessarine::runBlockingWork(tessarine::WorkPriority::userInitiated, std::move(work));
        co_await std::move(writing);
    };
    h.changed = [](const Session::Snapshot&) {};
    return std::make_unique<tessarine::testing::ScriptedNativeSessionHooks<Registration>>(std::move(h));
}

int writesPerOpenAndClose = 0;

void openAndClose(benchmark::State& state) {
    const std::string folder = folders().at("ext4");
    for (auto _ : state) {
        int writes = 0;
        Session session(StorageURL::fileURL("/home/user/Documents/storage.tvc"), randomUuid(),
                        benchHooks(folder, writes));
        auto run = [](Session& s) -> QCoro::Task<int> {
            QCoro::Task<Session::Snapshot> opening = s.open("password", true);
            co_await std::move(opening);
            QCoro::Task<> closing = s.close(false);
            co_await std::move(closing);
            co_return 0;
        };
        QCoro::waitFor(run(session));
        writesPerOpenAndClose = writes;
    }
}

// One open and close and as many journal writes of a session record alone,
// in turn in every iteration (which goes first alternates) so that drifting
// load on a shared disk weighs on both alike; the ratio of their summed times
// is kept as a counter.
void openAndCloseAgainstWrites(benchmark::State& state, const std::string& fs) {
    const std::string folder = folders().at(fs);
    const std::string record = mountedRecord();
    const StorageURL alone = StorageURL::fileURL(folder + "/alone-in-turn.json");
    std::chrono::nanoseconds session{0}, journal{0};
    int writes = 0;
    const auto openAndCloseOnce = [&] {
        writes = 0;
        const auto start = std::chrono::steady_clock::now();
        {
            Session opened(StorageURL::fileURL("/home/user/Documents/storage.tvc"), randomUuid(),
                           benchHooks(folder, writes));
            auto run = [](Session& s) -> QCoro::Task<int> {
                QCoro::Task<Session::Snapshot> opening = s.open("password", true);
                co_await std::move(opening);
                QCoro::Task<> closing = s.close(false);
                co_await std::move(closing);
                co_return 0;
            };
            QCoro::waitFor(run(opened));
        }
        session += std::chrono::steady_clock::now() - start;
    };
    const auto writeAlone = [&](int count) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) tessarine::NativeTVCJournal::write(record, alone);
        journal += std::chrono::steady_clock::now() - start;
    };
    bool sessionFirst = true;
    for (auto _ : state) {
        if (sessionFirst) {
            openAndCloseOnce();
            writeAlone(writes);
        } else {
            writeAlone(writes);
            openAndCloseOnce();
        }
        sessionFirst = !sessionFirst;
    }
    state.counters["ratio"] = double(session.count()) / double(journal.count());
    state.counters["writes"] = writes;
}

// The same number of journal writes of a session record, without a session.
void journalWritesOfOneSession(benchmark::State& state) {
    const std::string record = mountedRecord();
    const StorageURL target = StorageURL::fileURL(folders().at("ext4") + "/alone.json");
    for (auto _ : state)
        for (int i = 0; i < writesPerOpenAndClose; ++i) tessarine::NativeTVCJournal::write(record, target);
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            times[run.benchmark_name()] = run.GetAdjustedRealTime();
            if (const auto ratio = run.counters.find("ratio"); ratio != run.counters.end())
                ratios[run.benchmark_name()] = ratio->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
    std::map<std::string, double> ratios;
};

}  // namespace

int main(int argc, char** argv) {
    // No main thread is registered: the journal refuses the main thread, and
    // the benchmarks of bare journal writes call it directly.
    QCoreApplication application(argc, argv);
    folders()["ext4"] = makeFolder("/var/tmp");
    folders()["tmpfs"] = makeFolder("/dev/shm");
    for (const char* fs : {"ext4", "tmpfs"}) {
        benchmark::RegisterBenchmark((std::string("journal/") + fs).c_str(), journalWrite, std::string(fs));
        benchmark::RegisterBenchmark((std::string("bare/") + fs).c_str(), bareWrite, std::string(fs));
        benchmark::RegisterBenchmark((std::string("alternating/") + fs).c_str(), journalAgainstBare, std::string(fs));
    }
    // The session first: it tells how many writes one open and close makes.
    benchmark::RegisterBenchmark("openAndClose", openAndClose);
    benchmark::RegisterBenchmark("journalWritesOfOneSession", journalWritesOfOneSession);
    for (const char* fs : {"ext4", "tmpfs"})
        benchmark::RegisterBenchmark((std::string("openAndClose/inTurn/") + fs).c_str(), openAndCloseAgainstWrites,
                                     std::string(fs));
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* fs : {"ext4", "tmpfs"}) {
        const auto journal = reporter.times.find(std::string("journal/") + fs);
        const auto bare = reporter.times.find(std::string("bare/") + fs);
        if (journal != reporter.times.end() && bare != reporter.times.end())
            std::printf("journal write / bare replace on %s: %.3f (goal <= 1.2)\n", fs, journal->second / bare->second);
        const auto alternating = reporter.ratios.find(std::string("alternating/") + fs);
        if (alternating != reporter.ratios.end())
            std::printf("journal write / bare replace on %s, measured in turn: %.3f (goal <= 1.2)\n", fs,
                        alternating->second);
    }
    const auto session = reporter.times.find("openAndClose");
    const auto writes = reporter.times.find("journalWritesOfOneSession");
    if (session != reporter.times.end() && writes != reporter.times.end())
        std::printf("open and close / its %d journal writes: %.3f (goal <= 1.3)\n", writesPerOpenAndClose,
                    session->second / writes->second);
    for (const char* fs : {"ext4", "tmpfs"}) {
        const auto inTurn = reporter.ratios.find(std::string("openAndClose/inTurn/") + fs);
        if (inTurn != reporter.ratios.end())
            std::printf("open and close / its journal writes on %s, measured in turn: %.3f (%s)\n", fs, inTurn->second,
                        std::string_view(fs) == "ext4"
                            ? "goal <= 1.3"
                            : "no goal: shows the hops to the blocking-work pool, which a disk's flushes hide");
    }
    for (const auto& [fs, folder] : folders()) std::filesystem::remove_all(folder);
    return 0;
}
