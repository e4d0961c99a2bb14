// The file-system module: classification, probe, load, unload, check and format.
#include "fsextension/tessarine_file_system.h"

#include "fsextension/sector_probe_hand_over.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <thread>

#include "base/errors/error.h"
#include "base/errors/platform_error.h"
#include "base/values/storage_names.h"
#include "cloudcore/cloud_clock.h"
#include "cloudcore/cloud_proxy_header.h"
#include "engine/interface/errors/storage_error.h"
#include "engine/interface/errors/tvc_sector_failure.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "engine/session/storage_session.h"
#include "fsextension/cloud/cloud_resource_url.h"
#include "platform/files/unique_fd.h"
#include "platform/fskit/fs_log.h"
#include "platform/fskit/mount_options.h"
#include "registry/sector_probe_registry.h"
#include "registry/storage_identity.h"

namespace tessarine::fsextension {

using namespace fskit;

namespace {

constexpr const char* kResourceQueueLabel = "com.ombrix.tessarinemount.fs.resources";
// Not negative, so probe and check accept it as a container; load turns it into the archive hint
// for the volume.
constexpr int32_t kArchiveEngineCode = 0x10000;

[[noreturn]] void failFileSystem(int code) { throw PlatformError::posix(code); }

FSUuid fsUuid(const Uuid& uuid) { return FSUuid{uuid.bytes()}; }

// Up to 4096 bytes from the start of a file; none when it cannot be opened or read.
std::vector<uint8_t> headOfPath(const std::string& path) {
    std::vector<uint8_t> head(kStorageHeadBytes, 0);
    // O_NONBLOCK keeps the open from hanging when the path names a FIFO without a writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return {};
    size_t done = 0;
    while (done < head.size()) {
        ssize_t got = ::pread(fd.get(), head.data() + done, head.size() - done, off_t(done));
        // An interrupted read is repeated at the same offset. End of file or another error ends
        // the loop and keeps what was read: a 1000-byte file gives a 1000-byte head.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += size_t(got);
    }
    head.resize(done);
    return head;
}

// Up to 4096 bytes from the start of a stream.
std::vector<uint8_t> headOfStream(StorageStreamBacking& stream) {
    std::vector<uint8_t> head(kStorageHeadBytes, 0);
    const int64_t got = stream.read(head.data(), int64_t(head.size()), 0);
    // A negative result, like zero, leaves an empty head and not an error.
    head.resize(got > 0 ? size_t(got) : 0);
    return head;
}

// Up to 4096 bytes from the start of a block device, through its backing.
std::vector<uint8_t> headOfBacking(BlockDeviceBacking& backing) {
    std::vector<uint8_t> head(kStorageHeadBytes, 0);
    const int64_t got = backing.read(head.data(), int64_t(head.size()), 0);
    head.resize(got > 0 ? size_t(got) : 0);
    return head;
}

// What FSKit says of the resource's writability, as the view keeps it.
bool viewWritable(const ResourceView& view) {
    // Cloud views always count as not writable, so load mounts them read-only.
    if (auto* path = std::get_if<PathView>(&view)) return path->writable;
    if (auto* block = std::get_if<BlockView>(&view)) return block->resource->isWritable();
    if (std::holds_alternative<CloudView>(view)) return false;
    return std::get<SectorBlockView>(view).resource->isWritable();
}

// For example, "/a/box.tar.gz/" loses its trailing slash, then its directories, then the last
// extension, and gives "box.tar". A leading dot does not start an extension, so ".box" stays
// whole.
std::string lastComponentWithoutExtension(const std::string& path) {
    std::string name = path;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    if (auto slash = name.find_last_of('/'); slash != std::string::npos) name = name.substr(slash + 1);
    if (auto dot = name.find_last_of('.'); dot != std::string::npos && dot > 0) name = name.substr(0, dot);
    return name;
}

}  // namespace

TessarineFileSystem::TessarineFileSystem(FileSystemServices services)
    : services_(std::move(services)), resourceWorker_(std::make_unique<SerialQueue>(kResourceQueueLabel)) {
    log("TessarineFileSystem created");
}

// Queued jobs capture this, so the worker is dropped in the destructor body, before the members
// those jobs use are destroyed.
TessarineFileSystem::~TessarineFileSystem() { resourceWorker_.reset(); }

void TessarineFileSystem::log(const std::string& line) {
    fsLog(line);
    // The observer runs with the lock held. The volume's observer set in load takes the same lock,
    // so lines from both sources arrive one at a time.
    std::lock_guard lock(logObserverLock_);
    if (logObserver_) logObserver_(line);
}

void TessarineFileSystem::didFinishLoading() { log("extension loaded"); }

// Maps a caught exception to the error FSKit receives; failure must not be null, as it is
// rethrown. A sector failure is caught ahead of Error so that its fileSystemError is sent.
// Keychain errors keep their own domain and status, and anything unknown becomes EIO.
FSError TessarineFileSystem::replyError(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const TVCSectorFailure& error) {
        return FSError::bridging(error.fileSystemError());
    } catch (const Error& error) {
        return FSError::bridging(error);
    } catch (const KeychainError& error) {
        return FSError{std::string(kKeychainErrorDomain), error.status(), error.description()};
    } catch (const std::bad_alloc&) {
        return FSError::posix(ENOMEM);
    } catch (...) {
        return FSError::posix(EIO);
    }
}

