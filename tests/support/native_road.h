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
#include "app/volumes/native/native_image_attach.h"
#include "app/volumes/native/native_service_mount.h"
#include "app/volumes/native/native_source_registration.h"
#include "app/volumes/native/native_transport_image.h"
#include "app/volumes/system/live_mount_host.h"
#include "app/volumes/system/live_native_teardown.h"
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

inline QCoro::Task<void> steps(NativeRoadRequest request, NativeRoadTravel* travel) {
    const StorageURL url = StorageURL::fileURL(request.container);
    const std::shared_ptr<MountHost> host = std::make_shared<LiveMountHost>();
    const NativeImageListing listImages = listingOf(host);
    auto log = [travel](std::string line) { travel->log.push_back(std::move(line)); };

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
        NativeTransportOperations transporting;
        transporting.listImages = listImages;
        transporting.diskInfo = diskInfoOf(host);
        transporting.attachImage = attachingOf(host);
        transporting.detachImage = detachingOf(host);
        transporting.log = log;
        transporting.fillDefaults();
        QCoro::Task<NativeTVCTransportImage> attaching = attachTransportImage(transporting, url, registration);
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

    NativeImageAttachOperations imaging;
    imaging.attachImage = attachingOf(host);
    imaging.listImages = listImages;
    QCoro::Task<NativeTVCImage> attaching =
        attachNativeImage(imaging, firstBlock, true, travel->service->url, registration);
    travel->image = co_await std::move(attaching);

    NativeImageVolumeOperations inner;
    inner.listImages = listImages;
    inner.listDisks = diskListingOf(host);
    inner.diskInfo = diskInfoOf(host);
    inner.mountVolume = volumeMountOf(host);
    inner.log = log;
    inner.mountRoot = request.mountRoot;
    QCoro::Task<std::vector<NativeTVCVolume>> volumes =
        mountNativeVolumes(inner, std::nullopt, false, true, *travel->image, registration);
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
