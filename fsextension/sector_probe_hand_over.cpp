/*
 * Turns the registration of a container the application already opened into a raw sector volume.
 * Building the volume only checks and captures; the claim, which yields the credentials, is taken
 * later, inside the opener, when the volume activates. Three routes lead there: a bound block
 * device, a file path, and in the reader edition the descriptor the application handed over. Each
 * verifies its source before claimAndOpen takes the claim. The opener and didClose share one claim
 * state, so what activation claimed can be released at close.
 */
#include "fsextension/sector_probe_hand_over.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/errors/platform_error.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "engine/interface/sources/tvc_sources.h"
#include "platform/disks/native_mount_names.h"
#include "platform/files/unique_fd.h"
#include "platform/fskit/fs_log.h"
#include "platform/thread/main_thread.h"
#include "registry/credential_envelope.h"
#include "registry/sector_probe_registry.h"
#include "sector/tvc_key_file_capability.h"
#include "sector/tvc_sector_geometry.h"
#include "sector/tvc_unlock_capabilities.h"

namespace tessarine::fsextension {

namespace {

[[noreturn]] void fail(int code) { throw PlatformError::posix(code); }

// Throws EDEADLK instead of going on. withReaderOrigin asks before anything else; claimAndOpen
// asks once the certificate descriptors are available, just before the disk open.
void refuseHandOverOnMainThread() {
    if (MainThread::isCurrent()) fail(EDEADLK);
}

int openedOrThrow(const std::string& path, int flags) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. Links in
    // earlier components are still followed.
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail(PlatformError::knownPosixCode(errno) ? errno : EIO);
    return fd;
}

// Erases the envelope in place when the open has been tried, however it ended.
struct ErasedOnExit {
    // A reference, so the erase reaches the claimed buffer itself and not a copy. The guard must
    // be declared after the buffer, so that it runs while the buffer still exists.
    KeychainData& envelope;
    ~ErasedOnExit() { TVCSectorErase(envelope.data(), envelope.size()); }
};

}  // namespace

// Claim.

std::shared_ptr<SectorProbeClaimState> makeHandOverClaim(std::shared_ptr<RegistryPort> registry) {
    // Each closure holds the port by shared pointer, so a claim that a volume keeps after the load
    // has returned still has a registry to call.
    SectorProbeClaimOperations operations{
        [registry](const SectorProbeRegistration& registration, const Uuid& id) {
            return registry->claim(registration, id);
        },
        [registry](const SectorProbeRegistration& registration, const Uuid& id) {
            return registry->rollbackClaim(registration, id);
        },
        [registry](const SectorProbeRegistration& registration) { registry->writeClosedMarker(registration); }};
    return std::make_shared<SectorProbeClaimState>(std::move(operations));
}

// Lookups and checks.

std::optional<SectorProbeRegistration> SectorProbeHandOver::registrationForPath(const std::string& path) {
    // The identity comes from an open descriptor and not from the path, so it belongs to one file
    // even if the path is replaced meanwhile.
    UniqueFd fd{openedOrThrow(path, O_RDONLY)};
    std::optional<SectorProbeSourceIdentity> identity;
    try {
        identity = registry_->sourceIdentity(fd.get());
    } catch (const PlatformError& error) {
        // A file on a file system that is not local has no registration.
        if (error.errorDomain() == PlatformError::posix(ENOTSUP).errorDomain() && error.errorCode() == ENOTSUP)
            return std::nullopt;
        // Any other failure passes on; a file whose identity cannot be read must not look like one
        // without a registration.
        throw;
    }
    // The key joins identifier, device and inode, so a copy of the container elsewhere does not
    // find the original's registration. The true leaves out expired ones.
    auto registration = registry_->loadRegistration(
        sectorProbeSourceKey(identity->identifier, identity->device, identity->inode), true);
    if (!registration) return std::nullopt;
    // A mismatch is an error and not an empty result, so the caller does not go on to treat the
    // file as an ordinary container.
    registry_->verifySource(*registration, *identity);
    return registration;
}

