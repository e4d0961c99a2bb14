#include "app/volumes/system/live_sector_p0_services.h"

#include <memory>
#include <utility>

#include "app/protection/socket_guard_mount_transport.h"
#include "app/protection/storage_guard_mount_preparation.h"
#include "app/protection/transport_guard_volume_operations.h"
#include "app/runtime/clock.h"
#include "app/volumes/system/live_native_session_operations.h"
#include "app/volumes/system/native_scratch_checks.h"

namespace tessarine {

StorageURL LiveSectorP0Services::resolve(std::string path) { return canonicalFileURL(path); }

StorageSourceAccess LiveSectorP0Services::inspect(StorageURL url, bool readOnly) {
    return inspectSharedScratchSource(url, readOnly);
}

// The installed guard keeps only leases that hold the file against writers
// (it is the localReader edition's): a read-only run asks for one whatever
// edition this process is.
QCoro::Task<std::optional<StorageGuardMountLease>> LiveSectorP0Services::reserve(std::string path, bool readOnly) {
    TransportGuardVolumeOperations operations(
        std::make_shared<SocketGuardMountTransport>(StorageGuardClientEndpoint::fromEnvironment(),
                                                    std::make_shared<LiveClock>()),
        readOnly);
    return operations.guardReserve(std::move(path));
}

std::shared_ptr<NativeSessionOperations> LiveSectorP0Services::operations() {
    return std::make_shared<LiveNativeSessionOperations>();
}

}  // namespace tessarine
