/*
 * Mounts the volume inside a user's raw disk image read-only, through a loop device, and undoes it
 * on request. An attach call reserves a slot, checks the image and the caller, configures the loop
 * device in a child process with the user's ids, probes the volume type, makes a folder beside the
 * image's own mount and mounts there. The result goes into held_, keyed by the attachment's id,
 * together with the kernel's mount ID and a descriptor of the parent folder. A detach call finds
 * the entry again by that id and gives the slot back. One lock guards held_ and the slot counts,
 * and it is not held during the slow work of attaching.
 */
#include "guard/runtime/native_image_attachments.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "guard/capture/captured_storage.h"
#include "guard/control/claimed_file.h"
#include "platform/disks/kernel_volume_types.h"
#include "platform/disks/loop_attachment.h"
#include "platform/disks/native_mount_names.h"
#include "platform/disks/volume_probe.h"
#include "platform/files/module_mounts.h"
#include "platform/files/mount_root.h"
#include "platform/files/unique_fd.h"
#include "platform/files/volume_facts.h"
#include "platform/random/random_uuid.h"

namespace tessarine {
namespace {

// An accepted image lies at <folder>/Tessarine RAW <uuid>/disk.raw, where the folder with the
// prefix is itself the mount point.
constexpr std::string_view kServiceVolumePrefix = "Tessarine RAW ";
constexpr std::string_view kImageName = "/disk.raw";
// Counted in bytes, not letters: 101 two-byte UTF-8 letters make 202 and are refused.
constexpr size_t kLongestName = 200;
constexpr std::chrono::seconds kConfigureDeadline{10};

// "/a/b" gives "/a"; "/a" and a text without any slash both give "/", so the result is never
// empty.
std::string parentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// A folder opened component by component from "/", following no link.
UniqueFd openFolderNoFollow(const std::string& path) {
    if (path.empty() || path.front() != '/') return UniqueFd();
    UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    // A failed openat leaves an invalid descriptor, which ends the loop and is returned as the
    // failure. Empty components are skipped, so "/a//b" opens a, then b, and "/" alone yields the
    // root itself.
    for (size_t at = 1; folder.valid() && at < path.size();) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        const std::string component = path.substr(at, slash - at);
        at = slash + 1;
        if (component.empty()) continue;
        // ".." would climb out of the path as it was checked, and O_NOFOLLOW does not stop it
        // because it is no link.
        if (component == "." || component == "..") return UniqueFd();
        folder = UniqueFd(::openat(folder.get(), component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return folder;
}

// A name the folder may take: text of a file name, no control characters.
bool acceptableName(const std::string& name) {
    if (name.empty() || name.size() > kLongestName || name == "." || name == "..") return false;
    // The cast matters where char is signed: the bytes of UTF-8 letters above 0x7f would be
    // negative there and count as control characters.
    return std::none_of(name.begin(), name.end(), [](char c) { return c == '/' || (unsigned char)c < 0x20; });
}

// The read-only options of the file system that never replay a journal.
bool configureReadOnly(int context, const std::string& type, const std::string& device) {
    if (::fsconfig(context, FSCONFIG_SET_STRING, "source", device.c_str(), 0) != 0) return false;
    if (::fsconfig(context, FSCONFIG_SET_FLAG, "ro", nullptr, 0) != 0) return false;
    // fsconfig takes a bare word as a flag but wants a key and its value apart, so an option such
    // as "a=b" is split at its first equals sign. An empty option means the type needs nothing
    // beyond "ro".
    const std::string option = journalFreeReadOnlyOptions(type);
    if (option.empty()) return true;
    const size_t equals = option.find('=');
    if (equals == std::string::npos) return ::fsconfig(context, FSCONFIG_SET_FLAG, option.c_str(), nullptr, 0) == 0;
    const std::string key = option.substr(0, equals), value = option.substr(equals + 1);
    return ::fsconfig(context, FSCONFIG_SET_STRING, key.c_str(), value.c_str(), 0) == 0;
}

// The volume on `device` mounted read-only, nosuid and nodev on the folder
// `target`; the mounted root's descriptor, or none.
UniqueFd mountReadOnly(const std::string& type, const std::string& device, int target) {
    UniqueFd context(::fsopen(type.c_str(), FSOPEN_CLOEXEC));
    if (!context.valid() || !configureReadOnly(context.get(), type, device) ||
        ::fsconfig(context.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0)
        return UniqueFd();
    // The new mount is not yet attached anywhere, so its restrictions are in force before any path
    // leads to it. Should move_mount fail, closing the descriptor dissolves it.
    UniqueFd mounted(
        ::fsmount(context.get(), FSMOUNT_CLOEXEC, MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV));
    if (!mounted.valid()) return UniqueFd();
    // Both ends are descriptors with empty paths, so no name is looked up again and a folder
    // renamed meanwhile cannot redirect the mount.
    if (::move_mount(mounted.get(), "", target, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
        return UniqueFd();
    return mounted;
}

// The loop device's LOOP_CONFIGURE made as the image's user: the kernel
// sizes the image through its file system, and a user's FUSE mount answers
// only its own user. A child of its own makes it (no thread of the service
// ever takes on a user's ids), keeping only CAP_SYS_ADMIN, which the call
// needs on a device open for reading; it is killed when it has not ended
// within the deadline (the user's file-system host may never answer).
int configureAsUser(uid_t uid, gid_t gid, int loop, const loop_config& configuration) {
    // Answers 0 or an errno value. The child hands its errno over as its exit status.
    const pid_t child = ::fork();
    if (child < 0) return errno;
    if (child == 0) {
        // System calls only: the service has other threads.
        if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || ::syscall(SYS_setgroups, 0, nullptr) != 0 ||
            ::syscall(SYS_setresgid, gid, gid, gid) != 0 || ::syscall(SYS_setresuid, uid, uid, uid) != 0)
            ::_exit(EPERM);
        // Groups and gid are changed before the uid, since afterwards the right to change them is
        // gone. Leaving uid 0 clears the effective capabilities, and KEEPCAPS saves only the
        // permitted ones, so capset has to raise CAP_SYS_ADMIN again and drops the rest with the
        // same call.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        // Version 3 spreads the capabilities over two 32-bit words. CAP_SYS_ADMIN is number 21, so
        // it is bit 21 of word 0, and word 1 stays empty.
        __user_cap_data_struct capabilities[2]{};
        capabilities[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective = CAP_TO_MASK(CAP_SYS_ADMIN);
        capabilities[CAP_TO_INDEX(CAP_SYS_ADMIN)].permitted = CAP_TO_MASK(CAP_SYS_ADMIN);
        if (::syscall(SYS_capset, &header, capabilities) != 0) ::_exit(EPERM);
        ::_exit(::ioctl(loop, LOOP_CONFIGURE, &configuration) == 0 ? 0 : errno);
    }
    const auto deadline = std::chrono::steady_clock::now() + kConfigureDeadline;
    int status = 0;
    // waitpid knows no timeout, hence the polling every 5 ms against a steady clock, which changes
    // of the system time do not move.
    for (;;) {
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child) break;
        if (ended < 0 && errno != EINTR) return ECHILD;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            // The killed child is still collected, or it would remain as a zombie for as long as
            // the service runs.
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            return ETIMEDOUT;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // An exit status of 16 comes back as EBUSY; a child ended by a signal has no errno to give and
    // counts as EIO.
    return WIFEXITED(status) ? WEXITSTATUS(status) : EIO;
}

}  // namespace

// Answers the image's own mount point and that mount's source, or nothing as soon as one check
// fails. The descriptor must be open for reading: O_PATH and write-only ones are turned away
// first.
std::optional<NativeImageSource> nativeImageSource(int image, uint32_t uid, const std::vector<std::string>& roots) {
    const int flags = ::fcntl(image, F_GETFL);
    if (flags < 0 || (flags & O_PATH) || (flags & O_ACCMODE) == O_WRONLY) return std::nullopt;
    // From /proc alone: nothing here reaches the user's file-system host.
    const std::optional<int> mountID = claimedFileMountID(image);
    if (!mountID) return std::nullopt;
    const std::optional<MountEntry> mount = mountEntryForID(*mountID);
    if (!mount || !isUserModuleMount(*mount, uid) || mount->source.empty()) return std::nullopt;
    // Only the file directly in the root of that mount passes; one of the same name in a subfolder
    // has a different path.
    if (descriptorPath(image) != mount->mountPoint + std::string(kImageName)) return std::nullopt;
    const std::string name = mount->mountPoint.substr(mount->mountPoint.rfind('/') + 1);
    if (!name.starts_with(kServiceVolumePrefix) || !Uuid::parse(name.substr(kServiceVolumePrefix.size())))
        return std::nullopt;
    // For /media/u/Tessarine RAW <uuid> the parent is /media/u, which must be one of the roots or
    // lie below one. The volume's folder is later made in this same parent.
    const std::string parent = parentOf(mount->mountPoint);
    if (std::none_of(roots.begin(), roots.end(),
                     [&](const std::string& root) { return parent == root || liesBelow(parent, root); }))
        return std::nullopt;
    return NativeImageSource{mount->mountPoint, mount->source};
}

// Takes no lock, so no other call may still be running. Unlike detach, it unmounts lazily, so a
// volume in use does not hold up the teardown.
NativeImageAttachments::~NativeImageAttachments() {
    for (auto& [id, held] : held_) {
        if (const std::optional<MountEntry> mounted = mountEntryForID(held.mount))
            ::umount2(mounted->mountPoint.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
        ::unlinkat(held.folder, held.name.c_str(), AT_REMOVEDIR);
        ::close(held.folder);
    }
}

// Attachments still being made count too. The slot is taken before the slow work, so of two calls
// racing for the last one, only one goes on.
bool NativeImageAttachments::reserve(uint32_t uid) {
    std::lock_guard hold(lock_);
    size_t& mine = reserved_[uid];
    if (mine >= kNativeAttachmentsPerUser || reservedInAll_ >= kNativeAttachmentsInAll) return false;
    ++mine;
    ++reservedInAll_;
    return true;
}

void NativeImageAttachments::unreserve(uint32_t uid) {
    std::lock_guard hold(lock_);
    if (auto mine = reserved_.find(uid); mine != reserved_.end() && mine->second > 0 && --mine->second == 0)
        reserved_.erase(mine);
    if (reservedInAll_ > 0) --reservedInAll_;
}

std::variant<NativeImageAttachment, std::string> NativeImageAttachments::attach(int32_t pid, uint32_t uid, int image,
                                                                                const std::string& name) {
    if (!acceptableName(name)) return std::string("badName");
    if (!reserve(uid)) return std::string("tooMany");
    // Gives the slot back on every early return below; it is disarmed once the attachment is
    // recorded.
    struct Reservation {
        NativeImageAttachments* owner;
        uint32_t uid;
        ~Reservation() {
            if (owner) owner->unreserve(uid);
        }
    } reservation{this, uid};

    const std::optional<std::vector<std::string>> roots = rules_.mountRoots(uid);
    const std::optional<NativeImageSource> source = roots ? nativeImageSource(image, uid, *roots) : std::nullopt;
    if (!source) return std::string("notTheUsersImage");
    if (!rules_.mayRead(pid, uid, source->storage)) return std::string("storageUnreadable");
    if (!rules_.authorized(pid, uid)) return std::string("notAuthorized");

    // Held open until the volume is mounted: with the device's autoclear,
    // closing it earlier detaches the image.
    const passwd* user = ::getpwuid(uid);
    if (!user) return std::string("notTheUsersImage");
    // Used twice: as the group the child takes on, and as the group of the folder mounted on.
    const gid_t group = user->pw_gid;
    std::string device;
    UniqueFd loop;
    auto configure = [uid, group](int opened, const loop_config& configuration) {
        return configureAsUser(uid, group, opened, configuration);
    };
    if (const int error = attachClearingLoopDevice(image, source->serviceVolume + std::string(kImageName), true, device,
                                                   loop, configure)) {
        rules_.log("Native image not attached for uid " + std::to_string(uid) + ": " + std::strerror(error));
        return std::string("attachFailed");
    }
    const std::string type = probeVolume(loop.get()).type;
    // The type comes from what the probe reads on the device, not from anything the caller says.
    // Returning here closes the loop descriptor, and autoclear then frees the device, so the
    // failure paths need no detach of their own.
    if (!kernelMountsVolumeType(type)) {
        rules_.log("Native image of uid " + std::to_string(uid) + " holds no volume the kernel mounts (type \"" + type +
                   "\")");
        return std::string("noVolume");
    }

    const std::string parent = parentOf(source->serviceVolume);
    UniqueFd folder = openFolderNoFollow(parent);
    // A valid descriptor is not enough: the folder must also still be found at the expected path,
    // as it may have been moved while it was opened.
    if (!folder.valid() || descriptorPath(folder.get()) != parent) return std::string("mountFailed");
    std::string chosen;
    // A name already taken moves on to the next candidate; any other error would meet the next one
    // as well and ends the search. As mkdirat never accepts an existing folder, the removals on
    // failure concern a folder made here.
    for (const std::string& candidate : TVCNativeMountNames::components(name)) {
        if (::mkdirat(folder.get(), candidate.c_str(), 0700) == 0) {
            chosen = candidate;
            break;
        }
        if (errno != EEXIST) break;
    }
    if (chosen.empty()) return std::string("mountFailed");
    UniqueFd target(::openat(folder.get(), chosen.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat made {};
    UniqueFd mounted;
    // The name was opened anew after mkdirat, so something else may stand there by now. A folder
    // the user put in its place would carry the user's id instead of 0 and is refused. The empty
    // path lets fchownat work on an O_PATH descriptor, which fchown does not.
    if (target.valid() && ::fstat(target.get(), &made) == 0 && made.st_uid == 0 &&
        ::fchownat(target.get(), "", uid, group, AT_EMPTY_PATH) == 0)
        mounted = mountReadOnly(type, device, target.get());
    if (!mounted.valid()) {
        ::unlinkat(folder.get(), chosen.c_str(), AT_REMOVEDIR);
        return std::string("mountFailed");
    }

    // Known by its ID from here: a descriptor of it would keep it busy.
    struct statx facts {};
    // A kernel that does not know this field succeeds but leaves its mask bit clear, so both are
    // tested. Without the ID, detach could not find the mount again, so it is undone at once.
    if (::statx(mounted.get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &facts) != 0 || !(facts.stx_mask & STATX_MNT_ID)) {
        ::umount2(("/proc/self/fd/" + std::to_string(mounted.get())).c_str(), MNT_DETACH);
        ::unlinkat(folder.get(), chosen.c_str(), AT_REMOVEDIR);
        return std::string("mountFailed");
    }
    NativeImageAttachment attachment{randomUuid(), uid, device, parent + "/" + chosen, type, source->storage};
    rules_.log("Native image attached for uid " + std::to_string(uid) + ": " + device + " (" + type + ") at " +
               attachment.mountPoint + " from " + source->storage);
    std::lock_guard hold(lock_);
    // The folder's descriptor passes to the entry here; detach or the destructor closes it.
    held_[attachment.id.text()] = Held{attachment, int(facts.stx_mnt_id), folder.release(), chosen};
    // From now on the slot belongs to the entry in held_, and detach returns it.
    reservation.owner = nullptr;
    return attachment;
}

// Answers nothing on success, otherwise the reason. Another user's attachment gives the same
// "notFound" as an unknown id, so its existence is not revealed.
std::optional<std::string> NativeImageAttachments::detach(uint32_t uid, const Uuid& id) {
    Held held;
    {
        std::lock_guard hold(lock_);
        const auto found = held_.find(id.text());
        if (found == held_.end() || found->second.attachment.uid != uid) return std::string("notFound");
        // The mount by its ID, where the kernel has it now (the user may have
        // moved its folder meanwhile); gone already, it is detached.
        const std::optional<MountEntry> mounted = mountEntryForID(found->second.mount);
        // The kernel may give a freed mount ID to a later mount, so the source must also be this
        // attachment's device before anything is unmounted. A refused unmount leaves the entry in
        // place, and a busy volume can be detached by a later call.
        if (mounted && mounted->source == found->second.attachment.device &&
            ::umount2(mounted->mountPoint.c_str(), UMOUNT_NOFOLLOW) != 0)
            return std::string(errno == EBUSY ? "busy" : "notFound");
        held = found->second;
        // Erased under the same lock as the lookup, so a second detach of this id finds nothing
        // and the folder's descriptor is closed only once.
        held_.erase(found);
    }
    ::unlinkat(held.folder, held.name.c_str(), AT_REMOVEDIR);
    ::close(held.folder);
    // unreserve takes lock_ itself, which is why the block above has ended by now.
    unreserve(uid);
    rules_.log("Native image detached for uid " + std::to_string(uid) + ": " + held.attachment.device);
    return std::nullopt;
}

// Copies taken under the lock. A volume unmounted by other means stays listed until it is detached
// here.
std::vector<NativeImageAttachment> NativeImageAttachments::attachments() const {
    std::lock_guard hold(lock_);
    std::vector<NativeImageAttachment> all;
    for (const auto& [id, held] : held_) all.push_back(held.attachment);
    return all;
}

}  // namespace tessarine
