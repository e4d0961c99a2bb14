#pragma once

// The sector P0 diagnostic over the live system: the scratch checks of the
// shared scratch folder, the installed guard's reservation and the
// application's own native session operations.

#include "app/volumes/native/route/sector_p0_probe.h"

namespace tessarine {

class LiveSectorP0Services final : public SectorP0Services {
public:
    StorageURL resolve(std::string path) override;
    StorageSourceAccess inspect(StorageURL url, bool readOnly) override;
    QCoro::Task<std::optional<StorageGuardMountLease>> reserve(std::string path, bool readOnly) override;
    std::shared_ptr<NativeSessionOperations> operations() override;
};

}  // namespace tessarine
