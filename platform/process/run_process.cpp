#include "platform/process/run_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/files/unique_fd.h"
#include "platform/text/utf8_repair.h"

extern char** environ;

namespace tessarine {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a SIGTERM-ed child has before its group gets SIGKILL.
constexpr auto kKillGrace = 2000ms;
// How long the pipe is still read once the child has ended (or been killed)
// while a descendant keeps the write end open.
constexpr auto kReadGrace = 500ms;

std::string errorText(int error) {
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer);
}

std::string lastPathComponent(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    std::string trimmed = path.substr(0, end);
    if (trimmed == "/") return trimmed;
    size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// Moves a descriptor to 3 or above, so that the child's file actions on 0 to
// 2 never clobber it (the process may run with a standard stream closed).
int aboveStandardStreams(int fd) {
    if (fd > 2) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

bool childHasExited(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT keeps the child a zombie: its pid, and so its process group's
    // id, cannot be reused while the runner may still signal the group.
    if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid == pid;
}

// Whether a live process other than the (zombie) leader is in the group.
bool groupHasOtherMembers(pid_t group) {
    DIR* proc = opendir("/proc");
    if (!proc) return kill(-group, 0) == 0;
    bool found = false;
    while (dirent* entry = readdir(proc)) {
        char* end;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == group) continue;
        std::string path = std::string("/proc/") + entry->d_name + "/stat";
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buffer[512];
        ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
        ::close(fd);
        if (n <= 0) continue;
        buffer[n] = '\0';
        // "pid (comm) state ppid pgrp ...": the name may hold anything but ends at the last ')'.
        const char* close = std::strrchr(buffer, ')');
        char state;
        long parent, processGroup;
        if (close && std::sscanf(close + 1, " %c %ld %ld", &state, &parent, &processGroup) == 3 &&
            processGroup == group && state != 'Z') {
            found = true;
            break;
        }
    }
    closedir(proc);
    return found;
}

struct Reaped {
    int32_t status = 0;  // exit code, or the signal for CLD_KILLED and CLD_DUMPED
    bool exited = false;
};

Reaped reap(pid_t pid) {
    siginfo_t info{};
    while (waitid(P_PID, pid, &info, WEXITED) != 0) {
        if (errno != EINTR) return {};
    }
    return {info.si_status, info.si_code == CLD_EXITED};
}

struct Spawned {
    pid_t pid = -1;
    int error = 0;
};

Spawned spawnChild(const std::string& path, const std::vector<std::string>& arguments, int writeEnd, int errorEnd) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd, 1);
    posix_spawn_file_actions_adddup2(&actions, errorEnd, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    Spawned spawned;
    spawned.error = posix_spawn(&spawned.pid, path.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return spawned;
}

bool isTrimmed(char32_t c) {
    switch (c) {
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return (c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A);
    }
}

// Decodes the character of well-formed UTF-8 that starts at `at`.
char32_t decodeAt(std::string_view s, size_t at, size_t& length) {
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char lead = b(at);
    if (lead < 0x80) return length = 1, lead;
    length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (at + length > s.size()) return length = 1, 0xFFFD;
    char32_t c = lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) c = (c << 6) | (b(at + k) & 0x3F);
    return c;
}

// Where the text is left once the trimmed characters at its end are cut.
size_t trimmedEnd(std::string_view text, size_t begin) {
    size_t end = text.size();
    while (end > begin) {
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        size_t length;
        if (!isTrimmed(decodeAt(text, start, length))) break;
        end = start;
    }
    return end;
}

}  // namespace

std::string trimUnicodeWhitespace(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t length;
        if (!isTrimmed(decodeAt(text, begin, length))) break;
        begin += length;
    }
    return std::string(text.substr(begin, trimmedEnd(text, begin) - begin));
}

