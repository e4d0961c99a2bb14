#include "cloudcore/records/cloud_oauth_token_broker.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>

#include "base/errors/cancellation_error.h"
#include "cloudcore/cloud_access_error.h"
#include "cloudcore/records/cloud_credential_records.h"
#include "engine/crypto/hashes/sha256_digest.h"
#include "platform/files/private_directory.h"
#include "platform/files/unique_fd.h"

namespace tessarine {
namespace {

constexpr double kLeeway = 60.0;

// The account's refresh lock, held; invalid when the runtime directory has
// no room for it (the refresh then goes on alone, as within one process).
UniqueFd lockRefresh(const std::string& account, const std::stop_token& stop) {
    std::string folder;
    if (runtimeSubdirectory("cloud-refresh", folder) != 0) return {};
    const std::string path = folder + "/" + sha256Hex(account) + ".lock";
    UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock.valid()) return {};
    // Polled so that a stop request ends the wait while another process refreshes.
    auto pause = std::chrono::milliseconds(1);
    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) return {};
        if (stop.stop_requested()) throw CancellationError();
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    return lock;
}

}  // namespace

// What the callers that awaited one refresh share.
struct CloudOAuthTokenBroker::Flight {
    bool done = false;
    std::string token;
    std::exception_ptr error;
};

// The credential to keep (none: the old one stays), and the error to answer.
struct CloudOAuthTokenBroker::Outcome {
    std::optional<CloudOAuthCredential> credential;
    std::exception_ptr error;
};

CloudOAuthTokenBroker::CloudOAuthTokenBroker(CloudProviderKind provider, std::string accountID, CloudClock& clock)
    : provider_(provider), accountID_(std::move(accountID)), clock_(clock) {
    std::optional<CloudOAuthCredential> stored = loadCloudCredential(provider_, accountID_);
    if (!stored) throw CloudAccessError::notAuthenticated();
    credential_ = std::move(*stored);
}

CloudOAuthTokenBroker::~CloudOAuthTokenBroker() = default;

std::string CloudOAuthTokenBroker::accessToken(bool forceRefresh, const Refresh& refresh, std::stop_token stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!forceRefresh && credential_.hasUsableAccessToken(clock_.now(), kLeeway)) return credential_.accessToken;
    if (flight_) {
        const std::shared_ptr<Flight> joined = flight_;
        if (!finished_.wait(lock, stop, [&] { return joined->done; })) throw CancellationError();
        if (joined->error) std::rethrow_exception(joined->error);
        return joined->token;
    }
    const auto flight = std::make_shared<Flight>();
    flight_ = flight;
    const CloudOAuthCredential held = credential_;
    lock.unlock();

    Outcome outcome;
    try {
        outcome = refreshAcrossProcesses(held, forceRefresh, refresh, stop);
    } catch (...) {
        outcome.error = std::current_exception();
    }

    lock.lock();
    if (outcome.credential) credential_ = *outcome.credential;
    flight->done = true;
    flight->error = outcome.error;
    if (!outcome.error) flight->token = credential_.accessToken;
    flight_.reset();
    finished_.notify_all();
    if (outcome.error) std::rethrow_exception(outcome.error);
    return flight->token;
}

CloudOAuthTokenBroker::Outcome CloudOAuthTokenBroker::refreshAcrossProcesses(const CloudOAuthCredential& held,
                                                                             bool forceRefresh, const Refresh& refresh,
                                                                             std::stop_token stop) {
    const UniqueFd lock = lockRefresh(cloudCredentialAccount(provider_, accountID_), stop);
    Outcome outcome;
    CloudOAuthCredential base = held;
    if (std::optional<CloudOAuthCredential> stored = loadCloudCredential(provider_, accountID_);
        stored && *stored != held) {
        const bool newer = forceRefresh ? !stored->accessToken.empty() && stored->accessToken != held.accessToken
                                        : stored->hasUsableAccessToken(clock_.now(), kLeeway);
        if (newer) {
            outcome.credential = std::move(*stored);
            return outcome;
        }
        // Another process's refresh token supersedes ours: a provider that
        // rotates them has already spent ours.
        base = std::move(*stored);
    }
    if (!base.refreshToken || base.refreshToken->empty()) throw CloudAccessError::notAuthenticated();
    CloudOAuthCredential fresh = refresh(*base.refreshToken, stop);
    if (fresh.accessToken.empty()) throw CloudAccessError::invalidTokenResponse();
    outcome.credential = fresh;
    try {
        storeCloudCredential(provider_, accountID_, fresh);
    } catch (...) {
        // Memory keeps the new credential: the next call needs no refresh.
        outcome.error = std::current_exception();
    }
    return outcome;
}

}  // namespace tessarine
