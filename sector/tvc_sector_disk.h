#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "base/errors/error.h"
#include "engine/interface/c/tvm_tvc.h"
#include "engine/interface/open/tvc_credential.h"
#include "engine/interface/open/tvc_sector_open_cancellation.h"
#include "engine/interface/sources/tvc_sources.h"
#include "sector/tvc_sector_geometry.h"

namespace tessarine {

// Byte-addressed access to the decrypted volume of one opened TVC container.
// Every operation refuses the main thread (EDEADLK) and runs under the disk's
// lock, held across the engine call. A disk released while still open is
// closed later on the utility queue, never on the releasing thread.
//
// Own-state refusals are POSIX PlatformErrors; engine results are thrown as
// TVCSectorFailure; a cancelled open throws CancellationError.
class TVCSectorDisk {
public:
    struct Credentials {
        std::span<const uint8_t> password;  // borrowed; never copied by the disk
        std::span<const int32_t> keyFiles;
        std::span<const int32_t> privateKeys;
    };
    struct Protection {
        std::span<const TVCCredential> text;
        std::span<const TVCBorrowedUnlockCredential> borrowed;
        bool empty() const noexcept { return text.empty() && borrowed.empty(); }
    };

    // From a descriptor of the container file (the engine keeps a duplicate).
    static std::shared_ptr<TVCSectorDisk> open(int32_t fd, const Credentials& credentials, bool readOnly,
                                               const Protection& protecting = {},
                                               const TVCSectorOpenCancellation* cancellation = nullptr);
    // From a descriptor, with the key block taken from a header backup; read-only.
    static std::shared_ptr<TVCSectorDisk> openWithHeaderBackup(int32_t fd, const Credentials& credentials,
                                                               int32_t headerBackupFd,
                                                               const TVCSectorOpenCancellation* cancellation = nullptr);
    // Through a caller's read-only source; read-only.
    static std::shared_ptr<TVCSectorDisk> open(std::shared_ptr<TVCReadOnlySource> source,
                                               const Credentials& credentials,
                                               const TVCSectorOpenCancellation* cancellation = nullptr);
    static std::shared_ptr<TVCSectorDisk> openWithHeaderBackup(std::shared_ptr<TVCReadOnlySource> source,
                                                               const Credentials& credentials, int32_t headerBackupFd,
                                                               const TVCSectorOpenCancellation* cancellation = nullptr);
    // Through a caller's writable source.
    static std::shared_ptr<TVCSectorDisk> openWritable(std::shared_ptr<TVCReadWriteSource> source,
                                                       const Credentials& credentials,
                                                       const Protection& protecting = {},
                                                       const TVCSectorOpenCancellation* cancellation = nullptr);

    ~TVCSectorDisk();
    TVCSectorDisk(const TVCSectorDisk&) = delete;
    TVCSectorDisk& operator=(const TVCSectorDisk&) = delete;

    // Bytes transferred: fewer than asked at the volume's end, 0 at or past it.
    size_t read(std::span<uint8_t> buffer, uint64_t offset);
    size_t write(std::span<const uint8_t> buffer, uint64_t offset);
    void synchronize();
    // Flushes a writable disk and closes it; may be called again.
    void close();
    TVMNTFSInspection inspectNTFSReadOnly();
    void initializeEmptyFileSystem(const TVMTVCReadOnlyIO& image,
                                   const TVCSectorOpenCancellation* cancellation = nullptr);

    const TVCSectorGeometry& geometry() const noexcept { return geometry_; }
    bool readOnly() const noexcept { return readOnly_; }

    // The context of the engine's callbacks for a source open.
    struct SourceBox {
        std::shared_ptr<TVCReadOnlySource> source;
        std::shared_ptr<const Error> error;
    };

private:
    TVCSectorDisk() = default;

    std::shared_ptr<const Error> takeSourceError();

    TVCSectorGeometry geometry_;
    bool readOnly_ = true;
    std::mutex lock_;
    TVMTVCDisk* handle_ = nullptr;
    std::shared_ptr<SourceBox> sourceBox_;

    friend struct SectorDiskOpening;
};

}  // namespace tessarine
