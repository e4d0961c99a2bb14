#pragma once

// The file system's side of a container the application opened itself and
// handed over: finding its registration, checking a bound block device, the
// reader edition's read-only descriptor, and the opener that claims the
// registration and opens the sector disk when the raw volume activates.
//
// Registry work goes through the port; every failure passes on unchanged
// unless a function says otherwise.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fsextension/raw/tvc_metadata_block_source.h"
#include "fsextension/raw/tvc_sector_raw_volume.h"
#include "fsextension/registry_port.h"
#include "fsextension/tessarine_file_system.h"
#include "registry/sector_probe_claim.h"

namespace tessarine::fsextension {

// The claim of one loaded raw volume, made over the port. Shared by the
// opener and didClose.
std::shared_ptr<SectorProbeClaimState> makeHandOverClaim(std::shared_ptr<RegistryPort> registry);

// A block view with the metadata source the load made over its device.
struct SectorBlockOpening {
    SectorProbeBlockBinding binding;
    std::shared_ptr<TVCMetadataBlockSource> source;
};
using HandOverView = std::variant<PathView, SectorBlockOpening>;

class SectorProbeHandOver {
public:
    explicit SectorProbeHandOver(std::shared_ptr<RegistryPort> registry) : registry_(std::move(registry)) {}

    // The registration of a container file; none for a file on a file system
    // that is not local, or when nothing is registered for it.
    std::optional<SectorProbeRegistration> registrationForPath(const std::string& path);

    // ESTALE when the device is not the bound one, EROFS for a writability
    // mismatch (see the body), EIO for a short head.
    void checkBlockBinding(TVCMetadataBlockSource& source, const SectorProbeBlockBinding& binding, bool force);

    // Reader edition: runs body with the verified read-only descriptor of the
    // container file that the application handed over.
    void withReaderOrigin(const SectorProbeRegistration& registration, const std::function<void(int32_t)>& body);

    // The closure the raw volume runs once to open the disk.
    TVCSectorRawVolume::Opener makeOpener(const SectorProbeRegistration& registration,
                                          std::shared_ptr<SectorProbeClaimState> claim, HandOverView view);

    // The raw volume's callbacks for one load.
    struct Callbacks {
        TVCSectorRawVolume::Notification didActivate;
        TVCSectorRawVolume::Notification didClose;
        TVCSectorRawVolume::WriteFailureNotification didFailWrite;
    };
    Callbacks callbacks(const SectorProbeRegistration& registration, std::shared_ptr<SectorProbeClaimState> claim,
                        const HandOverView& view, std::function<void(const std::string&)> log);

private:
    enum class OpenerKind { reader, file, block };
    struct Target {
        int32_t fd = -1;
        std::shared_ptr<TVCMetadataBlockSource> source;
    };
    std::shared_ptr<TVCSectorDisk> claimAndOpen(const SectorProbeRegistration& registration,
                                                SectorProbeClaimState& claim, OpenerKind kind, const Target& target,
                                                const TVCSectorOpenCancellation& cancellation);

    std::shared_ptr<RegistryPort> registry_;
};

// The loader's hand-over: a raw sector volume whose opener and callbacks come
// from SectorProbeHandOver. `log` gets the hand-over's log lines.
HandedOverVolumeOpener makeHandedOverVolumeOpener(std::shared_ptr<RegistryPort> registry,
                                                  std::function<void(const std::string&)> log = {});

}  // namespace tessarine::fsextension
