/*
 * Serves the guard's control socket: connections from known client binaries are admitted, and
 * their requests run one after another on a single worker. The listener's callbacks find the
 * connection's endpoint and queue work, while protection state, notices and preferences are used
 * on the worker and so take no lock. Answers that arrive from elsewhere, such as an approval or a
 * prepared policy, return to the worker through a shared presence object, which the destructor
 * empties first. A change of the preference passes through a challenge, a form, an approval and a
 * revision check before it is written and applied.
 */
#include "guard/control/control_server.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "guard/control/authorization_rights.h"
#include "guard/control/storage_guard_control_failure.h"
#include "guard/protocol/diagnostic_records.h"
#include "guard/protocol/guard_json.h"
#include "platform/files/path_names.h"
#include "platform/log/unified_log.h"
#include "platform/random/random_uuid.h"

namespace tessarine {
namespace {

constexpr size_t kMaximumPayload = 8192;

// The shared request rule: 1 to 8192 bytes of the named record, or nothing.
template <class Record>
std::optional<Record> decodeControlRecord(const std::vector<uint8_t>& payload) {
    if (payload.empty() || payload.size() > kMaximumPayload) return std::nullopt;
    return decodeGuardRecord<Record>(payload);
}

template <class Record>
void encodeControlReply(ControlConnection& connection, uint64_t id, const Record& record) {
    std::vector<uint8_t> bytes;
    try {
        bytes = encodeGuardRecord(record);
    } catch (...) {
        bytes.clear();  // never silence: an empty reply
    }
    connection.reply(id, std::move(bytes));
}

}  // namespace

// Sent to clients in the hello and also the gate in receive(): a selector that is not listed here
// gets its connection closed, even if handle() has a branch for it. A new request therefore needs
// both an entry here and a branch there.
const std::vector<std::string> kStorageGuardSelectors = {
    "fetchStatusWithReply:",
    "issueChallengeWithReply:",
    "changePreference:authorization:withReply:",
    "updateMountedStorage:withReply:",
    "fetchDenialNoticesWithReply:",
    "acknowledgeDenialNotices:withReply:",
    "diagnosticStatusWithDiscardFirstReply:withReply:",
    "prepareFileOperation:authorization:withReply:",
    "endFileOperation:withReply:",
    "performFileOperation:withReply:",
    "inspectFileOperation:withReply:",
    "claimCreatedStorage:file:withReply:",
    "prepareCreationCleanup:withReply:",
    "releaseCreatedStorage:withReply:",
    "diagnosticCreationCleanup:discardFirstReply:withReply:",
    "fetchCreationCleanupReceipt:withReply:",
    kAttachNativeImageSelector,
    kDetachNativeImageSelector,
};

StorageGuardControlServer::StorageGuardControlServer(std::unique_ptr<StorageGuardPreferenceStore> preferences,
                                                     std::function<bool(bool)> applyPreference, UpdateMount updateMount,
                                                     PreparePolicy preparePolicy,
                                                     StorageGuardControlEnvironment environment)
    : worker_("com.ombrix.tessarinemount.guard.control", environment.clock),
      preferences_(std::move(preferences)),
      applyPreference_(std::move(applyPreference)),
      updateMount_(std::move(updateMount)),
      preparePolicy_(std::move(preparePolicy)),
      launcher_(std::make_unique<StorageGuardDenialUILauncher>(std::move(environment.launch), environment.clock)),
      authority_(std::move(environment.authority)) {
    state_.instance = randomUuid();
    // Callbacks handed to the policy preparation and to the approval hold presence_ by shared
    // pointer, so it may outlive the server. They reach the server only through this pointer,
    // under the presence lock.
    presence_->server = this;
}

StorageGuardControlServer::~StorageGuardControlServer() {
    {
        // Cleared before anything is torn down. A late callback either holds the lock now, and its
        // work is queued before the worker is drained, or comes later, finds null and drops its
        // result.
        std::lock_guard guard(presence_->lock);
        presence_->server = nullptr;
    }
    stop();
    // On the worker, so that no evaluation runs while the worker goes; a timer
    // firing already queued then finds it gone.
    worker_.sync([this] { denialRetry_.reset(); });
    // The instance lock goes last, so another instance cannot take it while this one still has a
    // listener or queued work.
    if (instanceLock_ >= 0) ::close(instanceLock_);
}

void StorageGuardControlServer::stop() {
    std::unique_ptr<ControlListener> listener;
    {
        std::lock_guard guard(listenerLock_);
        // Moved out under the lock but destroyed outside it, so nothing that needs listenerLock_
        // waits for the listener to end. A second stop() finds null here and merely drains the
        // worker.
        listener = std::move(listener_);
    }
    listener.reset();
    // Requests queued before the listener stopped find their endpoints ended.
    worker_.drain();
}

bool StorageGuardControlServer::start(const StorageGuardControlConfiguration& configuration, std::string& reason) {
    bool started = false;
    // The call waits for the worker, which is why the lambda may hold references to the caller's
    // arguments and to `started`.
    worker_.sync([&] { started = startOnWorker(configuration, reason); });
    return started;
}

bool StorageGuardControlServer::startOnWorker(const StorageGuardControlConfiguration& configuration,
                                              std::string& reason) {
    // Each refusal uses the comma operator: the text is assigned to `reason` first, and the value
    // returned is false.
    if (listener_) return reason = "already started", false;
    if (::geteuid() != 0) return reason = "not running as root", false;

    // The socket's folder: made root-only writable, refused when anybody else can change it.
    const std::string folder = parentDirectory(configuration.socketPath);
    // An existing folder is accepted here, so it is the ownership check that decides and not
    // mkdir. The check comes before the lock file and the socket are made inside the folder. mkdir
    // creates the last component only; the folders above must be there.
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return reason = "cannot create " + folder, false;
    if (!isRootControlledDirectory(folder))
        return reason = folder + " is not a root-owned folder closed to others", false;
    if (::mkdir(configuration.stateDirectory.c_str(), 0700) != 0 && errno != EEXIST)
        return reason = "cannot create " + configuration.stateDirectory, false;
    if (!isRootControlledDirectory(configuration.stateDirectory))
        return reason = configuration.stateDirectory + " is not a root-owned folder closed to others", false;

    // Taken before the old socket is looked at: only the holder of the lock may unlink it, so a
    // second instance cannot remove the socket of a running one. The kernel drops a flock when its
    // process dies, so a lock file left behind by a crash does not prevent a new start.
    instanceLock_ = ::open((folder + "/guard.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (instanceLock_ < 0 || ::flock(instanceLock_, LOCK_EX | LOCK_NB) != 0)
        return reason = "another instance holds " + folder + "/guard.lock", false;
    struct stat existing {};
    // lstat does not follow a link, so a symbolic link at this path is judged as a link, fails the
    // socket test and stops the start.
    if (::lstat(configuration.socketPath.c_str(), &existing) == 0) {
        // Only a socket of an earlier run of ours is cleared away.
        if (!S_ISSOCK(existing.st_mode) || existing.st_uid != 0)
            return reason = configuration.socketPath + " is not a stale socket of this service", false;
        ::unlink(configuration.socketPath.c_str());
    }

    clientBinaries_.clear();
    for (const auto& path : configuration.clientExecutables) {
        auto identity = rootControlledBinary(path);
        // A path that fails the check is passed over and does not stop the start. If none passes,
        // the service still listens, but admit() refuses every client.
        if (!identity) continue;
        // The first accepted client binary is the application that shows notices.
        if (clientBinaries_.empty()) launcher_->setApplication(path);
        clientBinaries_.push_back(*identity);
    }

    try {
        defineAuthorizationRight(configuration.stateDirectory, kModifyProtectionRight);
    } catch (const StorageGuardControlError&) {
        return reason = "the right " + std::string(kModifyProtectionRight) + " cannot be defined", false;
    }
    // The two rights weigh differently. Without the right to modify protection the start fails,
    // while without this one the service runs with managed file operations reported as
    // unsupported.
    try {
        defineAuthorizationRight(configuration.stateDirectory, kPerformFileOperationRight);
        state_.managedFileOperationsSupported = bool(operationHooks_.prepareOperation);
        // Performing counts only together with preparing: a performOperation hook without
        // prepareOperation leaves both flags false.
        state_.serviceMakesOperationCalls =
            state_.managedFileOperationsSupported && bool(operationHooks_.performOperation);
    } catch (const StorageGuardControlError&) {
        state_.managedFileOperationsSupported = false;
        state_.serviceMakesOperationCalls = false;
    }
    try {
        state_.desiredEnabled = preferences_->read();
    } catch (const StorageGuardControlError&) {
        // An unreadable preference becomes "unknown", not "off". While it is unknown,
        // applyDesiredPreference reports persistenceFailed and mount updates are refused. An
        // authorized change ends this, since an empty optional differs from both true and false
        // and so is always written.
        state_.desiredEnabled.reset();
    }
    state_.appliedEnabled.reset();
    // Only a runtime that issues exact unlinks, beside an event source that
    // reports every creation, makes ownership possible.
    state_.exfatCreationOwnershipSupported = bool(operationHooks_.prepareOwnedCreation);
    state_.exfatCleanupDiagnosticsSupported = state_.exfatCreationOwnershipSupported;
    // Called without a completion, so the result does not affect the start. If a preparation is
    // needed, it may still be running when the first client connects, and appliedEnabled is empty
    // until then.
    applyDesiredPreference();

    // Held in a local until listen() succeeds. A failed attempt leaves listener_ null, so it does
    // not count as started.
    auto listener = std::make_unique<ControlListener>();
    const int error = listener->listen(
        configuration.socketPath, ControlHello{1, kStorageGuardSelectors},
        {[this](const auto& connection) { return admit(connection); },
         [this](const auto& connection, ControlRequest request) { receive(connection, std::move(request)); },
         [this](const auto& connection) { connectionEnded(connection); },
         [this](const PeerCredentials& peer, ControlRefusal why) { logRefusal(peer, caseName(why)); }},
        configuration.limits);
    if (error != 0) return reason = "cannot listen at " + configuration.socketPath + ": " + std::strerror(error), false;
    std::lock_guard guard(listenerLock_);
    listener_ = std::move(listener);
    return true;
}

// The result goes to `done` once known: at once, or after the preparation
// came back through the worker.
void StorageGuardControlServer::applyDesiredPreference(PreferenceDone done) {
    // state_ is read and written below without a lock, so running on another thread would be a
    // data race; the process is ended instead.
    if (!worker_.isCurrent()) std::abort();
    auto finish = [done = std::move(done)](StorageGuardControlResult result) {
        if (done) done(result);
    };
    if (!state_.desiredEnabled) return finish(StorageGuardControlResult::persistenceFailed);
    // Nothing is prepared again for a value already in force. An empty appliedEnabled never equals
    // a known desired value, so clearing it is how other methods demand a new application.
    if (state_.appliedEnabled == state_.desiredEnabled) return finish(StorageGuardControlResult::saved);
    const Uuid instance = state_.instance;
    const uint64_t revision = state_.revision;
    const bool value = *state_.desiredEnabled;
    // The instance, revision and value are those of the moment the preparation was requested. Say
    // a change leaves revision 5 and waits here, and a second change makes it 6: the first
    // completion finds 6, applies nothing and reports a conflict, and the second one applies its
    // own value.
    auto complete = [this, instance, revision, value, finish](bool prepared) {
        auto unchanged = [&] {
            return state_.instance == instance && state_.revision == revision && state_.desiredEnabled == value;
        };
        if (!unchanged()) return finish(StorageGuardControlResult::conflict);
        // The test is repeated after applyPreference_ returns, so a value that was outdated during
        // the call is not recorded as applied. A failed preparation or application still finishes
        // as saved, because that result speaks of the stored preference; the failure shows in
        // appliedEnabled, which does not take the value.
        if (prepared && applyPreference_ && applyPreference_(value) && unchanged()) state_.appliedEnabled = value;
        finish(StorageGuardControlResult::saved);
    };
    if (!preparePolicy_) return complete(true);
    preparePolicy_(value, [presence = presence_, complete](bool prepared) {
        // The lock is held while the work is queued, so the destructor cannot pass its first step
        // in between and worker_ still exists. `complete` uses `this`, but it runs on the worker,
        // not in this callback.
        std::lock_guard guard(presence->lock);
        if (presence->server) presence->server->worker_.async([complete, prepared] { complete(prepared); });
    });
}

void StorageGuardControlServer::updateProtectionBackendState(bool backendConnected, bool subscriptionsVerified,
                                                             bool needsPrivileges) {
    // Queued, not waited for: a request already in the worker's queue is still judged by the
    // earlier state.
    worker_.async([=, this] {
        state_.backendConnected = backendConnected;
        state_.subscriptionsVerified = subscriptionsVerified;
        state_.needsPrivileges = needsPrivileges;
    });
}

void StorageGuardControlServer::updateIndexState(StorageGuardIndexState index) {
    worker_.async([this, index = std::move(index)]() mutable {
        state_.productionPolicyInstalled = bool(updateMount_);
        index_ = std::move(index);
    });
}

StorageGuardStatus StorageGuardControlServer::statusFor(uint32_t uid) const {
    // Index readiness depends on the user asking, so it is filled into a copy. state_ is shared by
    // all users and must not keep one user's answer.
    StorageGuardControlState state = state_;
    state.directoryIndexReady = index_.readyFor(uid);
    return state.status();
}

StorageGuardStatus StorageGuardControlServer::currentStatus(uint32_t uid) {
    StorageGuardStatus status;
    worker_.sync([&] { status = statusFor(uid); });
    return status;
}

void StorageGuardControlServer::queueDenialNotice(uint32_t uid, StorageGuardDenialNotice::Reason reason, bool trashMove,
                                                  std::optional<StorageGuardDeniedSource> source) {
    worker_.async([this, uid, reason, trashMove, source = std::move(source)] {
        // A notice the queue does not take is neither logged nor a reason to wake the user's
        // application.
        if (!notices_.append(uid, reason, now(), trashMove, source)) return;
        unifiedLog(
            "com.ombrix.tessarinemount.guard", "notice-delivery", LogLevel::notice,
            std::string("Warning queued; reason=") + rawValue(reason) + " trashMove=" + (trashMove ? "true" : "false"));
        pokeRetryWorker();
    });
}

void StorageGuardControlServer::recordCreationReceipt(std::vector<uint8_t> peer, std::string path,
                                                      StorageGuardNodeID node) {
    worker_.async([this, peer = std::move(peer), path = std::move(path), node] {
        creationReceipts_.record(peer, path, node, now());
    });
}

// Only while mount requests are served: without them nothing is ever refused
// for a user who could be told.
void StorageGuardControlServer::pokeRetryWorker() {
    if (!updateMount_) return;
    // Built at first need and kept until the destructor resets it; later calls only ask it to
    // evaluate again.
    if (!denialRetry_) {
        denialRetry_ = std::make_shared<StorageGuardNoticeRetryWorker>(
            worker_, StorageGuardNoticeRetryWorker::Operations{
                         [this](uint64_t now) {
                             // Expired notices go first, so that a user whose last notice has run
                             // out is absent from the deadlines and from the set returned. The
                             // launcher receives the whole map anew each time, which also
                             // withdraws users who have acknowledged everything.
                             notices_.removeExpired(now);
                             std::map<uint32_t, uint64_t> deadlines = notices_.deadlines();
                             std::set<uint32_t> users;
                             for (const auto& entry : deadlines) users.insert(entry.first);
                             launcher_->eligibility().replace(std::move(deadlines));
                             return users;
                         },
                         [this] { return launcher_->consoleUser(); }, [this](uint32_t uid) { launcher_->wake(uid); }});
    }
    denialRetry_->evaluate();
}

StorageGuardOperationPeer StorageGuardOperationPeer::of(uint32_t uid, int32_t pid) {
    StorageGuardOperationPeer peer;
    peer.uid = uid;
    peer.pid = pid;
    const auto token = ProcessToken::ofProcess(pid);
    if (!token) return peer;
    peer.session = token->sessionid;
    // Start ticks are recorded only if the process found under this pid also has the expected
    // user. Otherwise they stay empty, and an empty value makes isCurrentProcess(), matches() and
    // a preference change refuse this peer.
    if (token->pid == pid && token->euid == uid) peer.startTicks = token->startTicks;
    return peer;
}

bool StorageGuardOperationPeer::isCurrentProcess() const {
    if (!startTicks || pid <= 0) return false;
    const auto now = ProcessToken::ofProcess(pid);
    // A pid alone can pass to another process after the first has ended. The start ticks tell the
    // two apart, and a process that has changed its effective user no longer matches either.
    return now && now->pid == pid && now->euid == uid && now->startTicks == *startTicks;
}

bool StorageGuardOperationPeer::matches(std::span<const uint8_t> bytes,
                                        const std::vector<ExecutableIdentity>& clientBinaries) const {
    if (bytes.size() != ProcessToken::kSize || !startTicks) return false;
    if (pid <= 0 || !isCurrentProcess()) return false;
    const auto token = ProcessToken::fromBytes(bytes);
    // The bytes are not believed by themselves: each field must equal what was recorded for this
    // peer, and the check above has just confirmed that the recorded process is still running.
    if (!token || token->pid != pid || token->euid != uid || token->startTicks != *startTicks) return false;
    // The first test is not covered by the second: if neither side had a session, both would hold
    // kNoSession and compare equal.
    if (token->sessionid == ProcessToken::kNoSession || token->sessionid != session) return false;
    // The binary rule of the connection, applied again to what runs now.
    const auto executable = processExecutable(pid);
    bool known = false;
    for (const auto& binary : clientBinaries) known = known || (executable && *executable == binary);
    // Read again after the binary check: a pid reused meanwhile fails here.
    return known && isCurrentProcess();
}

// Only the configured client binaries, run by a process that is still the
// one that connected, are served; anything else is closed unanswered.
bool StorageGuardControlServer::admit(const std::shared_ptr<ControlConnection>& connection) {
    const PeerCredentials& peer = connection->peer();
    // Start ticks are read on both sides of the binary lookup. If they were 500 before and 900
    // after, the pid went to another process in between, and the binary seen may belong to either,
    // so the connection is refused.
    const auto before = processStartTicks(peer.pid);
    const auto executable = processExecutable(peer.pid);
    bool known = false;
    for (const auto& binary : clientBinaries_) known = known || (executable && *executable == binary);
    if (!before || !known || processStartTicks(peer.pid) != before) {
        logRefusal(peer, "client");
        return false;
    }
    auto endpoint = std::make_shared<StorageGuardControlEndpoint>();
    endpoint->peer = StorageGuardOperationPeer::of(peer.uid, peer.pid);
    std::lock_guard guard(endpointsLock_);
    // Keyed by the connection's address. connectionEnded() removes the entry, so a later
    // connection allocated at the same address cannot be taken for this one.
    endpoints_[connection.get()] = std::move(endpoint);
    return true;
}

// Any local user can connect at will: a few lines a second, then a count.
void StorageGuardControlServer::logRefusal(const PeerCredentials& peer, const char* why) {
    // An empty result means this line is held back; a number is the count of lines held back
    // earlier, added to the text when it is not 0.
    const auto heldBack = refusalLines_.pass();
    if (!heldBack) return;
    std::string line = "Control connection refused; pid=" + std::to_string(peer.pid) +
                       " uid=" + std::to_string(peer.uid) + " reason=" + why;
    if (*heldBack > 0) line += " (" + std::to_string(*heldBack) + " more refused before)";
    unifiedLog("com.ombrix.tessarinemount.guard", "notice-delivery", LogLevel::notice, line);
}

// Each request ends in one reply or a close: the listener reads a connection
// again only after that.
void StorageGuardControlServer::receive(const std::shared_ptr<ControlConnection>& connection, ControlRequest request) {
    std::shared_ptr<StorageGuardControlEndpoint> endpoint;
    {
        std::lock_guard guard(endpointsLock_);
        auto found = endpoints_.find(connection.get());
        // The shared pointer is copied under the lock, so the endpoint survives even if
        // connectionEnded() erases it before the queued work runs.
        if (found != endpoints_.end()) endpoint = found->second;
    }
    if (!endpoint) return connection->close();
    const bool known = std::find(kStorageGuardSelectors.begin(), kStorageGuardSelectors.end(), request.selector) !=
                       kStorageGuardSelectors.end();
    if (!known) {
        connection->close();
        return;
    }
    worker_.async([this, endpoint, connection, request = std::move(request)] {
        // These four handlers are given the shared pointer, not a reference, so they can keep the
        // endpoint beyond this work item. If the endpoint has ended, none of the four branches is
        // taken and handle() closes the connection.
        if (request.selector == "prepareFileOperation:authorization:withReply:" && endpoint->live)
            return handlePrepareFileOperation(endpoint, connection, request);
        if (request.selector == "claimCreatedStorage:file:withReply:" && endpoint->live)
            return handleClaimCreatedStorage(endpoint, connection, request, 0);
        if (request.selector == "prepareCreationCleanup:withReply:" && endpoint->live)
            return handlePrepareCreationCleanup(endpoint, request.data,
                                                replyOnce<StorageGuardOperationReply>(connection, request.id));
        if (request.selector == "diagnosticCreationCleanup:discardFirstReply:withReply:" && endpoint->live)
            return handleDiagnosticCreationCleanup(endpoint, connection, request);
        handle(*endpoint, connection, request);
    });
}

void StorageGuardControlServer::connectionEnded(const std::shared_ptr<ControlConnection>& connection) {
    std::shared_ptr<StorageGuardControlEndpoint> endpoint;
    {
        std::lock_guard guard(endpointsLock_);
        auto found = endpoints_.find(connection.get());
        // An entry that is already gone means that the connection was never admitted or that its
        // end was handled before, so the hooks below run once for each endpoint.
        if (found == endpoints_.end()) return;
        endpoint = found->second;
        endpoints_.erase(found);
    }
    // The endpoint lives on in work items already queued for it, which see it ended.
    endpoint->live = false;
    if (operationHooks_.disconnectOperations) operationHooks_.disconnectOperations(endpoint->id);
    // The hook above is called at once, but the claims end on the worker. A claim request queued
    // earlier has therefore had its turn before the claims of its owner are dropped.
    worker_.async([this, owner = endpoint->id] { endCreationClaims(owner); });
}

void StorageGuardControlServer::handle(StorageGuardControlEndpoint& endpoint,
                                       const std::shared_ptr<ControlConnection>& connection,
                                       const ControlRequest& request) {
    if (!endpoint.live) return connection->close();
    if (request.selector == "fetchStatusWithReply:")
        return encodeControlReply(*connection, request.id, statusFor(endpoint.peer.uid));
    if (request.selector == "updateMountedStorage:withReply:")
        return handleUpdateMountedStorage(endpoint, connection, request);
    // The gate belongs to the endpoint, so a challenge can be used only on the connection that
    // received it.
    if (request.selector == "issueChallengeWithReply:")
        return encodeControlReply(*connection, request.id,
                                  StorageGuardChallenge{endpoint.gate.issue(now()), statusFor(endpoint.peer.uid)});
    if (request.selector == "changePreference:authorization:withReply:")
        return handleChangePreference(endpoint, connection, request);
    if (request.selector == "diagnosticStatusWithDiscardFirstReply:withReply:")
        return handleDiagnosticStatus(endpoint, connection, request);
    if (request.selector == "fetchDenialNoticesWithReply:")
        return handleFetchDenialNotices(endpoint, connection, request);
    if (request.selector == "acknowledgeDenialNotices:withReply:")
        return handleAcknowledgeDenialNotices(endpoint, connection, request);
    if (request.selector == "inspectFileOperation:withReply:")
        return handleInspectFileOperation(endpoint, connection, request);
    if (request.selector == "endFileOperation:withReply:") return handleEndFileOperation(endpoint, connection, request);
    if (request.selector == "performFileOperation:withReply:")
        return handlePerformFileOperation(endpoint, connection, request);
    if (request.selector == "releaseCreatedStorage:withReply:")
        return handleReleaseCreatedStorage(endpoint, connection, request);
    if (request.selector == "fetchCreationCleanupReceipt:withReply:")
        return handleFetchCreationCleanupReceipt(endpoint, connection, request);
    // A user's own native container (native_image_requests.cpp).
    if (request.selector == kAttachNativeImageSelector) return handleAttachNativeImage(endpoint, connection, request);
    if (request.selector == kDetachNativeImageSelector) return handleDetachNativeImage(endpoint, connection, request);
    // Reached by a selector that is listed but has no branch above: the client gets an empty reply
    // and not a closed connection.
    connection->reply(request.id, {});
}

namespace {

// The one reply of a request handed to the mounted runtime. Should the
// runtime drop the request unanswered, the connection is closed instead, so
// that it does not wait for ever unread.
class PendingMountReply {
public:
    PendingMountReply(std::shared_ptr<ControlConnection> connection, uint64_t id)
        : connection_(std::move(connection)), id_(id) {}
    ~PendingMountReply() {
        // exchange() returns the former value, so of send() and the destructor only the first one
        // acts, whichever threads they run on. After a reply the destructor leaves the connection
        // open.
        if (!sent_.exchange(true)) connection_->close();
    }
    PendingMountReply(const PendingMountReply&) = delete;
    PendingMountReply& operator=(const PendingMountReply&) = delete;
    void send(const StorageGuardMountReply& reply) {
        if (!sent_.exchange(true)) encodeControlReply(*connection_, id_, reply);
    }

private:
    std::shared_ptr<ControlConnection> connection_;
    uint64_t id_;
    std::atomic<bool> sent_{false};
};

}  // namespace

void StorageGuardControlServer::handleUpdateMountedStorage(StorageGuardControlEndpoint& endpoint,
                                                           const std::shared_ptr<ControlConnection>& connection,
                                                           const ControlRequest& request) {
    const StorageGuardMountReply refusal{state_.instance, std::nullopt, false};
    const auto mount = decodeControlRecord<StorageGuardMountRequest>(request.data);
    // desiredEnabled is an optional, and this asks whether the preference is known, not whether it
    // is on: a stored value of false passes.
    if (!mount || !state_.backendConnected || !state_.subscriptionsVerified || !state_.desiredEnabled || !updateMount_)
        return encodeControlReply(*connection, request.id, refusal);
    auto pending = std::make_shared<PendingMountReply>(connection, request.id);
    // The callback owns the pending reply, so the connection is closed when the runtime destroys
    // the last copy without calling it. The predicate lets the runtime ask, while it works,
    // whether the client is still there.
    updateMount_(
        *mount, endpoint.peer.uid, endpoint.peer.pid, state_.instance, [connection] { return !connection->peerGone(); },
        [pending = std::move(pending)](StorageGuardMountReply reply) { pending->send(reply); });
}

}  // namespace tessarine

namespace tessarine {

// The checks run in a fixed order and the first failure decides: the
// challenge is used up by any decodable request, and the authorization comes
// before the instance and revision, so an unauthorized stale request reads
// unauthorized.
void StorageGuardControlServer::handleChangePreference(StorageGuardControlEndpoint& endpoint,
                                                       const std::shared_ptr<ControlConnection>& connection,
                                                       const ControlRequest& request) {
    const uint32_t uid = endpoint.peer.uid;
    // The status is taken when the reply is sent, not when the request arrived, so it already
    // shows what this change did. The lambda holds copies, since it may run long after this method
    // has returned.
    auto reply = [this, connection, id = request.id, uid](StorageGuardControlResult result) {
        encodeControlReply(*connection, id, StorageGuardControlReply{result, statusFor(uid)});
    };
    const auto change = decodeControlRecord<StorageGuardPreferenceRequest>(request.data);
    if (!change) return reply(StorageGuardControlResult::invalidRequest);
    if (!endpoint.gate.consume(change->challenge, now())) return reply(StorageGuardControlResult::invalidRequest);
    // The form carries the client's CLOCK_MONOTONIC time, whatever clock the worker runs on.
    const StorageGuardAuthorizationPeer peer{endpoint.peer.uid, endpoint.peer.pid,
                                             endpoint.peer.startTicks.value_or(0)};
    // The 0 that stands in for missing start ticks above never reaches the authority: without
    // start ticks, or without a form, this is false before authorizes() is called.
    const bool authorized = request.authorization && endpoint.peer.startTicks &&
                            authority_.authorizes(*request.authorization, kModifyProtectionRight, peer,
                                                  uint64_t(MonotonicClock::system()->now().count()));
    if (!authorized) return reply(StorageGuardControlResult::unauthorized);
    // The instance and revision are compared once the administrator has
    // answered: whatever changed meanwhile is a conflict. A client that gave
    // up meanwhile changes nothing.
    whenApproved(kModifyProtectionRight, peer, [this, reply, connection, change = *change](bool approved) {
        // The change is dropped before the comparison and the write, so a client that has gone
        // leaves neither a new revision nor a stored value.
        if (connection->peerGone()) return;
        if (!approved) return reply(StorageGuardControlResult::unauthorized);
        // A revision at its maximum accepts no further change. Incrementing it would wrap to 0,
        // and revisions that clients saw long ago would match again.
        if (change.instance != state_.instance || change.expectedRevision != state_.revision ||
            state_.revision == UINT64_MAX)
            return reply(StorageGuardControlResult::conflict);
        // A request for the value already desired writes nothing and keeps the revision, but still
        // goes on to applyDesiredPreference, so repeating it retries an application that failed
        // before.
        if (state_.desiredEnabled != change.enabled) {
            try {
                preferences_->write(change.enabled);
            } catch (const StorageGuardControlError&) {
                // After a failed write it is not known what the file holds, so both values become
                // unknown. The revision stays, and the next accepted change is written even if it
                // asks for the former value.
                state_.desiredEnabled.reset();
                state_.appliedEnabled.reset();
                return reply(StorageGuardControlResult::persistenceFailed);
            }
            // Reached only after the write succeeded, so memory never runs ahead of the file. For
            // example, a request expecting revision 7 makes it 8, and another client still holding
            // 7 then gets a conflict.
            state_.desiredEnabled = change.enabled;
            state_.appliedEnabled.reset();
            ++state_.revision;
        }
        applyDesiredPreference(reply);
    });
}

void StorageGuardControlServer::whenApproved(const std::string& right, const StorageGuardAuthorizationPeer& peer,
                                             std::function<void(bool)> then) {
    // With no approver set, the form check made by the caller is the whole decision, and `then`
    // runs before this method returns. Otherwise it runs later on the worker, so a caller must do
    // nothing after this call that depends on either order.
    if (!authority_.approves) return then(true);
    authority_.approves(right, peer, [presence = presence_, then = std::move(then)](bool approved) {
        std::lock_guard guard(presence->lock);
        if (presence->server) presence->server->worker_.async([then, approved] { then(approved); });
    });
}

// A connection may lose one status reply on purpose, so that the client can
// prove it notices a lost reply; every later one names the lost reply. The
// lost one is let go at once: the client's next request on the connection,
// sent when its wait for the lost reply has ended, is answered at once.
void StorageGuardControlServer::handleDiagnosticStatus(StorageGuardControlEndpoint& endpoint,
                                                       const std::shared_ptr<ControlConnection>& connection,
                                                       const ControlRequest& request) {
    if (endpoint.diagnosticReplies.arm(request.flag)) {
        connection->leaveUnanswered();
        return;
    }
    encodeControlReply(*connection, request.id,
                       StorageGuardDiagnosticStatus{statusFor(endpoint.peer.uid), endpoint.diagnosticReplies.receipt});
}

// The notices stay queued until acknowledged: a client that dies before
// showing them gets them again.
void StorageGuardControlServer::handleFetchDenialNotices(StorageGuardControlEndpoint& endpoint,
                                                         const std::shared_ptr<ControlConnection>& connection,
                                                         const ControlRequest& request) {
    // Done before the batch is read, so a notice that has run out is not shown.
    notices_.removeExpired(now());
    StorageGuardNoticeBatch batch{state_.instance, notices_.notices(endpoint.peer.uid), true};
    pokeRetryWorker();
    if (!batch.notices.empty())
        unifiedLog("com.ombrix.tessarinemount.guard", "notice-delivery", LogLevel::notice,
                   "Warning batch read without consuming; count=" + std::to_string(batch.notices.size()));
    // A batch that cannot be encoded becomes an empty reply, so the client is not left waiting.
    connection->reply(request.id, encodedForReply(batch).value_or(std::vector<uint8_t>{}));
}

void StorageGuardControlServer::handleAcknowledgeDenialNotices(StorageGuardControlEndpoint& endpoint,
                                                               const std::shared_ptr<ControlConnection>& connection,
                                                               const ControlRequest& request) {
    constexpr size_t kMaximumAcknowledged = 8;
    const auto acknowledgement = decodeControlRecord<StorageGuardNoticeAcknowledgement>(request.data);
    auto distinct = [](const std::vector<Uuid>& ids) {
        for (size_t i = 0; i < ids.size(); ++i)
            if (std::find(ids.begin() + i + 1, ids.end(), ids[i]) != ids.end()) return false;
        return true;
    };
    // All or nothing: one repeated ID, a ninth ID or another instance's UUID refuses the request,
    // and no notice is removed. The size is tested before distinct(), whose pairwise search thus
    // makes at most 28 comparisons for 8 IDs. An empty list is accepted.
    if (!acknowledgement || acknowledgement->instance != state_.instance ||
        acknowledgement->ids.size() > kMaximumAcknowledged || !distinct(acknowledgement->ids))
        return encodeControlReply(*connection, request.id, StorageGuardNoticeAcknowledgementReply{state_.instance});
    notices_.acknowledge(endpoint.peer.uid, acknowledgement->ids, now());
    // Evaluated again after the removal, so that the launcher's deadlines no longer count the
    // notices just acknowledged.
    pokeRetryWorker();
    unifiedLog("com.ombrix.tessarinemount.guard", "notice-delivery", LogLevel::notice,
               "Warning acknowledgement accepted; count=" + std::to_string(acknowledgement->ids.size()));
    encodeControlReply(*connection, request.id, StorageGuardNoticeAcknowledgementReply{state_.instance, true});
}

}  // namespace tessarine
