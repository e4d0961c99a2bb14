/*
 * Runs exchanges with the protection service, each on a new connection that is opened, asked for
 * its status and only then used for anything further. Status fetches and preference changes share
 * one set of queues and data exchanges use another; the blocking functions at the end wait for the
 * same transactions through a promise. Failures travel as StorageGuardClientFailure values in the
 * result. A separate group of functions explains in text why the service at the socket is refused
 * or cannot be reached.
 */
#include "app/protection/storage_guard_client.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>

#include "app/protection/storage_guard_connection.h"
#include "guard/protocol/control_records.h"
#include "platform/log/unified_log.h"

namespace tessarine {
namespace {

// The only field dataTransaction reads from a reply; the rest stays undecoded in the bytes it
// returns.
struct InstanceOnly {
    Uuid instance;
};
void decodeJSON(const nlohmann::json& object, InstanceOnly& record) {
    record.instance = guardjson::uuidField(object, "instance");
}

// Never destroyed, like the utility queue: a transaction may still finish while the process exits.
StorageGuardTransactionQueues& controlQueues() {
    static auto* const queues = new StorageGuardTransactionQueues("com.ombrix.tessarinemount.guard.client");
    return *queues;
}

// Kept apart from the control queues, where a preference change can wait without a time-out for an
// administrator.
StorageGuardTransactionQueues& dataQueues() {
    static auto* const queues = new StorageGuardTransactionQueues("com.ombrix.tessarinemount.guard.metadata-client");
    return *queues;
}

// The transactions' work; each connection is closed before its result is delivered.
StorageGuardClientResult<StorageGuardStatus> statusTransaction(const StorageGuardClientEndpoint& endpoint) {
    // One deadline covers connecting and the status reply together: with the default 10 s, 4 s
    // spent connecting leaves 6 s for the reply.
    ClockDeadline deadline(endpoint.clock, endpoint.firstReplyTimeout);
    StorageGuardConnection connection;
    if (auto failure = connection.open(endpoint, deadline)) return *failure;
    return fetchStatusOn(connection, deadline);
}

void logControl(LogLevel level, const std::string& message) {
    unifiedLog(kGuardControlClientSubsystem, kGuardControlClientCategory, level, message);
}

const char* flagText(bool value) { return value ? "true" : "false"; }

// The preference change after the status: approval, challenge, change. Each
// stage has its own time-out, armed when the stage begins; the approval has
// none, as the administrator may take as long as needed.
StorageGuardClientResult<StorageGuardStatus> changeStages(const StorageGuardClientEndpoint& endpoint,
                                                          StorageGuardConnection& connection,
                                                          const StorageGuardStatus& status, bool desired,
                                                          std::unique_ptr<StorageGuardAuthorizationLease>& lease) {
    using Failure = StorageGuardClientFailure;
    if (!status.openStorageProtectionAlwaysOn) return Failure::unavailable;
    logControl(LogLevel::info, "Preference request started; revision=" + std::to_string(status.revision) +
                                   " enabled=" + flagText(desired));
    try {
        // Stored through the caller's reference, so that changeTransaction can free the approval
        // whichever way this function returns.
        lease = endpoint.acquireRight(true, kModifyProtectionRight);
    } catch (Failure failure) {
        // A named failure passes through as it is; anything else thrown, like an empty lease
        // below, counts as a denial.
        return failure;
    } catch (...) {
        return Failure::authorizationDenied;
    }
    if (!lease) return Failure::authorizationDenied;

    // Armed only now, because the approval may have taken minutes and would have used up a
    // deadline started earlier.
    ClockDeadline challengeDeadline(endpoint.clock, endpoint.firstReplyTimeout);
    auto challengeData =
        connection.roundTrip({0, "issueChallengeWithReply:", {}, std::nullopt, false}, challengeDeadline);
    if (auto* failure = std::get_if<Failure>(&challengeData)) return *failure;
    const auto challenge =
        decodeStorageGuardReply<StorageGuardChallenge>(std::get<std::vector<uint8_t>>(challengeData));
    if (!challenge) return Failure::invalidReply;
    // The approval leaves time for another client to change the preference, or for the instance to
    // change. If the first status had revision 7 and the challenge reports 8, the change stops
    // here as a conflict and the approval is not sent.
    const bool instanceChanged = !(challenge->status.instance == status.instance);
    if (instanceChanged || challenge->status.revision != status.revision) {
        logControl(LogLevel::notice,
                   "Preference rejected after authorization; expectedRevision=" + std::to_string(status.revision) +
                       " actualRevision=" + std::to_string(challenge->status.revision) +
                       " instanceChanged=" + flagText(instanceChanged));
        return Failure::conflict;
    }

    // The service asks the administrator before it answers.
    ClockDeadline changeDeadline(endpoint.clock, endpoint.exchangeTimeout + kAdministratorAnswerTime);
    // Instance and revision come from the first status, which ties the change to the state that
    // was current when it was asked for; the challenge adds only the nonce.
    const StorageGuardPreferenceRequest request{status.instance, status.revision, challenge->nonce, desired};
    auto replyData = connection.roundTrip(
        {0, "changePreference:authorization:withReply:", encodeGuardRecord(request), lease->externalForm(), false},
        changeDeadline);
    if (auto* failure = std::get_if<Failure>(&replyData)) return *failure;
    const auto reply = decodeStorageGuardReply<StorageGuardControlReply>(std::get<std::vector<uint8_t>>(replyData));
    if (!reply || !(reply->status.instance == status.instance)) return Failure::invalidReply;
    logControl(LogLevel::info, std::string("Preference reply; result=") + rawValue(reply->result) +
                                   " revision=" + std::to_string(reply->status.revision) +
                                   " readiness=" + rawValue(reply->status.readiness));
    switch (reply->result) {
        case StorageGuardControlResult::saved:
            return reply->status;
        case StorageGuardControlResult::conflict:
            return Failure::conflict;
        // The service asked the administrator, who declined (or nobody could
        // be asked).
        case StorageGuardControlResult::unauthorized:
            return Failure::authorizationDenied;
        // Both leave the switch to become unavailable, so the caller cannot tell them apart; the
        // log line above keeps the exact result.
        case StorageGuardControlResult::invalidRequest:
        case StorageGuardControlResult::persistenceFailed:
            break;
    }
    return Failure::unavailable;
}

StorageGuardClientResult<StorageGuardStatus> changeTransaction(const StorageGuardClientEndpoint& endpoint,
                                                               bool desired) {
    // Declared outside the lambda so that it outlives the connection, and so that every return
    // inside the lambda still leads to the logging and the freeing below.
    std::unique_ptr<StorageGuardAuthorizationLease> lease;
    auto result = [&]() -> StorageGuardClientResult<StorageGuardStatus> {
        ClockDeadline deadline(endpoint.clock, endpoint.firstReplyTimeout);
        StorageGuardConnection connection;
        if (auto failure = connection.open(endpoint, deadline)) return *failure;
        auto status = fetchStatusOn(connection, deadline);
        if (auto* failure = std::get_if<StorageGuardClientFailure>(&status)) return *failure;
        return changeStages(endpoint, connection, std::get<StorageGuardStatus>(status), desired, lease);
    }();
    if (auto* failure = std::get_if<StorageGuardClientFailure>(&result))
        logControl(LogLevel::notice, std::string("Preference request failed; reason=") + caseName(*failure));
    // The approval ends with the transaction, whatever the result.
    if (lease) lease->free();
    return result;
}

// Sends the request on the connection whose status was just read, then checks that the reply names
// the same instance. If the status named instance A and the reply names B, the bytes are dropped
// and invalidReply is returned.
StorageGuardClientResult<std::vector<uint8_t>> dataTransaction(const StorageGuardClientEndpoint& endpoint,
                                                               ControlRequest request) {
    // One time-out covers the whole exchange.
    ClockDeadline deadline(endpoint.clock, endpoint.exchangeTimeout);
    StorageGuardConnection connection;
    if (auto failure = connection.open(endpoint, deadline)) return *failure;
    auto status = fetchStatusOn(connection, deadline);
    if (auto* failure = std::get_if<StorageGuardClientFailure>(&status)) return *failure;
    auto data = connection.roundTrip(std::move(request), deadline);
    if (auto* failure = std::get_if<StorageGuardClientFailure>(&data)) return *failure;
    const auto named = decodeStorageGuardReply<InstanceOnly>(std::get<std::vector<uint8_t>>(data));
    if (!named || !(named->instance == std::get<StorageGuardStatus>(status).instance))
        return StorageGuardClientFailure::invalidReply;
    return data;
}

}  // namespace

const char* caseName(StorageGuardClientFailure failure) noexcept {
    switch (failure) {
        case StorageGuardClientFailure::unavailable:
            return "unavailable";
        case StorageGuardClientFailure::invalidReply:
            return "invalidReply";
        case StorageGuardClientFailure::authorizationDenied:
            return "authorizationDenied";
        case StorageGuardClientFailure::conflict:
            return "conflict";
        case StorageGuardClientFailure::timedOut:
            return "timedOut";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn when an enumerator is added without a name.
    return "unavailable";
}

// A variable that is set but empty counts as unset. The executable is chosen in order:
// TESSARINE_GUARD_EXE, then a tessarine-guard found beside this program, then the struct's
// default.
StorageGuardClientEndpoint StorageGuardClientEndpoint::fromEnvironment() {
    StorageGuardClientEndpoint endpoint;
    if (const char* socket = std::getenv("TESSARINE_GUARD_SOCKET"); socket && *socket) endpoint.socketPath = socket;
    // The service installed beside this program, else the system's.
    if (const char* exe = std::getenv("TESSARINE_GUARD_EXE"); exe && *exe)
        endpoint.serviceExecutable = exe;
    else if (auto beside = besideOwnExecutable("tessarine-guard"))
        endpoint.serviceExecutable = *beside;
    return endpoint;
}

void StorageGuardControlTransaction::start(const StorageGuardClientEndpoint& endpoint, std::optional<bool> desired,
                                           Completion completion) {
    controlQueues().run([endpoint, desired, completion = std::move(completion)] {
        // Tests whether a value is present, not what it is: desired holding false still asks for a
        // change, to off, and only nullopt fetches the status.
        completion(desired ? changeTransaction(endpoint, *desired) : statusTransaction(endpoint));
    });
}

void StorageGuardDataTransaction::exchange(const StorageGuardClientEndpoint& endpoint, ControlRequest request,
                                           Completion completion) {
    dataQueues().run([endpoint, request = std::move(request), completion = std::move(completion)]() mutable {
        completion(dataTransaction(endpoint, std::move(request)));
    });
}

// Connects just to learn who listens. None is also the answer when the expected executable is not
// root-controlled or the connection fails, so a caller that must tell these apart checks the
// executable first, as storageGuardRefusal does.
std::optional<ForeignStorageGuard> foreignStorageGuard(const StorageGuardClientEndpoint& endpoint) {
    // An executable that is not root's own is a fault of the installation, not of the peer.
    const auto service = rootControlledBinary(endpoint.serviceExecutable);
    if (!service) return std::nullopt;
    ControlClientChannel channel;
    if (channel.connect(endpoint.socketPath) != 0) return std::nullopt;
    const PeerCredentials peer = channel.peer();
    if (isExpectedStorageGuard(peer, *service)) return std::nullopt;
    std::error_code unseen;
    // The error_code overload keeps an unreadable link from throwing; the path is then left empty
    // and the text omits it.
    const auto executable = std::filesystem::read_symlink("/proc/" + std::to_string(peer.pid) + "/exe", unseen);
    return ForeignStorageGuard{peer.pid, peer.uid, unseen ? std::string() : executable.string()};
}

// Chooses the explanation by the listener's user: any user but root means that it is not the
// service at all, root means another build's service. For pid 4321, user 1000 and no readable
// path, the text speaks of "process 4321 of user 1000".
std::string foreignStorageGuardText(const ForeignStorageGuard& service, const StorageGuardClientEndpoint& endpoint) {
    const std::string pid = std::to_string(service.pid);
    std::string process = "process " + pid;
    if (!service.executable.empty()) process += " (" + service.executable + ")";
    std::string text;
    if (service.uid != 0) {
        text = "The socket " + endpoint.socketPath + " is served by " + process + " of user " +
               std::to_string(service.uid) +
               ", not by the protection service, which runs as root. Stop it with \u201Ckill " + pid + "\u201D";
    } else {
        text = "The protection service at " + endpoint.socketPath + " is " + process + ", not this build\u2019s " +
               endpoint.serviceExecutable +
               ": a protection service accepts only its own build\u2019s tessarine-mount. Stop it with \u201Ckill " +
               pid + "\u201D (or \u201Csystemctl stop tessarine-guard\u201D when systemd started it)";
    }
    return text +
           ", or run this build\u2019s service beside it with TESSARINE_GUARD_SOCKET and TESSARINE_GUARD_STATE_DIR "
           "naming a socket and a state folder of its own.";
}

std::optional<std::string> storageGuardRefusal(const StorageGuardClientEndpoint& endpoint) {
    // Checked first, because foreignStorageGuard answers none for such an executable, which would
    // read here as no refusal.
    if (!rootControlledBinary(endpoint.serviceExecutable))
        return "This tessarine-mount trusts only the protection service " + endpoint.serviceExecutable +
               ", which is missing or not root\u2019s own: install Tessarine Mount (cmake --install), start the "
               "build\u2019s application with scripts/run --app, or name the service with TESSARINE_GUARD_EXE.";
    const std::optional<ForeignStorageGuard> foreign = foreignStorageGuard(endpoint);
    if (!foreign) return std::nullopt;
    return foreignStorageGuardText(*foreign, endpoint);
}

// Without a refusal it states that nothing answers, and tries no exchange to find out, so it fits
// only after one has failed.
std::string storageGuardUnreachableText(const StorageGuardClientEndpoint& endpoint) {
    if (std::optional<std::string> refusal = storageGuardRefusal(endpoint)) return *refusal;
    return "No protection service answers at " + endpoint.socketPath + ". An administrator starts " +
           endpoint.serviceExecutable +
           " (systemctl enable --now tessarine-guard.service, or sudo scripts/run --app "
           "in a build tree).";
}

// stat follows symbolic links, so a link to a socket counts; a missing path, or one this process
// may not look up, gives false.
bool storageGuardSocketPresent(const StorageGuardClientEndpoint& endpoint) {
    struct stat facts {};
    return ::stat(endpoint.socketPath.c_str(), &facts) == 0 && S_ISSOCK(facts.st_mode);
}

StorageGuardClientResult<StorageGuardStatus> fetchStorageGuardStatus(const StorageGuardClientEndpoint& endpoint) {
    std::promise<StorageGuardClientResult<StorageGuardStatus>> result;
    // The completion holds the promise by reference, so this frame must stay until get() returns;
    // the wait has no time-out of its own and relies on the transaction's deadlines.
    StorageGuardControlTransaction::start(endpoint, std::nullopt, [&](auto answer) { result.set_value(answer); });
    return result.get_future().get();
}

StorageGuardClientResult<std::vector<uint8_t>> exchangeWithStorageGuard(const StorageGuardClientEndpoint& endpoint,
                                                                        ControlRequest request) {
    std::promise<StorageGuardClientResult<std::vector<uint8_t>>> result;
    StorageGuardDataTransaction::exchange(endpoint, std::move(request),
                                          [&](auto answer) { result.set_value(std::move(answer)); });
    return result.get_future().get();
}

}  // namespace tessarine
