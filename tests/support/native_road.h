#pragma once

// The opening steps of a native session, one after another on the real
// components: the container's registration on the hand-over store, the raw
// service volume of the build tree's tessarinefs (the container itself, or a
// transport loop device of it), the decrypted image attached read-only from
// its "disk.raw", and the inner volumes mounted at the registration's base
// name; and the undo of everything such a road leaves. Root only. The caller
// provides the runtime directory and the keychain over it (HostRuntime), and
// TESSARINE_MOUNT_ROOT and TESSARINE_FS_EXE for the live mount operations.
// Header only: it is shared by a test and a benchmark.

#include <sys/mount.h>

#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/records/block_bindings.h"
#include "app/runtime/blocking_work.h"
#include "app/volumes/native/live_transport_records.h"
#include "app/volumes/native/native_image_attach.h"
#include "app/volumes/native/native_service_mount.h"
#include "app/volumes/native/native_source_registration.h"
#include "app/volumes/native/native_transport_image.h"
#include "app/volumes/system/live_mount_host.h"
#include "app/volumes/system/live_native_teardown.h"
#include "engine/interface/diagnostics/storage_open_diagnostics.h"
#include "platform/disks/block_service_mount.h"
#include "platform/files/loop_devices.h"
#include "platform/files/mount_root.h"
#include "platform/files/volume_facts.h"
#include "platform/fskit/host.h"
#include "platform/random/random_uuid.h"
#include "tests/support/loop_mount.h"
#include "tests/support/native_road_undo.h"

namespace tessarine::testing {

struct NativeRoadRequest {
    std::string container;
    std::string password;
    // Where the service volume is mounted (TESSARINE_MOUNT_ROOT names it too).
    std::string mountRoot;
    // The tessarinefs of the block route's service mount.
    std::string host;
    bool blockTransport = false;
    std::string baseName = "Data";
    // Activates the protection lease of the service volume; none: no lease.
    std::optional<std::function<QCoro::Task<void>(std::string mountPath)>> activateLease;
};

// What the road has opened so far; a failed step leaves the later ones empty.
struct NativeRoadTravel {
    std::optional<SectorProbeRegistration> registration;
    std::optional<NativeTVCTransportImage> transport;
    std::optional<NativeTVCServiceMount> service;
    std::optional<NativeTVCImage> image;
    std::vector<NativeTVCVolume> volumes;
    std::vector<std::string> log;
};

namespace nativeroad {

template <class Work>
auto offActor(Work work) {
    return runBlockingWork(WorkPriority::userInitiated, std::move(work));
}

// The block route's service mount, as the block-service layer mounts it.
inline QCoro::Task<void> mountTransportDevice(std::string mountRoot, std::string host, std::string device,
                                              uint64_t registryEntryID, bool readOnly) {
    TVCBlockServiceMount::Mounters mounters;
    mounters.mountRoot = std::move(mountRoot);
    mounters.host = std::move(host);
    QCoro::Task<void> mounting = offActor([mounters, device, registryEntryID, readOnly] {
        TVCBlockServiceMount::mount(device, registryEntryID, readOnly, 60, {}, mounters);
    });
    co_await std::move(mounting);
}

// The service mount of the road: nothing to prepare, the block route's
// device as the block-service layer mounts it, the container's own URL
// through the live mount host, the request's lease, no checkpoint, the
// registry's block bindings and the kernel's mount table.
class RoadServiceMount final : public NativeServiceMountOperations {
public:
    explicit RoadServiceMount(const NativeRoadRequest& request) : request_(request) {}

    Task<void> prepareFileSystemExtension() override { co_return; }
    Task<void> mountBlockResource(std::string device, uint64_t entry, bool readOnly) override {
        return mountTransportDevice(request_.mountRoot, request_.host, std::move(device), entry, readOnly);
    }
    Task<NativeScopedAccess> securityScopedAccess(StorageURL url, bool) override {
        co_return NativeScopedAccess{url, nullptr};
    }
    Task<StorageURL> mountPathResource(StorageURL url, bool writable, std::vector<std::string> options) override {
        return host_.mountPathResource(std::move(url), writable, std::move(options));
    }
    bool hasLeaseActivation() const override { return request_.activateLease.has_value(); }
    Task<void> activateLease(std::string mountPath) override { return (*request_.activateLease)(std::move(mountPath)); }
    Task<void> checkpoint(std::string, Uuid) override { co_return; }
    void storeBlockBinding(SectorProbeBlockBinding binding) override {
        SectorProbeRegistry::storeBlockBinding(binding);
    }
    std::optional<NativeTVCServiceMount> findServiceMount(RawServiceMountQuery query) override {
        return findRawServiceMount(query);
    }

private:
    const NativeRoadRequest& request_;
    LiveMountHost host_;
};

// The road's own images and disks are the live host's, its log the travel's.
class RoadTransport final : public LiveTransportRecords {
public:
    RoadTransport(MountHost& host, NativeRoadTravel* travel) : host_(host), travel_(travel) {}

    Task<DiskImageAttachment> attachImage(DiskImageAttachRequest request) override {
        return host_.attachImage(std::move(request));
    }
    Task<DiskToolAnswer> detachImage(std::string device, bool force,
                                     std::optional<std::chrono::nanoseconds> timeout) override {
        return host_.detachImage(std::move(device), force, timeout);
    }
    void log(std::string line) override { travel_->log.push_back(std::move(line)); }

private:
    MountHost& host_;
    NativeRoadTravel* travel_;
};

// The live attach without a checkpoint.
class RoadImageAttach final : public NativeImageAttachOperations {
public:
    explicit RoadImageAttach(MountHost& host) : host_(host) {}

