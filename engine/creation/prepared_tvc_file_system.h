#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/interface/c/tvm_tvc.h"

namespace tessarine {

// One temporary formatted image: a sparse file in a private workspace folder,
// formatted by the system's formatter and attached read-only to a loop device
// (no partition scan, nothing mounted), whose bytes the engine copies into a
// container through readImage and verifyImage.
//
// Order: makeWorkspace, prepare, the engine call, detach. Once makeWorkspace
// has succeeded, detach must run on every path: destroying the object closes
// nothing, detaches nothing and removes nothing.
class PreparedTVCFileSystem {
public:
    // A new workspace "${TMPDIR}/TVM-EmptyFilesystem-<UUID>" (0700) for an
    // image of `size` bytes. EDEADLK on the main thread.
    static std::unique_ptr<PreparedTVCFileSystem> makeWorkspace(uint64_t size);

    // Creates, formats, attaches and checks the image: format, attach and
    // verifyAttached in turn. Failures leave the image attached for detach to
    // remove.
    void prepare(std::string_view personality, std::string_view volumeName);
    // The sparse image of `size` bytes with an empty file system of that
    // personality ("MS-DOS", "ExFAT", "APFS", ...) and volume name.
    void format(std::string_view personality, std::string_view volumeName);
    // The image on a free loop device, read-only, no partition scan.
    void attach();
    // The device is this image alone, a whole read-only loop device of `size`
    // bytes mounted nowhere, holding that file system; opens it for the
    // engine. EIO when anything differs.
    void verifyAttached(std::string_view personality);

    // Closes the device, detaches this workspace's image (ESTALE when another
    // device than the prepared one holds it, EBUSY when it stays attached) and
    // removes the workspace.
    void detach();
    // detach on a path that already failed: its own errors are dropped.
    void detachIgnoringErrors() noexcept;

    // Runs a tool without a shell; its standard error is appended to the
    // workspace's "formatter.log". Answers its standard output; a failed run
    // throws HiddenFilesystemPreparationError with the whole log and the
    // workspace path.
    std::string runTool(const std::string& path, const std::vector<std::string>& arguments);

    // The loop device whose backing file is this image; none when it is not
    // attached, EIO when several are.
    std::optional<std::string> attachedDevice() const;

    // The engine's callbacks; `context` is the object.
    static int32_t readImage(void* context, uint64_t offset, void* buffer, size_t count, size_t* outCount);
    static int32_t verifyImage(void* context);
    // The record the engine reads through, valid while the object lives.
    TVMTVCReadOnlyIO readOnlyIO() noexcept { return {this, size_, &readImage, &verifyImage}; }

    const std::string& root() const noexcept { return root_; }
    const std::string& image() const noexcept { return image_; }
    const std::optional<std::string>& device() const noexcept { return device_; }
    int fd() const noexcept { return fd_; }
    uint64_t size() const noexcept { return size_; }

private:
    PreparedTVCFileSystem() = default;

    void checkSignature(std::string_view personality, const uint8_t* head) const;

    std::string root_;
    std::string image_;
    std::optional<std::string> device_;
    int fd_ = -1;
    uint64_t size_ = 0;
    struct stat identity_ {};
};

}  // namespace tessarine
