#pragma once

#include "app/ui/storagekeys/key_block_backup_operations.h"

namespace tessarine {

// The key-block backup read by the built engine's session, the file vetted
// read-only. A test may answer one member its own way.
class LiveKeyBlockBackupReader : public KeyBlockBackupReader {
public:
    StorageSourceAccess inspect(const StorageURL& url) const override;
    std::vector<uint8_t> readBackup(int fd, std::span<const uint8_t> password, std::span<const int32_t> keyFiles,
                                    const TVCSectorOpenCancellation* cancellation) const override;
};

}  // namespace tessarine
