// Listing 1,000 saved passwords (accounts, one read and one decode per item,
// the sort) against 1,000 bare reads of the same items, both on the
// hand-over store on tmpfs and timed in the same iterations. accounts_ms is
// the store's listing alone, part of loadAll.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/records/saved_passwords.h"
#include "platform/keychain/hand_over_keychain_items.h"
#include "platform/random/random_uuid.h"
#include "tests/support/memory_keychain_items.h"
#include "tests/support/scoped_keychain_value.h"

namespace {

using namespace tessarine;
using Clock = std::chrono::steady_clock;

constexpr int kItems = 1000;

void BM_LoadAllAgainstReads(benchmark::State& state) {
    char root[] = "/dev/shm/tessarine-saved-bench-XXXXXX";
    if (!mkdtemp(root)) std::abort();
    const std::string base = root;
    auto store = std::make_shared<HandOverKeychainItems>(base + "/keychain", base.size());
    ScopedKeychainValue scope(store);
    std::vector<std::string> accounts;
    for (int i = 0; i < kItems; ++i) {
        const Uuid identifier = randomUuid();
        // Names in no particular order, with digit runs to compare by value.
        SavedPasswordStore::save("password " + std::to_string(i), identifier,
                                 "Storage " + std::to_string((i * 7919) % kItems),
                                 "/home/user/Documents/storage-" + std::to_string(i) + ".tvc");
        accounts.push_back(identifier.text());
    }

    // The bare reads visit the items in the store's listing order, as loadAll does.
    accounts = store->accounts(SavedPasswordStore::service);

    Clock::duration listing{}, reads{}, listingAccounts{};
    const auto timeLoadAll = [&] {
        const auto begin = Clock::now();
        auto entries = SavedPasswordStore::loadAll();
        listing += Clock::now() - begin;
        if (entries.size() != size_t(kItems)) std::abort();
        benchmark::DoNotOptimize(entries);
    };
    const auto timeReads = [&] {
        const auto begin = Clock::now();
        for (const auto& account : accounts) {
            auto result = KeychainBackend::shared().perform(
                [&](KeychainItems& items) { return items.read(SavedPasswordStore::service, account); });
            benchmark::DoNotOptimize(result);
        }
        reads += Clock::now() - begin;
    };
    bool loadAllFirst = true;
    for (auto _ : state) {
        // Alternating which goes first spreads cache effects over both.
        if (loadAllFirst) {
            timeLoadAll();
            timeReads();
        } else {
            timeReads();
            timeLoadAll();
        }
        loadAllFirst = !loadAllFirst;

        // The store's own listing, which loadAll makes once.
        const auto begin = Clock::now();
        auto listed = KeychainBackend::shared().perform(
            [&](KeychainItems& items) { return items.accounts(SavedPasswordStore::service); });
        listingAccounts += Clock::now() - begin;
        benchmark::DoNotOptimize(listed);
    }
    const double n = double(state.iterations());
    state.counters["loadAll_ms"] = std::chrono::duration<double, std::milli>(listing).count() / n;
    state.counters["reads_ms"] = std::chrono::duration<double, std::milli>(reads).count() / n;
    state.counters["accounts_ms"] = std::chrono::duration<double, std::milli>(listingAccounts).count() / n;
    state.counters["ratio_goal_le_1.3"] = double(listing.count()) / double(reads.count());
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
}
BENCHMARK(BM_LoadAllAgainstReads)->Unit(benchmark::kMillisecond);

// The same listing over items in memory: what loadAll adds to the store's
// calls (decoding, wiping, sorting), per item.
void BM_LoadAllInMemory(benchmark::State& state) {
    ScopedKeychainValue scope(std::make_shared<MemoryKeychainItems>());
    for (int i = 0; i < kItems; ++i)
        SavedPasswordStore::save("password " + std::to_string(i), randomUuid(),
                                 "Storage " + std::to_string((i * 7919) % kItems),
                                 "/home/user/Documents/storage-" + std::to_string(i) + ".tvc");
    for (auto _ : state) {
        auto entries = SavedPasswordStore::loadAll();
        if (entries.size() != size_t(kItems)) std::abort();
        benchmark::DoNotOptimize(entries);
    }
    state.counters["per_item_us"] = benchmark::Counter(double(state.iterations()) * kItems,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LoadAllInMemory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
