/*
 * Builds the checks that attach() asks, each of which says no, or none, when the facts about the
 * process or user cannot be read. The lambdas hold copies of the strings they use, so the rules
 * may outlive this call.
 */
#include "guard/runtime/native_image_rules.h"

#include "guard/control/polkit_approvals.h"
#include "guard/runtime/read_probe.h"
#include "platform/files/mount_root.h"
#include "platform/ipc/peer_process.h"

namespace tessarine {

NativeImageAttachRules liveNativeImageAttachRules(std::string probeExecutable, std::vector<std::string> extraRoots,
                                                  std::function<void(const std::string&)> log) {
    NativeImageAttachRules rules;
    rules.mayRead = [probeExecutable](int32_t pid, uint32_t uid, const std::string& storage) {
        // A process that is gone, or whose effective uid is not `uid`, yields no credentials, and
        // then no probe is started.
        const std::optional<StorageGuardPeerCredentials> peer = peerCredentials(pid, uid);
        return peer && probeStorageAs(probeExecutable, *peer, storage).has_value();
    };
    rules.authorized = [](int32_t pid, uint32_t uid) {
        const std::optional<uint64_t> start = processStartTicks(pid);
        return start && polkitGrants(kAttachNativeImageAction, pid, *start, uid);
    };
    rules.mountRoots = [extraRoots](uint32_t uid) -> std::optional<std::vector<std::string>> {
        std::optional<std::vector<std::string>> roots = mountRootsOfUser(uid);
        // A failed lookup stays none rather than becoming a list of the extra roots alone.
        if (roots) roots->insert(roots->end(), extraRoots.begin(), extraRoots.end());
        return roots;
    };
    rules.log = std::move(log);
    return rules;
}

}  // namespace tessarine
