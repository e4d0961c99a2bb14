#pragma once

#include <functional>
#include <memory>

#include "app/volumes/native_route_port.h"
#include "app/volumes/system/machine_facts.h"

namespace tessarine {

// The live native route: open when the open hooks are bound and this process
// may attach loop devices and mount, or the protection service attaches for
// it. It has no checkpoint, no file-system listing of its own and no
// mount-table snapshot (asked anyway, they fail with ENOTSUP). The write
// failures and the presence checks run on the user-initiated pool, each
// presence the machine's answer.
class LiveNativeRoutePort : public NativeRoutePort {
public:
    LiveNativeRoutePort(bool nativeOpenHooksBound, std::shared_ptr<MachineFacts> machine);

    bool hasNativeCheckpoint() const override { return false; }
    Task<void> nativeCheckpoint(std::string stage, Uuid requestID) override;
    bool hasNativeFilesystems() const override { return false; }
    Task<std::vector<std::string>> nativeFilesystems(std::shared_ptr<const NativeTVCImage> image) override;
    bool hasNativeNTFSInspection() const override { return true; }
    Task<std::optional<NTFSOpenFailure>> nativeNTFSInspection(StorageURL url, StorageSourceAccess source,
                                                              std::string password, Capabilities keyFiles,
                                                              Capabilities privateKeys,
                                                              std::optional<TVCKeyFileCapability> headerBackup,
                                                              std::stop_token stop) override;
    Task<std::optional<int32_t>> nativeWriteFailure(SectorProbeRegistration registration) override;
    Task<bool> nativeVolumePresent(NativeTVCVolume volume) override;
    bool hasNativeVolumePresence() const override { return false; }
    Task<std::function<bool(const NativeTVCVolume&)>> nativeVolumePresence() override;

private:
    std::shared_ptr<MachineFacts> machine_;
};

}  // namespace tessarine
