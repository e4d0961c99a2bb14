#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "guard/control/denial_gate.h"
#include "guard/control/guard_authority.h"
#include "guard/control/index_state.h"
#include "guard/control/machine_preferences.h"
#include "guard/control/native_image_requests.h"
#include "guard/control/notice_launcher.h"
#include "guard/control/notice_queue.h"
#include "guard/control/notice_wake.h"
#include "guard/control/operation_replies.h"
#include "guard/control/service_log.h"
#include "guard/protocol/control_records.h"
#include "guard/protocol/operation_records.h"
#include "guard/protocol/request_checks.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/ipc/peer_process.h"
#include "platform/ipc/process_token.h"
#include "platform/ipc/seqpacket_channel.h"
#include "platform/random/random_uuid.h"

namespace tessarine {

// The selectors of the control channel, in the protocol's order.
extern const std::vector<std::string> kStorageGuardSelectors;

// Where the service listens and whom it admits.
struct StorageGuardControlConfiguration {
    std::string socketPath = "/run/tessarine-guard/control.sock";
    std::string stateDirectory = "/var/lib/tessarine-guard";
    // Clients must run one of these binaries (root-owned, in a root-owned folder).
    std::vector<std::string> clientExecutables = {"/usr/bin/tessarine-mount"};
    // Connections per user and in all, idle time, descriptors kept free.
    ControlLimits limits;
};

// The process behind one connection, recorded when it was accepted.
struct StorageGuardOperationPeer {
    uint32_t uid = 0;
    int32_t pid = 0;
    uint32_t session = ProcessToken::kNoSession;
    // Absent when the process could not be read for this pid and uid: such a
    // peer never matches a token.
    std::optional<uint64_t> startTicks;

    // The record of process `pid` as /proc shows it now (start time only when its effective uid is `uid`).
    static StorageGuardOperationPeer of(uint32_t uid, int32_t pid);
    // Whether `token` (a client's own ProcessToken bytes) names this very
    // process, which still runs one of `clientBinaries`; a process outside
    // every audit session never matches.
    bool matches(std::span<const uint8_t> token, const std::vector<ExecutableIdentity>& clientBinaries) const;
    // The process behind pid is still the one recorded.
    bool isCurrentProcess() const;
};

// One accepted connection; its gates are touched only on the worker.
struct StorageGuardControlEndpoint {
    Uuid id = randomUuid();
    std::atomic<bool> live{true};
    StorageGuardOperationPeer peer;
    StorageGuardChallengeGate gate;
    StorageGuardDiagnosticReplyGate diagnosticReplies;
    StorageGuardCleanupReplyGate creationReplies;
};

// The runtime's handlers of managed file operations. Each reply may come
// from any thread; `live` answers false once the connection has ended.
struct StorageGuardOperationHooks {
    using Reply = std::function<void(StorageGuardOperationReply)>;
    // Whether a token names the connection's process, which still runs a client binary.
    using PeerCheck = std::function<bool(std::span<const uint8_t> token)>;
    std::function<void(const StorageGuardOperationSpec&, const Uuid& instance,
                       std::function<void(StorageGuardOperationInspection)>)>
        inspectOperation;
    std::function<void(const StorageGuardOperationRequest&, const Uuid& owner, const StorageGuardOperationPeer& peer,
                       PeerCheck matches, const Uuid& instance, std::function<bool()> live, Reply)>
        prepareOperation;
    std::function<void(const StorageGuardOperationEnd&, const Uuid& owner, const Uuid& instance, Reply)>
        finishOperation;
    // The one call of a permit the connection holds, made by the service for
    // the peer with its credentials.
    std::function<void(const StorageGuardOperationCall&, const Uuid& owner, const StorageGuardOperationPeer& peer,
                       const Uuid& instance, std::function<void(StorageGuardOperationCallReply)>)>
        performOperation;
    // One exact unlink of a file the owner created and claimed; the server
    // has checked the claim, its descriptor and the path. Creation ownership
    // is offered only with it.
    std::function<void(const StorageGuardOperationSpec&, const Uuid& owner, const std::vector<uint8_t>& token,
                       const Uuid& instance, std::function<bool()> live, Reply)>
        prepareOwnedCreation;
    // On the thread that saw the connection end.
    std::function<void(const Uuid& owner)> disconnectOperations;
};

// What the server reads of the machine besides its socket: the uptime clock
// of its worker, the launcher's console user and process start, and whom it
// believes. Tests give a fake clock, their own launch system and authority.
struct StorageGuardControlEnvironment {
    std::shared_ptr<MonotonicClock> clock = MonotonicClock::system();
    StorageGuardNoticeLaunchSystem launch = StorageGuardNoticeLaunchSystem::live();
    StorageGuardAuthority authority = StorageGuardAuthority::live();
};

// The control plane of the protection service: its state, the preference
// and every request, each handled on one serial worker queue.
class StorageGuardControlServer {
public:
    // `stillWanted` answers false once the requesting connection has closed:
    // work for a client that gave up is skipped.
    using UpdateMount =
        std::function<void(const StorageGuardMountRequest&, uint32_t uid, int32_t pid, const Uuid& instance,
                           std::function<bool()> stillWanted, std::function<void(StorageGuardMountReply)>)>;

