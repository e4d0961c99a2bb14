/*
 * Turns a requested delete, trash or other move into a spec whose files and folders are held open,
 * so that their nodes can be checked again later. capture drives a CaptureBuild, which opens the
 * source folder chain, the source file and then the destination, filling the descriptors, the
 * frozen set and the verification list of one shared capture object. revalidate compares that list
 * and the canonical paths with the disk, at the end of capture and whenever a holder asks.
 * Descriptors are closed at once when the build fails, but on a separate queue when a capture is
 * released.
 */
#include "guard/capture/operation_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "guard/capture/captured_storage.h"
#include "platform/dispatch/serial_queue.h"

namespace tessarine {

namespace {

// With O_DIRECTORY a symbolic link in the last place makes the open fail, whereas kFileFlags would
// open the link itself; openFile therefore tests the type as well.
constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kFileFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
// Applied to the directory path as requested, before realpath, which may make it longer.
constexpr size_t kMaximumOperationPathBytes = 3000;

using Failure = StorageGuardOperationFailure;

// Closing can wait on a slow file system: never on the thread that lets go.
// Never destroyed: a capture let go on another queue's thread while the
// process exits still hands its descriptors here.
SerialQueue& anchorRetirementQueue() {
    static SerialQueue* const queue = new SerialQueue("com.ombrix.tessarinemount.guard.operation-anchor-retirement");
    return *queue;
}

// Compares device and inode only, as a stat result has no birth time.
bool isSameCapturedNode(const struct stat& status, const StorageGuardNodeID& node) {
    return static_cast<uint64_t>(status.st_dev) == node.device && static_cast<uint64_t>(status.st_ino) == node.inode;
}

// The node of an open descriptor, birth time where the file system keeps one.
std::optional<StorageGuardNodeID> nodeOfDescriptor(int fd) {
    struct statx status {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &status) != 0) return std::nullopt;
    // statx gives the device in two halves. makedev joins them into the form of st_dev, so that
    // nodes from here can be compared with fstat and lstat results.
    StorageGuardNodeID node{makedev(status.stx_dev_major, status.stx_dev_minor), status.stx_ino, 0, 0};
    if (status.stx_mask & STATX_BTIME) {
        node.birthSeconds = status.stx_btime.tv_sec;
        node.birthNanoseconds = status.stx_btime.tv_nsec;
    }
    return node;
}

// `lstat` of the path: true when it names `node`, or when there is nothing
// there (ENOENT) and no node is expected.
bool pathMatchesNode(const std::string& path, const std::optional<StorageGuardNodeID>& node) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) return node && isSameCapturedNode(status, *node);
    // Other errors, such as a folder that may not be searched, count as a mismatch even when no
    // node is expected: absence has to be proved by ENOENT.
    return !node && errno == ENOENT;
}

// The work of one capture; on failure closes what it opened, in order.
class CaptureBuild {
public:
    // Writes straight into the capture, which must outlive this object. What has been collected
    // stays there after a failure until abandon is called.
    explicit CaptureBuild(StorageGuardOperationCapture& capture) : capture_(capture) {}

    struct Directory {
        std::string path;
        // Borrowed: the capture's descriptor list owns it, so users of a Directory must not close
        // it.
        int fd = -1;
        StorageGuardNodeID node;
    };

    // The canonical directory and every directory above it, each held open.
    std::optional<Directory> openDirectoryChain(const std::string& path) {
        // The comma expression records the failure and then returns nothing; the same form is used
        // throughout this class.
        if (!path.starts_with("/") || path.find('\0') != std::string::npos || path.size() > kMaximumOperationPathBytes)
            return fail(Failure::invalidSelection), std::nullopt;
        char resolved[PATH_MAX];
        if (!::realpath(path.c_str(), resolved)) return fail(Failure::invalidSelection), std::nullopt;
        const int first = ::open(resolved, kDirectoryFlags);
        if (first < 0) {
            // The system's error number is handed on here, and `failure` is left as it was.
            error_.posixError = errno > 0 ? errno : EIO;
            return std::nullopt;
        }
        capture_.descriptors.push_back(first);
        // Separate from the capture's frozen set, which the source and destination chains share.
        // Both chains end at the root, so testing for repeats there would refuse each second
        // chain.
        StorageGuardNodeSet seen;
        StorageGuardNodeID directoryNode;
        int current = first;
        for (size_t round = 0; round < StorageGuardOperationCapture::kMaximumChainDirectories; ++round) {
            const auto node = nodeOfDescriptor(current);
            // A directory met twice in one walk means the tree was rearranged on the way, hence
            // `changed`.
            if (!node || !seen.insert(*node).second) return fail(Failure::changed), std::nullopt;
            if (round == 0) directoryNode = *node;
            capture_.frozen.insert(*node);
            const int parent = ::openat(current, "..", kDirectoryFlags);
            if (parent < 0) return fail(Failure::unavailable), std::nullopt;
            // Stored before it is examined, so that abandon closes it on either failure below.
            capture_.descriptors.push_back(parent);
            struct stat parentStatus {};
            if (::fstat(parent, &parentStatus) != 0) return fail(Failure::unavailable), std::nullopt;
            // Only the root is its own parent, so the chain is complete. The extra descriptor of
            // the root stays in the list and is closed with the others.
            if (isSameCapturedNode(parentStatus, *node)) {
                // Only the lowest directory goes on the list that revalidate walks; the ones above
                // it are just held open and in the frozen set.
                capture_.verification.emplace_back(first, directoryNode);
                return Directory{resolved, first, directoryNode};
            }
            current = parent;
        }
        // The root was not reached within the permitted number of directories.
        return fail(Failure::unavailable), std::nullopt;
    }

