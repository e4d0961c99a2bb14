// One sector-probe claim (its store calls and the /proc identity) against the
// same number of bare store reads, both on the hand-over store on tmpfs and
// timed in the same iterations. The claim makes four store calls: the receipt
// add, the registration and closed-marker reads and the credential take. The
// claim reads this process's identity from /proc once; what a fresh read of
// it costs is printed beside the ratio.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/keychain/hand_over_keychain_items.h"
#include "platform/random/random_uuid.h"
#include "registry/credential_envelope.h"
#include "registry/hand_over_services.h"
#include "registry/sector_probe_claim.h"
#include "tests/support/scoped_keychain_value.h"

namespace {

using namespace tessarine;
using Clock = std::chrono::steady_clock;

constexpr int kStoreCallsPerClaim = 4;

std::span<const uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

SectorProbeRegistration benchRegistration() {
    SectorProbeRegistration r;
    r.version = 3;
    r.requestID = randomUuid();
    r.identifier = randomUuid();
    r.owner = uint32_t(getuid());
    r.sourceDevice = 7;
    r.sourceInode = 11;
    r.sourceLength = 1 << 20;
    r.headerDigest.assign(32, 3);
    r.geometry.assign(64, 1);
    r.logicalSize = 1 << 20;
    r.createdAt = ReferenceDate::now().adding(-1);
    r.expiresAt = r.createdAt.adding(300);
    return r;
}

void BM_ClaimAgainstReads(benchmark::State& state) {
    char root[] = "/dev/shm/tessarine-claim-bench-XXXXXX";
    if (!mkdtemp(root)) std::abort();
    const std::string base = root;
    auto store = std::make_shared<HandOverKeychainItems>(base + "/keychain", base.size());
    ScopedKeychainValue scope(store);
    const auto g = benchRegistration();
    const std::string request = g.requestID.text();
    store->write(handover::kRegistrationService, g.sourceKey(), bytesOf(g.encode()));
    const std::vector<std::vector<uint8_t>> keyFiles{std::vector<uint8_t>(64, 9)};
    const auto credential =
        SectorProbeCredentialEnvelope::encodeCredentials(bytesOf("password"), keyFiles, std::nullopt);

    Clock::duration claims{}, reads{}, identities{};
    for (auto _ : state) {
        state.PauseTiming();
        store->remove(handover::kWorkerService, request);
        store->write(handover::kCredentialService, request, credential);
        // The claimant makes its claim ID before it claims.
        const Uuid claimID = randomUuid();
        state.ResumeTiming();

        auto begin = Clock::now();
        benchmark::DoNotOptimize(SectorProbeRegistry::claim(g, claimID));
        claims += Clock::now() - begin;

        begin = Clock::now();
        for (int i = 0; i < kStoreCallsPerClaim; ++i) {
            auto result = KeychainBackend::shared().perform(
                [&](KeychainItems& items) { return items.read(handover::kRegistrationService, g.sourceKey()); });
            benchmark::DoNotOptimize(result);
        }
        reads += Clock::now() - begin;

        begin = Clock::now();
        benchmark::DoNotOptimize(SectorProbeWorkerIdentity::forProcess(int32_t(getpid())));
        identities += Clock::now() - begin;
    }
    state.counters["claim_us"] = std::chrono::duration<double, std::micro>(claims).count() / double(state.iterations());
    state.counters["reads_us"] = std::chrono::duration<double, std::micro>(reads).count() / double(state.iterations());
    state.counters["ratio_goal_le_2"] = double(claims.count()) / double(reads.count());
    state.counters["proc_identity_us"] =
        std::chrono::duration<double, std::micro>(identities).count() / double(state.iterations());
    // A claim that read /proc every time.
    state.counters["ratio_rereading_proc"] = double((claims + identities).count()) / double(reads.count());
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
}
BENCHMARK(BM_ClaimAgainstReads)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
