#include "app/volumes/native/native_session_recovery_unreadable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "app/volumes/native/native_session_store.h"
#include "base/errors/platform_error.h"
#include "base/errors/record_decoding_error.h"
#include "platform/files/unique_fd.h"
#include "sector/native/native_tvc_folder.h"

namespace tessarine {
namespace {

// A new name is tried this many times before the move gives up (EEXIST).
constexpr int kNameAttempts = 100;

// Whether the store refused the file for what it holds or is (its name, size,
// owner, kind or content), not for a failure around it.
bool isUnreadableRecord(const StorageURL& file) {
    try {
        decodeNativeSessionRecord(file);
        return false;
    } catch (const RecordDecodingError&) {
        return true;
    } catch (const PlatformError& error) {
        return error.errorDomain() == kPOSIXErrorDomain && error.errorCode() == ESTALE;
    }
}

std::string utcStamp(std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[32];
    const size_t length = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return std::string(text, length);
}

// Renames `name` from one folder into the other under the first free name;
// answers that name.
std::string moveUnderFreeName(const UniqueFd& from, const std::string& name, const UniqueFd& to,
                              const std::string& stamp) {
    for (int attempt = 1; attempt <= kNameAttempts; ++attempt) {
        const std::string target =
            attempt == 1 ? stamp + " " + name : stamp + " " + std::to_string(attempt) + " " + name;
        if (::renameat2(from.get(), name.c_str(), to.get(), target.c_str(), RENAME_NOREPLACE) == 0) return target;
        if (errno != EEXIST) throw PlatformError::posix(errno);
    }
    throw PlatformError::posix(EEXIST);
}

}  // namespace

std::string unreadableNativeSessionFolder() {
    const std::string path = nativeSessionDirectory().path() + kUnreadableNativeSessionFolderSuffix;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw PlatformError::posix(errno);
    // Checks that what is there is the user's private folder.
    const UniqueFd checked(nativefolder::openPrivateFolder(path));
    return path;
}

std::vector<SetAsideNativeSessionRecord> setAsideUnreadableNativeSessionRecords(
    std::chrono::system_clock::time_point now) {
    std::vector<StorageURL> unreadable;
    for (const StorageURL& file : nativeSessionRecordFiles()) {
        if (isUnreadableRecord(file)) unreadable.push_back(file);
    }
    std::vector<SetAsideNativeSessionRecord> moved;
    if (unreadable.empty()) return moved;

    const std::string asidePath = unreadableNativeSessionFolder();
    const UniqueFd sessions(nativefolder::openPrivateFolder(nativeSessionDirectory().path()));
    const UniqueFd aside(nativefolder::openPrivateFolder(asidePath));
    const std::string stamp = utcStamp(now);
    for (const StorageURL& file : unreadable) {
        const std::string name = file.lastPathComponent();
        const std::string target = moveUnderFreeName(sessions, name, aside, stamp);
        moved.push_back({name, asidePath + "/" + target});
    }
    // Both folders changed: make the moves last.
    ::fsync(aside.get());
    ::fsync(sessions.get());
    return moved;
}

}  // namespace tessarine
