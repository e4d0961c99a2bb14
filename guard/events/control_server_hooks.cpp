/*
 * Builds the callback tables through which the event rules reach the control server and the
 * control server reaches the mounted runtime. Each callback forwards to one call on the object it
 * was built for and keeps no state of its own. The objects are captured by reference, so a table
 * must not be called once its object is gone.
 */
#include "guard/events/control_server_hooks.h"

#include "guard/control/control_server.h"
#include "guard/runtime/mounted_runtime.h"

namespace tessarine {

StorageGuardEventServerHooks storageGuardEventServerHooks(StorageGuardControlServer& server) {
    StorageGuardEventServerHooks hooks;
    // Only asks the gate and hands back its answer. Queuing the notice is a separate hook, so the
    // caller has to join the two.
    hooks.admitDenial = [&server](uint32_t uid, StorageGuardDenialNotice::Reason reason, uint64_t now, bool trashMove,
                                  const std::optional<StorageGuardDeniedSource>& source) {
        return server.denialGate().admit(uid, reason, now, trashMove, source);
    };
    hooks.queueDenialNotice = [&server](uint32_t uid, StorageGuardDenialNotice::Reason reason, bool trashMove,
                                        std::optional<StorageGuardDeniedSource> source) {
        server.queueDenialNotice(uid, reason, trashMove, std::move(source));
    };
    // The span merely views the caller's bytes, so they are copied into the argument here, while
    // the path is moved on.
    hooks.recordCreationReceipt = [&server](std::span<const uint8_t> peer, std::string path, StorageGuardNodeID node) {
        server.recordCreationReceipt({peer.begin(), peer.end()}, std::move(path), node);
    };
    return hooks;
}

StorageGuardOperationHooks storageGuardOperationHooks(StorageGuardMountedRuntime& runtime) {
    StorageGuardOperationHooks hooks;
    hooks.inspectOperation = [&runtime](const StorageGuardOperationSpec& spec, const Uuid& instance, auto reply) {
        runtime.inspectOperation(spec, instance, std::move(reply));
    };
    // The runtime takes the same values in another order: the instance comes before the peer, and
    // the owner after it. The peer is repacked as pid, uid and the check that was passed beside
    // it.
    hooks.prepareOperation = [&runtime](const StorageGuardOperationRequest& request, const Uuid& owner,
                                        const StorageGuardOperationPeer& peer,
                                        StorageGuardOperationHooks::PeerCheck matches, const Uuid& instance,
                                        std::function<bool()> live, StorageGuardOperationHooks::Reply reply) {
        runtime.issueOperation(request, instance, {peer.pid, peer.uid, std::move(matches)}, owner, std::move(live),
                               std::move(reply));
    };
    hooks.finishOperation = [&runtime](const StorageGuardOperationEnd& end, const Uuid& owner, const Uuid& instance,
                                       StorageGuardOperationHooks::Reply reply) {
        runtime.finishOperation(end, owner, instance, std::move(reply));
    };
    // Here the uid goes before the pid, the reverse of the order in prepareOperation. Both are
    // plain numbers, so keep to the runtime's order when changing this call.
    hooks.performOperation = [&runtime](const StorageGuardOperationCall& call, const Uuid& owner,
                                        const StorageGuardOperationPeer& peer, const Uuid& instance,
                                        std::function<void(StorageGuardOperationCallReply)> reply) {
        runtime.performOperation(call, owner, peer.uid, peer.pid, instance, std::move(reply));
    };
    // The daemon sets this hook to null before it installs the table, so filling it here does not
    // by itself offer owned creation to clients.
    hooks.prepareOwnedCreation = [&runtime](const StorageGuardOperationSpec& spec, const Uuid& owner,
                                            const std::vector<uint8_t>& token, const Uuid& instance,
                                            std::function<bool()> live, StorageGuardOperationHooks::Reply reply) {
        runtime.issueCreationCleanup(spec, instance, token, owner, std::move(live), std::move(reply));
    };
    // Carries the owner alone and has no reply, so the server learns nothing from it about the
    // outcome.
    hooks.disconnectOperations = [&runtime](const Uuid& owner) { runtime.disconnectOperations(owner); };
    return hooks;
}

}  // namespace tessarine
