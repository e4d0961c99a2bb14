#include "guard/events/control_server_hooks.h"

#include "guard/control/control_server.h"

namespace tessarine {

StorageGuardEventServerHooks storageGuardEventServerHooks(StorageGuardControlServer& server) {
    StorageGuardEventServerHooks hooks;
    hooks.admitDenial = [&server](uint32_t uid, StorageGuardDenialNotice::Reason reason, uint64_t now, bool trashMove,
                                  const std::optional<StorageGuardDeniedSource>& source) {
        return server.denialGate().admit(uid, reason, now, trashMove, source);
    };
    hooks.queueDenialNotice = [&server](uint32_t uid, StorageGuardDenialNotice::Reason reason, bool trashMove,
                                        std::optional<StorageGuardDeniedSource> source) {
        server.queueDenialNotice(uid, reason, trashMove, std::move(source));
    };
    hooks.recordCreationReceipt = [&server](std::span<const uint8_t> peer, std::string path, StorageGuardNodeID node) {
        server.recordCreationReceipt({peer.begin(), peer.end()}, std::move(path), node);
    };
    return hooks;
}

}  // namespace tessarine
