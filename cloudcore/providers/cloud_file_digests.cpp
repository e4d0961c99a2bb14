/*
 * Computes hex digests of local files and finds the size of a file to upload. readPieces does the
 * reading for all three digests: SHA-1 and MD5 feed its pieces into one running state through
 * fileDigest, while dropboxContentHash hashes each piece separately and then hashes those digests.
 */
#include "cloudcore/providers/cloud_file_digests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "base/errors/platform_error.h"
#include "base/values/hex.h"
#include "cloudcore/cloud_access_error.h"
#include "engine/crypto/hashes/md5.h"
#include "engine/crypto/hashes/sha1.h"
#include "engine/crypto/hashes/sha256.h"
#include "platform/files/unique_fd.h"

namespace tessarine {
namespace {

// Feeds each non-empty piece of the file, in order, to `take`.
void readPieces(const std::filesystem::path& file, const std::function<void(const uint8_t*, size_t)>& take) {
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) throw PlatformError::posix(errno);
    std::vector<uint8_t> piece(kCloudDigestPieceBytes);
    for (;;) {
        size_t filled = 0;
        // One read may return less than asked, so reads repeat until the piece is full or the file
        // ends. dropboxContentHash depends on this: a short piece in the middle would shift the
        // block borders and change its result.
        while (filled < piece.size()) {
            const ssize_t got = ::read(fd.get(), piece.data() + filled, piece.size() - filled);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw PlatformError::posix(errno);
            if (got == 0) break;
            filled += size_t(got);
        }
        // Reached with nothing read when the file is empty or its size is a multiple of the piece
        // size: 8 MiB gives two full pieces, then ends here. A 9 MiB file ends below, after its 1
        // MiB piece.
        if (filled == 0) return;
        take(piece.data(), filled);
        if (filled < piece.size()) return;
    }
}

template <typename State, int (*Init)(State*), int (*Update)(State*, const void*, uint32_t),
          int (*Final)(State*, uint8_t*), size_t DigestBytes>
std::string fileDigest(const std::filesystem::path& file) {
    State state;
    Init(&state);
    // The narrowing to 32 bits loses nothing, since count is at most kCloudDigestPieceBytes.
    readPieces(file, [&](const uint8_t* bytes, size_t count) { Update(&state, bytes, uint32_t(count)); });
    uint8_t digest[DigestBytes];
    Final(&state, digest);
    return lowerHex(std::span<const uint8_t>(digest, DigestBytes));
}

}  // namespace

std::string cloudSHA1Hex(const std::filesystem::path& file) {
    // The last argument sizes the buffer that the final function writes into, so it must match the
    // hash: 20 bytes for SHA-1, 16 for MD5.
    return fileDigest<sha1_state, sha1_init, sha1_update, sha1_final, 20>(file);
}

std::string cloudMD5Hex(const std::filesystem::path& file) {
    return fileDigest<md5_state, md5_init, md5_update, md5_final, 16>(file);
}

std::string dropboxContentHash(const std::filesystem::path& file) {
    sha256_state outer;
    sha256_init(&outer);
    // Each piece is one block of the content hash, so kCloudDigestPieceBytes is part of the result
    // and not just a buffer size.
    readPieces(file, [&](const uint8_t* bytes, size_t count) {
        sha256_state block;
        sha256_init(&block);
        sha256_update(&block, bytes, uint32_t(count));
        uint8_t digest[32];
        sha256_final(&block, digest);
        sha256_update(&outer, digest, sizeof digest);
    });
    uint8_t digest[32];
    sha256_final(&outer, digest);
    return lowerHex(digest);
}

uint64_t cloudFileSize(const std::filesystem::path& file) {
    struct statx facts {};
    // Symbolic links are followed, so a link to a regular file gives the size of its target.
    if (::statx(AT_FDCWD, file.c_str(), AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_SIZE, &facts) != 0)
        throw PlatformError::posix(errno);
    // stx_mask tells which fields were filled in; type and size are used only when their bits are
    // set.
    if (!(facts.stx_mask & STATX_TYPE) || !S_ISREG(facts.stx_mode) || !(facts.stx_mask & STATX_SIZE))
        throw CloudAccessError::invalidHTTPResponse();
    return facts.stx_size;
}

}  // namespace tessarine
