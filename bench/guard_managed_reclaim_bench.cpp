// How soon a closed owner connection gives up its permit's fence: the time
// from the close of the connection that holds a permit to the first
// accepted prepare of the same file on another connection (challenge and
// prepare, repeated without pause until accepted), against one status
// round trip on an open connection, in the same run, with the service's
// real control server and mounted runtime. The figure to watch is the
// ratio (goal: at most 5, so that the self-check's twenty attempts a tenth
// of a second apart are never the limit); refusedAttempts says how often
// the first attempt came too early. Needs root, as the server does.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/protection/storage_guard_operation_transaction.h"
#include "app/protection/storage_guard_security_session.h"
#include "guard/control/control_server.h"
#include "guard/control/machine_preferences.h"
#include "guard/events/control_server_hooks.h"
#include "guard/protocol/guard_json.h"
#include "guard/runtime/mounted_runtime.h"
#include "platform/ipc/peer_process.h"
#include "platform/ipc/process_token.h"
#include "tests/guard/control/believed_authority.h"

namespace {

using namespace tessarine;
using Session = std::shared_ptr<StorageGuardSecuritySession>;

constexpr std::chrono::seconds kCallTimeout{10};
// Far more attempts than a fence ever needs: past them the run fails.
constexpr int kAttemptLimit = 10'000;

class ReclaimSetting {
public:
    ReclaimSetting() {
        char pattern[] = "/tmp/tessarine-bench-XXXXXX";
        if (!::mkdtemp(pattern)) return;
        folder_ = pattern;
        ::chmod(folder_.c_str(), 0755);
        std::filesystem::create_directory(folder_ + "/runtime");
        ::chmod((folder_ + "/runtime").c_str(), 0700);
        std::filesystem::create_directory(folder_ + "/files");
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        runtime_ = std::make_unique<StorageGuardMountedRuntime>(
            folder_ + "/runtime", TESSARINE_GUARD_BINARY, std::vector<std::string>{}, [](const std::string&) {},
            [this](StorageGuardIndexState index) { server_->updateIndexState(std::move(index)); });
        // The form rule with nobody asked (this process is root, whom the
        // live rule refuses); the token rule without its audit session,
        // which a benchmark run need not have.
        const StorageGuardAuthority authority{guard_testing::approvedForAnyUser,
                                              guard_testing::namesTheConnectedProcess, nullptr};
        server_ = std::make_unique<StorageGuardControlServer>(
            std::make_unique<StorageGuardMachinePreferences>(folder_ + "/state"), [](bool) { return true; },
            [](const auto&, uint32_t, int32_t, const Uuid& instance, auto, auto reply) {
                reply(StorageGuardMountReply{instance, std::nullopt, false});
            },
            nullptr,
            StorageGuardControlEnvironment{MonotonicClock::system(),
                                           {[] { return std::optional<uint32_t>(); },
                                            [](const auto&) { return std::optional<pid_t>(); }, [](pid_t, int) {}},
                                           authority});
        server_->installOperationHooks(storageGuardOperationHooks(*runtime_));
        StorageGuardControlConfiguration configuration;
        configuration.socketPath = folder_ + "/run/control.sock";
        configuration.stateDirectory = folder_ + "/state";
        configuration.clientExecutables = {self};
        std::string reason;
        if (!server_->start(configuration, reason)) return;
        server_->updateProtectionBackendState(true, true, false);
        runtime_->start(server_->currentStatus().instance);
        for (int wait = 0; wait < 500 && !server_->currentStatus().openStorageProtectionReady(); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        endpoint_.socketPath = configuration.socketPath;
        endpoint_.serviceExecutable = self;

        fixture_ = folder_ + "/files/fixture.tvc";
        std::ofstream(fixture_) << "storage";
        const auto token = ProcessToken::current();
        if (!token) return;
        const auto bytes = token->bytes();
        token_.assign(bytes.begin(), bytes.end());
        ready_ = server_->currentStatus().openStorageProtectionReady();
    }
    ~ReclaimSetting() {
        // The hooks use the runtime until the server has ended every connection.
        if (server_) server_->stop();
        runtime_.reset();
        server_.reset();
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }

    bool ready() const { return ready_; }

    // The fixture's deletion as a client names it; none when it cannot be
    // captured. Held no longer than a benchmark: its release goes through a
    // queue that static destruction may have ended.
    std::shared_ptr<const StorageGuardOperationCapture> capture() const {
        StorageGuardOperationSpec requested;
        requested.action = StorageGuardOperationSpec::Action::delete_;
        requested.sourcePath = fixture_;
        try {
            return captureStorageGuardOperation(requested);
        } catch (...) {
            return nullptr;
        }
    }

    Session connect() const {
        auto session = StorageGuardSecuritySession::connect(endpoint_);
        return std::holds_alternative<Session>(session) ? std::get<Session>(session) : nullptr;
    }
    bool status(StorageGuardSecuritySession& on) const {
        return std::holds_alternative<StorageGuardStatus>(on.status(kCallTimeout));
    }
    // A challenge and a prepare of the fixture's deletion with a fresh
    // approval; the reply, or none when a call failed.
    std::optional<StorageGuardOperationReply> prepare(StorageGuardSecuritySession& on,
                                                      const StorageGuardOperationSpec& spec) const {
        auto challenge = on.challenge(kCallTimeout);
        const auto* issued = std::get_if<StorageGuardChallenge>(&challenge);
        if (!issued) return std::nullopt;
        const auto form = StorageGuardAuthorizationForm::make(kPerformFileOperationRight, ::getpid(),
                                                              processStartTicks(::getpid()).value_or(0),
                                                              uint64_t(MonotonicClock::system()->now().count()), 1);
        auto reply =
            on.prepareOperation(encodeGuardRecord(StorageGuardOperationRequest{
                                    issued->status.instance, issued->status.revision, issued->nonce, token_, spec}),
                                form, kCallTimeout);
        if (auto* answered = std::get_if<StorageGuardOperationReply>(&reply)) return *answered;
        return std::nullopt;
    }
    bool end(StorageGuardSecuritySession& on, const StorageGuardOperationPermit& permit) const {
        auto reply =
            on.endOperation(encodeGuardRecord(StorageGuardOperationEnd{permit.instance, permit.id}), kCallTimeout);
        const auto* answered = std::get_if<StorageGuardOperationReply>(&reply);
        return answered && answered->accepted;
    }

private:
    std::string folder_;
    std::unique_ptr<StorageGuardMountedRuntime> runtime_;
    std::unique_ptr<StorageGuardControlServer> server_;
    StorageGuardClientEndpoint endpoint_;
    std::string fixture_;
    std::vector<uint8_t> token_;
    bool ready_ = false;
};

ReclaimSetting& setting() {
    static ReclaimSetting instance;
    return instance;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Each iteration: two fresh connections, a status round trip on one, a
// permit taken on the other, which is then closed, and the reclaim.
void BM_ReclaimAfterOwnerCloseToStatusRatio(benchmark::State& state) {
    if (::geteuid() != 0 || !setting().ready()) return state.SkipWithError("needs root and a started control server");
    const auto capture = setting().capture();
    if (!capture) return state.SkipWithError("the fixture cannot be captured");
    std::vector<double> status, reclaim;
    int refused = 0;
    for (auto _ : state) {
        const Session owner = setting().connect();
        const Session other = setting().connect();
        if (!owner || !other) return state.SkipWithError("connection refused");
        auto start = std::chrono::steady_clock::now();
        if (!setting().status(*other)) return state.SkipWithError("status exchange failed");
        status.push_back(seconds(start));
        const auto held = setting().prepare(*owner, capture->spec);
        if (!held || !held->accepted || !held->permit) return state.SkipWithError("the owner's prepare was refused");

        start = std::chrono::steady_clock::now();
        owner->invalidate();
        std::optional<StorageGuardOperationReply> reclaimed;
        for (int attempt = 0; attempt < kAttemptLimit; ++attempt) {
            reclaimed = setting().prepare(*other, capture->spec);
            if (!reclaimed || reclaimed->accepted) break;
            ++refused;
        }
        reclaim.push_back(seconds(start));
        if (!reclaimed || !reclaimed->accepted || !reclaimed->permit)
            return state.SkipWithError("the fence of a closed owner stayed");
        if (!setting().end(*other, *reclaimed->permit)) return state.SkipWithError("the reclaimed permit did not end");
        other->invalidate();
    }
    const double statusMedian = median(status);
    state.counters["ratio"] = statusMedian > 0 ? median(reclaim) / statusMedian : 0;
    // The same over the sums, stalls included.
    const double statusTotal = std::accumulate(status.begin(), status.end(), 0.0);
    state.counters["meanRatio"] =
        statusTotal > 0 ? std::accumulate(reclaim.begin(), reclaim.end(), 0.0) / statusTotal : 0;
    state.counters["refusedAttempts"] = reclaim.empty() ? 0 : double(refused) / double(reclaim.size());
}
BENCHMARK(BM_ReclaimAfterOwnerCloseToStatusRatio)->Unit(benchmark::kMicrosecond)->Iterations(500);

}  // namespace

BENCHMARK_MAIN();
