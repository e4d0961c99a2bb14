// Where the volume's password comes from, and the opening of its engine session.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "base/errors/platform_error.h"
#include "base/memory/wipe_secret.h"
#include "engine/crypto/base/secure_memory.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "fsextension/volume_operation.h"
#include "platform/fskit/fs_log.h"
#include "platform/thread/main_thread.h"
#include "registry/credential_envelope.h"
#include "registry/storage_identity.h"
#include "sector/tvc_key_file_capability.h"
#include "sector/tvc_unlock_capabilities.h"

namespace tessarine::fsextension {

using namespace fskit;

namespace {

Uuid uuidOf(const FSUuid& identifier) { return Uuid(identifier.bytes); }

// A keychain failure as the layer reports it: the status in the keychain's domain.
[[noreturn]] void throwKeychain(const KeychainError& error) {
    throw PlatformError(std::string(kKeychainErrorDomain), error.status(), error.description());
}

// A negative length becomes an empty span, since the cast to size_t would otherwise make it a huge
// count. The span only views the buffer, so it must not be used after the buffer is wiped or
// freed.
std::span<const uint8_t> bytesOf(const cSecureBytes& bytes) {
    return {bytes.data(), size_t(bytes.length() < 0 ? 0 : bytes.length())};
}

// Wipes a blob in place however the scope is left.
class SecretErasedOnExit {
public:
    explicit SecretErasedOnExit(KeychainData& data) : data_(data) {}
    ~SecretErasedOnExit() { wipeInPlace(data_); }
    SecretErasedOnExit(const SecretErasedOnExit&) = delete;
    SecretErasedOnExit& operator=(const SecretErasedOnExit&) = delete;

private:
    // Held by reference, so the blob has to be declared before its guard and outlive it.
    KeychainData& data_;
};

// Tells whether two lookups reached the same file. Equality compares every field, so an identity
// with a birth time never equals one without.
struct Identity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool hasBirthTime = false;
    int64_t birthSeconds = 0;
    uint32_t birthNanoseconds = 0;
    bool operator==(const Identity&) const = default;
};

// An empty path with AT_EMPTY_PATH describes the descriptor itself, while AT_FDCWD with a path
// describes what that name leads to now. A failed lookup answers none, which the caller has to
// treat as no match.
std::optional<Identity> identityOf(int dirfd, const char* path, int flags) {
    struct statx info {};
    if (::statx(dirfd, path, flags, STATX_INO | STATX_BTIME, &info) != 0) return std::nullopt;
    Identity identity;
    identity.device = makedev(info.stx_dev_major, info.stx_dev_minor);
    identity.inode = info.stx_ino;
    // The mask says which fields the file system really supplied. Without a birth time on either
    // side the fields keep their defaults, and the comparison rests on device and inode.
    if (info.stx_mask & STATX_BTIME) {
        identity.hasBirthTime = true;
        identity.birthSeconds = info.stx_btime.tv_sec;
        identity.birthNanoseconds = info.stx_btime.tv_nsec;
    }
    return identity;
}

}  // namespace

// The cast shares ownership with the caller's pointer. A backing that is null or does not also
// implement the stream interface is refused with ENOTSUP.
std::shared_ptr<StorageStreamBacking> cloudEngineStream(const std::shared_ptr<CloudReadBacking>& backing) {
    auto stream = std::dynamic_pointer_cast<StorageStreamBacking>(backing);
    if (!stream) throwPOSIX(ENOTSUP);
    return stream;
}