    // Prepares the event rules for a new switch value on the caller's own
    // queue and reports once, from any thread, whether that succeeded.
    using PreparePolicy = std::function<void(bool enabled, std::function<void(bool prepared)>)>;

    StorageGuardControlServer(std::unique_ptr<StorageGuardPreferenceStore> preferences,
                              std::function<bool(bool)> applyPreference, UpdateMount updateMount,
                              PreparePolicy preparePolicy = nullptr, StorageGuardControlEnvironment environment = {});
    // Before start(): managed file operations are offered only with these.
    void installOperationHooks(StorageGuardOperationHooks hooks) { operationHooks_ = std::move(hooks); }
    // Before start(): a user's native image attach is offered only with these.
    void installNativeImageHooks(StorageGuardNativeImageHooks hooks) { nativeImageHooks_ = std::move(hooks); }

    // Stops listening and waits for the worker: both are bounded, as no
    // handler waits on a peer.
    ~StorageGuardControlServer();

    // Runs the start-up on the worker and waits for it. On failure `reason`
    // says why (for the service's log) and nothing listens.
    bool start(const StorageGuardControlConfiguration& configuration, std::string& reason);
    // Ends every connection and lets queued requests finish; nothing reaches
    // the mount callback afterwards.
    void stop();

    void updateProtectionBackendState(bool backendConnected, bool subscriptionsVerified, bool needsPrivileges);
    void updateIndexState(StorageGuardIndexState index);
    // The status the next reply to user `uid` would carry.
    StorageGuardStatus currentStatus(uint32_t uid = 0);

    // The event handler asks it, on its own thread, whether a refusal is
    // worth a notice, and queues the notice only when it answers true.
    StorageGuardDenialGate& denialGate() { return denialGate_; }
    // Both only enqueue on the worker and return. A notice the queue declines
    // is dropped silently.
    void queueDenialNotice(uint32_t uid, StorageGuardDenialNotice::Reason reason, bool trashMove,
                           std::optional<StorageGuardDeniedSource> source);
    // A storage file that a client process (`peer`, its 32 token bytes) created.
    void recordCreationReceipt(std::vector<uint8_t> peer, std::string path, StorageGuardNodeID node);

private:
    bool startOnWorker(const StorageGuardControlConfiguration& configuration, std::string& reason);
    using PreferenceDone = std::function<void(StorageGuardControlResult)>;
    void applyDesiredPreference(PreferenceDone done = nullptr);
    uint64_t now() const { return uint64_t(worker_.clock()->now().count()); }
    void pokeRetryWorker();
    bool admit(const std::shared_ptr<ControlConnection>& connection);
    void logRefusal(const PeerCredentials& peer, const char* why);
    void receive(const std::shared_ptr<ControlConnection>& connection, ControlRequest request);
    void connectionEnded(const std::shared_ptr<ControlConnection>& connection);
    void handle(StorageGuardControlEndpoint& endpoint, const std::shared_ptr<ControlConnection>& connection,
                const ControlRequest& request);
    void handleUpdateMountedStorage(StorageGuardControlEndpoint& endpoint,
                                    const std::shared_ptr<ControlConnection>& connection,
                                    const ControlRequest& request);
    void handleChangePreference(StorageGuardControlEndpoint& endpoint,
                                const std::shared_ptr<ControlConnection>& connection, const ControlRequest& request);
    // Runs `then` on the worker with the administrator's answer for `right`:
    // at once where the authority asks nobody, later where a person answers,
    // never once the server is gone.
    void whenApproved(const std::string& right, const StorageGuardAuthorizationPeer& peer,
                      std::function<void(bool)> then);
    void handleDiagnosticStatus(StorageGuardControlEndpoint& endpoint,
                                const std::shared_ptr<ControlConnection>& connection, const ControlRequest& request);
    void handleFetchDenialNotices(StorageGuardControlEndpoint& endpoint,
                                  const std::shared_ptr<ControlConnection>& connection, const ControlRequest& request);
    void handleAcknowledgeDenialNotices(StorageGuardControlEndpoint& endpoint,
                                        const std::shared_ptr<ControlConnection>& connection,
                                        const ControlRequest& request);
    void handleInspectFileOperation(StorageGuardControlEndpoint& endpoint,
                                    const std::shared_ptr<ControlConnection>& connection,
                                    const ControlRequest& request);
    void handlePrepareFileOperation(const std::shared_ptr<StorageGuardControlEndpoint>& endpoint,
                                    const std::shared_ptr<ControlConnection>& connection,
                                    const ControlRequest& request);
    void handleEndFileOperation(StorageGuardControlEndpoint& endpoint,
                                const std::shared_ptr<ControlConnection>& connection, const ControlRequest& request);
    void handlePerformFileOperation(StorageGuardControlEndpoint& endpoint,
                                    const std::shared_ptr<ControlConnection>& connection,
                                    const ControlRequest& request);
    using OperationReply = std::function<void(StorageGuardOperationReply)>;
    void handleClaimCreatedStorage(const std::shared_ptr<StorageGuardControlEndpoint>& endpoint,
                                   const std::shared_ptr<ControlConnection>& connection, const ControlRequest& request,
                                   int attempt);
    void refuseCreationClaim(StorageGuardControlEndpoint& endpoint, ControlConnection& connection, uint64_t id,
                             const char* reason);
    void handlePrepareCreationCleanup(const std::shared_ptr<StorageGuardControlEndpoint>& endpoint,
                                      const std::vector<uint8_t>& data, OperationReply reply);
    void handleReleaseCreatedStorage(StorageGuardControlEndpoint& endpoint,
                                     const std::shared_ptr<ControlConnection>& connection,
                                     const ControlRequest& request);
    void handleDiagnosticCreationCleanup(const std::shared_ptr<StorageGuardControlEndpoint>& endpoint,
                                         const std::shared_ptr<ControlConnection>& connection,
                                         const ControlRequest& request);
    void finishDiagnosticCleanupReply(
        StorageGuardControlEndpoint& endpoint, const Uuid& claim, bool discardFirstReply,
        const StorageGuardOperationReply& reply,
        const std::shared_ptr<PendingOperationReply<StorageGuardOperationReply>>& pending);
    void handleFetchCreationCleanupReceipt(StorageGuardControlEndpoint& endpoint,
                                           const std::shared_ptr<ControlConnection>& connection,
                                           const ControlRequest& request);
    void handleAttachNativeImage(StorageGuardControlEndpoint& endpoint,
                                 const std::shared_ptr<ControlConnection>& connection, const ControlRequest& request);
    void handleDetachNativeImage(StorageGuardControlEndpoint& endpoint,
                                 const std::shared_ptr<ControlConnection>& connection, const ControlRequest& request);
    // The token names the connection's process.
    bool creationPeerMatches(const StorageGuardControlEndpoint& endpoint, std::span<const uint8_t> token) const;
    void endCreationClaims(const Uuid& owner);
    size_t creationClaimsOf(uint32_t uid) const;
    StorageGuardStatus statusFor(uint32_t uid) const;

