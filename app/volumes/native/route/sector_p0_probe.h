#pragma once

// The sector P0 diagnostic: the whole native route run once on a scratch
// container ("--tvc-sector-p0", full edition only). The container must lie
// in a private folder of the user whose path begins with
// "/var/tmp/TVM-TVC-P0-"; its session gets the live hook bodies bound to
// values of its own (the record beside the container, the inner volumes read
// after they are mounted, the lease given back with the source), stays
// mounted for a short hold and is closed again.

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/volumes/native/route/native_session_hooks.h"
#include "engine/interface/policy/storage_url.h"
#include "engine/interface/sources/storage_source_access.h"

namespace tessarine {

class VolumeManager;

inline constexpr const char* kSectorP0ScratchPrefix = "/var/tmp/TVM-TVC-P0-";
inline constexpr const char* kSectorP0DisplayName = "TVC sector P0";
inline constexpr std::chrono::seconds kSectorP0Hold{2};
inline constexpr std::chrono::seconds kSectorP0BlockTransportHold{10};
inline constexpr std::chrono::seconds kSectorP0CleanupPause{3};

struct SectorP0Request {
    std::string path;
    std::string password;
    bool blockTransport = false;
    bool readOnly = true;
};

// What the run reaches the world through besides the manager.
class SectorP0Services {
public:
    virtual ~SectorP0Services() = default;

    // Blocking: the path with its links resolved, in standard form.
    virtual StorageURL resolve(std::string path) = 0;
    // Blocking: the container opened and vetted, then the scratch folder's
    // ownership rules (EPERM).
    virtual StorageSourceAccess inspect(StorageURL url, bool readOnly) = 0;
    // The storage guard's reservation of the path for a run read-only or not.
    virtual QCoro::Task<std::optional<StorageGuardMountLease>> reserve(std::string path, bool readOnly) = 0;
    // What the run's session is bound with.
    virtual std::shared_ptr<NativeSessionOperations> operations() = 0;
};

// Runs the diagnostic on `manager` and answers the PASS line. Throws the
// edition's refusal in localReader; EBUSY while the manager is terminating or
// holds a volume; EPERM for a container outside the scratch rules; the
// inspection's and beginMounting's errors; the guard's preparation error or
// EACCES without a lease; the open's or close's error once the session is
// closed. A close that keeps failing is retried every 3 s without end.
QCoro::Task<std::string> runSectorP0Probe(VolumeManager& manager, SectorP0Request request,
                                          std::unique_ptr<SectorP0Services> services);

// "PASS sector P0 request=<UUID>: signed FSKit disk.raw, <N> native
// filesystem(s) mounted/read in requested mode, image/service/context/transport retired"
std::string sectorP0PassLine(const Uuid& requestID, size_t volumes);

}  // namespace tessarine