void SectorProbeHandOver::checkBlockBinding(TVCMetadataBlockSource& source, const SectorProbeBlockBinding& binding,
                                            bool force) {
    source.verify();
    // Asked again by name, because a BSD name can pass to another device after a detach. The
    // registry entry ID and the boot session tell the new holder of the name from the bound one.
    const SectorProbeBlockIdentity current = registry_->blockIdentity(binding.identity.bsdName);
    binding.validate(true);
    const bool sameDevice = SectorProbeRegistry::isValidBSDName(current.bsdName) && current.registryEntryID != 0 &&
                            binding.identity.bsdName == current.bsdName &&
                            binding.identity.registryEntryID == current.registryEntryID &&
                            binding.identity.bootSessionUUID == current.bootSessionUUID;
    // For example, a binding to disk4 with entry ID 900 is ESTALE when disk4 now reports 912. So
    // is a device whose length differs from the registered source length by a single byte.
    if (!sameDevice || source.length() != binding.registration.sourceLength) fail(ESTALE);
    // A read-only registration never runs on a writable device; a read-write
    // one runs on a read-only device only when forced (a probe).
    if (binding.registration.readOnly == source.isWritable() && (!force || source.isWritable())) fail(EROFS);
    // At most 4096 bytes: a 2048-byte source gives a 2048-byte head, a larger one is cut at 4096.
    std::vector<uint8_t> head(std::min<uint64_t>(source.length(), 4096));
    const size_t read = source.read(head.data(), head.size(), 0);
    // The vector starts zeroed, so after a short read its tail would be compared as if it were
    // device content.
    if (read < head.size()) fail(EIO);
    registry_->verifyBlockBinding(binding, head);
}

