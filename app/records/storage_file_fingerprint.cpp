/*
 * Reads the head of a local storage file through a read-only descriptor and keeps the identifier
 * computed from it. The policy gates check the path first, then the open descriptor, before any
 * byte is read.
 */
#include "app/records/storage_file_fingerprint.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <span>

#include "base/errors/platform_error.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "platform/files/unique_fd.h"
#include "registry/storage_identity.h"

namespace tessarine {

StorageFileFingerprint::StorageFileFingerprint(const std::string& path) {
    StorageBuildPolicy::requireLocalURL(StorageURL::fileURL(path));
    int opened;
    do opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (opened < 0 && errno == EINTR);
    if (opened < 0) throw PlatformError::posix(errno);
    const UniqueFd fd(opened);
    StorageBuildPolicy::requireReadDescriptor(fd.get());

    std::array<uint8_t, kStorageHeadBytes> head{};
    size_t done = 0;
    // pread may deliver less than asked, so each pass continues at done. A 100-byte file gives
    // 100, then 0, and only those 100 bytes are passed on, without the zero padding.
    while (done < head.size()) {
        const ssize_t count = ::pread(fd.get(), head.data() + done, head.size() - done, off_t(done));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) throw PlatformError::posix(errno);
        if (count == 0) break;
        done += size_t(count);
    }
    identifier_ = storageIdentifier(std::span<const uint8_t>(head.data(), done));
}

}  // namespace tessarine