namespace {

// The runner behind both entries; `keptBytes` bounds what is held of the
// output (0: everything).
ProcessResult runChild(const std::string& path, const std::vector<std::string>& arguments,
                       std::optional<std::chrono::duration<double>> timeout, int standardError, size_t keptBytes) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return {ProcessResult::kLaunchFailed, "cannot launch " + path + ": " + errorText(errno)};
    }
    UniqueFd readEnd(aboveStandardStreams(ends[0]));
    UniqueFd writeEnd(aboveStandardStreams(ends[1]));
    if (readEnd.get() < 0 || writeEnd.get() < 0) {
        return {ProcessResult::kLaunchFailed, "cannot launch " + path + ": " + errorText(EMFILE)};
    }

    // The child's own standard error must not land on 0 to 2 before its dup2s.
    UniqueFd errorEnd(standardError >= 0 ? fcntl(standardError, F_DUPFD_CLOEXEC, 3) : -1);
    if (standardError >= 0 && errorEnd.get() < 0) {
        return {ProcessResult::kLaunchFailed, "cannot launch " + path + ": " + errorText(errno)};
    }
    Spawned child = spawnChild(path, arguments, writeEnd.get(), standardError >= 0 ? errorEnd.get() : writeEnd.get());
    errorEnd.reset();
    writeEnd.reset();
    if (child.error != 0) {
        return {ProcessResult::kLaunchFailed, "cannot launch " + path + ": " + errorText(child.error)};
    }
    const pid_t pid = child.pid;
    // Without a pidfd the loop looks at the child every few milliseconds.
    UniqueFd exitEvents(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);

    std::optional<Clock::time_point> termAt, killAt, readStopAt;
    if (timeout) {
        termAt = Clock::now() +
                 std::chrono::duration_cast<Clock::duration>(std::max(*timeout, std::chrono::duration<double>::zero()));
    }
    bool timedOut = false, exited = false, endOfFile = false, cut = false;
    std::string bytes;

    for (;;) {
        auto now = Clock::now();
        if (!exited && childHasExited(pid)) {
            exited = true;
            if (!readStopAt) readStopAt = now + kReadGrace;
        }
        if (termAt && now >= *termAt) {
            termAt.reset();
            if (!exited) {
                timedOut = true;
                kill(-pid, SIGTERM);
                killAt = now + std::chrono::duration_cast<Clock::duration>(kKillGrace);
            }
        }
        if (killAt && now >= *killAt) {
            killAt.reset();
            kill(-pid, SIGKILL);
            auto stop = now + std::chrono::duration_cast<Clock::duration>(kReadGrace);
            if (!readStopAt || stop < *readStopAt) readStopAt = stop;
        }
        bool readingDone = endOfFile || (readStopAt && now >= *readStopAt);
        // A timed-out child's group gets its SIGKILL even when the child itself
        // ended at the SIGTERM: a timed-out tool leaves nothing running.
        bool killPending = killAt && exited && readingDone && groupHasOtherMembers(pid);
        if (exited && readingDone && !killPending) break;

        pollfd fds[2];
        nfds_t count = 0;
        if (!readingDone) fds[count++] = {readEnd.get(), POLLIN, 0};
        bool watchExit = !exited && exitEvents.get() >= 0;
        if (watchExit) fds[count++] = {exitEvents.get(), POLLIN, 0};

        std::optional<Clock::time_point> wake;
        for (const auto& at : {termAt, killAt, readingDone ? std::nullopt : readStopAt}) {
            if (at && (!wake || *at < *wake)) wake = at;
        }
        // Look again soon at the group, whose members may be on their way out.
        if (killPending || (!exited && exitEvents.get() < 0)) {
            auto soon = now + (killPending ? 20ms : 5ms);
            if (!wake || soon < *wake) wake = soon;
        }
        timespec wait{};
        timespec* waitPointer = nullptr;
        if (wake) {
            auto left = std::max(*wake - now, Clock::duration::zero());
            auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
            wait.tv_sec = seconds.count();
            wait.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count();
            waitPointer = &wait;
        }
        int ready = ppoll(fds, count, waitPointer, nullptr);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0 || readingDone) continue;
        if (fds[0].revents != 0) {
            // A bounded number of reads per turn keeps the deadlines served
            // while a child writes without a pause.
            char buffer[65536];
            for (int turn = 0; turn < 16; ++turn) {
                ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
                if (n > 0) {
                    bytes.append(buffer, static_cast<size_t>(n));
                    // Cutting only once twice the bound is held keeps the
                    // copying linear in the output's length.
                    if (keptBytes != 0 && bytes.size() >= 2 * keptBytes) {
                        bytes.erase(0, bytes.size() - keptBytes);
                        cut = true;
                    }
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n == 0 || errno != EAGAIN) endOfFile = true;
                break;
            }
        }
    }
    const Reaped reaped = reap(pid);

    if (keptBytes != 0 && bytes.size() > keptBytes) {
        bytes.erase(0, bytes.size() - keptBytes);
        cut = true;
    }
    std::string output = repairUtf8(bytes);
    // A cut output has no beginning of its own to trim.
    output = cut ? output.substr(0, trimmedEnd(output, 0)) : trimUnicodeWhitespace(output);
    if (!timedOut) return {reaped.status, std::move(output), reaped.exited};
    std::string name = lastPathComponent(path);
    if (output.empty()) return {ProcessResult::kTimedOut, name + " timed out"};
    return {ProcessResult::kTimedOut, output + "\n(" + name + " timed out)"};
}

}  // namespace

ProcessResult runProcess(const std::string& path, const std::vector<std::string>& arguments,
                         std::optional<std::chrono::duration<double>> timeout, int standardError) {
    return runChild(path, arguments, timeout, standardError, 0);
}

ProcessResult runProcessKeepingTail(const std::string& path, const std::vector<std::string>& arguments,
                                    std::chrono::duration<double> timeout, size_t keptBytes) {
    return runChild(path, arguments, timeout, -1, std::max<size_t>(keptBytes, 1));
}

}  // namespace tessarine