// Builds the function that turns a request into a session. Two choices pick one of four
// constructors: path or stream, and key credentials or a plain password.
EngineOpener storageSessionOpener() {
    return [](const EngineOpenRequest& request) -> std::shared_ptr<VolumeSession> {
        std::shared_ptr<StorageStreamBacking> stream = request.stream;
        bool readOnly = request.readOnly;
        if (request.cloud) {
            // The reader edition refuses every stream that is not a verified file descriptor.
            if (StorageBuildPolicy::readOnlyMountsOnly())
                throw StorageBuildPolicyError(StorageBuildPolicyError::Kind::unverifiedStream);
            stream = cloudEngineStream(request.cloud);
            readOnly = true;
        }
        // A cloud backing wins over a path, and a request with neither falls back to the stream it
        // carries.
        const bool byPath = request.path && !request.cloud;
        std::unique_ptr<StorageSession> session;
        if (request.keyOpen) {
            StorageSession::KeyCredentials credentials;
            credentials.password = request.password;
            credentials.keyFileDescriptors = request.keyFileDescriptors;
            credentials.privateKeyDescriptors = request.privateKeyDescriptors;
            session = byPath ? std::make_unique<StorageSession>(*request.path, credentials, readOnly)
                             : std::make_unique<StorageSession>(stream, credentials, readOnly);
        } else {
            std::string_view password(reinterpret_cast<const char*>(request.password.data()), request.password.size());
            session = byPath ? std::make_unique<StorageSession>(*request.path, password, readOnly)
                             : std::make_unique<StorageSession>(stream, password, readOnly);
        }
        return std::make_shared<EngineVolumeSession>(std::move(session));
    };
}

// Replaces the held password. The view must not point into password_, because the old buffer is
// wiped before the copy is made. An empty password is still stored, so password_ is then non-null
// with no bytes, and a failed copy leaves no password held.
void TessarineVolume::storePassword(std::string_view password) {
    clearPassword();
    auto bytes = std::make_unique<cSecureBytes>();
    if (!password.empty() && !bytes->assign(password.data(), int32_t(password.size()))) throw std::bad_alloc();
    password_ = std::move(bytes);
}

void TessarineVolume::clearPassword() {
    if (password_) password_->wipeAndEmpty();
    password_.reset();
    // Reset with the bytes, so the flag can only describe the password held now.
    passwordFromRegistration_ = false;
}

// Answers none on any failure; a store failure other than a missing item is
// logged, without the record's contents.
std::optional<ContainerRegistration> TessarineVolume::readRegistration() {
    try {
        return registry_->loadContainerRegistration(uuidOf(volumeIdentifier()));
    } catch (const KeychainError& error) {
        // A missing item is the ordinary case of a volume without a registration, and the caller
        // reports that itself.
        if (error.status() != KeychainError::itemNotFound)
            log("container registration unreadable: keychain status " + std::to_string(error.status()));
    } catch (const Error& error) {
        log("container registration unreadable: " + error.errorDomain() + " " + std::to_string(error.errorCode()));
    } catch (const std::exception&) {
        log("container registration unreadable");
    }
    return std::nullopt;
}