// Classification.

ResourceView TessarineFileSystem::resourceView(const ResourceRef& resource, bool strict) {
    // Sorts a resource into one of the four views or throws. Strict is set for a load without the
    // force option; probe, check and a forced load are lenient. A block device is tried as a bound
    // sector device first, then as a cloud proxy, and only then taken as a plain device, because
    // the earlier forms would be misread as ordinary containers.
    if (auto block = std::dynamic_pointer_cast<fskit::BlockResource>(resource)) {
        std::string name = block->bsdName();
        // The validity test and the binding lookup use the bare name: "/dev/disk4s1" becomes
        // "disk4s1".
        if (name.rfind("/dev/", 0) == 0) name = name.substr(5);
        if (SectorProbeRegistry::isValidBSDName(name)) {
            auto identity = services_.registry->blockIdentity(name);
            if (auto binding = services_.registry->loadBlockBinding(identity, true)) {
                // The device must still be the bound one and hold the
                // registered container's head.
                // Made at the device's own length: a different length is the
                // binding check's ESTALE, not the source's EINVAL.
                TVCMetadataBlockSource source(std::make_shared<BlockDeviceMetadataResource>(block),
                                              block->blockSize() * block->blockCount(), true);
                // Force is the opposite of strict, so a probe accepts a read-write registration on
                // a read-only device that an unforced load refuses. A failed check throws; it does
                // not fall through to the plain device below.
                SectorProbeHandOver(services_.registry).checkBlockBinding(source, *binding, !strict);
                return SectorBlockView{block, *binding};
            }
        }
        // The reader edition takes block devices only through a binding, so an unbound one ends
        // here before its content is read.
        if (StorageBuildPolicy::readOnlyMountsOnly())
            throw StorageBuildPolicyError(StorageBuildPolicyError::Kind::unverifiedStream);
        auto device = std::make_shared<MetadataBlockDevice>(std::make_shared<BlockDeviceMetadataResource>(block), true);
        auto backing = std::make_shared<BlockDeviceBacking>(device);
        const std::vector<uint8_t> head = headOfBacking(*backing);
        if (hasCloudProxyHeader(head)) {
            // The device is a cloud storage's proxy file attached by the application.
            const std::optional<Uuid> mountID = readCloudProxyMountID(head);
            // The proxy header was recognised but holds no readable mount ID.
            if (!mountID) failFileSystem(EINVAL);
            std::optional<CloudMountDescriptor> descriptor;
            if (services_.loadCloudMountDescriptor) descriptor = services_.loadCloudMountDescriptor(*mountID);
            // An absent lookup service and an unknown mount ID both end here. The device is not
            // used as a plain one instead, since its content is a proxy and not a container.
            if (!descriptor) {
                log("cloud proxy " + mountID->text() + ": registration is missing");
                failFileSystem(ESTALE);
            }
            // From here on the data comes through the cloud backing; the block device served only
            // to name the mount.
            return cloudView(*descriptor, strict);
        }
        return BlockView{block, backing};
    }
    if (Platform::isAtLeast(26)) {
        if (auto path = std::dynamic_pointer_cast<PathURLResource>(resource)) {
            StorageBuildPolicy::requireLocalURL(StorageURL::fileURL(path->path()));
            // In the reader edition the view is marked not writable whatever FSKit reports, so
            // later checks need no edition test of their own.
            return PathView{path->path(), !StorageBuildPolicy::readOnlyMountsOnly() && path->isWritable()};
        }
        if (auto url = std::dynamic_pointer_cast<GenericURLResource>(resource)) {
            if (StorageBuildPolicy::readOnlyMountsOnly())
                throw StorageBuildPolicyError(StorageBuildPolicyError::Kind::networkStorageUnavailable);
            const std::optional<Uuid> mountID = cloudMountID(url->url());
            std::optional<CloudMountDescriptor> descriptor;
            if (mountID && services_.loadCloudMountDescriptor)
                descriptor = services_.loadCloudMountDescriptor(*mountID);
            // One answer for a URL that is no cloud mount, a missing lookup service and an unknown
            // mount.
            if (!descriptor) failFileSystem(EINVAL);
            return cloudView(*descriptor, strict);
        }
    }
    // Reached by unknown resource types, and by path and URL resources on systems older than 26.
    failFileSystem(ENODEV);
}

