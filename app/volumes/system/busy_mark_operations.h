#pragma once

// The blocking bodies of the live in-use mark and password members. Each runs
// on a pool thread; the ones that touch a mark on disk refuse the main thread
// (POSIX EDEADLK). Failures are POSIX PlatformErrors unless an engine or
// edition error passes through unchanged.
//
// A mark on disk changes only under an exclusive non-blocking flock of the
// storage file (held: EBUSY), after its device, inode and birth time matched
// the vetted identity (ESTALE otherwise), and the change ends with fsync.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime/secret_string.h"
#include "engine/interface/policy/storage_url.h"
#include "engine/interface/sources/storage_source_access.h"
#include "sector/tvc_key_file_capability.h"

namespace tessarine {

using HeaderDigest = std::array<uint8_t, 32>;
inline constexpr size_t kHeaderDigestBytes = 32;

// Opens the storage read-only with the password; with readOnly false it also
// asks the engine whether it would write the file system. Nothing stays open.
void verifyStoragePassword(const std::string& path, std::string_view password, bool readOnly);

// SHA-256 of the first 4096 bytes at offset 0 of `fd`. EDEADLK on the main
// thread; EIO for a read error or an end of file before 4096 bytes.
HeaderDigest storageHeaderDigest(int fd);

// The identity of the file behind `fd`: device and inode, and the birth time
// where the file system keeps one (zeros otherwise; a replacement that reuses
// the inode then goes unnoticed). Throws the errno of fstat.
StorageSourceAccess::Identity descriptorIdentity(int fd);

// Proves that the credentials open the container and answers the digest of
// the header they opened (ESTALE when the header changed meanwhile). The
// password is wiped before this returns.
HeaderDigest authenticateBusyContainer(const StorageURL& url, SecretString password,
                                       const std::vector<TVCKeyFileCapability>& keyFiles,
                                       const std::vector<TVCKeyFileCapability>& privateKeys);

// Replaces another holder's mark with `newMark` when the file, its mark and
// its header are still the ones the user confirmed. Full edition only (the
// localReader edition refuses before any file is opened).
void claimBusyContainer(const StorageURL& url, const StorageSourceAccess& access, const std::string& expectedMark,
                        const std::string& newMark, const std::vector<uint8_t>& headerDigest);

// Clears `mark` when it is exactly the stored one; answers whether it did. In
// the localReader edition false without opening the file.
bool clearOwnedStorageMark(const std::string& path, const std::string& mark,
                           const std::optional<StorageSourceAccess::Identity>& identity);

}  // namespace tessarine
