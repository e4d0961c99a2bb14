#include "app/volumes/system/fs_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "app/runtime/mount_texts.h"
#include "app/volumes/system/kernel_mounts.h"
#include "base/errors/platform_error.h"
#include "base/values/storage_names.h"
#include "platform/defaults/user_defaults.h"
#include "platform/disks/host_unmount.h"
#include "platform/files/mount_root.h"
#include "platform/files/own_executable.h"
#include "platform/files/path_names.h"
#include "platform/process/run_process.h"
#include "platform/process/session_spawn.h"
#include "platform/text/decimal_number.h"
#include "registry/sector_probe_registry.h"
#include "registry/storage_identity.h"

extern char** environ;

namespace tessarine {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kInstalledHost = "/usr/libexec/tessarine/tessarinefs";
constexpr int kLastSuffix = 32;
constexpr size_t kReadyLineLimit = 1 << 16;

[[noreturn]] void fail(int code) { throw PlatformError::posix(code); }

[[noreturn]] void failWith(int code, std::string text) {
    throw PlatformError(kPOSIXErrorDomain, PlatformError::knownPosixCode(code), std::move(text));
}

bool isFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::chrono::milliseconds remaining(SteadyClock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// Makes the missing folders of an absolute path, 0700 each.
void makeFolders(const std::string& path, mode_t mode = 0700) {
    if (path.empty() || path.front() != '/') fail(EINVAL);
    size_t at = 1;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        const std::string prefix = path.substr(0, slash);
        if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) fail(errno);
        at = slash + 1;
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) fail(errno);
    if (!S_ISDIR(info.st_mode)) fail(ENOTDIR);
}

// The user a mount is made for passes through the mount root to the mount
// (search alone: the folder lists for root only), also when an earlier mount
// of root's made it closed.
void letThrough(const std::string& root) {
    // Through a descriptor of the folder itself: never a link's target.
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_uid == 0 && (info.st_mode & 0011) != 0011)
        ::fchmod(fd, (info.st_mode & 07777) | 0011);
    ::close(fd);
}

std::set<std::string> mountedPoints() {
    std::set<std::string> points;
    for (const auto& entry : KernelMountTable::parse(*currentMountInfoText())) points.insert(entry.point);
    return points;
}

// An empty folder of ours that nothing is mounted on: a leftover to reuse.
bool reusableLeftover(const std::string& path, const std::set<std::string>& points) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
    if (points.count(path)) return false;
    DIR* folder = ::opendir(path.c_str());
    if (!folder) return false;
    bool empty = true;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(folder);
    return empty;
}

// The folder the volume is mounted on: the name, else the name with " (2)"
// to " (32)", made 0700 or reused when an empty leftover.
std::string claimFolder(const std::string& root, const std::string& name) {
    const auto points = mountedPoints();
    for (int suffix = 1; suffix <= kLastSuffix; ++suffix) {
        const std::string candidate = root + "/" + (suffix == 1 ? name : name + " (" + std::to_string(suffix) + ")");
        if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
        if (errno != EEXIST) fail(errno);
        if (reusableLeftover(candidate, points)) return candidate;
    }
    fail(EEXIST);
}

// A folder name that stays one component below the root.
std::string safeFolderName(std::string name) { return isSingleComponentName(name) ? name : "Tessarine"; }

std::string sourceFolderName(const std::string& source) {
    auto url = StorageURL::parse(source);
    return safeFolderName(mountVolumeName(url ? url->path() : source));
}

// The raw volume's name when the application handed this ".tvc" file over
// for native use: the registration the host's probe would find in the store.
// Nothing when there is none or it does not hold for the file, as the probe
// then names no raw volume either.
std::string rawVolumeNameOrEmpty(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {};
    std::optional<SectorProbeSourceIdentity> identity;
    try {
        identity = SectorProbeSourceIdentity::fromDescriptor(fd);
    } catch (...) {
    }
    ::close(fd);
    if (!identity) return {};
    try {
        const auto registration = SectorProbeRegistry::loadRegistration(identity->sourceKey(), true);
        if (!registration) return {};
        registration->verifySource(*identity);
        return "Tessarine RAW " + registration->requestID.text();
    } catch (...) {
        return {};
    }
}

