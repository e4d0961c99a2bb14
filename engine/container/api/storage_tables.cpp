/*
 * Holds the process-wide handle tables and the release step for each kind of entry. Search and
 * file entries reach the file system through the storage they point to, so they have to be cleared
 * while that storage still exists.
 */
#include "engine/container/api/storage_tables.h"

#include <cstdlib>
#include <ctime>

#include "engine/container/storage/storage_funcs.h"
#include "engine/contracts/ifile_system.h"
#include "engine/contracts/istorage.h"
#include "engine/crypto/base/engine_log.h"

void cAppleStorageTab::clear(cAppleStorageTabObject& entry) {
    lastClose = storage_releaseStorageEntry(entry.storage);
    entry.storage = nullptr;
}

void cAppleDirectoryTab::clear(cAppleDirectoryTabObject& entry) {
    if (entry.storage && entry.storage->fileSystem && entry.search)
        entry.storage->fileSystem->findCloseTracked(entry.search);
    entry.storage = nullptr;
    entry.search = nullptr;
}

void cAppleFileTab::clear(cAppleFileTabObject& entry) {
    iFileSystem* fileSystem = entry.storage ? entry.storage->fileSystem : nullptr;
    // Stays -1 when there is no file or file system to close with, so the result of an earlier
    // clear cannot pass for this one.
    lastClose = -1;
    if (entry.file && fileSystem) {
        // A read-only storage keeps its times: the stamp could not be written.
        if (!storage_isReadOnly(entry.storage)) {
            const uint64_t now = uint64_t(std::time(nullptr)) * kFileTimeTicksPerSecond + kFileTimeUnixEpoch;
            entry.file->setLastAccessTime(now);
        }
        lastClose = fileSystem->closeFileTracked(entry.file);
    } else {
        ENGINE_LOG_ERROR("Assertion! file object is NULL!");
    }
    entry.storage = nullptr;
    entry.file = nullptr;
    // The path is the entry's own heap copy. free() accepts the null of an entry without one, and
    // nulling it keeps a repeated clear from freeing it twice.
    std::free(entry.path);
    entry.path = nullptr;
}

cAppleStorageTab& storageTable() {
    static cAppleStorageTab table;
    return table;
}

cAppleDirectoryTab& directoryTable() {
    static cAppleDirectoryTab table;
    return table;
}

cAppleFileTab& fileTable() {
    static cAppleFileTab table;
    return table;
}
