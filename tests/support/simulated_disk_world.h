#pragma once

// A simulated disk world for the native route's tests: loop devices over
// backing files, each with a disk sequence number and the boot it was
// attached in, partitions that can be mounted, outside detaches, node reuse
// and reboots. It answers the image listing, attach and detach, the disk
// listing, the disk facts and the volume mounts (over the inner volumes a
// test gives a device) with the platform's records, the block identity
// lookup and the boot session; keeps the transport records as the keychain
// would (SimulatedTransport reads and writes them); logs every call; and
// fails the next call on request (a status such as -1, -2 or 1 for busy).
// bind() makes it the answer of a FakeSystem's `listImages`, `attachImage`,
// `detachImage`, `listDisks`, `diskInfo` and `mountDiskVolume` members.

#include <QCoro/QCoroTask>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/runtime/tool_output.h"
#include "app/volumes/native/native_disk_queries.h"
#include "base/errors/platform_error.h"
#include "platform/disks/disk_image_tool.h"
#include "platform/disks/disk_inventory_adapter.h"
#include "platform/random/random_uuid.h"
#include "registry/hand_over_records.h"
#include "tests/support/fake_system.h"

namespace tessarine::testing {

class SimulatedDiskWorld {
public:
    struct Device {
        std::string backingFile;
        uint64_t size = 0;
        bool readOnly = false;
        uint64_t diskSequence = 0;
        Uuid boot;
        bool partitionMounted = false;
        // A medium the image tool does not list (attached by other means).
        bool hidden = false;
    };

    // One partition of a device, loopNp1 onwards, as its facts show it.
    struct InnerVolume {
        std::string content = "Linux Filesystem";
        std::optional<std::string> type;  // none: no file system
        std::optional<std::string> uuid;
        std::optional<std::string> mountPoint;
    };

    SimulatedDiskWorld() : boot_(randomUuid()) {}

    // The partitions of `device` that the disk listing, its facts and the
    // volume mount show; a mount without a mount point lands below
    // `mountRoot` as "<node name>".
    void setInnerVolumes(const std::string& device, std::vector<InnerVolume> volumes) {
        std::lock_guard<std::mutex> guard(lock_);
        innerVolumes_[nameOf(device)] = std::move(volumes);
    }
    std::vector<InnerVolume> innerVolumes(const std::string& device) const {
        std::lock_guard<std::mutex> guard(lock_);
        const auto found = innerVolumes_.find(nameOf(device));
        return found == innerVolumes_.end() ? std::vector<InnerVolume>() : found->second;
    }
    std::string mountRoot = "/media/u";

    // Attaches like the image tool; answers "/dev/loopN" (the lowest free node).
    std::string attach(const std::string& file, uint64_t size, bool readOnly) {
        std::lock_guard<std::mutex> guard(lock_);
        return attachLocked(file, size, readOnly);
    }
    // A detach done outside the application: the node is free again.
    void detachOutside(const std::string& device) {
        std::lock_guard<std::mutex> guard(lock_);
        devices_.erase(nameOf(device));
    }
    // Another image attached to the same node: a new disk sequence number.
    void reuse(const std::string& device, const std::string& file, uint64_t size) {
        std::lock_guard<std::mutex> guard(lock_);
        devices_[nameOf(device)] = Device{file, size, true, ++sequence_, boot_, false, false};
    }
    // A restart: a new boot, every device gone.
    void reboot() {
        std::lock_guard<std::mutex> guard(lock_);
        boot_ = randomUuid();
        devices_.clear();
    }
    void mountPartition(const std::string& device, bool mounted) {
        std::lock_guard<std::mutex> guard(lock_);
        devices_.at(nameOf(device)).partitionMounted = mounted;
    }
    void hideFromImageTool(const std::string& device) {
        std::lock_guard<std::mutex> guard(lock_);
        devices_.at(nameOf(device)).hidden = true;
    }
    // The next image attach or detach answers `status` instead.
    void failNextAttach(int32_t status) {
        std::lock_guard<std::mutex> guard(lock_);
        failures_[kAttach].push_back(status);
    }
    void failNextDetach(int32_t status) {
        std::lock_guard<std::mutex> guard(lock_);
        failures_[kDetach].push_back(status);
    }
    // The next image listing fails (EIO).
    void failNextListing() {
        std::lock_guard<std::mutex> guard(lock_);
        failures_[kListing].push_back(1);
    }
    // The next disk call ("list disks", "disk info", "mount volume") fails:
    // the device is busy.
    void failNextDiskCall(const std::string& call) {
        std::lock_guard<std::mutex> guard(lock_);
        failures_[call].push_back(1);
    }
    // Another attach of the same file lands on a second device while the
    // next attach command runs.
    void raceNextAttach() {
        std::lock_guard<std::mutex> guard(lock_);
        raceAttach_ = true;
    }
    // A detach command that reports success and leaves the device attached.
    void ignoreNextDetach() {
        std::lock_guard<std::mutex> guard(lock_);
        ignoreDetach_ = true;
    }
    // The next detach is deferred, as the kernel does while another process
    // holds the device: it stays listed for that many more listings.
    void deferNextDetach(int listings) {
        std::lock_guard<std::mutex> guard(lock_);
        deferDetachListings_ = listings;
    }