    Task<DiskImageAttachment> attachImage(DiskImageAttachRequest request) override {
        return host_.attachImage(std::move(request));
    }
    Task<void> checkpoint(std::string, Uuid) override { co_return; }
    void logAttachment(Uuid requestID, int32_t status, bool readOnly, std::optional<int64_t> matching) override {
        StorageOpenDiagnostics::imageAttachment(requestID, status, readOnly, matching);
    }
    SectorProbeBlockIdentity blockIdentity(std::string bsdName) override {
        return SectorProbeBlockIdentity::forDevice(bsdName);
    }

private:
    MountHost& host_;
};

// The live inner mounts below the request's mount root, without a checkpoint
// or an audit, logging to the travel.
class RoadInnerVolumes final : public NativeImageVolumeOperations {
public:
    RoadInnerVolumes(MountHost& host, std::string root, NativeRoadTravel* travel) : host_(host), travel_(travel) {
        mountRoot = std::move(root);
    }

    Task<void> mountVolume(DiskVolumeMountRequest request) override {
        return host_.mountDiskVolume(std::move(request));
    }
    void log(std::string line) override { travel_->log.push_back(std::move(line)); }
    Task<void> checkpoint(std::string, Uuid) override { co_return; }
    Task<std::string> audit(StorageURL, std::string, bool) override { co_return std::string(); }
    void checkMountPoint(StorageURL mountPoint, StorageURL serviceDirectory) override {
        checkNativeMountPoint(mountPoint, serviceDirectory);
    }
    StorageURL verifyMount(DiskFacts info, std::string node, TVCNativeDiskInventory::FileSystem before, bool readOnly,
                           std::optional<StorageURL> requested, std::string mountRoot) override {
        return verifyNativeVolumeMount(info, node, before, readOnly, requested, mountRoot);
    }

private:
    MountHost& host_;
    NativeRoadTravel* travel_;
};

inline QCoro::Task<void> steps(NativeRoadRequest request, NativeRoadTravel* travel) {
    const StorageURL url = StorageURL::fileURL(request.container);
    const std::shared_ptr<MountHost> host = std::make_shared<LiveMountHost>();

    NativeSourceRegistration source;
    source.url = url;
    QCoro::Task<StorageSourceAccess> vetting = offActor([url] { return StorageSourceAccess::inspect(url, true); });
    source.source = co_await std::move(vetting);
    source.readOnly = true;
    source.baseName = request.baseName;
    auto firstBlock = std::make_shared<std::optional<std::vector<uint8_t>>>();
    NativeRegistrationSession session;
    session.keepFirstBlock = [firstBlock](std::vector<uint8_t> block) { *firstBlock = std::move(block); };
    QCoro::Task<SectorProbeRegistration> registering =
        registerNativeSource(std::move(source), std::move(session), request.password, randomUuid());
    travel->registration = co_await std::move(registering);
    const SectorProbeRegistration registration = *travel->registration;

    auto transport = std::make_shared<std::optional<NativeTVCTransportImage>>();
    if (request.blockTransport) {
        RoadTransport transporting(*host, travel);
        QCoro::Task<NativeTVCTransportImage> attaching = attachTransportImage(*host, transporting, url, registration);
        *transport = co_await std::move(attaching);
        travel->transport = *transport;
    }

    RoadServiceMount serving(request);
    NativeServiceMountSession service;
    service.blockTransport = request.blockTransport;
    service.transportImage = transport;
    service.readOnly = true;
    service.containerURL = url;
    service.leaseRequired = request.activateLease.has_value();
    QCoro::Task<NativeTVCServiceMount> mounting = mountNativeService(serving, service, registration);
    travel->service = co_await std::move(mounting);

    RoadImageAttach imaging(*host);
    QCoro::Task<NativeTVCImage> attaching =
        attachNativeImage(*host, imaging, firstBlock, true, travel->service->url, registration);
    travel->image = co_await std::move(attaching);

    RoadInnerVolumes inner(*host, request.mountRoot, travel);
    QCoro::Task<std::vector<NativeTVCVolume>> volumes =
        mountNativeVolumes(*host, inner, false, true, *travel->image, registration);
    travel->volumes = co_await std::move(volumes);
}

// A task cannot answer an exception_ptr itself (QCoro keeps its own).
struct Outcome {
    std::exception_ptr failure;
};

inline QCoro::Task<Outcome> outcome(QCoro::Task<void> steps) {
    Outcome ended;
    try {
        co_await std::move(steps);
    } catch (...) {
        ended.failure = std::current_exception();
    }
    co_return ended;
}

}  // namespace nativeroad

// Runs the steps in order on the main actor (an event loop of the calling
// thread) and answers the first failure, none when every step succeeded.
inline std::exception_ptr travelNativeRoad(const NativeRoadRequest& request, NativeRoadTravel& travel) {
    QCoro::Task<nativeroad::Outcome> road = nativeroad::outcome(nativeroad::steps(request, &travel));
    return QCoro::waitFor(std::move(road)).failure;
}

}  // namespace tessarine::testing
