// A temporary formatted image on a read-only loop device. The system's
// formatters write the empty file system into a sparse file; the checks make
// sure that the device the engine reads is that very file, unmounted,
// read-only, of the expected size and holding the requested file system.

#include "engine/creation/prepared_tvc_file_system.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/errors/platform_error.h"
#include "engine/creation/hidden_filesystem_preparation_error.h"
#include "engine/session/engine_calls.h"
#include "platform/disks/disk_image_tool.h"
#include "platform/disks/loop_attachment.h"
#include "platform/files/file_system_type_name.h"
#include "platform/files/system_files.h"
#include "platform/files/unique_fd.h"
#include "platform/process/run_process.h"
#include "platform/random/random_uuid.h"
#include "platform/thread/main_thread.h"

namespace tessarine {
namespace {

using namespace std::chrono_literals;

// Reaches the HFS+ header, which starts at byte 1024 and takes one 512-byte sector.
constexpr size_t kHeadBytes = 1536;
constexpr unsigned kLoopMajor = 7;
// A formatter that has not finished an empty file system by then never will.
constexpr std::chrono::seconds kToolTimeout{600};
// The kernel lets go of a detached loop device once its last opener (udev's
// probe, say) has closed it.
constexpr auto kDetachSettle = 2000ms;
// Gives about 200 looks at the device list within the settling time.
constexpr auto kDetachPoll = 10ms;

[[noreturn]] void failPrepared(int code) { throw PlatformError::posix(code); }

// Must be called right after the failed call, before another one changes errno. EIO stands in for
// 0 so that a failure is not thrown with a success code.
int preparationErrno() { return errno != 0 ? errno : EIO; }

std::string logPathOf(const std::string& root) { return root + "/formatter.log"; }

// An unreadable log gives an empty text rather than an error, so the formatter's failure stays the
// one reported.
std::string wholeText(const std::string& path) {
    std::string text;
    UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (fd.get() >= 0 && !readToEnd(fd.get(), text)) text.clear();
    return text;
}

// FAT labels are upper-case and at most 11 bytes.
std::string fatLabel(std::string_view volumeName) {
    std::string label;
    // Only a to z are changed, without regard to the locale: "Backup disk 2024" becomes "BACKUP
    // DISK".
    for (char c : volumeName.substr(0, 11)) label.push_back(c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c);
    return label;
}

// The top byte is made unsigned before the shift, as 24 places could reach the sign bit of int.
// The bytes 00 10 00 00 give 4096.
uint32_t littleEndian32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

uint64_t littleEndian64(const uint8_t* p) { return littleEndian32(p) | uint64_t(littleEndian32(p + 4)) << 32; }

bool bytesAre(const uint8_t* p, std::string_view text) { return std::memcmp(p, text.data(), text.size()) == 0; }

// The attached images whose backing file is `image` (as the kernel names it:
// its real path, " (deleted)" once it is gone).
std::vector<LoopImage> imagesBackedBy(const std::string& root) {
    char real[PATH_MAX];
    // The temporary directory may be reached through a symbolic link, so the path is resolved
    // before it is compared. A missing workspace counts as having no attached image, which lets
    // detach run again after it has removed the directory.
    if (!::realpath(root.c_str(), real)) {
        if (errno == ENOENT) return {};
        failPrepared(preparationErrno());
    }
    const std::string image = std::string(real) + "/Empty.sparseimage";
    std::vector<LoopImage> images;
    try {
        images = attachedLoopImages();
    } catch (const std::system_error& error) {
        failPrepared(error.code().value());
    }
    std::vector<LoopImage> found;
    for (LoopImage& candidate : images)
        if (candidate.backingFile == image || candidate.backingFile == image + " (deleted)")
            found.push_back(std::move(candidate));
    return found;
}

}  // namespace

std::unique_ptr<PreparedTVCFileSystem> PreparedTVCFileSystem::makeWorkspace(uint64_t size) {
    session::refuseMainThread();
    std::unique_ptr<PreparedTVCFileSystem> prepared(new PreparedTVCFileSystem());
    prepared->size_ = size;
    std::error_code error;
    const std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
    if (error) failPrepared(error.value());
    prepared->root_ = (temporary / ("TVM-EmptyFilesystem-" + randomUuid().text())).string();
    prepared->image_ = prepared->root_ + "/Empty.sparseimage";
    // mkdir fails if the name exists, so the workspace is a new directory open to its owner alone.
    if (::mkdir(prepared->root_.c_str(), 0700) != 0) failPrepared(preparationErrno());
    return prepared;
}

// Runs one formatter and returns its output on exit status 0. A tool that could not be launched
// gives ENOENT with its output as detail; any other end, a tool that did not exit included, throws
// the whole log and the workspace path.
std::string PreparedTVCFileSystem::runTool(const std::string& path, const std::vector<std::string>& arguments) {
    const std::string logPath = logPathOf(root_);
    const int created = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (created >= 0)
        ::close(created);
    else if (errno != EEXIST)
        failPrepared(EIO);
    // Every tool of one workspace appends to the same log.
    UniqueFd log{::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW)};
    if (log.get() < 0) failPrepared(preparationErrno());
    ProcessResult result = runProcess(path, arguments, kToolTimeout, log.get());
    log.reset();
    if (result.status == ProcessResult::kLaunchFailed) throw PlatformError(kPOSIXErrorDomain, ENOENT, result.output);
    if (result.exited && result.status == 0) return std::move(result.output);
    throw HiddenFilesystemPreparationError(wholeText(logPath) + "\n" + root_);
}

