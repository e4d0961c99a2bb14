/*
 * Answers who is behind a socket or a pid, from SO_PEERCRED and the process's /proc entries. An
 * executable is identified by device and inode rather than by name, so what rootControlledBinary
 * finds for a path can be compared with what a running process shows in processRunsExecutable.
 * Nothing is kept between calls: each looks at the system afresh, and the answer holds for that
 * moment.
 */
#include "platform/ipc/peer_process.h"

#include "platform/files/path_names.h"
#include "platform/files/system_files.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <sstream>

namespace tessarine {
namespace {

// 022 covers the write bits of group and others: mode 0755 leaves 0 and passes, 0775 leaves 020
// and fails.
bool rootControlled(const struct stat& status) { return status.st_uid == 0 && (status.st_mode & 022) == 0; }

}  // namespace

std::optional<PeerCredentials> peerCredentials(int socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return std::nullopt;
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

std::optional<uint64_t> processStartTicks(int32_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::string stat = readSystemFile("/proc/" + std::to_string(pid) + "/stat", SIZE_MAX).value_or("");
    // The command name (field 2) is in parentheses and may hold spaces and ")".
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Splitting starts after the last ")", so the first word is field 3 and the loop ends holding
    // field 22. For "42 (a) b) S 1" the first word read is "S".
    std::istringstream rest(stat.substr(close + 1));
    std::string field;
    for (int index = 3; index <= 22; ++index)
        if (!(rest >> field)) return std::nullopt;
    uint64_t ticks = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), ticks);
    if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return ticks;
}

std::optional<ExecutableIdentity> processExecutable(int32_t pid) {
    struct stat status {};
    // stat follows the link to the running file itself, even if its path has since been replaced
    // or removed.
    if (pid <= 0 || ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &status) != 0) return std::nullopt;
    return ExecutableIdentity{status.st_dev, status.st_ino};
}

ExecutableMatch processRunsExecutable(int32_t pid, const ExecutableIdentity& expected) {
    if (pid <= 0) return ExecutableMatch::differs;
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    struct stat status {};
    if (::stat(link.c_str(), &status) != 0)
        return errno == EACCES || errno == EPERM ? ExecutableMatch::unreadable : ExecutableMatch::differs;
    return ExecutableIdentity{status.st_dev, status.st_ino} == expected ? ExecutableMatch::matches
                                                                        : ExecutableMatch::differs;
}

std::optional<ExecutableIdentity> rootControlledBinary(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || !rootControlled(status)) return std::nullopt;
    if (!isRootControlledDirectory(parentDirectory(path))) return std::nullopt;
    return ExecutableIdentity{status.st_dev, status.st_ino};
}

bool isRootControlledDirectory(const std::string& path) {
    struct stat status {};
    // lstat does not follow a final symbolic link, so a link to a directory is refused.
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && rootControlled(status);
}

}  // namespace tessarine
