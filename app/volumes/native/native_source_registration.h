#pragma once

// The first step of a native session: the container is opened here, the
// password and the other unlock factors are proven by decrypting the first
// 4 KiB of its volume, the file is proven unchanged while it was open, and
// the session's registration is published with its credential for the
// file-system extension, which claims it within its lifetime. The decrypted
// disk is only a proof: it is closed again before the step returns.
//
// Nothing is published before every check has passed; on every path the
// password's copies and the envelope are wiped and every descriptor opened
// here is closed.

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/volumes/native/helper_records.h"
#include "base/values/uuid.h"
#include "engine/interface/open/tvc_sector_open_cancellation.h"
#include "engine/interface/policy/storage_url.h"
#include "engine/interface/sources/storage_source_access.h"
#include "registry/hand_over_records.h"
#include "sector/tvc_sector_disk.h"
#include "sector/tvc_unlock_capabilities.h"

namespace tessarine {

inline constexpr size_t kNativeFirstBlockBytes = 4096;
// The longest lifetime the registration checks accept.
inline constexpr double kNativeRegistrationLifetime = 300.0;
inline constexpr const char* kNativeRegisteredStage = "registered";

// What the registration of one session's source is built with.
struct NativeSourceRegistration {
    StorageURL url = StorageURL::fileURL("");
    // The source vetted when the mount claimed it; none fails the step (ESTALE).
    std::optional<StorageSourceAccess> source;
    bool readOnly = true;
    std::optional<std::string> ownedBusyMark;
    TVCUnlockCapabilities unlock;
    // Taken once by the first attempt; none: no hidden-part credentials.
    std::shared_ptr<PendingHiddenOpeningCredentials> hiddenCredentials;
    std::optional<std::string> baseName;
};

struct NativeSourceOpening {
    SectorProbeRegistration registration;
    std::vector<uint8_t> firstBlock;  // the decrypted bytes at offset 0, exactly 4096
};

// 4 with a key-block backup; 3 with key files or private keys; else 2.
int64_t nativeRegistrationVersion(const TVCUnlockCapabilities& unlock);

// Blocking. Opens, proves and publishes. Throws, with nothing published:
// EALREADY for hidden-part credentials already taken; the vetting's errors and
// StorageSourceAccessError::changed for a file that differs from the vetted
// one; the open's POSIX error; EROFS for a key-block backup on a writable
// mount; ENOTSUP for hidden-part credentials without a key-block backup; the
// engine's TVCSectorFailure; ESTALE for a short first block or a file that
// changed while it was open; CancellationError; the publication's errors.
NativeSourceOpening openSectorSource(const NativeSourceRegistration& source, std::string_view password,
                                     const TVCSectorOpenCancellation& cancellation, const Uuid& requestID);

// What openSectorDisk opens the container's disk with, besides the factors'
// descriptors. Everything is borrowed for the call.
struct NativeSectorDiskContext {
    std::span<const uint8_t> password;
    bool readOnly = true;
    int32_t fd = -1;
    const TVCSectorOpenCancellation* cancellation = nullptr;
    std::span<const StorageHiddenCredential> hiddenCredentials;
};

// The unlock with the factors' descriptors (TVCUnlockCapabilities::
// withCertificateDescriptors hands them over). A key-block backup unlocks
// read-only only (EROFS otherwise) and leaves hidden-part credentials unused;
// without one, hidden-part credentials are refused with ENOTSUP, since the
// disk offers no hidden-part protection and the hand-over carries none.
std::shared_ptr<TVCSectorDisk> openSectorDisk(std::span<const int32_t> keyFiles, std::optional<int32_t> headerBackup,
                                              std::span<const int32_t> privateKeys,
                                              const NativeSectorDiskContext& context);

// Blocking. Publishes the registration with the credential its factors call
// for: the bare password without factors, a private-key envelope with private
// keys, else a password envelope with the key files and the key-block backup.
// The envelope is wiped once the publication returned.
void publishNativeSourceRegistration(const SectorProbeRegistration& registration, std::span<const uint8_t> password,
                                     const TVCUnlockCapabilities& unlock,
                                     std::optional<std::span<const uint8_t>> readerOrigin);

// What the registration step is given by its session on the main actor.
struct NativeRegistrationSession {
    // The session's cancellation: cancels the engine's open at once.
    std::stop_token stop;
    // Receives the first block of a successful registration (the session's cell).
    std::function<void(std::vector<uint8_t>)> keepFirstBlock;
    // Awaited with "registered" after a successful registration; empty: none.
    std::function<QCoro::Task<void>(std::string, Uuid)> checkpoint;
};

// The `register` hook, on the main actor: runs openSectorSource on the
// user-initiated pool and answers the registration. ESTALE without a vetted
// source; a checkpoint's error fails the step. The password is wiped.
QCoro::Task<SectorProbeRegistration> registerNativeSource(NativeSourceRegistration source,
                                                          NativeRegistrationSession session, std::string password,
                                                          Uuid requestID);

}  // namespace tessarine
