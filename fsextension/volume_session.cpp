/*
 * Serves a first read with separate open, size, read and close calls, closing the file unless its
 * handle goes back to the caller.
 */
#include "fsextension/volume_session.h"

namespace tessarine::fsextension {

VolumeSession::FirstRead VolumeSession::readFirst(const std::string& path, uint64_t offset, void* buffer,
                                                  int64_t length) {
    const StorageFileHandle file = openFile(path, false);
    FirstRead first;
    try {
        const uint64_t size = fileSize(file);
        const uint64_t left = offset < size ? size - offset : 0;
        // With size 100 and offset 60, 40 bytes are left: length 50 reads them and closes, length
        // 30 returns the open handle unread.
        if (size >= uint64_t(StorageSession::kOneTurnRead) || left > uint64_t(length)) {
            first.opened = file;
            return first;
        }
        first.count = left > 0 ? read(file, offset, buffer, int64_t(left)) : 0;
    } catch (...) {
        try {
            closeFile(file);
        } catch (...) {
        }
        throw;
    }
    closeFile(file);
    return first;
}

}  // namespace tessarine::fsextension