    std::optional<Device> device(const std::string& device) const {
        std::lock_guard<std::mutex> guard(lock_);
        const auto found = devices_.find(nameOf(device));
        if (found == devices_.end()) return std::nullopt;
        return found->second;
    }
    size_t deviceCount() const {
        std::lock_guard<std::mutex> guard(lock_);
        return devices_.size();
    }
    Uuid boot() const {
        std::lock_guard<std::mutex> guard(lock_);
        return boot_;
    }
    // "detach image /dev/loop0", "disk info /dev/loop0", ... in call order.
    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> guard(lock_);
        return calls_;
    }
    void clearCalls() {
        std::lock_guard<std::mutex> guard(lock_);
        calls_.clear();
    }

    // The image attach: a device over the file, its partition listed before
    // it; logged as "attach image FILE [read-only] [mounted]".
    DiskImageAttachment attachImage(const DiskImageAttachRequest& request) {
        std::lock_guard<std::mutex> guard(lock_);
        calls_.push_back(std::string(kAttach) + " " + request.imagePath + (request.readOnly ? " read-only" : "") +
                         (request.mount ? " mounted" : ""));
        if (auto failed = takeFailure(kAttach)) return {failed->status, failed->output, {}};
        const std::string& file = request.imagePath;
        const uint64_t size = sizes.count(file) ? sizes.at(file) : 1 << 20;
        const std::string device = attachLocked(file, size, request.readOnly);
        if (std::exchange(raceAttach_, false)) attachLocked(file, size, request.readOnly);
        return {0, "", {{device + "p1", std::nullopt}, {device, std::nullopt}}};
    }
    // The image detach ("forced" takes the partition's mount away lazily);
    // logged as "detach image [forced] DEVICE".
    DiskToolAnswer detachImage(const std::string& device, bool force) {
        std::lock_guard<std::mutex> guard(lock_);
        calls_.push_back(std::string(kDetach) + " " + (force ? "forced " : "") + device);
        if (auto failed = takeFailure(kDetach)) return *failed;
        const auto found = devices_.find(nameOf(device));
        if (found == devices_.end()) return {1, "hdiutil: detach failed - No such file or directory"};
        if (force) found->second.partitionMounted = false;
        if (found->second.partitionMounted) return {1, "hdiutil: couldn't unmount: Resource busy"};
        if (const int listings = std::exchange(deferDetachListings_, 0); listings > 0)
            deferredDetach_.emplace(found->first, listings);
        else if (!std::exchange(ignoreDetach_, false))
            devices_.erase(found);
        return {0, "\"" + device + "\" ejected."};
    }
    // The image listing: the devices the image tool shows, whole disk then
    // partition; logged as "list images".
    std::vector<LoopImage> listImages() {
        std::lock_guard<std::mutex> guard(lock_);
        calls_.push_back(kListing);
        if (auto& queued = failures_[kListing]; !queued.empty()) {
            queued.erase(queued.begin());
            throw PlatformError::posix(EIO);
        }
        std::vector<LoopImage> listed = images();
        if (deferredDetach_ && --deferredDetach_->second == 0) {
            devices_.erase(deferredDetach_->first);
            deferredDetach_.reset();
        }
        return listed;
    }