CloudView TessarineFileSystem::cloudView(const CloudMountDescriptor& descriptor, bool strict) {
    if (!services_.makeCloudBacking) failFileSystem(ENOTSUP);
    // A strict view is a load for mounting without the force option.
    return CloudView{descriptor, services_.makeCloudBacking(descriptor, strict)};
}

std::string TessarineFileSystem::displayName(const ResourceView& view) {
    if (auto* path = std::get_if<PathView>(&view)) return lastComponentWithoutExtension(path->path);
    if (auto* cloud = std::get_if<CloudView>(&view))
        return lastComponentWithoutExtension(cloud->descriptor.locator.displayName);
    if (auto* block = std::get_if<BlockView>(&view)) return block->resource->bsdName();
    return std::get<SectorBlockView>(view).resource->bsdName();
}

// A bound device takes its identifier from the registration without reading; the other views
// derive it from the head of their data. The path case opens the file, so the caller must already
// hold scoped access, as probe and load do.
Uuid TessarineFileSystem::containerIdentifier(const ResourceView& view) {
    if (auto* block = std::get_if<SectorBlockView>(&view)) return block->binding.registration.identifier;
    if (auto* block = std::get_if<BlockView>(&view)) return storageIdentifier(headOfBacking(*block->backing));
    if (auto* cloud = std::get_if<CloudView>(&view))
        return storageIdentifier(headOfStream(*cloudEngineStream(cloud->backing)));
    return storageIdentifier(headOfPath(std::get<PathView>(view).path));
}

VolumeSource TessarineFileSystem::volumeSource(const ResourceView& view) {
    if (auto* path = std::get_if<PathView>(&view)) return PathSource{path->path};
    if (auto* block = std::get_if<BlockView>(&view)) return BlockDeviceSource{block->backing};
    if (auto* cloud = std::get_if<CloudView>(&view))
        return CloudSource{cloud->backing, fsUuid(cloud->descriptor.mountID)};
    // Only a bound sector device gets here. Load does not ask for one, because such a view always
    // has a registration and takes the hand-over route.
    failFileSystem(ENOTSUP);
}

std::optional<SectorProbeRegistration> TessarineFileSystem::sectorProbeRegistration(const ResourceView& view) {
    if (auto* block = std::get_if<SectorBlockView>(&view)) return block->binding.registration;
    if (std::holds_alternative<BlockView>(view) || std::holds_alternative<CloudView>(view)) return std::nullopt;
    const auto& path = std::get<PathView>(view).path;
    // Paths without a container extension are settled here, without opening the file or asking the
    // registry.
    if (!hasContainerExtension(path)) return std::nullopt;
    // Load has already started access to the same path; this start is paired with its own stop, so
    // the load's access stays open. A false result is no error, it only means there is nothing to
    // stop.
    bool scoped = Platform::startAccessingSecurityScopedResource(path);
    struct Stop {
        bool scoped;
        const std::string& path;
        ~Stop() {
            if (scoped) Platform::stopAccessingSecurityScopedResource(path);
        }
    } stop{scoped, path};
    // The return value is built before the guard stops access, so the file is opened and checked
    // while access lasts.
    return SectorProbeHandOver(services_.registry).registrationForPath(path);
}

