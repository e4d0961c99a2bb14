#include "guard/control/notice_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include "guard/control/ordinary_users.h"
#include "platform/ipc/peer_process.h"
#include "platform/log/unified_log.h"

extern char** environ;

namespace tessarine {
namespace {

constexpr const char* kSystemdRun = "/usr/bin/systemd-run";

std::optional<uint32_t> activeSeatUser() {
    uid_t uid = 0;
    if (sd_seat_get_active("seat0", nullptr, &uid) < 0) return std::nullopt;
    return uint32_t(uid);
}

// The service blocks its stop signals on every thread: the child gets a clean
// mask and default dispositions, /dev/null for its standard streams and no
// other descriptor.
std::optional<pid_t> spawnQuietly(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return std::nullopt;
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    // Nothing of the service's reaches a user's session, CLOEXEC or not.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGTERM, SIGINT, SIGPIPE, SIGHUP}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = -1;
    const int error = posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) return std::nullopt;
    return child;
}

}  // namespace

StorageGuardNoticeLaunchSystem StorageGuardNoticeLaunchSystem::live() {
    return {activeSeatUser, spawnQuietly, [](pid_t pid, int signal) { ::kill(pid, signal); }};
}

StorageGuardDenialUILauncher::StorageGuardDenialUILauncher(StorageGuardNoticeLaunchSystem system,
                                                           std::shared_ptr<MonotonicClock> clock)
    : system_(std::move(system)), queue_("com.ombrix.tessarinemount.guard.notice-launch", std::move(clock)) {}

void StorageGuardDenialUILauncher::setApplication(std::string path) {
    queue_.async([this, path = std::move(path)]() mutable { application_ = std::move(path); });
}

void StorageGuardDenialUILauncher::wake(uint32_t uid) {
    queue_.async([this, uid] { launch(uid); });
}

bool StorageGuardDenialUILauncher::isConsoleUser(uint32_t uid) const {
    const auto console = system_.consoleUser();
    return console && *console == uid;
}

// Only a child still listed is waited for: once reaped its pid may belong to
// another child of the service.
bool StorageGuardDenialUILauncher::stillRunning(uint32_t uid, pid_t pid) {
    auto entry = processes_.find(uid);
    if (entry == processes_.end() || entry->second != pid) return false;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == 0) return true;
    processes_.erase(entry);
    return false;
}

// Every failed step ends the attempt silently; the next evaluation tries again.
void StorageGuardDenialUILauncher::launch(uint32_t uid) {
    if (::geteuid() != 0 || !isOrdinaryUser(uid) || !application_) return;
    if (!isConsoleUser(uid)) return;
    const uint64_t attempt = now();
    auto running = processes_.find(uid);
    if (running != processes_.end() && stillRunning(uid, running->second)) return;
    if (!eligibility_.allows(uid, attempt)) return;
    if (!wakeGate_.admit(uid, attempt)) return;
    unifiedLog("com.ombrix.tessarinemount.guard", "notice-delivery", LogLevel::notice,
               "Warning UI wake attempt admitted");
    // Only a binary that root alone can replace is started in a user's session.
    if (!rootControlledBinary(*application_)) return;
    if (!eligibility_.allows(uid, now()) || !isConsoleUser(uid)) return;
    const std::string id = std::to_string(uid);
    const auto child = system_.spawn({kSystemdRun, "--user", "--machine=" + id + "@.host", "--collect", "--quiet", "--",
                                      *application_, "--storage-guard-notice"});
    if (!child) return;
    processes_[uid] = *child;
    queue_.postAfter(kLaunchBound, [this, uid, pid = *child] { bound(uid, pid); });
}

void StorageGuardDenialUILauncher::bound(uint32_t uid, pid_t pid) {
    if (!stillRunning(uid, pid)) return;
    system_.signal(pid, SIGTERM);
    queue_.postAfter(kTerminationGrace, [this, uid, pid] {
        if (!stillRunning(uid, pid)) return;
        system_.signal(pid, SIGKILL);
        // Reaped once it is gone, here or at the user's next attempt.
        queue_.postAfter(kTerminationGrace, [this, uid, pid] { stillRunning(uid, pid); });
    });
}

}  // namespace tessarine
