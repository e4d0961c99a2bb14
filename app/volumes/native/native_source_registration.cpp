/*
 * Opens a container with the given credentials to prove that they work, then publishes a
 * registration tying the request to the file's identity, header digest and geometry. The coroutine
 * puts the password into shared storage it can wipe, links the session's stop token to a
 * cancellation object and runs the blocking open as background work. That open takes the file's
 * identity, reads the first block, compares the identity again and publishes only when nothing has
 * changed. The first block and a checkpoint are handed to the session's hooks afterwards.
 */
#include "app/volumes/native/native_source_registration.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <utility>

#include "app/records/registration_transactions.h"
#include "app/runtime/blocking_work.h"
#include "app/runtime/secret_string.h"
#include "base/errors/cancellation_error.h"
#include "base/errors/platform_error.h"
#include "base/memory/wipe_secret.h"
#include "engine/interface/open/tvc_credential.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "platform/files/unique_fd.h"
#include "registry/credential_envelope.h"
#include "registry/storage_identity.h"
#include "sector/tvc_key_file_capability.h"

namespace tessarine {
namespace {

[[noreturn]] void failSourceRegistration(int code) { throw PlatformError::posix(code); }

// Wipes a secret byte copy however the scope is left.
class SourceRegistrationWipe {
public:
    explicit SourceRegistrationWipe(std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    ~SourceRegistrationWipe() { wipeInPlace(bytes_); }
    SourceRegistrationWipe(const SourceRegistrationWipe&) = delete;
    SourceRegistrationWipe& operator=(const SourceRegistrationWipe&) = delete;

private:
    std::vector<uint8_t>& bytes_;
};

// Closes the proof disk on every path; its close error changes nothing.
class SourceRegistrationDiskClose {
public:
    explicit SourceRegistrationDiskClose(std::shared_ptr<TVCSectorDisk> disk) : disk_(std::move(disk)) {}
    ~SourceRegistrationDiskClose() {
        try {
            disk_->close();
        } catch (...) {
        }
    }
    SourceRegistrationDiskClose(const SourceRegistrationDiskClose&) = delete;
    SourceRegistrationDiskClose& operator=(const SourceRegistrationDiskClose&) = delete;
    TVCSectorDisk& operator*() const { return *disk_; }

private:
    std::shared_ptr<TVCSectorDisk> disk_;
};

std::vector<std::vector<uint8_t>> sourceRegistrationTransfers(const std::vector<TVCKeyFileCapability>& capabilities) {
    std::vector<std::vector<uint8_t>> transfers;
    transfers.reserve(capabilities.size());
    for (const TVCKeyFileCapability& capability : capabilities) transfers.push_back(capability.transferData());
    return transfers;
}

bool sameRegisteredSourceIdentity(const SectorProbeSourceIdentity& a, const SectorProbeSourceIdentity& b) {
    // Device and inode alone would miss a file rewritten in place; the length and the header
    // digest can reveal that.
    return a.identifier == b.identifier && a.device == b.device && a.inode == b.inode && a.length == b.length &&
           a.headerDigest == b.headerDigest;
}

}  // namespace

int64_t nativeRegistrationVersion(const TVCUnlockCapabilities& unlock) {
    // The order matters: a header backup together with a key file gives 4, a key file alone 3, a
    // password alone 2. The tests must stay in step with publishNativeSourceRegistration, where 2
    // goes with the password form and 3 and 4 with the envelope.
    if (unlock.headerBackup) return 4;
    if (!unlock.keyFiles.empty() || !unlock.privateKeys.empty()) return 3;
    return 2;
}

std::shared_ptr<TVCSectorDisk> openSectorDisk(std::span<const int32_t> keyFiles, std::optional<int32_t> headerBackup,
                                              std::span<const int32_t> privateKeys,
                                              const NativeSectorDiskContext& context) {
    const TVCSectorDisk::Credentials credentials{context.password, keyFiles, privateKeys};
    if (headerBackup) {
        // A header backup is accepted for read-only access only, and a writable request is refused
        // before the disk is opened.
        if (!context.readOnly) failSourceRegistration(EROFS);
        return TVCSectorDisk::openWithHeaderBackup(context.fd, credentials, *headerBackup, context.cancellation);
    }
    // Refused before the open, so an attempt that reaches this line with hidden credentials ends
    // without publishing anything.
    if (!context.hiddenCredentials.empty()) failSourceRegistration(ENOTSUP);
    return TVCSectorDisk::open(context.fd, credentials, context.readOnly, {}, context.cancellation);
}

void publishNativeSourceRegistration(const SectorProbeRegistration& registration, std::span<const uint8_t> password,
                                     const TVCUnlockCapabilities& unlock,
                                     std::optional<std::span<const uint8_t>> readerOrigin) {
    // The password-only form is chosen exactly when nativeRegistrationVersion answers 2.
    if (unlock.keyFiles.empty() && unlock.privateKeys.empty() && !unlock.headerBackup) {
        SectorProbeRegistry::publishPasswordRegistration(registration, password, readerOrigin);
        return;
    }
    const std::vector<std::vector<uint8_t>> keyFiles = sourceRegistrationTransfers(unlock.keyFiles);
    std::optional<std::vector<uint8_t>> backup;
    if (unlock.headerBackup) backup = unlock.headerBackup->transferData();
    // The view borrows from `backup`, which must stay alive until the envelope is encoded.
    const std::optional<std::span<const uint8_t>> backupView =
        backup ? std::optional<std::span<const uint8_t>>(*backup) : std::nullopt;
    // Any private key selects the certificate encoding, which also carries the key files and the
    // backup; otherwise the key file list may be empty, as with a backup alone.
    std::vector<uint8_t> envelope =
        unlock.privateKeys.empty()
            ? SectorProbeCredentialEnvelope::encodeCredentials(password, keyFiles, backupView)
            : SectorProbeCredentialEnvelope::encodeCertificateCredentials(
                  password, keyFiles, sourceRegistrationTransfers(unlock.privateKeys), backupView);
    // Set up before publishing, so the envelope is wiped even when the publication throws.
    SourceRegistrationWipe wipe(envelope);
    SectorProbeRegistry::publishEnvelopeRegistration(registration, envelope, readerOrigin);
}

NativeSourceOpening openSectorSource(const NativeSourceRegistration& source, std::string_view password,
                                     const TVCSectorOpenCancellation& cancellation, const Uuid& requestID) {
    if (!source.source) failSourceRegistration(ESTALE);
    const StorageSourceAccess& expected = *source.source;
    // Consumed by this attempt, whatever its outcome.
    std::vector<StorageHiddenCredential> hidden;
    if (source.hiddenCredentials) hidden = source.hiddenCredentials->take();

    // The protection service may flag the reserved file meanwhile, which
    // changes only its change time.
    const StorageSourceAccess current = StorageSourceAccess::inspect(source.url, expected.readOnly);
    if (!sameSourceButChangeTime(current, expected))
        throw StorageSourceAccessError(StorageSourceAccessError::Kind::changed);

    // O_NOFOLLOW makes the open fail when the last path component is a link, and write access is
    // requested only for a writable mount.
    const UniqueFd fd(::open(current.path.c_str(), (source.readOnly ? O_RDONLY : O_RDWR) | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) failSourceRegistration(errno);
    // Taken before the disk is opened, as the baseline for the comparison after the first read.
    const SectorProbeSourceIdentity identity = SectorProbeSourceIdentity::fromDescriptor(fd.get());

    std::vector<uint8_t> passwordBytes(password.begin(), password.end());
    SourceRegistrationWipe wipePassword(passwordBytes);

    const NativeSectorDiskContext diskContext{passwordBytes, source.readOnly, fd.get(), &cancellation, hidden};
    // Declared after `fd`, so it is destroyed first and the disk is closed while its descriptor is
    // still open.
    const SourceRegistrationDiskClose disk(source.unlock.withCertificateDescriptors(
        [&](std::span<const int32_t> keyFiles, std::optional<int32_t> backup, std::span<const int32_t> privateKeys) {
            return openSectorDisk(keyFiles, backup, privateKeys, diskContext);
        }));

    std::vector<uint8_t> firstBlock(kNativeFirstBlockBytes);
    // A short read is treated as a stale source, so the returned block is always full.
    if ((*disk).read(firstBlock, 0) < firstBlock.size()) failSourceRegistration(ESTALE);

    // The file must still be the one whose header and volume were just read.
    if (!sameRegisteredSourceIdentity(SectorProbeSourceIdentity::fromDescriptor(fd.get()), identity))
        failSourceRegistration(ESTALE);
    if (!sameSourceButChangeTime(StorageSourceAccess::inspect(source.url, expected.readOnly), current))
        failSourceRegistration(ESTALE);

    const TVCSectorGeometry& geometry = (*disk).geometry();
    const std::string geometryText = nlohmann::json(geometry).dump();
    SectorProbeRegistration registration;
    registration.version = nativeRegistrationVersion(source.unlock);
    registration.requestID = requestID;
    registration.identifier = identity.identifier;
    registration.owner = uint32_t(::getuid());
    registration.sourceDevice = identity.device;
    registration.sourceInode = identity.inode;
    registration.sourceLength = identity.length;
    registration.headerDigest = identity.headerDigest;
    registration.geometry.assign(geometryText.begin(), geometryText.end());
    // This is the size of the opened volume, whereas sourceLength above is that of the container
    // file.
    registration.logicalSize = geometry.size;
    registration.readOnly = source.readOnly;
    registration.createdAt = ReferenceDate::now();
    // Derived from createdAt, not from a second clock reading, so the lifetime is exactly the
    // constant.
    registration.expiresAt = registration.createdAt.adding(kNativeRegistrationLifetime);
    registration.nativeMountBaseName = source.baseName;
    registration.ownedBusyMark = source.ownedBusyMark;

    // The last point at which this function honours a cancellation before the registration is
    // published.
    if (cancellation.isCancelled()) throw CancellationError();

    // The extension's reader reopens this very file in the read-only edition.
    std::optional<std::vector<uint8_t>> readerOrigin;
    if (StorageBuildPolicy::readOnlyMountsOnly())
        readerOrigin = TVCKeyFileCapability::fromSelectedPath(current.path).transferData();
    // The view borrows from `readerOrigin`, which therefore has to live until the publication
    // returns.
    const std::optional<std::span<const uint8_t>> origin =
        readerOrigin ? std::optional<std::span<const uint8_t>>(*readerOrigin) : std::nullopt;
    publishNativeSourceRegistration(registration, passwordBytes, source.unlock, origin);
    return NativeSourceOpening{std::move(registration), std::move(firstBlock)};
}

QCoro::Task<SectorProbeRegistration> registerNativeSource(NativeSourceRegistration source,
                                                          NativeRegistrationSession session, std::string password,
                                                          Uuid requestID) {
    // Shared because the background closure and this coroutine both need the same secret: one
    // reads it, the other wipes it.
    auto secret = std::make_shared<SecretString>(std::move(password));
    // Must precede the dereference of source.source just below; openSectorSource repeats the test
    // for its own use.
    if (!source.source) failSourceRegistration(ESTALE);
    auto cancellation = std::make_shared<TVCSectorOpenCancellation>(
        requestID, source.readOnly && !source.source->readOnly, source.ownedBusyMark);
    // If stop was already requested, the callback runs right here, so the cancellation is set
    // before the work begins. It stays registered until the coroutine ends.
    const std::stop_callback cancelOpen(session.stop, [cancellation] { cancellation->cancel(); });

    // `source` is moved into the closure and must not be used below this line.
    auto open = [source = std::move(source), secret, cancellation, requestID] {
        return openSectorSource(source, secret->view(), *cancellation, requestID);
    };
    QCoro::Task<NativeSourceOpening> opening = runBlockingWork(WorkPriority::userInitiated, std::move(open));
    NativeSourceOpening opened = co_await std::move(opening);
    // The closure shares this object, so one wipe covers both holders; it comes before the hooks,
    // which may suspend for a while.
    secret->wipe();

    // Either hook may be unset. Both run after the registration is published, and only the block
    // is moved out, so `opened.registration` is still whole for the return.
    if (session.keepFirstBlock) session.keepFirstBlock(std::move(opened.firstBlock));
    if (session.checkpoint) {
        QCoro::Task<void> reporting = session.checkpoint(kNativeRegisteredStage, requestID);
        co_await std::move(reporting);
    }
    co_return opened.registration;
}

}  // namespace tessarine