// Gives the engine's code, where a negative value means no container. For a cloud view it also
// stores a failure record when something went wrong, so a probe, load or check of a cloud mount
// can write to the store.
int32_t TessarineFileSystem::engineProbe(const ResourceView& view) {
    if (auto* path = std::get_if<PathView>(&view)) return StorageSession::probe(path->path).code;
    if (auto* block = std::get_if<BlockView>(&view)) return StorageSession::probe(block->backing).code;
    if (auto* cloud = std::get_if<CloudView>(&view)) {
        const int32_t code = StorageSession::probe(cloudEngineStream(cloud->backing)).code;
        // What the backing failed on explains the probe better than the engine's verdict.
        CloudMountFailureRecord record;
        record.mountID = cloud->descriptor.mountID;
        record.createdAt = systemCloudClock().now();
        // The backing's own failure wins over the engine's verdict. If a read failed and the
        // engine then answered -1, the record tells of the failed read and not of a wrong object.
        // It is stored even when the code is not negative.
        if (auto failure = cloud->backing->failure()) {
            record.code = cloud->backing->failureCode().value_or(CloudMountFailureCode::provider);
            record.message = *failure;
        } else if (code < 0) {
            record.code = CloudMountFailureCode::notAContainer;
            record.message = "The selected object is not a Tessarine container.";
        } else {
            return code;
        }
        cloud->backing->storeFailureRecord(record);
        return code;
    }
    failFileSystem(ENOTSUP);
}

// Runs body with the file's security scope held and passes its result on. Views other than a path
// run it directly, and so does a path whose access could not be started; body then meets the error
// itself.
template <class Body>
auto TessarineFileSystem::withScopedAccess(const ResourceView& view, Body&& body) {
    const auto* path = std::get_if<PathView>(&view);
    const bool scoped = path && Platform::startAccessingSecurityScopedResource(path->path);
    struct Stop {
        bool scoped;
        const PathView* path;
        ~Stop() {
            if (scoped) Platform::stopAccessingSecurityScopedResource(path->path);
        }
    } stop{scoped, path};
    return body();
}

std::optional<CloudNamespaceDescriptor> TessarineFileSystem::cloudNamespaceOf(const ResourceRef& resource) {
    // An empty result means the resource is no cloud namespace, and the caller goes on with
    // ordinary classification.
    if (!Platform::isAtLeast(27) || !services_.cloudNamespace) return std::nullopt;
    auto url = std::dynamic_pointer_cast<GenericURLResource>(resource);
    if (!url) return std::nullopt;
    return services_.cloudNamespace(url->url());
}

// Probe.

void TessarineFileSystem::probeResource(const ResourceRef& resource, Reply<ProbeResult> reply) {
    // Probe, load, unload and check run as jobs on this one serial queue. That is what lets them
    // share loadedResource_, volume_ and scopedURL_ without a lock.
    resourceWorker_->async([this, resource, reply]() mutable { probe(resource, reply); });
}

