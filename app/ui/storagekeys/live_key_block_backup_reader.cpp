/*
 * Answers the backup reader interface with the engine: it inspects the container behind a URL, and
 * has the storage session read the key-block bytes through a descriptor that the caller supplies.
 */
#include "app/ui/storagekeys/live_key_block_backup_reader.h"

#include "engine/session/storage_session.h"

namespace tessarine {

StorageSourceAccess LiveKeyBlockBackupReader::inspect(const StorageURL& url) const {
    return StorageSourceAccess::inspect(url, true);
}

std::vector<uint8_t> LiveKeyBlockBackupReader::readBackup(int fd, std::span<const uint8_t> password,
                                                          std::span<const int32_t> keyFiles,
                                                          const TVCSectorOpenCancellation* cancellation) const {
    return StorageSession::keyBlockBackup(fd, password, {keyFiles.begin(), keyFiles.end()}, cancellation);
}

}  // namespace tessarine
