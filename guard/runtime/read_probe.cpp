/*
 * Finds out whether a user's process could open a storage file by letting a child try it under
 * that process's IDs. In the service, peerCredentials() reads the IDs from /proc and
 * probeStorageAs() passes them to the probe executable as arguments. In the child,
 * parseReadProbeArguments() takes these apart and runReadProbe() switches to the IDs, opens the
 * path and prints device, inode and writability. The argument order and the answer's format are
 * shared by both sides and must change together.
 */
#include "guard/runtime/read_probe.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace tessarine {

namespace {

// The whole text has to be a number that fits: "12x", "-1" and "4294967296", one above the
// maximum, all give none.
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
        // The second number is the effective ID. A line "Uid: 1000 0 0 0" gives 0, which fails the
        // comparison below when the caller expects 1000.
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
    // For a process that is gone the status file does not open, no line is read and the result is
    // none. A Groups line without numbers still counts as known.
    if (!haveUid || !haveGid || !haveGroups || peer.uid != uid) return std::nullopt;
    return peer;
}

std::optional<StorageGuardProbeAnswer> probeStorageAs(const std::string& probeExecutable,
                                                      const StorageGuardPeerCredentials& peer, const std::string& path,
                                                      std::chrono::milliseconds deadline, std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + deadline;
    // Milliseconds left, in slices short enough to notice `stop`.
    const auto remaining = [&] {
        if (stop.stop_requested()) return 0;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        // With 120 ms left, successive polls wait 50, 50 and about 20 ms. Zero means give up,
        // whether through `stop` or the deadline.
        return static_cast<int>(std::clamp<long long>(left, 0, 50));
    };
    std::string groups;
    for (uint32_t group : peer.groups) groups += (groups.empty() ? "" : ",") + std::to_string(group);
    const std::vector<std::string> arguments = {probeExecutable,
                                                "--probe-read",
                                                "--uid",
                                                std::to_string(peer.uid),
                                                "--gid",
                                                std::to_string(peer.gid),
                                                "--groups",
                                                groups.empty() ? "-" : groups,
                                                path};
    std::vector<char*> argv;
    // The pointers lead into `arguments`, which must stay unchanged until the spawn.
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    char minimalPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* environment[] = {minimalPath, nullptr};

    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The duplicate on stdout survives exec, while the pipe's original descriptors close there
    // through O_CLOEXEC.
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The service blocks its stop signals; the child starts with none blocked.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Signals that the service ignores would otherwise stay ignored across exec.
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), environment);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    if (spawned != 0) {
        ::close(output[0]);
        return std::nullopt;
    }

    std::string text;
    // Reads until end of file, which can come only because the parent has closed its own write
    // end. Running out of time just leaves the loop; the wait below then deals with the child.
    for (;;) {
        pollfd readable{output[0], POLLIN, 0};
        const int slice = remaining();
        if (slice == 0) break;
        const int ready = ::poll(&readable, 1, slice);
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        if (ready < 0) break;
        char buffer[128];
        const ssize_t length = ::read(output[0], buffer, sizeof buffer);
        if (length < 0 && errno == EINTR) continue;
        if (length <= 0) break;
        text.append(buffer, static_cast<size_t>(length));
        // A proper answer has at most 44 bytes: two numbers of up to 20 digits, one digit, two
        // spaces and a line end. The limit bounds what a misbehaving child can make the service
        // store.
        if (text.size() > 256) break;
    }
    ::close(output[0]);

    int status = 0;
    bool ended = false;
    while (!ended) {
        // Tried before the deadline is looked at, so a child that has already ended is still
        // judged by its exit status.
        const pid_t reaped = ::waitpid(child, &status, WNOHANG);
        if (reaped == child) {
            ended = true;
        } else if (reaped < 0 && errno != EINTR) {
            return std::nullopt;
        } else if (remaining() == 0) {
            // A FUSE request waits killably: SIGKILL ends it, and the child with it.
            ::kill(child, SIGKILL);
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            return std::nullopt;
        } else {
            ::usleep(2000);
        }
    }
    // The probe exits with 1 when the file cannot be opened or is not a regular one, and with 3
    // when the IDs cannot be set; both become none.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    std::istringstream fields(text);
    StorageGuardProbeAnswer answer;
    int writable = -1;
    if (!(fields >> answer.device >> answer.inode >> writable) || (writable != 0 && writable != 1)) return std::nullopt;
    answer.writable = writable == 1;
    return answer;
}

int runReadProbe(const StorageGuardPeerCredentials& peer, const std::string& path) {
    std::vector<gid_t> groups(peer.groups.begin(), peer.groups.end());
    // Groups and gid come first, because a process that has given up root's uid may no longer
    // change them. Setting the real, effective and saved IDs together leaves no old one to return
    // to.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(peer.gid, peer.gid, peer.gid) != 0 ||
        ::setresuid(peer.uid, peer.uid, peer.uid) != 0)
        return 3;
    // O_NONBLOCK keeps a FIFO at this path from hanging the open, and the type check below then
    // turns it away. O_NOFOLLOW refuses a link as the last path component.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 1;
    struct stat status {};
    const bool known = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    // Asked of the file this descriptor holds, not of whatever the path names by now.
    const std::string held = "/proc/self/fd/" + std::to_string(fd);
    const bool writable = known && ::faccessat(AT_FDCWD, held.c_str(), W_OK, AT_EACCESS) == 0;
    ::close(fd);
    if (!known) return 1;
    std::printf("%llu %llu %d\n", static_cast<unsigned long long>(status.st_dev),
                static_cast<unsigned long long>(status.st_ino), writable ? 1 : 0);
    // Output to a pipe is buffered, so a failed write may show only at the flush, and exit status
    // 0 must mean that the answer went out.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

std::optional<std::pair<StorageGuardPeerCredentials, std::string>> parseReadProbeArguments(
    const std::vector<std::string>& arguments) {
    // These are the arguments that follow `--probe-read`, in the order probeStorageAs() writes
    // them.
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
            // "4,24" yields 4 and then 24, where find() gives npos and substr() takes all that is
            // left. "4,,24" is refused for its empty part.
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
