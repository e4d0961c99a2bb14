// A user's own native container: the attach of the decrypted image the
// request's descriptor carries, and its detach, handed to the runtime.

#include "guard/control/native_image_requests.h"

#include "guard/control/control_server.h"

namespace tessarine {

// One "badRequest" reply covers data that does not decode, another instance, an absent descriptor
// and an unset hook. The hook test also matters because calling an empty std::function throws.
void StorageGuardControlServer::handleAttachNativeImage(StorageGuardControlEndpoint& endpoint,
                                                        const std::shared_ptr<ControlConnection>& connection,
                                                        const ControlRequest& request) {
    // Copied to a local, since the hook may answer later and from another thread, when the
    // callback should not have to read state_.
    const Uuid instance = state_.instance;
    auto reply = replyOnce<StorageGuardNativeAttachReply>(connection, request.id);
    const auto asked = decodeOperationRecord<StorageGuardNativeAttachRequest>(request.data);
    if (!asked || asked->instance != instance || !request.descriptor || !nativeImageHooks_.attach) {
        StorageGuardNativeAttachReply refused{instance, {}, {}, {}, {}, "badRequest"};
        return reply(refused);
    }
    // The user and process come from the endpoint's peer; the request supplies just the descriptor
    // and the name.
    nativeImageHooks_.attach(endpoint.peer.uid, endpoint.peer.pid, request.descriptor, asked->name,
                             [reply, instance](StorageGuardNativeAttachReply answer) {
                                 // Stamped last, so whatever the hook left in this field is
                                 // overwritten.
                                 answer.instance = instance;
                                 reply(answer);
                             });
}

// Follows the attach path without a descriptor: the hook gets the peer's uid beside the requested
// id, so it can tell whose image is meant.
void StorageGuardControlServer::handleDetachNativeImage(StorageGuardControlEndpoint& endpoint,
                                                        const std::shared_ptr<ControlConnection>& connection,
                                                        const ControlRequest& request) {
    const Uuid instance = state_.instance;
    auto reply = replyOnce<StorageGuardNativeDetachReply>(connection, request.id);
    const auto asked = decodeOperationRecord<StorageGuardNativeDetachRequest>(request.data);
    if (!asked || asked->instance != instance || !nativeImageHooks_.detach)
        return reply(StorageGuardNativeDetachReply{instance, false, "badRequest"});
    nativeImageHooks_.detach(endpoint.peer.uid, asked->id, [reply, instance](StorageGuardNativeDetachReply answer) {
        answer.instance = instance;
        reply(answer);
    });
}

}  // namespace tessarine
