/*
 * Names the file system behind an open descriptor, trying the cheapest evidence first. The fstatfs
 * magic settles some types at once; otherwise the mount table entry for the descriptor's device
 * gives the type. For a FUSE mount of a /dev node, a blkid child process is also asked whether the
 * device holds exFAT.
 */
#include "platform/files/file_system_type_name.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/volume_facts.h"

extern char** environ;

namespace tessarine {
namespace {

constexpr long kSmb2Magic = 0xFE534D42;
constexpr long kCifsMagic = 0xFF534D42;
constexpr long kMsdosMagic = 0x4D44;
constexpr long kExfatMagic = 0x2011BAB0;

}  // namespace

int systemFileSystemTypeName(int fd, std::string& name) {
    struct statfs volume {};
    if (fstatfs(fd, &volume) != 0) return errno;
    const long magic = static_cast<long>(volume.f_type);
    if (magic == kSmb2Magic || magic == kCifsMagic) return name = "smbfs", 0;
    if (magic == kMsdosMagic) return name = "msdos", 0;
    if (magic == kExfatMagic) return name = "exfat", 0;
    struct stat status {};
    if (fstat(fd, &status) != 0) return errno;
    std::optional<MountEntry> entry = mountEntryForDevice(status.st_dev);
    if (!entry) return EIO;
    const std::string& type = entry->fileSystemType;
    if (type == "cifs" || type == "smb3") return name = "smbfs", 0;
    // When blkid cannot tell, its empty answer matches nothing and the mount table's own type,
    // such as fuseblk, is given below.
    if ((type == "fuseblk" || type == "fuse") && entry->source.rfind("/dev/", 0) == 0 &&
        blockDeviceFileSystemType(entry->source) == "exfat")
        return name = "exfat", 0;
    name = type;
    return 0;
}

std::string blockDeviceFileSystemType(const std::string& device) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate on standard output loses close-on-exec, so the child keeps that one while both
    // original pipe ends close at its exec.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"blkid", "-p", "-o", "value", "-s", "TYPE", device.c_str(), nullptr};
    pid_t child = -1;
    int spawned = -1;
    for (const char* program : {"/usr/sbin/blkid", "/sbin/blkid"}) {
        spawned = posix_spawn(&child, program, &actions, nullptr, const_cast<char* const*>(argv), environ);
        if (spawned == 0) break;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must go before reading: while it is open, read would
    // never report end of file.
    close(pipeFds[1]);
    std::string output;
    if (spawned == 0) {
        char buffer[128];
        ssize_t got;
        while ((got = read(pipeFds[0], buffer, sizeof buffer)) != 0) {
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 || output.size() > 4096) break;
            output.append(buffer, static_cast<size_t>(got));
        }
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        // Output counts only after a normal exit with status 0; whatever a failed or killed blkid
        // printed is dropped.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) output.clear();
    }
    close(pipeFds[0]);
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    return output;
}

}  // namespace tessarine
