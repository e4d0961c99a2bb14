#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "fsextension/cloud/cloud_namespace_volume.h"
#include "fsextension/registry_port.h"
#include "fsextension/tessarine_volume.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/fskit/block_resource.h"
#include "platform/fskit/file_system.h"

namespace tessarine::fsextension {

// A classified resource.

// A plain block device (full edition), read and written through its backing.
struct BlockView {
    std::shared_ptr<fskit::BlockResource> resource;
    std::shared_ptr<BlockDeviceBacking> backing;
};
struct PathView {
    std::string path;
    bool writable = false;  // never in the reader edition
};
// A block device that the application bound to a hand-over registration.
struct SectorBlockView {
    std::shared_ptr<fskit::BlockResource> resource;
    SectorProbeBlockBinding binding;
};
// A storage kept in a cloud drive, named by a proxy device or a cloud mount
// URL, and read through its cloud backing.
struct CloudView {
    CloudMountDescriptor descriptor;
    std::shared_ptr<CloudReadBacking> backing;
};
using ResourceView = std::variant<BlockView, SectorBlockView, PathView, CloudView>;

// A volume of a container the application already opened and handed over.
// The raw sector volume provides it; until then tests give fakes.
class HandedOverVolume {
public:
    virtual ~HandedOverVolume() = default;
    virtual fskit::VolumeRef volume() = 0;
    // Closes the sector disk; the reply carries its failure.
    virtual void finish(fskit::Reply<> reply) = 0;
};
struct HandedOverLoad {
    ResourceView view;
    SectorProbeRegistration registration;
    bool force = false;
};
using HandedOverVolumeOpener = std::function<std::shared_ptr<HandedOverVolume>(const HandedOverLoad&)>;

// What the file system reaches outside itself.
struct FileSystemServices {
    std::shared_ptr<RegistryPort> registry;
    EngineOpener engine = storageSessionOpener();
    // None: a handed-over container cannot be loaded (ENOTSUP).
    HandedOverVolumeOpener handedOver;
    // The cloud namespace a URL names, if any.
    std::function<std::optional<CloudNamespaceDescriptor>(const std::string& url)> cloudNamespace;
    // The volume that serves a cloud namespace; throws the service's creation
    // error. None: such a load fails with ENOTSUP.
    std::function<std::shared_ptr<CloudNamespaceVolume>(const CloudNamespaceDescriptor&)> makeCloudNamespaceVolume;
    // The cloud mount a proxy or URL names, if any.
    std::function<std::optional<CloudMountDescriptor>(const Uuid& mountID)> loadCloudMountDescriptor;
    // The backing of a cloud mount's storage; `forMount` when it is loaded for
    // mounting without the force option. Throws the reader's creation error.
    // None: such a resource fails with ENOTSUP.
    std::function<std::shared_ptr<CloudReadBacking>(const CloudMountDescriptor&, bool forMount)> makeCloudBacking;
};

// The file-system module: probes and loads one resource at a time and serves
// it as one volume. Every request runs on the serial queue
// "com.ombrix.tessarinemount.fs.resources"; replies come from there.
class TessarineFileSystem final : public fskit::UnaryFileSystem {
public:
    explicit TessarineFileSystem(FileSystemServices services);
    ~TessarineFileSystem() override;

    void didFinishLoading() override;
    void probeResource(const fskit::ResourceRef& resource, fskit::Reply<fskit::ProbeResult> reply) override;
    void loadResource(const fskit::ResourceRef& resource, const fskit::TaskOptions& options,
                      fskit::Reply<fskit::VolumeRef> reply) override;
    void unloadResource(const fskit::ResourceRef& resource, const fskit::TaskOptions& options,
                        fskit::Reply<> reply) override;
    fskit::Result<std::shared_ptr<fskit::Progress>> startCheck(const fskit::TaskRef& task,
                                                               const fskit::TaskOptions& options) override;
    fskit::Result<std::shared_ptr<fskit::Progress>> startFormat(const fskit::TaskRef& task,
                                                                const fskit::TaskOptions& options) override;

    // Classification and what follows from a view (on the queue).
    ResourceView resourceView(const fskit::ResourceRef& resource, bool strict);
    static std::string displayName(const ResourceView& view);
    static Uuid containerIdentifier(const ResourceView& view);
    static VolumeSource volumeSource(const ResourceView& view);
    std::optional<SectorProbeRegistration> sectorProbeRegistration(const ResourceView& view);
    static int32_t engineProbe(const ResourceView& view);

private:
    friend struct TessarineFileSystemAccess;  // tests read the state below through it

    void log(const std::string& line);
    void probe(const fskit::ResourceRef& resource, fskit::Reply<fskit::ProbeResult>& reply);
    void load(const fskit::ResourceRef& resource, const fskit::TaskOptions& options,
              fskit::Reply<fskit::VolumeRef>& reply);
    void unload(fskit::Reply<> reply);
    void check(const fskit::TaskRef& task, const std::shared_ptr<fskit::Progress>& progress);
    std::optional<CloudNamespaceDescriptor> cloudNamespaceOf(const fskit::ResourceRef& resource);
    CloudView cloudView(const CloudMountDescriptor& descriptor, bool strict);
    // The error a reply carries for a thrown failure.
    static fskit::FSError replyError(std::exception_ptr failure);
    // Runs body while the security-scoped access of a path view is held.
    template <class Body>
    static auto withScopedAccess(const ResourceView& view, Body&& body);

    FileSystemServices services_;
    std::unique_ptr<SerialQueue> resourceWorker_;
    std::shared_ptr<HandedOverVolume> sectorProbeVolume_;
    std::shared_ptr<TessarineVolume> volume_;
    std::shared_ptr<CloudNamespaceVolume> cloudNamespaceVolume_;
    std::optional<std::string> scopedURL_;
    fskit::ResourceRef loadedResource_;
    std::mutex logObserverLock_;
    std::function<void(const std::string&)> logObserver_;
};

}  // namespace tessarine::fsextension