void TessarineFileSystem::probe(const ResourceRef& resource, Reply<ProbeResult>& reply) {
    try {
        if (auto cloud = cloudNamespaceOf(resource)) {
            // The reader edition answers "not recognized" here, while load gives an error for the
            // same resource.
            if (StorageBuildPolicy::readOnlyMountsOnly()) return reply(ProbeResult::notRecognized());
            log("probe cloud namespace " + std::string(cloudProviderRawValue(cloud->provider)) + ":" +
                cloud->accountID);
            return reply(ProbeResult::usable(cloud->displayName, fsUuid(cloud->volumeID)));
        }
        ResourceView view = resourceView(resource, false);
        // A handed-over container is reported by its request ID, without an engine probe and
        // without a claim. The raw volume later uses the same ID.
        if (auto registration = sectorProbeRegistration(view))
            return reply(ProbeResult::usable("Tessarine RAW " + registration->requestID.text(),
                                             fsUuid(registration->requestID)));
        const std::string name = displayName(view);
        int32_t code = 0;
        Uuid identifier;
        // Both steps read the container, so they share one stretch of scoped access.
        withScopedAccess(view, [&] {
            code = engineProbe(view);
            identifier = containerIdentifier(view);
        });
        log("probe " + name + ": engine code " + std::to_string(code));
        if (code < 0) return reply(ProbeResult::notRecognized());
        auto registration = services_.registry->loadContainerRegistration(identifier);
        // A genuine container that the application has not registered is still not recognised.
        // Load is more lenient: it falls back to another name.
        if (!registration) {
            log("probe " + name + ": identifier " + identifier.text() + " not registered by the app; not recognized");
            return reply(ProbeResult::notRecognized());
        }
        log("probe " + name + ": identifier " + identifier.text() + " registered as " + registration->name);
        reply(ProbeResult::usable(registration->name, fsUuid(identifier)));
    } catch (...) {
        auto failure = std::current_exception();
        log("probe failed: " + describeError(failure));
        reply.fail(replyError(failure));
    }
}

// Load.

void TessarineFileSystem::loadResource(const ResourceRef& resource, const TaskOptions& options,
                                       Reply<VolumeRef> reply) {
    resourceWorker_->async([this, resource, options, reply]() mutable { load(resource, options, reply); });
}

