#pragma once

#include "app/ui/storagekeys/storage_hidden_engine.h"

namespace tessarine {

// The hidden-part work through the built engine's hidden-part entry points,
// and the created part opened by the volume manager.
class LiveStorageHiddenEngine final : public StorageHiddenEngine {
public:
    TVCHiddenCreationInfo inspect(int fd, const TVCCredential& main, std::span<const TVCCredential> protecting,
                                  const TVCSectorOpenCancellation* cancellation) const override;
    void create(int fd, const TVCCredential& main, const TVCCredential& added,
                std::span<const TVCCredential> protecting, uint64_t size, TVCNativeFileSystem fileSystem,
                std::span<const int32_t> publicKeys) const override;
    QCoro::Task<> mount(VolumeManager& manager, LocalMountRequest request) const override;
};

}  // namespace tessarine