// Opens the session once; later calls return at the first line. The password comes from password_
// if one is held, then from a cloud mount token, then from the registration. A failed opening
// leaves session_ unset, so a later call tries again, and a password already stored is then used
// first.
void TessarineVolume::openEngineSession() {
    if (session_) return;
    const std::string identifierText = volumeIdentifier().text();
    bool registrationUsed = false;
    std::shared_ptr<VolumeSession> session;
    if (password_) {
        // A registration's password that failed once still spends the
        // registration when the retry opens.
        registrationUsed = passwordFromRegistration_;
        session = openWithPassword(bytesOf(*password_));
    } else {
        if (auto* cloud = std::get_if<CloudSource>(&source_)) {
            auto token = registry_->readMountToken(cloud->mountID.text());
            if (token) {
                storePassword(token.value());
                // The token's own copy is wiped as soon as password_ holds the bytes, before the
                // opening can throw.
                wipeInPlace(token.value());
                log("password taken from the cloud mount token " + cloud->mountID.text());
                session = openWithPassword(bytesOf(*password_));
            }
        }
        // Reached for sources that are not cloud mounts and for cloud mounts without a token.
        if (!session) {
            auto registration = readRegistration();
            if (!registration) {
                log("no password available (no mount option and no registration for " + identifierText + ")");
                throwPOSIX(EACCES);
            }
            registrationUsed = true;
            // Either field marks a registration whose secrets lie in a separate credential blob;
            // otherwise the registration carries the password itself.
            if (registration->credentialToken || registration->credentialVersion) {
                session = openWithEnvelope(*registration);
            } else {
                storePassword(registration->password);
                // Must follow storePassword, which resets the flag through clearPassword. If this
                // opening throws, the flag survives for the next call.
                passwordFromRegistration_ = true;
                wipeInPlace(registration->password);
                log("password taken from the app's registration for " + identifierText);
                session = openWithPassword(bytesOf(*password_));
            }
        }
    }
    if (!session) throwPOSIX(EIO);
    try {
        // Runs before session_ is set, so a throw here cannot leave the volume holding a session
        // over a changed device.
        finishBlockBootstrap();
    } catch (...) {
        // The device changed under the opening: the session is not kept.
        try {
            session->close();
        } catch (const Error&) {
        }
        throw;
    }
    // From here on the opening counts as done. The recorded cloud failure, the password and the
    // registration are cleared only after this, so a failed attempt keeps what a retry needs.
    session_ = session;
    if (auto* cloud = std::get_if<CloudSource>(&source_)) registry_->removeCloudMountFailure(uuidOf(cloud->mountID));
    // The span handed to openWithPassword viewed this buffer, so it could not be wiped before the
    // opening returned.
    clearPassword();
    if (registrationUsed) registry_->removeContainerRegistration(uuidOf(volumeIdentifier()));
    removeAsideLeftovers(*session);
    auto kind = session->kind();
    auto type = session->fileSystemType();
    log(std::string("engine session opened: kind ") +
        (kind ? (*kind == VolumeSession::Kind::archive ? "archive" : "container") : "nil") + " fs " +
        (type ? std::to_string(int(*type)) : std::string("nil")));
}

std::shared_ptr<VolumeSession> TessarineVolume::openWithPassword(std::span<const uint8_t> password) {
    // A text password travels NUL-terminated: one holding U+0000 is refused, never cut.
    if (std::find(password.begin(), password.end(), uint8_t(0)) != password.end()) throwPOSIX(EINVAL);
    EngineOpenRequest request;
    request.password = password;
    request.readOnly = readOnly_;
    // Cloud sources go to the engine from here, always read-only, since openSource does not accept
    // them.
    if (auto* cloud = std::get_if<CloudSource>(&source_)) {
        request.cloud = cloud->backing;
        request.readOnly = true;
        return engine_(request);
    }
    return openSource(request);
}

// Fills in the stream or path of a request that already carries its credentials, then calls the
// engine. Both the password and the envelope openings end here for block devices and files.
std::shared_ptr<VolumeSession> TessarineVolume::openSource(EngineOpenRequest& request) {
    if (auto* block = std::get_if<BlockDeviceSource>(&source_)) {
        request.stream = block->backing;
        return engine_(request);
    }
    auto* path = std::get_if<PathSource>(&source_);
    // A cloud source arriving through openWithEnvelope ends here with ENOTSUP.
    if (!path) throwPOSIX(ENOTSUP);
    // Outside the reader edition the engine gets the path and opens the file itself; the reader
    // edition goes through a checked descriptor instead.
    if (!StorageBuildPolicy::readOnlyMountsOnly()) {
        request.path = path->path;
        return engine_(request);
    }
    return openReaderFileSource(path->path, [&](int fd) {
        // The request's path stays unset, which makes the opener choose the stream constructor.
        request.stream = FileDescriptorStreamBacking::duplicating(fd);
        request.readOnly = true;
        return engine_(request);
    });
}

// Does nothing for path and cloud sources, nor for a block device of another class than
// MetadataBlockDevice. An exception passes to openEngineSession, which closes the new session.
void TessarineVolume::finishBlockBootstrap() {
    auto* block = std::get_if<BlockDeviceSource>(&source_);
    if (!block) return;
    if (auto* device = dynamic_cast<MetadataBlockDevice*>(block->backing->device().get()))
        device->source()->finishBootstrap();
}