    // The disks, whole disk then partitions; logged as "list disks".
    std::vector<DiskFacts> listDisks() {
        std::lock_guard<std::mutex> guard(lock_);
        failIfAsked("list disks", "list disks");
        std::vector<DiskFacts> disks;
        for (const auto& [name, device] : devices_) disks.push_back(wholeFacts(name, device));
        return disks;
    }

    // One device's facts; logged as "disk info <node>".
    std::optional<DiskFacts> diskInfo(const std::string& node) {
        std::lock_guard<std::mutex> guard(lock_);
        failIfAsked("disk info " + node, "disk info");
        const std::string name = nameOf(node);
        if (const std::optional<DiskFacts> inner = innerFacts(name)) return inner;
        const auto found = devices_.find(name);
        if (found == devices_.end()) return std::nullopt;
        return wholeFacts(name, found->second);
    }

    // Mounts an inner volume; logged as "mount volume <node>[ readOnly][ at
    // <point>]".
    void mountVolume(const DiskVolumeMountRequest& request) {
        std::lock_guard<std::mutex> guard(lock_);
        std::string call = "mount volume " + request.node + (request.readOnly ? " readOnly" : "");
        if (request.mountPoint) call += " at " + *request.mountPoint;
        failIfAsked(call, "mount volume");
        const std::string name = nameOf(request.node);
        const std::optional<DiskFacts> facts = innerFacts(name);
        if (!facts) throw PlatformError(kPOSIXErrorDomain, ENOENT, "Could not find disk: " + request.node);
        if (!facts->fileSystemType)
            throw PlatformError(kPOSIXErrorDomain, ENOTSUP,
                                "The device holds no volume that can be mounted on this system");
        const size_t p = name.find('p', 4);
        innerVolumes_[name.substr(0, p)][std::stoul(name.substr(p + 1)) - 1].mountPoint =
            request.mountPoint.value_or(mountRoot + "/" + name);
    }
    SectorProbeBlockIdentity blockIdentity(const std::string& bsdName) const {
        std::lock_guard<std::mutex> guard(lock_);
        const auto found = devices_.find(bsdName);
        if (found == devices_.end()) throw PlatformError::posix(ENOENT);
        return {bsdName, found->second.diskSequence, boot_};
    }

    // Transport records as the keychain keeps them: receipts by request,
    // bindings by block key.
    std::map<std::string, SectorProbeBlockBinding> receipts;
    std::map<std::string, SectorProbeBlockBinding> bindings;
    // Whether the hand-over is closed when the check asks.
    bool handOverClosed = true;
    // Fails the next receipt write.
    bool failReceiptWrite = false;

    // Makes the world the default answer of the fake's `listImages`, image
    // and disk members.
    void bind(FakeSystem& fake) {
        fake.listImages.setDefault([this] { return listImages(); });
        fake.attachImage.setDefault([this](DiskImageAttachRequest request) { return attachImage(request); });
        fake.detachImage.setDefault([this](std::string device, bool force, std::optional<FakeSystem::Duration>) {
            return detachImage(device, force);
        });
        fake.listDisks.setDefault([this] { return listDisks(); });
        fake.diskInfo.setDefault([this](std::string node) { return diskInfo(node); });
        fake.mountDiskVolume.setDefault([this](DiskVolumeMountRequest request) { mountVolume(request); });
    }

private:
    static constexpr const char* kListing = "list images";
    static constexpr const char* kAttach = "attach image";
    static constexpr const char* kDetach = "detach image";