void PreparedTVCFileSystem::format(std::string_view personality, std::string_view volumeName) {
    {
        // The file is created exclusively and then only given its length, so its blocks stay holes
        // until the formatter writes. The inner scope closes the descriptor before a tool opens
        // the image by name.
        UniqueFd file{::open(image_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
        if (file.get() < 0) failPrepared(preparationErrno());
        if (::ftruncate(file.get(), off_t(size_)) != 0) failPrepared(preparationErrno());
    }
    const std::string name(volumeName);
    if (personality == "MS-DOS") {
        runTool("/usr/sbin/mkfs.fat", {"-n", fatLabel(volumeName), image_});
    } else if (personality == "ExFAT") {
        runTool("/usr/sbin/mkfs.exfat", {"-L", name, image_});
    } else if (personality == "APFS") {
        runTool("/usr/sbin/mkapfs", {"-L", name, image_});
    } else if (personality == "Case-sensitive APFS") {
        runTool("/usr/sbin/mkapfs", {"-s", "-L", name, image_});
    } else if (personality.find("HFS+") != std::string_view::npos) {
        throw HiddenFilesystemPreparationError(std::string(personality) +
                                               ": no formatter for this file system on this system\n" + root_);
    } else {
        failPrepared(EINVAL);
    }
}

std::optional<std::string> PreparedTVCFileSystem::attachedDevice() const {
    const std::vector<LoopImage> found = imagesBackedBy(root_);
    if (found.empty()) return std::nullopt;
    if (found.size() > 1) failPrepared(EIO);
    return found.front().device;
}

// The steps depend on each other: attach needs the file made by format, and the checks need the
// device_ set by attach. A failure is thrown with the workspace still in place for detach, which
// finds the device by its backing file even if device_ was not set.
void PreparedTVCFileSystem::prepare(std::string_view personality, std::string_view volumeName) {
    format(personality, volumeName);
    attach();
    verifyAttached(personality);
}

void PreparedTVCFileSystem::attach() {
    std::string attached;
    UniqueFd file{::open(image_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (file.get() < 0) failPrepared(preparationErrno());
    if (const int error = attachLoopDevice(file.get(), image_, true, false, attached)) failPrepared(error);
    // Set only after a successful attach. The loop device holds its own reference to the image, so
    // closing the local descriptor does not release it.
    device_ = attached;
}

void PreparedTVCFileSystem::verifyAttached(std::string_view personality) {
    if (!device_) failPrepared(EIO);
    const std::vector<LoopImage> found = imagesBackedBy(root_);
    // The list is read anew, so the device named by the attach is confirmed against the backing
    // file.
    if (found.size() != 1 || found.front().device != *device_) failPrepared(EIO);
    const LoopImage& loop = found.front();
    // The whole device alone (no partition), read-only, mounted nowhere.
    if (!loop.readOnly || loop.entities.size() != 1 || loop.entities.front().mountPoint) failPrepared(EIO);

    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(device_->c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) failPrepared(PlatformError::knownPosixCode(preparationErrno()));
    // The identity kept here is what verifyImage later compares with.
    if (::fstat(fd_, &identity_) != 0 || !S_ISBLK(identity_.st_mode) || major(identity_.st_rdev) != kLoopMajor)
        failPrepared(EIO);
    uint64_t bytes = 0;
    int readOnly = 0;
    if (::ioctl(fd_, BLKGETSIZE64, &bytes) != 0 || bytes != size_) failPrepared(EIO);
    if (::ioctl(fd_, BLKROGET, &readOnly) != 0 || readOnly == 0) failPrepared(EIO);
    uint8_t head[kHeadBytes];
    if (::pread(fd_, head, kHeadBytes, 0) != ssize_t(kHeadBytes)) failPrepared(EIO);
    checkSignature(personality, head);
}

void PreparedTVCFileSystem::checkSignature(std::string_view personality, const uint8_t* head) const {
    bool holds;
    if (personality == "ExFAT") {
        holds = bytesAre(head + 3, "EXFAT   ");
    } else if (personality == "MS-DOS") {
        // The file system name sits at 54 for FAT12 and FAT16 and at 82 for FAT32.
        holds = head[510] == 0x55 && head[511] == 0xAA && (bytesAre(head + 54, "FAT") || bytesAre(head + 82, "FAT"));
    } else if (personality == "APFS" || personality == "Case-sensitive APFS") {
        // The container must also be what the system's prober sees on the device.
        holds = bytesAre(head + 32, "NXSB") && littleEndian32(head + 36) == 4096 &&
                littleEndian64(head + 40) == size_ / 4096 && blockDeviceFileSystemType(*device_) == "apfs";
    } else {
        const bool caseSensitive = personality.starts_with("Case-sensitive");
        const bool journaled = personality.find("Journaled") != std::string_view::npos;
        // Byte 1030 holds bits 8 to 15 of the big-endian attributes at 1028, so 0x20 is bit 13,
        // the journal flag. It must agree with the requested name in both directions.
        holds = bytesAre(head + 1024, caseSensitive ? "HX" : "H+") && ((head[1030] & 0x20) != 0) == journaled;
    }
    if (!holds) failPrepared(EIO);
}

void PreparedTVCFileSystem::detach() {
    // An open descriptor would keep the loop device from being released, so this one goes first.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (const std::optional<std::string> found = attachedDevice()) {
        // A device other than the recorded one is left attached, and the directory stays.
        if (device_ && *device_ != *found) failPrepared(ESTALE);
        // Unmounts whatever mounted the device, then clears it.
        detachLoopImage(*found, false);
        const auto settled = std::chrono::steady_clock::now() + kDetachSettle;
        // The device may go away later than the detaching call returns, so the directory is
        // removed only once no attached image is backed by it.
        while (attachedDevice()) {
            if (std::chrono::steady_clock::now() >= settled) failPrepared(EBUSY);
            std::this_thread::sleep_for(kDetachPoll);
        }
    }
    device_.reset();
    std::error_code error;
    std::filesystem::remove_all(root_, error);
    if (error) failPrepared(error.value());
}

// For callers that cannot handle an exception; a failure may leave the device or the workspace
// behind.
void PreparedTVCFileSystem::detachIgnoringErrors() noexcept {
    try {
        detach();
    } catch (...) {
    }
}

// Serves reads from the descriptor opened by verifyAttached. It answers an errno value instead of
// throwing, and a short read is a success with the smaller count in outCount.
int32_t PreparedTVCFileSystem::readImage(void* context, uint64_t offset, void* buffer, size_t count, size_t* outCount) {
    if (MainThread::isCurrent()) return EDEADLK;
    if (!context || !buffer || !outCount || count > size_t(SSIZE_MAX)) return EINVAL;
    *outCount = 0;
    const auto* prepared = static_cast<const PreparedTVCFileSystem*>(context);
    // Testing the offset first keeps the subtraction from wrapping. With a size of 1048576, offset
    // 1048064 allows at most 512 bytes.
    if (offset > prepared->size_ || count > prepared->size_ - offset) return EIO;
    const ssize_t got = ::pread(prepared->fd_, buffer, count, off_t(offset));
    if (got < 0) return preparationErrno();
    *outCount = size_t(got);
    return 0;
}

// Compares the descriptor's device, inode, device number and mode with those recorded by
// verifyAttached, and answers ESTALE if one of them differs.
int32_t PreparedTVCFileSystem::verifyImage(void* context) {
    if (!context || MainThread::isCurrent()) return EDEADLK;
    const auto* prepared = static_cast<const PreparedTVCFileSystem*>(context);
    struct stat now {};
    if (::fstat(prepared->fd_, &now) != 0) return preparationErrno();
    const struct stat& identity = prepared->identity_;
    const bool same = now.st_dev == identity.st_dev && now.st_ino == identity.st_ino &&
                      now.st_rdev == identity.st_rdev && now.st_mode == identity.st_mode;
    return same ? 0 : ESTALE;
}

}  // namespace tessarine