// Opens with the credentials kept apart from the registration. The blob is loaded, decoded into
// fields, and its key files turned into descriptors; the engine is called inside the innermost
// callback, while fields and descriptors are still in scope.
std::shared_ptr<VolumeSession> TessarineVolume::openWithEnvelope(const ContainerRegistration& registration) {
    KeychainData blob;
    try {
        blob = registry_->loadContainerFileCredentials(uuidOf(volumeIdentifier()), registration);
    } catch (const KeychainError& error) {
        throwKeychain(error);
    }
    // Declared after the blob, so it is destroyed first and wipes the bytes while they still
    // exist, also when decoding or opening throws.
    SecretErasedOnExit erased(blob);
    using namespace SectorProbeCredentialEnvelope;
    return decode(blob, 3, readOnly_, [&](const Fields& fields) -> std::shared_ptr<VolumeSession> {
        // Backup headers and hidden factors are refused before any key file is turned into a
        // descriptor.
        if (fields.headerBackup || !fields.hiddenFactors.empty()) throwPOSIX(ENOTSUP);
        const auto capabilities =
            TVCUnlockCapabilities::fromTransfers(fields.keyFiles, std::nullopt, fields.privateKeys);
        return capabilities.withCertificateDescriptors(
            [&](std::span<const int32_t> keyFiles, std::optional<int32_t>,
                std::span<const int32_t> privateKeys) -> std::shared_ptr<VolumeSession> {
                // The opening is refused on the main thread with EDEADLK, so callers must come
                // from another thread.
                if (MainThread::isCurrent()) throwPOSIX(EDEADLK);
                EngineOpenRequest request;
                // Selects the key credentials constructors in the opener, even when both
                // descriptor lists are empty.
                request.keyOpen = true;
                request.password = fields.password;
                request.keyFileDescriptors.assign(keyFiles.begin(), keyFiles.end());
                request.privateKeyDescriptors.assign(privateKeys.begin(), privateKeys.end());
                request.readOnly = readOnly_;
                return openSource(request);
            });
    });
}

// Runs the body with a read-only descriptor for the source file, after checking that it still is
// the file at the path and still this volume. It serves the reader edition only, and never on the
// main thread; otherwise it fails with EACCES.
std::shared_ptr<VolumeSession> TessarineVolume::openReaderFileSource(
    const std::string& path, const std::function<std::shared_ptr<VolumeSession>(int)>& body) {
    if (!StorageBuildPolicy::readOnlyMountsOnly() || MainThread::isCurrent()) throwPOSIX(EACCES);
    const Uuid identifier = uuidOf(volumeIdentifier());
    auto data = registry_->readReaderFileSource(identifier);
    if (!data) throwKeychain(data.error());
    const auto capability = TVCKeyFileCapability::fromTransferData(data.value());
    // One capability goes in, so the callback reads its descriptor at index 0.
    const TVCKeyFileCapability capabilities[] = {capability};
    return TVCKeyFileCapability::withReadOnlyDescriptors(
        capabilities, [&](std::span<const int32_t> descriptors) -> std::shared_ptr<VolumeSession> {
            const int fd = descriptors[0];
            StorageBuildPolicy::requireReadDescriptor(fd);
            auto opened = identityOf(fd, "", AT_EMPTY_PATH);
            auto named = identityOf(AT_FDCWD, path.c_str(), 0);
            // Compares the descriptor's file with the one the path names now. If the descriptor
            // has inode 41 and the path was since replaced by inode 57, the opening fails with
            // ESTALE, as it does when either lookup fails.
            if (!opened || !named || !(*opened == *named)) throwPOSIX(ESTALE);
            // The same file may hold other contents by now, so the identifier is taken again
            // through the descriptor and compared with the volume's.
            if (registry_->sourceIdentity(fd).identifier != identifier) throwPOSIX(ESTALE);
            return body(fd);
        });
}

}  // namespace tessarine::fsextension
