#include "guard/runtime/read_probe.h"

#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

extern char** environ;

namespace tessarine {

namespace {

std::optional<uint32_t> number(std::string_view text) {
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<StorageGuardPeerCredentials> peerCredentials(int32_t pid, uint32_t uid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    StorageGuardPeerCredentials peer;
    bool haveUid = false, haveGid = false, haveGroups = false;
    while (std::getline(status, line)) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        uint32_t real = 0, effective = 0;
        if (key == "Uid:" && fields >> real >> effective) {
            peer.uid = effective;
            haveUid = true;
        } else if (key == "Gid:" && fields >> real >> effective) {
            peer.gid = effective;
            haveGid = true;
        } else if (key == "Groups:") {
            uint32_t group = 0;
            while (fields >> group) peer.groups.push_back(group);
            haveGroups = true;
        }
    }
    if (!haveUid || !haveGid || !haveGroups || peer.uid != uid) return std::nullopt;
    return peer;
}

bool probeReadableBy(const std::string& probeExecutable, const StorageGuardPeerCredentials& peer,
                     const StorageGuardCapturedStorage& captured) {
    std::string groups;
    for (uint32_t group : peer.groups) groups += (groups.empty() ? "" : ",") + std::to_string(group);
    const std::vector<std::string> arguments = {
        probeExecutable, "--probe-read",           "--uid",    std::to_string(peer.uid),
        "--gid",         std::to_string(peer.gid), "--groups", groups.empty() ? "-" : groups,
        captured.path};
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    std::string text;
    if (spawned == 0) {
        char buffer[128];
        ssize_t length = 0;
        while (text.size() < 256 && (length = ::read(output[0], buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(length));
    }
    ::close(output[0]);
    if (spawned != 0) return false;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    std::istringstream fields(text);
    uint64_t device = 0, inode = 0;
    return static_cast<bool>(fields >> device >> inode) && device == captured.node.device &&
           inode == captured.node.inode;
}

int runReadProbe(const StorageGuardPeerCredentials& peer, const std::string& path) {
    std::vector<gid_t> groups(peer.groups.begin(), peer.groups.end());
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(peer.gid, peer.gid, peer.gid) != 0 ||
        ::setresuid(peer.uid, peer.uid, peer.uid) != 0)
        return 3;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 1;
    struct stat status {};
    const bool known = ::fstat(fd, &status) == 0;
    ::close(fd);
    if (!known) return 1;
    std::printf("%llu %llu\n", static_cast<unsigned long long>(status.st_dev),
                static_cast<unsigned long long>(status.st_ino));
    return std::fflush(stdout) == 0 ? 0 : 1;
}

std::optional<std::pair<StorageGuardPeerCredentials, std::string>> parseReadProbeArguments(
    const std::vector<std::string>& arguments) {
    if (arguments.size() != 7 || arguments[0] != "--uid" || arguments[2] != "--gid" || arguments[4] != "--groups")
        return std::nullopt;
    StorageGuardPeerCredentials peer;
    const auto uid = number(arguments[1]);
    const auto gid = number(arguments[3]);
    if (!uid || !gid) return std::nullopt;
    peer.uid = *uid;
    peer.gid = *gid;
    if (arguments[5] != "-") {
        std::string_view rest = arguments[5];
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const auto group = number(rest.substr(0, comma));
            if (!group) return std::nullopt;
            peer.groups.push_back(*group);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
    if (!arguments[6].starts_with("/")) return std::nullopt;
    return std::pair{peer, arguments[6]};
}

}  // namespace tessarine
