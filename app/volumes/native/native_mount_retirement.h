#pragma once

// The command-line eject of an inner volume of a native session by its path
// "<mount root>/Tessarine RAW <UUID>/<name>", or "<mount root>/<name>" for a
// volume the protection service mounted beside the service volume (found by
// the loop device the mount table shows there): the mount is proven against the
// session's record and the live system, the session's inner volumes are
// unmounted, and the eject waits for the session's owner (the application,
// or its lifecycle owner) to close the record. It never writes the record,
// detaches an image (but asks the protection service to detach one it
// attached, which also unmounts its volume), unmounts the raw service
// volume, touches a registration or takes the lifecycle lock.

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/volumes/native/native_disk_queries.h"
#include "app/volumes/native/native_session_store.h"
#include "app/volumes/native/raw_service_mount_query.h"

namespace tessarine {

inline constexpr double kNativeVolumeUnmountSeconds = 30.0;
inline constexpr std::chrono::seconds kNativeRetirementWait{30};
inline constexpr std::chrono::milliseconds kNativeRetirementPoll{250};

// The session the path names as an inner volume's mount point, when it has
// that form: directly inside "<mount root>/Tessarine RAW <UUID>" once "."
// and ".." are taken out (links are not resolved).
struct NativeInnerVolumePath {
    std::string mountPath;
    std::string rawPath;
    Uuid requestID;
    // For a volume found in the mount table, the device mounted there: the
    // session's record must name it as its image's and the volume's, and the
    // image must be one the protection service attached.
    std::optional<std::string> mountedDevice;
};

class NativeMountRetirementOperations {
public:
    template <class T>
    using Task = QCoro::Task<T>;

    virtual ~NativeMountRetirementOperations() = default;

    // The volume manager's `nativeVolumePresent` and `sleep`, a monotonic
    // `now` and the mount root that stands for the volumes folder.
    virtual Task<bool> volumePresent(NativeTVCVolume volume) = 0;
    virtual Task<void> sleep(std::chrono::nanoseconds duration) = 0;
    virtual std::chrono::nanoseconds now() = 0;
    virtual std::string mountRoot() const = 0;

    // Blocking members (run on the pool): the raw service mount the query
    // finds, and the refusal while another live session keeps its container
    // on a volume of this one (record, record URL, mount URL).
    virtual std::optional<NativeTVCServiceMount> findServiceMount(RawServiceMountQuery query) = 0;
    virtual void ensureNoDependentStorages(NativeSessionSnapshot record, StorageURL recordURL, StorageURL mountURL) = 0;
    // The protection service's detach of an image it attached for this
    // process (main actor); asked only for such a session.
    virtual Task<void> detachServiceAttachment(Uuid attachment) = 0;
    // Blocking: the session whose raw service volume backs the loop device
    // mounted at exactly this path directly in the mount root (the
    // protection service's mount of an attached image); none when nothing,
    // or something else, is mounted there.
    virtual std::optional<NativeInnerVolumePath> findServiceAttachedVolume(std::string path) = 0;
    // Blocking: the session store, the registration's check for this user
    // without expiry, the image identity check, the device's disk sequence
    // number and the block service unmount (device, number, seconds).
    virtual StorageURL recordURL(Uuid requestID) = 0;
    virtual NativeSessionSnapshot readRecord(StorageURL recordURL, Uuid requestID) = 0;
    virtual void checkRegistration(SectorProbeRegistration registration) = 0;
    virtual void checkImageIdentity(NativeTVCImage image) = 0;
    virtual uint64_t registryEntryID(std::string device) = 0;
    virtual void unmount(std::string device, uint64_t registryEntryID, double seconds) = 0;
};

std::optional<NativeInnerVolumePath> recognizeNativeInnerVolumePath(const std::string& path,
                                                                    const std::string& mountRoot);
// The session whose raw service volume is mounted at the path
// ("<mount root>/Tessarine RAW <UUID>" once "." and ".." are taken out), with
// no `mountPath`: the eject of the storage itself.
std::optional<NativeInnerVolumePath> recognizeNativeServiceVolumePath(const std::string& path,
                                                                      const std::string& mountRoot);
// The live look-up behind `findServiceAttachedVolume`, over this process's
// mount table and the loop device's backing file.
std::optional<NativeInnerVolumePath> findNativeServiceAttachedVolume(const std::string& path,
                                                                     const std::string& mountRoot);

// False for a path of none of these forms (nothing done); true once the inner
// volumes are unmounted and the record shows the session closed. Throws
// ESTALE when the record or the system is not what the path and the record
// say, EIO when a disk query fails, ETIMEDOUT when the record is not closed
// within 30 s of the unmounts, and the errors of the steps it asks.
// The host and the operations must outlive the task.
QCoro::Task<bool> retireNativeMountByPath(NativeDiskQueries& host, NativeMountRetirementOperations& operations,
                                          std::string path);

}  // namespace tessarine
