/*
 * Locates, lists, checks, reads and removes the JSON records in the user's session folder. Paths
 * are built on a function that creates missing folders, so even a listing can create the session
 * folder. Of the two readers, the one for listed files takes the request from the record and holds
 * the file name to it; the other is given the request and also insists on the exact mode and a
 * single link. Both finish with the same consistency check.
 */
#include "app/volumes/native/native_session_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "base/errors/platform_error.h"
#include "base/values/storage_names.h"
#include "platform/files/unique_fd.h"
#include "platform/files/user_folders.h"
#include "sector/native/native_tvc_journal.h"

namespace tessarine {
namespace {

[[noreturn]] void fail(int code) { throw PlatformError::posix(code); }
[[noreturn]] void failWithErrno() { fail(errno); }

// mkdir -p with mode 0700 for every folder it makes.
void createFolders(const std::string& path) {
    struct stat status {};
    // Since stat follows links, a link that leads to a folder is accepted as that folder.
    if (::stat(path.c_str(), &status) == 0) {
        if (!S_ISDIR(status.st_mode)) fail(ENOTDIR);
        return;
    }
    if (errno != ENOENT) failWithErrno();
    const size_t slash = path.find_last_of('/');
    // Parents come first: for "/home/u/.local/share" with only "/home/u" present, the recursion
    // makes ".local" before this call makes "share". The test for a slash above 0 ends the
    // recursion at "/a", whose parent is the root.
    if (slash != std::string::npos && slash > 0) createFolders(path.substr(0, slash));
    // EEXIST is tolerated because another process may make the folder between the stat and this
    // call.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) failWithErrno();
}

// The lower bound refuses an empty file and also keeps a negative size away from the unsigned
// cast.
bool sizeAllowed(off_t size) { return size >= 1 && uint64_t(size) <= kNativeTVCRecordLimit; }

std::string readWhole(int fd, size_t limit) {
    std::string bytes(limit, '\0');
    size_t done = 0;
    // One read may return fewer bytes than asked, so the loop runs until the limit or the end of
    // the file; the final resize cuts off the unused zero bytes.
    while (done < limit) {
        const ssize_t count = ::read(fd, bytes.data() + done, limit - done);
        if (count < 0) {
            if (errno == EINTR) continue;
            failWithErrno();
        }
        if (count == 0) break;
        done += size_t(count);
    }
    bytes.resize(done);
    return bytes;
}

}  // namespace

std::string applicationSupportDirectory() {
    std::string data = userBaseFolder(UserBaseFolder::data);
    if (data.empty()) fail(ENOENT);
    return data;
}

StorageURL nativeSessionDirectory() {
    std::string path = applicationSupportDirectory();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    createFolders(path);
    path += "/";
    path += kNativeSessionFolder;
    createFolders(path);
    return StorageURL::fileURL(path);
}

StorageURL nativeSessionRecordURL(const Uuid& requestID) {
    return StorageURL::fileURL(nativeSessionDirectory().path() + "/" + requestID.text() + ".json");
}

void checkNativeSessionRecord(const NativeSessionSnapshot& snapshot, const Uuid& requestID) {
    const bool consistent =
        snapshot.requestID == requestID && snapshot.sourceURL.isFileURL() &&
        hasContainerExtension(snapshot.sourceURL.path()) &&
        (!snapshot.registration || snapshot.registration->requestID == snapshot.requestID) &&
        (!snapshot.retiredRegistration || snapshot.retiredRegistration->requestID == snapshot.requestID) &&
        !(snapshot.registration && snapshot.retiredRegistration) &&
        (!snapshot.registrationIntentVersion || *snapshot.registrationIntentVersion == 1);
    if (!consistent) fail(ESTALE);
}

std::vector<StorageURL> nativeSessionRecordFiles() {
    const std::string folder = nativeSessionDirectory().path();
    DIR* directory = ::opendir(folder.c_str());
    if (!directory) failWithErrno();
    std::vector<std::string> paths;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before the first call and again after each entry, since the loop body may set it.
    errno = 0;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name = entry->d_name;
        if (StorageURL::fileURL(std::string(name)).pathExtension() == "json")
            paths.push_back(folder + "/" + std::string(name));
        errno = 0;
    }
    // Saved before closedir, which may overwrite errno, and thrown only after it, so the directory
    // is closed on a listing error too.
    const int listingError = errno;
    ::closedir(directory);
    if (listingError != 0) fail(listingError);
    // readdir promises no order; sorting makes the result repeatable.
    std::sort(paths.begin(), paths.end());