void SectorProbeHandOver::withReaderOrigin(const SectorProbeRegistration& registration,
                                           const std::function<void(int32_t)>& body) {
    refuseHandOverOnMainThread();
    if (!registration.readOnly) throw StorageBuildPolicyError(StorageBuildPolicyError::Kind::readOnlyEdition);
    // Checked against the clock and user of this process when the body is about to run, not when
    // the volume was built.
    registration.validate(ReferenceDate::now(), uint32_t(::getuid()), true);
    auto stored = registry_->readReaderOrigin(registration.requestID);
    if (!stored) throw stored.error();
    const KeychainData& data = stored.value();
    const auto origin = SectorProbeRegistry::ReaderOrigin::decode(
        std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    // The stored record must equal the registration in use, or the capability could belong to
    // another request. The size limit is tested before the bytes are parsed.
    if (!(origin.record == registration) || origin.capability.size() > TVCKeyFileCapability::maximumTransferBytes)
        fail(ESTALE);
    const std::vector<TVCKeyFileCapability> capabilities{TVCKeyFileCapability::fromTransferData(origin.capability)};
    // The descriptor is used only inside this callback, so body has to finish its opening before
    // it returns.
    TVCKeyFileCapability::withReadOnlyDescriptors(capabilities, [&](std::span<const int32_t> descriptors) {
        if (descriptors.empty()) fail(EINVAL);
        const int32_t fd = descriptors.front();
        StorageBuildPolicy::requireReadDescriptor(fd);
        // Comes before body, so for makeOpener a descriptor of some other file fails before a
        // claim is taken.
        registry_->verifySource(registration, registry_->sourceIdentity(fd));
        body(fd);
    });
}

// Claim and open.

std::shared_ptr<TVCSectorDisk> SectorProbeHandOver::claimAndOpen(const SectorProbeRegistration& registration,
                                                                 SectorProbeClaimState& claim, OpenerKind kind,
                                                                 const Target& target,
                                                                 const TVCSectorOpenCancellation& cancellation) {
    // Callers have verified the source by now, so a wrong file or device costs no claim.
    KeychainData envelope = claim.claim(registration);
    ErasedOnExit erase{envelope};
    auto openDisk = [&](const TVCSectorDisk::Credentials& credentials,
                        std::optional<int32_t> headerBackup) -> std::shared_ptr<TVCSectorDisk> {
        if (kind == OpenerKind::block) {
            // This call carries no read-only flag. The decoding branch below refuses a header
            // backup for a read-write registration before it gets here.
            if (headerBackup)
                return TVCSectorDisk::openWithHeaderBackup(target.source, credentials, *headerBackup, &cancellation);
            if (registration.readOnly) return TVCSectorDisk::open(target.source, credentials, &cancellation);
            return TVCSectorDisk::openWritable(target.source, credentials, {}, &cancellation);
        }
        if (headerBackup)
            return TVCSectorDisk::openWithHeaderBackup(target.fd, credentials, *headerBackup, &cancellation);
        // The reader route opens read-only whatever the registration says; the file route follows
        // the registration.
        const bool readOnly = kind == OpenerKind::reader || registration.readOnly;
        return TVCSectorDisk::open(target.fd, credentials, readOnly, {}, &cancellation);
    };
    // In these versions the whole envelope is the password, without key files, private keys or a
    // header backup.
    if (registration.version == 1 || registration.version == 2)
        return openDisk(TVCSectorDisk::Credentials{envelope, {}, {}}, std::nullopt);
    // A version such as 0 or 5 ends here, after the claim; the guard above still erases the
    // envelope.
    if (registration.version != 3 && registration.version != 4) fail(EINVAL);
    // The open runs inside the nested callbacks, while the decoded fields and the descriptors are
    // at hand. Only the opened disk is carried out.
    return SectorProbeCredentialEnvelope::decode(
        envelope, int(registration.version), registration.readOnly,
        [&](const SectorProbeCredentialEnvelope::Fields& fields) {
            if (fields.headerBackup && !registration.readOnly) fail(EROFS);
            const auto capabilities =
                TVCUnlockCapabilities::fromTransfers(fields.keyFiles, fields.headerBackup, fields.privateKeys);
            return capabilities.withCertificateDescriptors([&](std::span<const int32_t> keyFiles,
                                                               std::optional<int32_t> headerBackup,
                                                               std::span<const int32_t> privateKeys) {
                refuseHandOverOnMainThread();
                // Refused and not ignored, since the credentials built below have no place for
                // these factors.
                if (!fields.hiddenFactors.empty()) fail(ENOTSUP);
                return openDisk(TVCSectorDisk::Credentials{fields.password, keyFiles, privateKeys}, headerBackup);
            });
        });
}

TVCSectorRawVolume::Opener SectorProbeHandOver::makeOpener(const SectorProbeRegistration& registration,
                                                           std::shared_ptr<SectorProbeClaimState> claim,
                                                           HandOverView view) {
    // Captured by value in place of this: the loader's SectorProbeHandOver is a local that is gone
    // by the time the volume activates.
    SectorProbeHandOver self(registry_);
    if (StorageBuildPolicy::readOnlyMountsOnly()) {
        if (!registration.readOnly) throw StorageBuildPolicyError(StorageBuildPolicyError::Kind::readOnlyEdition);
        // The reader edition reaches the container only through the
        // descriptor the application handed over, whatever the view.
        return [self, registration, claim]() mutable {
            TVCSectorOpenCancellation cancellation(registration.requestID, false, std::nullopt);
            std::shared_ptr<TVCSectorDisk> disk;
            self.withReaderOrigin(registration, [&](int32_t fd) {
                disk = self.claimAndOpen(registration, *claim, OpenerKind::reader, Target{fd, nullptr}, cancellation);
            });
            return disk;
        };
    }
    if (auto* block = std::get_if<SectorBlockOpening>(&view)) {
        // View and registration must describe the same hand-over, or the claim would be for one
        // container and the device for another.
        if (!(block->binding.registration == registration)) fail(ESTALE);
        return [self, registration, claim, opening = *block]() mutable {
            TVCSectorOpenCancellation cancellation(registration.requestID, false, registration.ownedBusyMark);
            const SectorProbeBlockBinding& captured = opening.binding;
            // Time passes between load and activation, so the stored binding is read again. If it
            // has expired, vanished or been replaced by one with another version, identity or
            // registration, the open ends with ESTALE.
            const auto fresh = self.registry_->loadBlockBinding(captured.identity, true);
            if (!fresh || fresh->version != captured.version || !(fresh->identity == captured.identity) ||
                !(fresh->registration == captured.registration))
                fail(ESTALE);
            // Force is false here even when the load was forced, so a read-write registration does
            // not open on a read-only device.
            self.checkBlockBinding(*opening.source, captured, false);
            return self.claimAndOpen(registration, *claim, OpenerKind::block, Target{-1, opening.source}, cancellation);
        };
    }
    const auto& path = std::get<PathView>(view);
    // Fails while the volume is being built, before there is an opener to run.
    if (!registration.readOnly && !path.writable) fail(EROFS);
    return [self, registration, claim, file = path.path]() mutable {
        TVCSectorOpenCancellation cancellation(registration.requestID, false, registration.ownedBusyMark);
        UniqueFd fd{openedOrThrow(file, registration.readOnly ? O_RDONLY : O_RDWR)};
        // Checks the very descriptor that claimAndOpen then uses, so a file put under the same
        // path since the load is caught before the claim.
        self.registry_->verifySource(registration, self.registry_->sourceIdentity(fd.get()));
        return self.claimAndOpen(registration, *claim, OpenerKind::file, Target{fd.get(), nullptr}, cancellation);
    };
}

SectorProbeHandOver::Callbacks SectorProbeHandOver::callbacks(const SectorProbeRegistration& registration,
                                                              std::shared_ptr<SectorProbeClaimState> claim,
                                                              const HandOverView& view,
                                                              std::function<void(const std::string&)> log) {
    Callbacks callbacks;
    std::shared_ptr<TVCMetadataBlockSource> source;
    // Only a block view has a metadata source; for a path view the pointer stays null and
    // didActivate does nothing.
    if (auto* block = std::get_if<SectorBlockOpening>(&view)) source = block->source;
    callbacks.didActivate = [source] {
        if (source) source->finishBootstrap();
    };
    callbacks.didClose = [registration, claim, log] {
        // The release is attempted on each close; the log line depends on its result and on a log
        // function being set.
        if (claim->release(registration) && log)
            log("sector probe closed native backing request=" + registration.requestID.text());
    };
    callbacks.didFailWrite = [registry = registry_, registration](int32_t code) {
        registry->publishWriteFailure(registration, code);
    };
    return callbacks;
}

// The loader's hand-over.

namespace {

class RawHandedOverVolume final : public HandedOverVolume {
public:
    explicit RawHandedOverVolume(std::shared_ptr<TVCSectorRawVolume> volume) : volume_(std::move(volume)) {}
    fskit::VolumeRef volume() override { return volume_; }
    void finish(fskit::Reply<> reply) override { volume_->finish(std::move(reply)); }

private:
    std::shared_ptr<TVCSectorRawVolume> volume_;
};

// The probe reports the same request ID for a handed-over container, so changing one of the two
// would make probe and volume disagree.
fskit::FSUuid volumeIdentifier(const Uuid& requestID) { return fskit::FSUuid{requestID.bytes()}; }

}  // namespace

HandedOverVolumeOpener makeHandedOverVolumeOpener(std::shared_ptr<RegistryPort> registry,
                                                  std::function<void(const std::string&)> log) {
    if (!log) log = [](const std::string& line) { fskit::fsLog(line); };
    return [registry, log](const HandedOverLoad& load) -> std::shared_ptr<HandedOverVolume> {
        const SectorProbeRegistration& registration = load.registration;
        // A parse failure here is a JSON exception, which the file system's replyError reports as
        // EIO.
        const auto geometry = nlohmann::json::parse(registration.geometry).get<TVCSectorGeometry>();
        if (geometry.size != registration.logicalSize) fail(ESTALE);
        HandOverView view;
        if (auto* block = std::get_if<SectorBlockView>(&load.view)) {
            // The load makes a source of its own, as long as block size times block count: 512
            // times 2048 gives 1048576 bytes. The opener's binding check compares that length with
            // the registered one.
            auto resource = std::make_shared<BlockDeviceMetadataResource>(block->resource);
            auto source = std::make_shared<TVCMetadataBlockSource>(
                resource, resource->sectorBlockSize() * resource->sectorBlockCount(), true);
            view = SectorBlockOpening{block->binding, source};
        } else {
            view = std::get<PathView>(load.view);
        }
        // One claim state goes to both the opener and the callbacks. With two, didClose would
        // release a state that had claimed nothing.
        auto claim = makeHandOverClaim(registry);
        SectorProbeHandOver handOver(registry);
        auto opener = handOver.makeOpener(registration, claim, view);
        std::vector<std::string> directories;
        if (registration.nativeMountBaseName)
            directories = TVCNativeMountNames::components(*registration.nativeMountBaseName);
        auto callbacks = handOver.callbacks(registration, claim, view, log);
        auto volume = std::make_shared<TVCSectorRawVolume>(
            volumeIdentifier(registration.requestID), geometry, registration.readOnly, std::move(directories),
            std::move(callbacks.didActivate), std::move(callbacks.didClose), std::move(callbacks.didFailWrite),
            std::move(opener));
        return std::make_shared<RawHandedOverVolume>(std::move(volume));
    };
}

}  // namespace tessarine::fsextension