    // A regular file named `name` in `directory`, held open and checked to be
    // the one looked up.
    std::optional<StorageGuardNodeID> openFile(int directory, const std::string& name) {
        // Call only after lookUp has succeeded for the same directory and name, because the result
        // is compared with looked_.
        const int fd = ::openat(directory, name.c_str(), kFileFlags);
        if (fd < 0) return fail(Failure::unavailable), std::nullopt;
        capture_.descriptors.push_back(fd);
        struct stat status {};
        const auto node = nodeOfDescriptor(fd);
        // The name may have been given to another file between lookUp and this open. Comparing the
        // two nodes catches that, and the type is tested again on the opened file itself.
        if (!node || ::fstat(fd, &status) != 0 || !isSameCapturedNode(status, looked_) || !S_ISREG(status.st_mode))
            return fail(Failure::changed), std::nullopt;
        capture_.frozen.insert(*node);
        capture_.verification.emplace_back(fd, *node);
        return node;
    }

    // fstatat without following; false with errno set when there is no such entry.
    bool lookUp(int directory, const std::string& name) {
        // On failure looked_ keeps the node of an earlier lookup, so it may be used only after a
        // true result.
        if (::fstatat(directory, name.c_str(), &lookedStatus_, AT_SYMLINK_NOFOLLOW) != 0) return false;
        looked_ = {static_cast<uint64_t>(lookedStatus_.st_dev), static_cast<uint64_t>(lookedStatus_.st_ino), 0, 0};
        return true;
    }
    bool lookedIsRegular() const { return S_ISREG(lookedStatus_.st_mode); }

    void fail(Failure failure) { error_.failure = failure; }
    const StorageGuardOperationCaptureError& error() const { return error_; }

    // Closes everything at once, in opening order, leaving nothing to retire.
    void abandon() {
        for (int fd : capture_.descriptors) ::close(fd);
        // Emptying the list keeps the capture's destructor from closing the same numbers a second
        // time, when they may already belong to other files.
        capture_.descriptors.clear();
    }

private:
    StorageGuardOperationCapture& capture_;
    StorageGuardOperationCaptureError error_;
    struct stat lookedStatus_ {};
    StorageGuardNodeID looked_;
};

}  // namespace

StorageGuardOperationCapture::~StorageGuardOperationCapture() {
    if (descriptors.empty()) return;
    // The list is moved into the task because the capture is gone by the time the task runs.
    anchorRetirementQueue().async([descriptors = std::move(descriptors)] {
        for (int fd : descriptors) ::close(fd);
    });
}

void StorageGuardOperationCapture::drainAnchorRetirement() { anchorRetirementQueue().drain(); }

