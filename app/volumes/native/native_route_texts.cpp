/*
 * Maps error codes and refusal words to sentence endings that a caller puts after its own opening
 * words. The functions share no state, and each has a fallback, so every input yields a text. The
 * mount and eject tables are separate because the same code calls for different advice in each:
 * EBUSY while mounting points to a volume or folder in use, while ejecting to an open file.
 */
#include "app/volumes/native/native_route_texts.h"

#include <cerrno>
#include <cstring>

#include "base/errors/platform_error.h"

namespace tessarine {

// Meant for a code that stands for a failure: 0 is not singled out and would get the default
// sentence.
std::string nativeMountFailureReason(int code) {
    switch (code) {
        case ESTALE:
            return "its decrypted volume changed or went away while it was being mounted (another program may have "
                   "mounted, unmounted or replaced it). Mount it again; the activity log says at which step it "
                   "stopped.";
        case EBUSY:
            return "a volume inside it, or the folder it was to be mounted on, is already in use. Eject what is "
                   "mounted from it and try again.";
        case ENOTSUP:
            return "its volume holds no file system this system can mount (FAT, exFAT, NTFS, ext2/3/4, xfs or "
                   "btrfs).";
        case EROFS:
            return "its NTFS volume can be mounted read-only only. Mount it with --read-only.";
        // Both permission codes share the header's constant, so the advice to use sudo has a
        // single wording.
        case EACCES:
        case EPERM:
            return kNativeRouteNeedsRootText;
        case ETIMEDOUT:
            return "the system did not finish mounting it in time. Try again; if it keeps failing, the activity log "
                   "says at which step it stopped.";
        case EIO:
            return "the system's disk tools could not attach or mount its decrypted volume. The activity log says "
                   "at which step it stopped.";
        default:
            // The leading std::string makes the additions string concatenation, which also copies
            // the strerror text at once, before a later call can overwrite its buffer. ENOSPC, for
            // example, has no case here and puts the C library's own words for it between the
            // brackets.
            return std::string("the kernel could not mount its decrypted volume (") + std::strerror(code) +
                   "). The activity log says at which step it stopped.";
    }
}

std::string nativeServiceRefusalReason(std::string_view refusal) {
    // These comparisons are exact and case-sensitive: "tooMany" matches its branch below, whereas
    // "toomany" would fall through to the last return.
    if (refusal == "storageUnreadable")
        return "you may not read the storage file, and the storage protection service mounts a container only for "
               "a user who may read it. Ask its owner to let you read it.";
    if (refusal == "notAuthorized")
        return "the system's policy did not allow you to attach a disk image (outside your active local session an "
               "administrator must approve it). Mount it from your desktop session, or ask an administrator.";
    if (refusal == "tooMany")
        return "you have as many containers of this kind mounted as the storage protection service allows one user "
               "(or the system has as many as it allows in all). Eject one and try again.";
    if (refusal == "noVolume")
        return "its volume holds no file system the kernel can mount for you (ext2/3/4, xfs or btrfs).";
    if (refusal == "badName")
        return "its name cannot be used for a mount folder. Rename the storage file and try again.";
    if (refusal == "notTheUsersImage")
        return "the storage protection service could not confirm that its decrypted volume is yours. Mount it "
               "again; the storage protection's log says why it refused.";
    // Two refusals share one text because the advice is the same; the log has to tell attaching
    // from mounting.
    if (refusal == "attachFailed" || refusal == "mountFailed")
        return "the storage protection service could not attach or mount its decrypted volume. The storage "
               "protection's log says at which step it stopped.";
    // Also reached by an empty refusal. A newly introduced refusal word lands here until it gets a
    // branch of its own above.
    return "the storage protection service refused to mount it. The storage protection's log says why.";
}

// The codes carry meanings particular to ejecting, so a text cannot be moved over from the mount
// table unchanged.
std::string nativeEjectFailureReason(int code) {
    switch (code) {
        // This code means the unmounting itself succeeded and only the session's end is
        // outstanding, which is why the text does not ask the user to close files.
        case ETIMEDOUT:
            return "its volumes were unmounted, but the session that served them did not close within 30 seconds. "
                   "Run the eject again.";
        case EBUSY:
            return "a file or folder on it is still open. Close what uses it and eject again.";
        case ESTALE:
            return "its mount is no longer the one its session recorded (it was unmounted or replaced meanwhile). "
                   "Run the eject again; the session is retired at the next mount or eject.";
        default:
            // Unlisted codes keep the system's description, so the user still has something
            // specific to report.
            return std::string("its volumes could not be unmounted (") + std::strerror(code) +
                   "). Close what uses it and eject again.";
    }
}

}  // namespace tessarine
