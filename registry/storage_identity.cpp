#include "registry/storage_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/errors/platform_error.h"
#include "engine/crypto/hashes/sha256.h"
#include "engine/crypto/hashes/sha256_digest.h"
#include "platform/files/volume_facts.h"
#include "platform/thread/main_thread.h"

namespace tessarine {
namespace {

[[noreturn]] void failIdentity(int code) { throw PlatformError::posix(code); }

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

namespace {

void hashInto(sha256_state& state, const uint8_t* bytes, size_t count) {
    while (count > 0) {
        const auto piece = uint32_t(std::min<size_t>(count, 1u << 30));
        sha256_update(&state, bytes, piece);
        bytes += piece;
        count -= piece;
    }
}

}  // namespace

Uuid storageIdentifier(std::span<const uint8_t> head) {
    // The zeroed prefix is hashed from a constant, so the head is not copied.
    static constexpr uint8_t kZeros[64] = {};
    const size_t zeroed = head.empty() ? 1 : std::min<size_t>(head.size(), sizeof kZeros);
    sha256_state state;
    sha256_init(&state);
    hashInto(state, kZeros, zeroed);
    if (!head.empty()) hashInto(state, head.data() + zeroed, head.size() - zeroed);
    std::array<uint8_t, 32> digest{};
    sha256_final(&state, digest.data());
    std::array<uint8_t, 16> bytes{};
    std::copy_n(digest.begin(), bytes.size(), bytes.begin());
    return Uuid(bytes);
}

std::string sectorProbeSourceKey(const Uuid& identifier, uint64_t device, uint64_t inode) {
    return "path:" + identifier.text() + ":" + std::to_string(device) + ":" + std::to_string(inode);
}

SectorProbeSourceIdentity SectorProbeSourceIdentity::fromDescriptor(int fd) {
    if (MainThread::isCurrent()) failIdentity(EDEADLK);
    struct stat before {};
    if (::fstat(fd, &before) != 0) failIdentity(errno);
    if (!S_ISREG(before.st_mode) || before.st_size < 0) failIdentity(EINVAL);
    bool network = false;
    if (const int error = descriptorOnNetworkVolume(fd, network); error != 0) failIdentity(error);
    if (network) failIdentity(ENOTSUP);

    std::vector<uint8_t> head(std::min<uint64_t>(uint64_t(before.st_size), kStorageHeadBytes));
    size_t done = 0;
    while (done < head.size()) {
        const ssize_t count = ::pread(fd, head.data() + done, head.size() - done, off_t(done));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) failIdentity(errno);
        if (count == 0) failIdentity(EIO);
        done += size_t(count);
    }

    struct stat after {};
    if (::fstat(fd, &after) != 0) failIdentity(errno);
    if (!sameFile(before, after)) failIdentity(ESTALE);

    const auto digest = sha256Digest(head);
    return {storageIdentifier(head), uint64_t(before.st_dev), uint64_t(before.st_ino), uint64_t(before.st_size),
            std::vector<uint8_t>(digest.begin(), digest.end())};
}

}  // namespace tessarine