std::shared_ptr<const StorageGuardOperationCapture> StorageGuardOperationCapture::capture(
    const StorageGuardOperationSpec& requested, StorageGuardOperationCaptureError& error) {
    std::shared_ptr<StorageGuardOperationCapture> capture(new StorageGuardOperationCapture);
    CaptureBuild build(*capture);
    // Copies the recorded error out after closing, so fail must be called first; failWith does
    // both.
    auto failed = [&]() -> std::shared_ptr<const StorageGuardOperationCapture> {
        build.abandon();
        error = build.error();
        return nullptr;
    };
    auto failWith = [&](Failure failure) {
        build.fail(failure);
        return failed();
    };
    // Filled from what was opened and from canonical paths; apart from the action, the requested
    // values serve only as input.
    StorageGuardOperationSpec& spec = capture->spec;
    spec.action = requested.action;

    const std::string& sourcePath = requested.sourcePath;
    if (!sourcePath.starts_with("/") || sourcePath.find('\0') != std::string::npos)
        return failWith(Failure::invalidSelection);
    // Only the folder part goes through realpath, so the last component is never followed: a
    // source that is a symbolic link is refused as not regular.
    const std::string name = lastPathComponent(sourcePath);
    const auto source = build.openDirectoryChain(deletingLastPathComponent(sourcePath));
    if (!source) return failed();
    capture->sourceDirectory = source->fd;
    spec.sourceParent = source->node;
    // Catches names that lastPathComponent lets through: "/" for the root, and ".." for a path
    // such as "/a/..".
    if (!isPlainEntryName(name)) return failWith(Failure::invalidSelection);
    if (!build.lookUp(source->fd, name)) return failWith(Failure::changed);
    if (!build.lookedIsRegular()) return failWith(Failure::invalidSelection);
    const auto sourceNode = build.openFile(source->fd, name);
    if (!sourceNode) return failed();
    spec.source = *sourceNode;
    spec.sourcePath = appendingPathComponent(source->path, name);

    const bool deleting = requested.action == StorageGuardOperationSpec::Action::delete_;
    // A delete must come without a destination and other actions must have one; both mix-ups are
    // refused. This makes the dereferences below valid.
    if (deleting != !requested.destinationPath) return failWith(Failure::invalidSelection);
    if (!deleting) {
        const bool trash = requested.action == StorageGuardOperationSpec::Action::trash;
        // For trash the destination is the folder to move into and no new name is worked out.
        // Otherwise it is the full new path: "/b/new" is split into the folder "/b" and the name
        // "new".
        const std::string newName = trash ? "" : lastPathComponent(*requested.destinationPath);
        const auto destination = build.openDirectoryChain(
            trash ? *requested.destinationPath : deletingLastPathComponent(*requested.destinationPath));
        if (!destination) return failed();
        capture->destinationDirectory = destination->fd;
        spec.destinationParent = destination->node;
        if (trash) {
            spec.destinationPath = destination->path;
        } else {
            if (!isPlainEntryName(newName)) return failWith(Failure::invalidSelection);
            spec.destinationPath = appendingPathComponent(destination->path, newName);
            // An existing entry will be replaced by the move, so it is held and checked like the
            // source, and must be a regular file too.
            if (build.lookUp(destination->fd, newName)) {
                if (!build.lookedIsRegular()) return failWith(Failure::invalidSelection);
                spec.replacement = build.openFile(destination->fd, newName);
                if (!spec.replacement) return failed();
            } else if (errno != ENOENT) {
                return failWith(Failure::changed);
            }
        }
        // A rename cannot cross file systems, so the folder must be on the same device as the
        // source file.
        if (destination->node.device != spec.source.device) return failWith(Failure::crossVolume);
    }
    if (!spec.isValid()) return failWith(Failure::invalidSelection);
    // One storage name is enough: the source's, or that of the file being replaced. Moving "x.tmp"
    // over an existing storage file qualifies, while moving it to a free name with a storage
    // extension does not.
    const bool storageNamed =
        isStorageFileName(name) || (spec.replacement && isStorageFileName(lastPathComponent(*spec.destinationPath)));
    if (!storageNamed) return failWith(Failure::invalidSelection);
    // The parts were opened one after another, so the whole is compared once more before it is
    // handed out.
    if (!capture->revalidate()) {
        error = {Failure::changed, 0};
        return nullptr;  // the capture's release retires what it holds
    }
    return capture;
}

// The answer holds for the moment of the call only. Held descriptors are compared first, then the
// names, since a descriptor stays on its file even when the path has come to mean another.
bool StorageGuardOperationCapture::revalidate() const {
    for (const auto& [fd, node] : verification) {
        struct stat status {};
        if (::fstat(fd, &status) != 0 || !isSameCapturedNode(status, node)) return false;
    }
    if (!pathMatchesNode(spec.sourcePath, spec.source)) return false;
    if (!pathMatchesNode(deletingLastPathComponent(spec.sourcePath), spec.sourceParent)) return false;
    if (!spec.destinationPath) return true;
    // For trash the destination path is the folder itself, so it is compared with
    // destinationParent and there is no new name to check.
    if (spec.action == StorageGuardOperationSpec::Action::trash)
        return pathMatchesNode(*spec.destinationPath, spec.destinationParent);
    // With no replacement recorded, the second comparison demands that the new name is still free;
    // a file created there since the capture makes this false.
    return pathMatchesNode(deletingLastPathComponent(*spec.destinationPath), spec.destinationParent) &&
           pathMatchesNode(*spec.destinationPath, spec.replacement);
}

}  // namespace tessarine
