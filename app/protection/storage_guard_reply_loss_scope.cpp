/*
 * Builds a small fixture of two storage files, runs one guarded rename on it and then reports that
 * rename as unavailable although it worked. make() opens the folders and files one after another
 * and records identities and digests while nothing has been renamed. Later checks compare the same
 * descriptors and names against those records. executeOnce() checks the untouched fixture, claims
 * the single run, renames, checks the result and throws. The descriptors stay open for the life of
 * the scope, and their order in the list is fixed, because the checks address them by index. lock_
 * covers just the run counter and the two outcome flags.
 */
#include "app/protection/storage_guard_reply_loss_scope.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/protection/storage_guard_command_line.h"
#include "app/protection/storage_guard_operation_transaction.h"
#include "base/values/strict_json.h"
#include "engine/crypto/hashes/sha256.h"
#include "engine/session/storage_session.h"
#include "platform/random/random_source.h"
#include "platform/random/random_uuid.h"
#include "platform/thread/main_thread.h"

namespace tessarine {
namespace {

using Failure = StorageGuardReplyLossScope::Failure;

// O_NOFOLLOW refuses a link only in the last part of a path, so folders below the parent are
// opened one name at a time with openat.
constexpr int kReplyLossDirectoryFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
// At this limit a digest takes 16 full chunks of 65,536 bytes.
constexpr uint64_t kLargestFixtureFile = 1'048'576;
constexpr size_t kDigestChunk = 65'536;
// Where the kernel keeps the files of these types: on this machine's own disks.
constexpr long kExt4Magic = 0xEF53;
constexpr long kXfsMagic = 0x58465342;
constexpr long kBtrfsMagic = 0x9123683E;

// Aborts instead of throwing, so a caller on the main thread can't catch the mistake and carry on.
void requireReplyLossOffMainThread() {
    if (MainThread::isCurrent()) std::abort();
}

bool statxOf(int fd, const char* name, int flags, struct statx& status) {
    if (::statx(fd, name, flags, STATX_BASIC_STATS | STATX_BTIME, &status) != 0) return false;
    // A file system may leave out the birth time. Zeroing it makes two such results agree on that
    // field, so identity then rests on device and inode alone.
    if (!(status.stx_mask & STATX_BTIME)) status.stx_btime = {};
    return true;
}

struct statx replyLossStatOf(int fd) {
    // The empty name with AT_EMPTY_PATH asks about the open descriptor itself, so the answer holds
    // even after the file has been renamed.
    struct statx status {};
    if (!statxOf(fd, "", AT_EMPTY_PATH, status)) throw Failure::changed;
    return status;
}

// Device, inode and birth time.
bool sameReplyLossIdentity(const struct statx& a, const struct statx& b) {
    // The birth time tells a file from a later one that was given the same inode number after a
    // deletion. Size and modification time are left out, since they may change while the file
    // stays the same.
    return a.stx_dev_major == b.stx_dev_major && a.stx_dev_minor == b.stx_dev_minor && a.stx_ino == b.stx_ino &&
           a.stx_btime.tv_sec == b.stx_btime.tv_sec && a.stx_btime.tv_nsec == b.stx_btime.tv_nsec;
}

bool sameReplyLossDevice(const struct statx& a, const struct statx& b) {
    return a.stx_dev_major == b.stx_dev_major && a.stx_dev_minor == b.stx_dev_minor;
}

// The mask keeps the set-id and sticky bits too, so 0700 passes while 02700 or 01700 does not.
bool isPrivateFolder(const struct statx& status) { return (status.stx_mode & 07777) == 0700; }

// The name is gone from the folder (and nothing else went wrong looking).
bool absentFrom(int directory, const char* name) {
    struct statx status {};
    // errno is read only after a failed lookup. Any other error, such as a refused permission,
    // counts as not absent.
    return !statxOf(directory, name, AT_SYMLINK_NOFOLLOW, status) && errno == ENOENT;
}

// The descriptors of a scope being made: closed, last first, unless kept.
struct ReplyLossDescriptors {
    ~ReplyLossDescriptors() {
        if (kept) return;
        for (auto fd = list.rbegin(); fd != list.rend(); ++fd) ::close(*fd);
    }
    // Takes the result of an open call directly: a negative value becomes unsafeScope and never
    // enters the list.
    int append(int fd) {
        if (fd < 0) throw Failure::unsafeScope;
        list.push_back(fd);
        return fd;
    }
    std::vector<int> list;
    // Set once a scope owns the same numbers. Otherwise both owners would close them, and the
    // second close could hit an unrelated file that had reused a number.
    bool kept = false;
};

// A password of the fixture's storages, new for every run: nobody opens them.
std::string replyLossPassword() {
    // 57 characters, without I, O, l, 0 and 1, which are easy to confuse.
    static constexpr char kLetters[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    std::array<uint8_t, 16> bytes{};
    if (!randomBytes(bytes.data(), bytes.size())) throw Failure::unsafeScope;
    std::string password;
    // sizeof counts the terminating zero, hence the minus one. A byte of 200 gives 200 % 57 = 29,
    // which is the letter f.
    for (uint8_t byte : bytes) password += kLetters[byte % (sizeof kLetters - 1)];
    return password;
}

}  // namespace

SerialQueue& replyLossAnchors() {
    // Never destroyed: a scope may be released while the process exits, after
    // the function-local statics are gone.
    static SerialQueue* const queue = new SerialQueue("com.ombrix.tessarinemount.reply-loss.anchors");
    return *queue;
}

struct statx replyLossStatEntry(int directory, const std::string& name) {
    // If a link has taken the place of the entry, the status is that of the link, so a comparison
    // with the recorded identity fails.
    struct statx status {};
    if (!statxOf(directory, name.c_str(), AT_SYMLINK_NOFOLLOW, status)) throw Failure::changed;
    return status;
}

std::array<uint8_t, 32> replyLossContentDigest(int fd) {
    // The size seen here fixes how much is read. The second status after the loop shows whether
    // the file was replaced, resized or rewritten meanwhile.
    const struct statx before = replyLossStatOf(fd);
    if (before.stx_size < 1 || before.stx_size > kLargestFixtureFile) throw Failure::tooLarge;
    sha256_state state;
    sha256_init(&state);
    std::vector<uint8_t> buffer(kDigestChunk);
    for (uint64_t offset = 0; offset < before.stx_size;) {
        // A file of 100,000 bytes is read as 65,536 and then 34,464. A short read just moves the
        // offset by what arrived.
        const size_t wanted = size_t(std::min<uint64_t>(kDigestChunk, before.stx_size - offset));
        // pread leaves the descriptor's own offset alone, so the same descriptor can be digested
        // again from the start.
        const ssize_t got = ::pread(fd, buffer.data(), wanted, off_t(offset));
        if (got < 0 && errno == EINTR) continue;
        // Zero before the recorded size is reached means the file has become shorter.
        if (got <= 0) throw Failure::changed;
        sha256_update(&state, buffer.data(), uint32_t(got));
        offset += uint64_t(got);
    }
    const struct statx after = replyLossStatOf(fd);
    if (!sameReplyLossIdentity(before, after) || before.stx_size != after.stx_size ||
        before.stx_mtime.tv_sec != after.stx_mtime.tv_sec || before.stx_mtime.tv_nsec != after.stx_mtime.tv_nsec)
        throw Failure::changed;
    std::array<uint8_t, 32> digest{};
    sha256_final(&state, digest.data());
    return digest;
}

std::unique_ptr<StorageGuardReplyLossScope> StorageGuardReplyLossScope::make(const std::string& directory,
                                                                             std::function<void(int)> closeDescriptor) {
    // Root is refused, as is a process whose real and effective users differ, before any folder is
    // opened.
    requireReplyLossOffMainThread();
    if (::geteuid() == 0 || ::getuid() != ::geteuid() || !isReplyLossDiagnosticDirectory(directory))
        throw Failure::unsafeScope;
    ReplyLossDescriptors descriptors;
    const int parent = descriptors.append(::open(kParentFolder, kReplyLossDirectoryFlags));
    // "/var/tmp" has 8 characters, so the name starts at index 9: "/var/tmp/abc" gives "abc".
    const std::string rootName = directory.substr(std::strlen(kParentFolder) + 1);
    const int root = descriptors.append(::openat(parent, rootName.c_str(), kReplyLossDirectoryFlags));
    const struct statx rootIdentity = replyLossStatOf(root);
    const struct statx parentIdentity = replyLossStatOf(parent);

    // The folder itself, before anything in it is read or written.
    struct statfs volume {};
    // Asked through the open descriptor, so the answer is about the folder that was opened,
    // whatever its name leads to now.
    if (::fstatfs(root, &volume) != 0) throw Failure::unsafeScope;
    const long type = long(volume.f_type);
    if ((type != kExt4Magic && type != kXfsMagic && type != kBtrfsMagic) || (volume.f_flags & ST_RDONLY))
        throw Failure::unsafeScope;
    struct statx dataVolume {};
    if (!statxOf(AT_FDCWD, kParentFolder, 0, dataVolume) || !sameReplyLossDevice(dataVolume, rootIdentity) ||
        !sameReplyLossDevice(dataVolume, parentIdentity))
        throw Failure::unsafeScope;
    if (rootIdentity.stx_uid != ::geteuid() || !isPrivateFolder(rootIdentity)) throw Failure::unsafeScope;
    // The name must still lead to the opened folder, because the storages are created below by
    // path and not by descriptor.
    if (!sameReplyLossIdentity(replyLossStatEntry(parent, rootName), rootIdentity)) throw Failure::unsafeScope;

    // Empty, hidden entries included.
    {
        // closedir also closes the descriptor it was given, so the listing works on a duplicate
        // and the root stays open.
        const int listed = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
        DIR* entries = listed < 0 ? nullptr : ::fdopendir(listed);
        if (!entries) {
            if (listed >= 0) ::close(listed);
            throw Failure::unsafeScope;
        }
        bool empty = true;
        // readdir returns null both at the end and on an error. Only errno tells them apart, so it
        // must be zero beforehand.
        errno = 0;
        while (const dirent* entry = ::readdir(entries)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") empty = false;
        }
        const bool listedWhole = errno == 0;
        ::closedir(entries);
        if (!empty || !listedWhole) throw Failure::unsafeScope;
    }

    // A random name, and mkdirat fails if it already exists, so the job folder is new to this run.
    const std::string jobName = "run-" + randomUuid().text();
    if (::mkdirat(root, jobName.c_str(), 0700) != 0) throw Failure::unsafeScope;
    const int job = descriptors.append(::openat(root, jobName.c_str(), kReplyLossDirectoryFlags));
    const struct statx jobIdentity = replyLossStatOf(job);
    // Looks at each folder twice: by name, to notice another folder put in its place, and by
    // descriptor, to notice a changed mode on the folder itself.
    const auto checkFolders = [&] {
        if (!sameReplyLossIdentity(replyLossStatEntry(parent, rootName), rootIdentity) ||
            !sameReplyLossIdentity(replyLossStatEntry(root, jobName), jobIdentity))
            throw Failure::changed;
        const struct statx rootNow = replyLossStatOf(root), jobNow = replyLossStatOf(job);
        if (!sameReplyLossIdentity(rootNow, rootIdentity) || !sameReplyLossIdentity(jobNow, jobIdentity) ||
            !isPrivateFolder(rootNow) || !isPrivateFolder(jobNow))
            throw Failure::changed;
    };
    checkFolders();

    const std::string jobPath = directory + "/" + jobName;
    const std::string password = replyLossPassword();
    // The storages are created by full path, so the folders are checked again after each one to
    // confirm the paths still lead to the pinned folders.
    for (const char* name : {"source.tva", "control.tva"}) {
        auto session = StorageSession::create(jobPath + "/" + name, password, 0, nullptr, false, nullptr);
        if (session) session->close();
        checkFolders();
    }
    const int source = descriptors.append(::openat(job, "source.tva", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const int control = descriptors.append(::openat(job, "control.tva", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const struct statx sourceIdentity = replyLossStatOf(source);
    const struct statx controlIdentity = replyLossStatOf(control);
    // A link count of 1 means no other name reaches the file, and the device check keeps both
    // files on the root folder's file system.
    for (const struct statx* file : {&sourceIdentity, &controlIdentity})
        if (!S_ISREG(file->stx_mode) || file->stx_uid != ::geteuid() || file->stx_nlink != 1 ||
            !sameReplyLossDevice(*file, rootIdentity))
            throw Failure::unsafeScope;
    if (sameReplyLossIdentity(sourceIdentity, controlIdentity)) throw Failure::changed;
    // Ties each name to its opened file and makes sure the rename's target name is still free.
    if (!sameReplyLossIdentity(replyLossStatEntry(job, "source.tva"), sourceIdentity) ||
        !sameReplyLossIdentity(replyLossStatEntry(job, "control.tva"), controlIdentity) ||
        !absentFrom(job, "renamed.tva"))
        throw Failure::changed;

    StorageGuardOperationSpec spec;
    spec.action = StorageGuardOperationSpec::Action::rename;
    spec.sourcePath = jobPath + "/source.tva";
    spec.destinationPath = jobPath + "/renamed.tva";
    auto capture = captureStorageGuardOperation(spec);
    const auto sourceHash = replyLossContentDigest(source);
    const auto controlHash = replyLossContentDigest(control);

    std::unique_ptr<StorageGuardReplyLossScope> scope(new StorageGuardReplyLossScope());
    scope->capture_ = std::move(capture);
    scope->directoryPath_ = jobPath;
    scope->descriptors_ = descriptors.list;
    scope->closeDescriptor_ = std::move(closeDescriptor);
    // From here the scope owns the descriptors. This comes before verifyFixture(), so if that
    // throws, the scope's destructor closes them and this list does not.
    descriptors.kept = true;
    scope->rootName_ = rootName;
    scope->jobName_ = jobName;
    scope->rootIdentity_ = rootIdentity;
    scope->jobIdentity_ = jobIdentity;
    scope->sourceIdentity_ = sourceIdentity;
    scope->controlIdentity_ = controlIdentity;
    scope->sourceHash_ = sourceHash;
    scope->controlHash_ = controlHash;
    scope->verifyFixture();
    return scope;
}

StorageGuardReplyLossScope::~StorageGuardReplyLossScope() {
    // The task takes its own copy of the numbers and the closing function, because the scope is
    // gone by the time it runs.
    replyLossAnchors().async([descriptors = descriptors_, close = std::move(closeDescriptor_)] {
        for (auto fd = descriptors.rbegin(); fd != descriptors.rend(); ++fd) close(*fd);
    });
}

void StorageGuardReplyLossScope::verifyDirectories() const {
    try {
        const struct statx root = replyLossStatOf(descriptors_[1]), job = replyLossStatOf(descriptors_[2]);
        if (sameReplyLossIdentity(replyLossStatEntry(descriptors_[0], rootName_), rootIdentity_) &&
            sameReplyLossIdentity(replyLossStatEntry(descriptors_[1], jobName_), jobIdentity_) &&
            sameReplyLossIdentity(root, rootIdentity_) && sameReplyLossIdentity(job, jobIdentity_) &&
            isPrivateFolder(root) && isPrivateFolder(job))
            return;
    } catch (Failure) {
    }
    throw Failure::changed;
}

void StorageGuardReplyLossScope::verifyFixture() const {
    requireReplyLossOffMainThread();
    verifyDirectories();
    if (capture_->spec.action != StorageGuardOperationSpec::Action::rename || capture_->spec.replacement ||
        !capture_->revalidate())
        throw Failure::changed;
    if (!sameReplyLossIdentity(replyLossStatEntry(descriptors_[2], "source.tva"), sourceIdentity_) ||
        !sameReplyLossIdentity(replyLossStatEntry(descriptors_[2], "control.tva"), controlIdentity_))
        throw Failure::changed;
    // A second hard link would leave identity and content as they were. Only the link count shows
    // it.
    if (replyLossStatOf(descriptors_[3]).stx_nlink != 1 || replyLossStatOf(descriptors_[4]).stx_nlink != 1)
        throw Failure::changed;
    if (replyLossContentDigest(descriptors_[3]) != sourceHash_ ||
        replyLossContentDigest(descriptors_[4]) != controlHash_)
        throw Failure::changed;
}

void StorageGuardReplyLossScope::executeOnce(const StorageGuardClientEndpoint& endpoint,
                                             std::shared_ptr<StorageGuardOperationTrace> trace) {
    // After a successful rename "source.tva" is gone, so a later call already stops here with
    // changed. The counter below catches a repeat whose fixture is still untouched, and two calls
    // racing each other.
    verifyFixture();
    {
        std::lock_guard guard(lock_);
        if (executionCalls_ != 0) throw Failure::invalidCompletion;
        // Counted before the rename starts, so a failed attempt uses up the single run as well.
        // The state then reads 1, false, false.
        executionCalls_ = 1;
    }
    // Runs without the lock, so state() can be read while the operation is under way.
    const std::optional<std::string> renamed = executeStorageGuardOperation(endpoint, capture_, trace);
    verifyRenamedFixture(renamed);
    {
        std::lock_guard guard(lock_);
        // Both flags are set together, and only once the rename has been proved.
        succeeded_ = suppressed_ = true;
    }
    trace->enter(StorageGuardOperationTrace::Stage::diagnosticCompletionSuppressed);
    throw StorageGuardClientFailure::unavailable;
}

void StorageGuardReplyLossScope::verifyRenamedFixture(const std::optional<std::string>& path) const {
    requireReplyLossOffMainThread();
    verifyDirectories();
    const int job = descriptors_[2];
    // An empty optional never equals a string, so an operation that returned no path fails here
    // too.
    if (path != directoryPath_ + "/renamed.tva" || !absentFrom(job, "source.tva")) throw Failure::invalidCompletion;
    // A rename keeps the inode, so the new name must carry the source's recorded identity. A copy
    // with equal content would not.
    if (!sameReplyLossIdentity(replyLossStatEntry(job, "renamed.tva"), sourceIdentity_) ||
        !sameReplyLossIdentity(replyLossStatEntry(job, "control.tva"), controlIdentity_))
        throw Failure::invalidCompletion;
    struct statx source {
    }, control{};
    // The descriptors follow the files whatever their names, so the link counts and digests below
    // concern the original files.
    if (!statxOf(descriptors_[3], "", AT_EMPTY_PATH, source) || !statxOf(descriptors_[4], "", AT_EMPTY_PATH, control))
        throw Failure::changed;
    if (source.stx_nlink != 1 || control.stx_nlink != 1) throw Failure::invalidCompletion;
    if (replyLossContentDigest(descriptors_[3]) != sourceHash_ ||
        replyLossContentDigest(descriptors_[4]) != controlHash_)
        throw Failure::invalidCompletion;
}

StorageGuardReplyLossScope::State StorageGuardReplyLossScope::state() const {
    // One lock around all three values, so a reader never sees one flag set without the other.
    std::lock_guard guard(lock_);
    return {executionCalls_, succeeded_, suppressed_};
}

nlohmann::ordered_json encodeJSON(const StorageGuardReplyLossScope::State& state) {
    // The ordered type writes the keys in the order they are added.
    nlohmann::ordered_json object;
    object["executionCalls"] = state.executionCalls;
    object["normalTransactionSucceeded"] = state.normalTransactionSucceeded;
    object["completionSuppressed"] = state.completionSuppressed;
    return object;
}

void decodeJSON(const nlohmann::json& object, StorageGuardReplyLossScope::State& state) {
    strictjson::requireObject(object, "state");
    // The key names must match those encodeJSON writes, or a saved state can't be read back.
    state.executionCalls = strictjson::integerField<int64_t>(object, "executionCalls");
    state.normalTransactionSucceeded = strictjson::flagField(object, "normalTransactionSucceeded");
    state.completionSuppressed = strictjson::flagField(object, "completionSuppressed");
}

}  // namespace tessarine