void TessarineFileSystem::load(const ResourceRef& resource, const TaskOptions& options, Reply<VolumeRef>& reply) {
    log("loadResource options: " + formattedOptionList(redactedMountOptions(options)));
    MountOptions parsed = parseMountOptions(options);
    // Tested before the resource is touched, so a refused request leaves no access open and no
    // state set.
    if (StorageBuildPolicy::readOnlyMountsOnly() && parsed.readWrite)
        return reply.fail(FSError::bridging(StorageBuildPolicyError(StorageBuildPolicyError::Kind::readOnlyEdition)));
    if (auto cloud = cloudNamespaceOf(resource)) {
        if (StorageBuildPolicy::readOnlyMountsOnly())
            return reply.fail(
                FSError::bridging(StorageBuildPolicyError(StorageBuildPolicyError::Kind::networkStorageUnavailable)));
        std::shared_ptr<CloudNamespaceVolume> volume;
        try {
            if (!services_.makeCloudNamespaceVolume) throw PlatformError::posix(ENOTSUP);
            volume = services_.makeCloudNamespaceVolume(*cloud);
        } catch (...) {
            const auto failure = std::current_exception();
            log("could not initialize cloud namespace: " + describeError(failure));
            return reply.fail(replyError(failure));
        }
        // State is set before the reply, so an unload queued after it finds the volume.
        cloudNamespaceVolume_ = volume;
        loadedResource_ = resource;
        setContainerStatus(ContainerStatus::ready);
        log("loaded cloud namespace " + cloud->displayName);
        return reply(VolumeRef(volume));
    }
    if (parsed.force) log("force flag present; loading anyway");
    std::optional<ResourceView> view;
    try {
        // With the force option the view is not strict, which relaxes the binding check and is
        // passed on to the cloud backing.
        view = resourceView(resource, !parsed.force);
    } catch (...) {
        auto failure = std::current_exception();
        log("could not initialize " + resource->typeName() + ": " + describeError(failure));
        return reply.fail(replyError(failure));
    }
    if (auto* path = std::get_if<PathView>(&*view)) {
        // Unlike in the probe, a refusal is final here. Access stays open for as long as the
        // resource is loaded; scopedURL_ remembers it for unload or for the failure path below.
        if (!Platform::startAccessingSecurityScopedResource(path->path)) {
            log("cannot access security-scoped URL " + path->path);
            return reply.fail(EACCES);
        }
        scopedURL_ = path->path;
    }
    try {
        auto registration = sectorProbeRegistration(*view);
        if (!registration) {
            // Load uses the code only to choose the archive hint further down.
            const int32_t code = engineProbe(*view);
            VolumeSource source = volumeSource(*view);
            const Uuid identifier = containerIdentifier(*view);
            std::optional<std::string> name;
            // The registration supplies nothing but a name here, so failing to read it does not
            // stop the load. A missing item is normal and not logged.
            try {
                if (auto found = services_.registry->loadContainerRegistration(identifier)) name = found->name;
            } catch (const KeychainError& error) {
                if (error.status() != KeychainError::itemNotFound)
                    log("container registration unreadable: keychain status " + std::to_string(error.status()));
            } catch (const Error& error) {
                log("container registration unreadable: " + error.errorDomain() + " " +
                    std::to_string(error.errorCode()));
            }
            // The volname option wins over the registered name, and that over the display name.
            // For box.tvc registered as Work and mounted with volname=Trip, the volume is called
            // Trip.
            if (auto volname = parsed.values.find("volname"); volname != parsed.values.end()) name = volname->second;
            if (!name) name = displayName(*view);
            std::optional<VolumeSession::Kind> hint;
            if (code == kArchiveEngineCode) hint = VolumeSession::Kind::archive;
            // Read-only if the option asks for it or the view is not writable; the build policy
            // then has the last word.
            bool readOnly = parsed.readOnly || !viewWritable(*view);
            readOnly = StorageBuildPolicy::effectiveReadOnly(readOnly);
            auto volume = std::make_shared<TessarineVolume>(std::move(source), *name, fsUuid(identifier), readOnly,
                                                            hint, services_.registry, services_.engine);
            // Goes to the observer only and not through log, so these lines are not written to the
            // system log from here.
            volume->setLogObserver([this](const std::string& line) {
                std::lock_guard lock(logObserverLock_);
                if (logObserver_) logObserver_(line);
            });
            volume->applyVolumeOptions(options);
            volume_ = volume;
            loadedResource_ = resource;
            setContainerStatus(ContainerStatus::ready);
            return reply(VolumeRef(volume));
        }
        if (StorageBuildPolicy::readOnlyMountsOnly() && !registration->readOnly)
            throw StorageBuildPolicyError(StorageBuildPolicyError::Kind::readOnlyEdition);
        // Force lifts only this check. The opener made by makeOpener still refuses a read-write
        // registration on a path that is not writable.
        if (!parsed.force && !registration->readOnly && !viewWritable(*view)) failFileSystem(EROFS);
        if (!services_.handedOver) failFileSystem(ENOTSUP);
        // Builds the volume without claiming or opening anything; the credentials are fetched when
        // the volume activates. An absent service is ENOTSUP, an empty result EIO.
        auto handedOver = services_.handedOver(HandedOverLoad{*view, *registration, parsed.force});
        if (!handedOver) failFileSystem(EIO);
        sectorProbeVolume_ = handedOver;
        loadedResource_ = resource;
        setContainerStatus(ContainerStatus::ready);
        log("loaded sector disk request=" + registration->requestID.text());
        reply(handedOver->volume());
    } catch (...) {
        auto failure = std::current_exception();
        // Ends the access started above, which would otherwise stay open because a failed load has
        // no unload.
        if (scopedURL_) Platform::stopAccessingSecurityScopedResource(*scopedURL_);
        scopedURL_.reset();
        reply.fail(replyError(failure));
    }
}

// Unload.

void TessarineFileSystem::unloadResource(const ResourceRef&, const TaskOptions&, Reply<> reply) {
    resourceWorker_->async([this, reply] { unload(reply); });
}