    // A storage file a connection created and proved its own; its descriptor
    // stays open as long as the claim.
    struct CreationClaim {
        Uuid owner;
        uint32_t uid = 0;
        std::vector<uint8_t> peer;
        std::string path;
        std::shared_ptr<const PassedDescriptor> file;
    };
    struct UuidOrder {
        bool operator()(const Uuid& a, const Uuid& b) const { return a.bytes() < b.bytes(); }
    };
    static constexpr size_t kMaximumCreationClaims = 32;
    // One user cannot hold every claim, nor every descriptor they keep open.
    static constexpr size_t kMaximumCreationClaimsPerUser = 8;

    // A preparation may complete after the server is gone: it reaches the
    // worker only through this, which the destructor empties.
    struct Presence {
        std::mutex lock;
        StorageGuardControlServer* server = nullptr;
    };

    SerialQueue worker_;
    std::unique_ptr<StorageGuardPreferenceStore> preferences_;
    std::function<bool(bool)> applyPreference_;
    UpdateMount updateMount_;
    PreparePolicy preparePolicy_;
    StorageGuardOperationHooks operationHooks_;
    StorageGuardNativeImageHooks nativeImageHooks_;
    std::shared_ptr<Presence> presence_ = std::make_shared<Presence>();
    StorageGuardControlState state_;
    StorageGuardNoticeQueue notices_;
    StorageGuardCreationReceipts creationReceipts_;
    std::map<Uuid, CreationClaim, UuidOrder> creationClaims_;
    // Connections whose claim request is still looking for its receipt.
    std::set<Uuid, UuidOrder> pendingCreationClaims_;
    StorageGuardDenialGate denialGate_;
    std::unique_ptr<StorageGuardDenialUILauncher> launcher_;
    // Made on the first poke; lives on the worker only.
    std::shared_ptr<StorageGuardNoticeRetryWorker> denialRetry_;
    StorageGuardIndexState index_;
    std::vector<ExecutableIdentity> clientBinaries_;
    StorageGuardAuthority authority_;
    std::mutex endpointsLock_;
    std::unordered_map<const ControlConnection*, std::shared_ptr<StorageGuardControlEndpoint>> endpoints_;
    int instanceLock_ = -1;
    // Refusals are logged from the listener's thread, a few a second.
    LogRateLimit refusalLines_{5};
    std::mutex listenerLock_;
    std::unique_ptr<ControlListener> listener_;
};

}  // namespace tessarine