    std::vector<StorageURL> files;
    files.reserve(paths.size());
    for (const std::string& path : paths) files.push_back(StorageURL::fileURL(path));
    return files;
}

std::vector<NativeSessionRecord> listNativeSessionRecords() {
    const std::vector<StorageURL> files = nativeSessionRecordFiles();
    std::vector<NativeSessionRecord> records;
    records.reserve(files.size());
    for (const StorageURL& file : files) records.push_back(decodeNativeSessionRecord(file));
    return records;
}

NativeSessionRecord decodeNativeSessionRecord(const StorageURL& url) {
    struct stat status {};
    // lstat sees a link as a link, so it fails the regular-file test. A missing file is ESTALE
    // here too, unlike in readNativeSessionRecord, where the open gives ENOENT.
    if (::lstat(url.path().c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::getuid() ||
        !sizeAllowed(status.st_size))
        fail(ESTALE);
    const int fd = ::open(url.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) failWithErrno();
    UniqueFd descriptor(fd);
    const std::string text = readWhole(fd, kNativeTVCRecordLimit + 1);
    NativeSessionSnapshot snapshot = NativeSessionSnapshot::decode(text);

    const std::string name = url.lastPathComponent();
    const size_t dot = name.rfind('.');
    // A name whose only dot comes first, such as ".json", is kept whole and so cannot equal a
    // UUID.
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    if (stem != snapshot.requestID.text()) fail(ESTALE);
    // Passing the record's own ID makes the ID clause hold trivially; the file name comparison
    // above has done that part.
    checkNativeSessionRecord(snapshot, snapshot.requestID);
    return {url, std::move(snapshot)};
}

NativeSessionSnapshot readNativeSessionRecord(const StorageURL& url, const Uuid& requestID) {
    const int fd = ::open(url.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) failWithErrno();
    UniqueFd descriptor(fd);
    struct stat status {};
    // fstat describes the very file that is read below, whatever happens to the path meanwhile.
    // The mask includes the set-ID and sticky bits, so 04600 is refused just as 0640 is.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::getuid() ||
        (status.st_mode & 07777) != 0600 || status.st_nlink != 1 || !sizeAllowed(status.st_size))
        fail(ESTALE);
    // Asking for one byte more than the limit exposes growth: a file of 65536 bytes at the fstat
    // that has grown since yields 65537, and the next line throws EIO.
    const std::string text = readWhole(fd, kNativeTVCRecordLimit + 1);
    if (text.size() != uint64_t(status.st_size)) fail(EIO);
    NativeSessionSnapshot snapshot = NativeSessionSnapshot::decode(text);
    checkNativeSessionRecord(snapshot, requestID);
    return snapshot;
}

bool nativeSessionRecordShowsClosed(const StorageURL& url, const Uuid& requestID) {
    try {
        const NativeSessionSnapshot snapshot = readNativeSessionRecord(url, requestID);
        return snapshot.phase == NativeTVCSessionPhase::closed && !snapshot.retiredRegistration;
    } catch (const PlatformError& error) {
        // Only a missing file counts as closed; a damaged or foreign record throws, so it is not
        // mistaken for a finished session.
        if (error.errorDomain() == kPOSIXErrorDomain && error.errorCode() == ENOENT) return true;
        throw;
    }
}

void writeNativeSessionRecord(const NativeSessionSnapshot& snapshot, const StorageURL& url) {
    NativeTVCJournal::write(snapshot.encode(), url);
}

bool removeNativeSessionRecord(const StorageURL& url) {
    if (::unlink(url.path().c_str()) == 0) return true;
    // A folder in the record's place goes as the file manager removes items.
    return errno == EISDIR && ::rmdir(url.path().c_str()) == 0;
}

}  // namespace tessarine