// The first JSON line of a probe's output that holds "ok"; none when there is none.
std::optional<nlohmann::json> probeLine(const std::string& output) {
    size_t at = 0;
    while (at < output.size()) {
        size_t end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        auto line = nlohmann::json::parse(output.substr(at, end - at), nullptr, false);
        at = end + 1;
        if (line.is_object() && line.contains("ok")) return line;
    }
    return std::nullopt;
}

std::optional<std::string> textMember(const nlohmann::json& line, const char* key) {
    auto found = line.find(key);
    if (found == line.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The host's error line as the error it reports.
[[noreturn]] void failWithLine(const nlohmann::json& line, int fallback, std::string fallbackText) {
    if (line.is_object() && line.contains("domain") && line["domain"].is_string() && line.contains("code") &&
        line["code"].is_number_integer())
        throw PlatformError(line["domain"].get<std::string>(), line["code"].get<int>(), textMember(line, "message"));
    failWith(fallback, std::move(fallbackText));
}

// The name the host's probe gives a raw volume, else the source's own name.
// The host names a raw volume only for a handed-over ".tvc" file, so a
// regular file is named here without starting it; other sources (devices,
// links) are left to its probe.
std::string folderNameFor(const std::string& host, const std::string& source, SteadyClock::time_point deadline) {
    struct stat info {};
    if (::lstat(source.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        if (hasContainerExtension(source)) {
            if (auto raw = rawVolumeNameOrEmpty(source); !raw.empty()) return safeFolderName(raw);
        }
        return sourceFolderName(source);
    }
    const auto probed = runProcess(host, {"probe", source}, std::chrono::duration<double>(remaining(deadline)));
    if (probed.status == ProcessResult::kTimedOut) fail(ETIMEDOUT);
    if (const auto line = probeLine(probed.output); line && line->value("ok", false)) {
        if (const auto name = textMember(*line, "name"); name && name->starts_with("Tessarine RAW "))
            return safeFolderName(*name);
    }
    return sourceFolderName(source);
}

// The name "probe --image FILE" gives the volume, by the folder rules (an
// unrecognised image has none: "Tessarine"). Throws the probe's error line.
std::string imageFolderName(const std::string& host, const std::string& image, SteadyClock::time_point deadline) {
    const auto probed =
        runProcess(host, {"probe", "--image", image}, std::chrono::duration<double>(remaining(deadline)));
    if (probed.status == ProcessResult::kTimedOut) fail(ETIMEDOUT);
    const auto line = probeLine(probed.output);
    if (line && line->at("ok") == false) failWithLine(*line, EIO, probed.output);
    return safeFolderName(line ? textMember(*line, "name").value_or("") : "");
}

// Spawns the host in a session of its own (it outlives the caller) with
// `readyFd` as its descriptor 3 and nothing else open.
pid_t spawnHost(const std::string& host, const std::vector<std::string>& arguments, int readyFd) {
    std::vector<std::string> argv = {host};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    for (auto& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_adddup2(&actions, readyFd, 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    const SessionSpawnAttributes attributes;
    pid_t pid = -1;
    const int error = posix_spawn(&pid, host.c_str(), &actions, attributes.get(), pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) failWith(error, "The file-system host could not be started.");
    return pid;
}

// Waits for the host until the deadline, then ends its session's process
// group (SIGTERM, SIGKILL 2 s later) and waits for it. Answers the wait status.
int reap(pid_t pid, SteadyClock::time_point deadline) {
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0 && errno != EINTR) return 0;
        if (SteadyClock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(-pid, SIGTERM);
    const auto hard = SteadyClock::now() + std::chrono::seconds(2);
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0 && errno != EINTR) return 0;
        if (SteadyClock::now() >= hard) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::string exitText(int status) {
    if (WIFSIGNALED(status))
        return "The file-system host was ended by signal " + std::to_string(WTERMSIG(status)) +
               " before it reported the mount.";
    return "The file-system host ended with status " + std::to_string(WEXITSTATUS(status)) +
           " before it reported the mount.";
}

// Reads one line from `fd` until the deadline: the line, none at end of file.
std::optional<std::string> readLine(int fd, SteadyClock::time_point deadline, bool& timedOut) {
    std::string line;
    timedOut = false;
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        const int wait = int(std::min<int64_t>(remaining(deadline).count(), INT_MAX));
        const int polled = ::poll(&ready, 1, wait);
        if (polled < 0 && errno == EINTR) continue;
        if (polled == 0) {
            timedOut = true;
            return std::nullopt;
        }
        char buffer[4096];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        line.append(buffer, size_t(got));
        if (const size_t end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
        if (line.size() > kReadyLineLimit) return line;
    }
}

// Takes the folder away after a failed attempt; a mount the host left on it
// is detached first.
void removeFolder(const std::string& folder) {
    if (::rmdir(folder.c_str()) == 0 || errno != EBUSY) return;
    ::umount2(folder.c_str(), MNT_DETACH);
    ::rmdir(folder.c_str());
}

void checkOptions(const std::vector<std::string>& options) {
    for (size_t i = 0; i < options.size(); ++i) {
        if (options[i] == "-r") continue;
        if (options[i] == "-o" && i + 1 < options.size() && !options[i + 1].empty() && options[i + 1][0] != '-') {
            ++i;
            continue;
        }
        fail(EINVAL);
    }
}

}  // namespace

std::optional<std::pair<uid_t, gid_t>> invokingUser() {
    if (::geteuid() != 0) return std::nullopt;
    auto number = [](const char* name) -> std::optional<uint32_t> {
        const char* text = std::getenv(name);
        return text ? decimalId(text) : std::nullopt;
    };
    const auto uid = number("SUDO_UID");
    const auto gid = number("SUDO_GID");
    // sudo run by root itself names root: a mount of root's own.
    if (!uid || !gid || *uid == 0 || *gid == 0) return std::nullopt;
    return std::pair<uid_t, gid_t>(*uid, *gid);
}

std::optional<std::string> fileSystemHostPath() {
    if (const char* configured = std::getenv("TESSARINE_FS_EXE"); configured && *configured)
        return isFile(configured) ? std::optional<std::string>(configured) : std::nullopt;
    if (auto beside = besideOwnExecutable("tessarinefs")) return beside;
    if (isFile(kInstalledHost)) return std::string(kInstalledHost);
    return std::nullopt;
}

int checkFileSystemHost(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return errno;
    if (!S_ISREG(info.st_mode) || !(info.st_mode & S_IXUSR)) return EPERM;
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) return EPERM;
    if (info.st_mode & (S_IWGRP | S_IWOTH)) return EPERM;
    return 0;
}

std::string liveMountRoot() { return mountRoot(UserDefaults::standard().stringValue("MountRoot")); }

FSClient::FSClient(Configuration configuration) : configuration_(std::move(configuration)) {}

FSClient FSClient::live() {
    auto host = fileSystemHostPath();
    if (!host) failWith(ENOENT, "The file-system host tessarinefs is not installed.");
    if (int error = checkFileSystemHost(*host)) failWith(error, "The file-system host " + *host + " is not trusted.");
    return FSClient({*host, liveMountRoot()});
}

std::string FSClient::mount(const std::string& source, bool readOnly, const std::vector<std::string>& options,
                            const std::optional<std::string>& folderName) const {
    const auto deadline = SteadyClock::now() + configuration_.bound;
    checkOptions(options);
    if (source.empty() || source.front() == '-' || source.find('\0') != std::string::npos) fail(EINVAL);
    if (int error = checkFileSystemHost(configuration_.hostPath)) fail(error);
    return mountInFolder(
        folderName ? safeFolderName(*folderName) : folderNameFor(configuration_.hostPath, source, deadline), readOnly,
        options, {source}, deadline);
}

std::string FSClient::mountImage(const std::string& image) const {
    const auto deadline = SteadyClock::now() + configuration_.bound;
    if (image.empty() || image.find('\0') != std::string::npos) fail(EINVAL);
    if (int error = checkFileSystemHost(configuration_.hostPath)) fail(error);
    return mountInFolder(imageFolderName(configuration_.hostPath, image, deadline), true, {}, {"--image", image},
                         deadline);
}

std::string FSClient::mountInFolder(const std::string& name, bool readOnly, const std::vector<std::string>& options,
                                    const std::vector<std::string>& source,
                                    std::chrono::steady_clock::time_point deadline) const {
    const auto user = invokingUser();
    makeFolders(configuration_.mountRoot, user ? 0711 : 0700);
    const std::string folder = claimFolder(configuration_.mountRoot, name);

    std::vector<std::string> arguments = {"mount"};
    if (readOnly) arguments.push_back("-r");
    if (user) {
        letThrough(configuration_.mountRoot);
        arguments.insert(arguments.end(),
                         {"-o", "uid=" + std::to_string(user->first) + ",gid=" + std::to_string(user->second)});
    }
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), source.begin(), source.end());
    arguments.insert(arguments.end(), {folder, "--ready-fd", "3"});

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        const int error = errno;
        removeFolder(folder);
        fail(error);
    }
    // Above the standard descriptors and 3, so that the dup2 to 3 always
    // makes a fresh descriptor without close-on-exec.
    const int writeEnd = ::fcntl(pipeFds[1], F_DUPFD_CLOEXEC, 10);
    ::close(pipeFds[1]);
    pid_t pid = -1;
    try {
        if (writeEnd < 0) fail(errno);
        pid = spawnHost(configuration_.hostPath, arguments, writeEnd);
    } catch (...) {
        if (writeEnd >= 0) ::close(writeEnd);
        ::close(pipeFds[0]);
        removeFolder(folder);
        throw;
    }
    ::close(writeEnd);
    bool timedOut = false;
    const auto line = readLine(pipeFds[0], deadline, timedOut);
    ::close(pipeFds[0]);

    if (!line) {
        const int status = reap(pid, timedOut ? SteadyClock::now() : deadline);
        removeFolder(folder);
        if (timedOut) failWith(ETIMEDOUT, "The file-system host did not report the mount in time.");
        failWith(EIO, exitText(status));
    }
    const auto ready = nlohmann::json::parse(*line, nullptr, false);
    if (ready.is_object() && ready.value("ok", false) && ready.contains("mountPoint") &&
        ready["mountPoint"].is_string()) {
        // The host serves the volume until it is unmounted; its status is
        // collected when it ends.
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        return ready["mountPoint"].get<std::string>();
    }
    const int status = reap(pid, deadline);
    removeFolder(folder);
    failWithLine(ready, EIO, exitText(status));
}

void unmountAndEject(const std::string& mountPoint, std::chrono::milliseconds hostWait) {
    bool served = false;
    bool mounted = false;
    for (const auto& entry : KernelMountTable::parse(*currentMountInfoText())) {
        if (entry.point != mountPoint) continue;
        mounted = true;
        served = entry.filesystem == "tessarine";
    }
    if (!mounted) fail(EINVAL);
    HostUnmountOptions options;
    options.served = served;
    options.hostWait = hostWait;
    const std::optional<HostUnmountFailure> failure = unmountAndWaitForHost(mountPoint, options);
    if (!failure) return;
    if (failure->step != HostUnmountFailure::Step::tool) fail(failure->error);
    if (failure->tool.status == ProcessResult::kTimedOut) fail(ETIMEDOUT);
    if (failure->tool.output.find("busy") != std::string::npos) fail(EBUSY);
    failWith(EIO, failure->tool.output);
}

}  // namespace tessarine
