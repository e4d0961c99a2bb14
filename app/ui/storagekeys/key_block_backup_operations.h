#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/ui/storagekeys/storage_header_backup_model.h"
#include "engine/interface/sources/storage_source_access.h"

namespace tessarine {

class FilePanelPresenter;

// The engine work of reading a key-block backup, blocking and never on the
// main thread. The live class calls the built engine; tests wrap it to change
// the file between the two inspections.
class KeyBlockBackupReader {
public:
    virtual ~KeyBlockBackupReader() = default;

    // Vets the file for reading (StorageSourceAccess::inspect, read-only).
    virtual StorageSourceAccess inspect(const StorageURL& url) const = 0;
    // The backup bytes of the container open on `fd`; the key files are open
    // read-only.
    virtual std::vector<uint8_t> readBackup(int fd, std::span<const uint8_t> password,
                                            std::span<const int32_t> keyFiles,
                                            const TVCSectorOpenCancellation* cancellation) const = 0;
};

// The container's key-block backup: inspect, open read-only, the engine,
// inspect again; a container that changed between the inspections is
// StorageSourceAccessError changed and its bytes are wiped. Blocking.
std::vector<uint8_t> readKeyBlockBackupBlocking(const StorageURL& container, const std::string& password,
                                                const StorageHeaderBackupModel::KeyFiles& keyFiles,
                                                const TVCSectorOpenCancellation* cancellation,
                                                const KeyBlockBackupReader& reader);

// Writes the bytes to a ".kbb" destination: EINVAL for another extension, a
// URL that is not a file's or no bytes. The read-only edition creates a new
// file only (EEXIST for an existing one); the full edition replaces a file
// whole through a 0600 temporary file, synchronized and renamed over it, so
// a failure leaves the old file as it was. Blocking.
void writeKeyBlockBackupBlocking(std::span<const uint8_t> bytes, const StorageURL& destination);

// The live hooks' steps: the blocking steps above on the user-initiated
// pool, and the save panel of `panels` (which outlives the call),
// window-modal on the sheet's window.
QCoro::Task<std::vector<uint8_t>> readKeyBlockBackup(StorageURL container, std::string password,
                                                     StorageHeaderBackupModel::KeyFiles keyFiles,
                                                     StorageHeaderBackupModel::Cancellation cancellation,
                                                     std::shared_ptr<const KeyBlockBackupReader> reader);
QCoro::Task<std::optional<StorageURL>> chooseKeyBlockBackupDestination(FilePanelPresenter& panels, StorageURL container,
                                                                       QPointer<QWidget> window);
QCoro::Task<> writeKeyBlockBackup(std::span<const uint8_t> bytes, StorageURL destination);

namespace detail {
// Runs in the full edition's replacement once the temporary file is written,
// synchronized and closed, before it is renamed (tests make the folder
// read-only there).
void setBackupReplacementPause(std::function<void()> pause);
}  // namespace detail

}  // namespace tessarine