void TessarineFileSystem::unload(Reply<> reply) {
    if (sectorProbeVolume_) {
        // Finishing is asynchronous, and its callback may come on another thread, so the state is
        // changed in a new job on the worker. If finishing fails, volume, resource and file access
        // are all kept, and a later unload can try again.
        sectorProbeVolume_->finish(Reply<>([this, reply](Result<void> finished) {
            resourceWorker_->async([this, reply, finished] {
                if (!finished.ok()) return reply.fail(finished.error());
                sectorProbeVolume_.reset();
                loadedResource_.reset();
                if (scopedURL_) Platform::stopAccessingSecurityScopedResource(*scopedURL_);
                scopedURL_.reset();
                reply();
            });
        }));
        return;
    }
    log("unloadResource");
    if (cloudNamespaceVolume_) {
        // Closing may wait for transfers; the unload does not.
        std::thread([volume = std::move(cloudNamespaceVolume_)] { volume->closeService(); }).detach();
        loadedResource_.reset();
        return reply();
    }
    std::shared_ptr<const Error> failure;
    if (volume_) {
        // A failure here is kept and not returned at once: the state below is cleared first and
        // the error reported at the end. The resource then counts as unloaded even though the
        // reply is an error.
        failure = volume_->closeFilesAndEngineSession(TessarineVolume::CloudRecords::keepUnlessOpened);
        if (auto* block = std::get_if<BlockDeviceSource>(&volume_->source())) {
            // Data that could not be written back keeps the device loaded;
            // a later unload synchronises again.
            if (auto syncFailure = block->backing->syncFailure()) {
                // Leaves before anything is reset, so volume_ and its backing stay alive with the
                // unwritten data.
                log("unload retains block resource after synchronization failure");
                return reply.fail(FSError::bridging(*syncFailure));
            }
        }
    }
    // The volume goes before the file access ends, since it may still hold the container open.
    volume_.reset();
    loadedResource_.reset();
    if (scopedURL_) Platform::stopAccessingSecurityScopedResource(*scopedURL_);
    scopedURL_.reset();
    if (!failure) return reply();
    // Translates the kept failure as far as its type allows; other types are reported as EIO.
    if (auto* storage = dynamic_cast<const StorageError*>(failure.get()))
        return reply.fail(FSError::bridging(storage->posixError()));
    if (auto* sector = dynamic_cast<const TVCSectorFailure*>(failure.get()))
        return reply.fail(FSError::bridging(sector->fileSystemError()));
    reply.fail(EIO);
}

// Check and format.

Result<std::shared_ptr<Progress>> TessarineFileSystem::startCheck(const TaskRef& task, const TaskOptions&) {
    // Returns before the check has run. The outcome arrives later through the task's didComplete,
    // and the single unit is counted only on success.
    auto progress = std::make_shared<Progress>(1);
    resourceWorker_->async([this, task, progress] { check(task, progress); });
    return progress;
}

void TessarineFileSystem::check(const TaskRef& task, const std::shared_ptr<Progress>& progress) {
    try {
        // Nothing has been loaded, or it has been unloaded since.
        if (!loadedResource_) failFileSystem(ENXIO);
        // Classified afresh and not taken from the load, so a bound device has its identity,
        // length and head compared again. Lenient, because a check does not need a writable
        // device.
        ResourceView view = resourceView(loadedResource_, false);
        // Finding a registration is enough: for a device the binding was verified while making the
        // view, for a path the source was verified during the lookup. The engine is not asked.
        if (sectorProbeRegistration(view)) {
            task->logMessage("Sector source binding verified.");
            progress->setCompletedUnitCount(1);
            return task->didComplete(std::nullopt);
        }
        const int32_t code = withScopedAccess(view, [&] { return engineProbe(view); });
        if (code < 0) failFileSystem(EINVAL);
        task->logMessage("Tessarine container header OK (engine code " + std::to_string(code) + ")");
        progress->setCompletedUnitCount(1);
        task->didComplete(std::nullopt);
    } catch (...) {
        auto failure = std::current_exception();
        log("check failed: " + describeError(failure));
        // The failure ends the task with the same error mapping as the other operations; the
        // progress stays at zero.
        task->didComplete(replyError(failure));
    }
}

Result<std::shared_ptr<Progress>> TessarineFileSystem::startFormat(const TaskRef& task, const TaskOptions&) {
    log("format requested; not supported");
    task->logMessage("Tessarine containers are created by the Tessarine Mount app, not formatted in place.");
    // Refused directly, so no job is queued and the task gets a message but no didComplete from
    // here.
    return FSError::posix(ENOTSUP);
}

}  // namespace tessarine::fsextension
