#pragma once

// The disk images of this platform: files attached to loop devices. Their
// listing is records: every attached loop device as an image, with the device
// and its partitions as the image's entities. Its attach and detach answer
// with the disk-image tool's status and texts. Runs in process: sysfs, the
// mount table and loop ioctls, none of which waits on a device.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/mount_table.h"

namespace tessarine {

// One device node of an attached image: the whole loop device or one of its
// partitions, with where it is mounted.
struct LoopImageEntity {
    std::string device;  // "/dev/loopN" or "/dev/loopNpM"
    std::optional<std::string> mountPoint;

    friend bool operator==(const LoopImageEntity&, const LoopImageEntity&) = default;
};

// One attached loop device.
struct LoopImage {
    std::string device;
    // The kernel's "loop/backing_file" (" (deleted)" appended by the kernel
    // when the file is gone); none when it could not be read.
    std::optional<std::string> backingFile;
    bool readOnly = false;
    // The whole device first, then its partitions in number order.
    std::vector<LoopImageEntity> entities;

    friend bool operator==(const LoopImage&, const LoopImage&) = default;
};

// Where the tool looks; tests point it at a folder of their own.
struct DiskImageToolContext {
    std::string sysBlockRoot = "/sys/block";
    std::string mountInfoPath = kProcessMountTable;
    // Where the disk tool makes mount folders: a detach takes the emptied
    // folders of the image's volumes below it away. Empty: none is removed.
    std::string mountRoot;
};

// The tool's answer, with the process runner's conventions: status 0 for
// success, the tool's failure status otherwise; the output trimmed.
struct DiskToolAnswer {
    int32_t status = 0;
    std::string output;

    friend bool operator==(const DiskToolAnswer&, const DiskToolAnswer&) = default;
};

// The attached loop devices in device-number order. A device detached while
// it is being read is left out. Throws std::system_error when the sysfs
// folder or the mount table cannot be read.
std::vector<LoopImage> attachedLoopImages(const DiskImageToolContext& context = {});

// An image attach as the volume manager asks for one: the image file,
// read-only or writable, with its volumes mounted or its devices alone, and
// the time-out (none: the attach's own).
struct DiskImageAttachRequest {
    std::string imagePath;
    bool readOnly = false;
    bool mount = false;
    std::optional<std::chrono::nanoseconds> timeout;
};

// An attach's answer, with the process runner's conventions: status 0 and the
// attached image's entities (the whole device first, then its partitions),
// else the failure status and its text.
struct DiskImageAttachment {
    int32_t status = 0;
    std::string output;
    std::vector<LoopImageEntity> entities = {};

    friend bool operator==(const DiskImageAttachment&, const DiskImageAttachment&) = default;
};

// A free loop device over the regular file `path` (LOOP_CONFIGURE, partitions
// scanned, read-only on request), nothing mounted; answers the device and its
// partitions. Never throws.
DiskImageAttachment attachLoopImage(const std::string& path, bool readOnly, const DiskImageToolContext& context = {});

// The detach of "/dev/loopN": unmounts the mounts of the device and its
// partitions (`force`: lazily, MNT_DETACH), then status 1 and "Resource busy"
// while one is still mounted (a busy volume) or the device is held by another
// block device, else LOOP_CLR_FD. The kernel turns the detach of a device
// that is still open into a deferred one; a later listing shows which
// happened. Status 1 for a device that is no attached loop device. Never
// throws.
DiskToolAnswer detachLoopImage(const std::string& device, bool force, const DiskImageToolContext& context = {});

}  // namespace tessarine
