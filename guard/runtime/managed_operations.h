#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/values/uuid.h"
#include "guard/capture/operation_capture.h"
#include "guard/protocol/operation_records.h"
#include "guard/runtime/mounted_memory.h"
#include "guard/runtime/read_probe.h"
#include "platform/dispatch/serial_queue.h"

namespace tessarine {

// What the managed operations read of the mounted runtime; each called on the runtime's queue.
struct StorageGuardManagedOperationContext {
    std::function<void()> refreshInventory;
    std::function<std::optional<Uuid>()> instance;
    std::function<bool()> ready;
    // The user's home directory from the password database; none when unknown.
    std::function<std::optional<std::string>(uint32_t uid)> homeDirectory;
    std::function<void(const std::string&)> log;
    // Runs a permitted call with the service's own flag lifted from `source`
    // and set again on the same file right after, wherever the call left it;
    // answers the call's errno (0 when made).
    std::function<int(const StorageGuardNodeID& source, const std::function<int()>& call)> withFlagLifted;
    // A call was made: the closed storages it deleted or moved are let go or
    // followed to their new place.
    std::function<void()> settled;
};

// The runtime's side of managed operations: permits for a client's delete,
// rename or move to the Trash of a closed storage file, the captures that pin
// their nodes until the client finishes, expiry, inspection and the clean-up
// after a disconnection. Every member runs on the runtime's queue, except the
// first half of disconnect(), which runs on the caller's thread.
class StorageGuardManagedOperations {
public:
    static constexpr size_t kMaximumCaptures = 128;
    // A permit lives 10 s; its fence is raised a second later.
    static constexpr std::chrono::seconds kExpiryDelay{11};

    using Reply = std::function<void(StorageGuardOperationReply)>;
    // The requesting connection is still open.
    using Live = std::function<bool()>;

    // The requesting process: its pid for the log, and whether a token names it.
    struct Actor {
        int32_t pid = 0;
        uint32_t uid = 0;
        std::function<bool(std::span<const uint8_t> token)> matches;
    };

    StorageGuardManagedOperations(std::shared_ptr<StorageGuardMountedMemory> memory, SerialQueue& queue,
                                  StorageGuardManagedOperationContext context);

    void issue(const StorageGuardOperationRequest& request, const Uuid& instance, const Actor& actor, const Uuid& owner,
               const Live& live, const Reply& reply);
    // One exact unlink of a storage file the owner created; the server has
    // checked ownership and the token.
    void issueCreationCleanup(const StorageGuardOperationSpec& spec, const Uuid& instance,
                              const std::vector<uint8_t>& token, const Uuid& owner, const Live& live,
                              const Reply& reply);
    // The one call of the owner's permit `call.id`, made as `requester`: the
    // permit's rules decide it as they would decide the client's own call,
    // and use the permit up whatever the call does.
    StorageGuardOperationCallReply perform(const StorageGuardOperationCall& call, const Uuid& owner,
                                           const StorageGuardPeerCredentials& requester, const Uuid& instance);
    StorageGuardOperationReply finish(const StorageGuardOperationEnd& end, const Uuid& owner, const Uuid& instance);
    StorageGuardOperationInspection inspect(const StorageGuardOperationSpec& spec, const Uuid& instance);
    // The owner's permits go at once; its captures once the queue runs.
    void disconnect(const Uuid& owner);

    size_t captureCount() const { return captures_.size(); }

private:
    using Capture = std::shared_ptr<const StorageGuardOperationCapture>;
    // The capture of `requested` when it describes the same operation.
    Capture captureSame(const StorageGuardOperationSpec& requested) const;
    bool trashDestinationHolds(const StorageGuardOperationSpec& spec, uint32_t uid) const;
    // The permit for a checked capture, when no mount came between and the
    // files are not open storages.
    std::optional<StorageGuardOperationGrants::Entry> grant(uint64_t generation, const Uuid& owner,
                                                            const std::vector<uint8_t>& token, const Capture& capture);
    // Takes a stored permit and its capture back when the connection went
    // while they were made (a disconnection may have cleared up before).
    bool withdrawnUnlessLive(const Uuid& id, const Uuid& owner, const Live& live);
    void expire(const Uuid& id, const Uuid& owner);
    uint64_t now() const { return static_cast<uint64_t>(queue_.clock()->now().count()); }

    std::shared_ptr<StorageGuardMountedMemory> memory_;
    SerialQueue& queue_;
    StorageGuardManagedOperationContext context_;
    struct IdOrder {
        bool operator()(const Uuid& a, const Uuid& b) const { return a.bytes() < b.bytes(); }
    };
    // Operation id → (owner, capture); on the queue only.
    std::map<Uuid, std::pair<Uuid, Capture>, IdOrder> captures_;
};

// The home directory of `uid` in the password database.
std::optional<std::string> storageGuardHomeDirectory(uint32_t uid);

// Whether two specs describe the same operation: action, paths, and the
// nodes by device and inode (birth times aside).
bool storageGuardSameOperation(const StorageGuardOperationSpec& a, const StorageGuardOperationSpec& b);

}  // namespace tessarine