    // The scripted failure of the next call of `key`, if any (lock held).
    std::optional<DiskToolAnswer> takeFailure(const std::string& key) {
        auto& queued = failures_[key];
        if (queued.empty()) return std::nullopt;
        const int32_t status = queued.front();
        queued.erase(queued.begin());
        return DiskToolAnswer{status, status == 1 ? "hdiutil: couldn't unmount: Resource busy" : ""};
    }

    static std::string nameOf(const std::string& device) {
        return device.starts_with("/dev/") ? device.substr(5) : device;
    }

    std::string attachLocked(const std::string& file, uint64_t size, bool readOnly) {
        for (int n = 0;; ++n) {
            const std::string name = "loop" + std::to_string(n);
            if (devices_.count(name)) continue;
            devices_[name] = Device{file, size, readOnly, ++sequence_, boot_, false, false};
            return "/dev/" + name;
        }
    }

    std::vector<LoopImage> images() const {
        std::vector<LoopImage> list;
        for (const auto& [name, device] : devices_) {
            if (device.hidden) continue;
            LoopImage image{"/dev/" + name, device.backingFile, device.readOnly, {{"/dev/" + name, std::nullopt}}};
            image.entities.push_back({"/dev/" + name + "p1", device.partitionMounted
                                                                 ? std::optional<std::string>("/media/u/part")
                                                                 : std::nullopt});
            list.push_back(std::move(image));
        }
        return list;
    }

    // The facts of a partition "loopNpM" given by a test.
    std::optional<DiskFacts> innerFacts(const std::string& name) const {
        const size_t p = name.find('p', 4);
        if (p == std::string::npos) return std::nullopt;
        const auto found = innerVolumes_.find(name.substr(0, p));
        const size_t index = size_t(std::stoul(name.substr(p + 1)));
        if (found == innerVolumes_.end() || index == 0 || index > found->second.size()) return std::nullopt;
        const InnerVolume& volume = found->second[index - 1];
        DiskFacts facts;
        facts.identifier = name;
        facts.node = "/dev/" + name;
        facts.parentWholeDisk = name.substr(0, p);
        facts.virtualOrPhysical = "Virtual";
        facts.busProtocol = "Disk Image";
        facts.size = 1 << 20;
        facts.content = volume.content;
        facts.fileSystemType = volume.type;
        facts.volumeUUID = volume.uuid;
        facts.mountPoint = volume.mountPoint;
        return facts;
    }

    DiskFacts wholeFacts(const std::string& name, const Device& device) const {
        DiskFacts facts;
        facts.identifier = name;
        facts.node = "/dev/" + name;
        facts.wholeDisk = true;
        facts.parentWholeDisk = name;
        facts.virtualOrPhysical = "Virtual";
        facts.busProtocol = "Disk Image";
        facts.size = device.size;
        facts.writable = !device.readOnly;
        if (const auto volumes = innerVolumes_.find(name); volumes != innerVolumes_.end()) {
            facts.content = "GUID_partition_scheme";
            for (size_t i = 1; i <= volumes->second.size(); ++i)
                facts.partitions.push_back(*innerFacts(name + "p" + std::to_string(i)));
        }
        return facts;
    }

    // Logs the call, and throws the failure queued for `key`.
    void failIfAsked(const std::string& call, const std::string& key) {
        calls_.push_back(call);
        auto& queued = failures_[key];
        if (queued.empty()) return;
        queued.erase(queued.begin());
        throw PlatformError(kPOSIXErrorDomain, EBUSY, "Resource busy");
    }

public:
    // The size a file attached by the tool gets (1 MiB when not listed).
    std::map<std::string, uint64_t> sizes;

private:
    mutable std::mutex lock_;
    Uuid boot_;
    uint64_t sequence_ = 100;
    std::map<std::string, Device> devices_;
    std::map<std::string, std::vector<InnerVolume>> innerVolumes_;
    std::map<std::string, std::vector<int32_t>> failures_;
    bool ignoreDetach_ = false;
    int deferDetachListings_ = 0;
    std::optional<std::pair<std::string, int>> deferredDetach_;  // the device and the listings it stays for
    bool raceAttach_ = false;
    std::vector<std::string> calls_;
};

}  // namespace tessarine::testing
