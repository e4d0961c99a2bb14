// Listing a storage library of 100 entries (each entry's bookmark resolved,
// its file looked at, its first 4096 bytes fingerprinted and its saved
// password looked up) against 100 bare reads of the saved passwords plus 100
// fingerprints of the same files, on a Secret Service of the benchmark's own
// and timed in the same iterations. The ratio is the figure to watch (goal:
// at most 1.3).

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/records/saved_passwords.h"
#include "app/records/storage_file_fingerprint.h"
#include "app/ui/library/live_saved_storage_library_hooks.h"
#include "platform/defaults/user_defaults.h"
#include "tests/support/secret_service_keychain.h"
#include "tests/support/temporary_folder.h"

namespace {

using namespace tessarine;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 100;

QCoro::Task<size_t> listedCount(SavedStorageLibrary& library) { co_return (co_await library.items()).size(); }

QCoro::Task<bool> added(SavedStorageLibrary& library, std::string path) {
    co_return co_await library.add(StorageURL::fileURL(std::move(path)), true);
}

void BM_ItemsAgainstBareReads(benchmark::State& state) {
    testing::TestSecretService secrets;
    if (!secrets.skipReason().empty() || !secrets.failure().empty()) {
        state.SkipWithError("no Secret Service of the benchmark's own");
        return;
    }
    testing::SecretServiceKeychain keychain(secrets);
    testing::TemporaryFolder folder;
    SavedStorageLibrary library(
        std::make_unique<LiveSavedStorageLibraryHooks>(std::make_shared<UserDefaults>(folder.file("defaults.json"))));
    std::vector<std::string> files;
    std::vector<Uuid> identifiers;
    for (int i = 0; i < kEntries; ++i) {
        files.push_back(folder.file("storage-" + std::to_string(i) + ".tvc"));
        std::ofstream(files.back()) << std::string(4096, char('a' + i % 26)) << i;
        identifiers.push_back(StorageFileFingerprint(files.back()).identifier());
        // Every other storage has a saved password.
        if (i % 2 == 0) SavedPasswordStore::save("password", identifiers.back(), "Storage", files.back());
        if (!QCoro::waitFor(added(library, files.back()))) std::abort();
    }

    Clock::duration listing{}, bare{};
    const auto timeListing = [&] {
        const auto begin = Clock::now();
        if (QCoro::waitFor(listedCount(library)) != size_t(kEntries)) std::abort();
        listing += Clock::now() - begin;
    };
    // Off the main thread, as the library's own work runs.
    const auto timeBare = [&] {
        const auto begin = Clock::now();
        std::thread reader([&] {
            for (int i = 0; i < kEntries; ++i) {
                benchmark::DoNotOptimize(StorageFileFingerprint(files[size_t(i)]).identifier());
                benchmark::DoNotOptimize(SavedPasswordStore::hasPassword(identifiers[size_t(i)]));
            }
        });
        reader.join();
        bare += Clock::now() - begin;
    };
    bool listingFirst = true;
    for (auto _ : state) {
        // Alternating which goes first spreads cache effects over both.
        if (listingFirst) {
            timeListing();
            timeBare();
        } else {
            timeBare();
            timeListing();
        }
        listingFirst = !listingFirst;
    }
    const double n = double(state.iterations());
    state.counters["items_ms"] = std::chrono::duration<double, std::milli>(listing).count() / n;
    state.counters["bare_ms"] = std::chrono::duration<double, std::milli>(bare).count() / n;
    state.counters["ratio_goal_le_1.3"] = double(listing.count()) / double(bare.count());
}
BENCHMARK(BM_ItemsAgainstBareReads)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The library's tasks resume on this thread's event loop.
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
