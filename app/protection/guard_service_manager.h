#pragma once

// The protection service's systemd unit, as the application sees it and asks
// systemd to change it: the application never installs the service, it asks
// for the unit to be enabled and started, or restarted, and systemd asks the
// desktop's polkit agent for an administrator. Every call blocks (it runs a
// program or reads /proc): call it off the main actor. Programs run by
// posix_spawn with an argument vector, never a shell.

#include <chrono>
#include <cstdint>
#include <string>

#include "guard/protocol/guard_version.h"

namespace tessarine {

// What "systemctl show" tells of the unit.
struct GuardServiceUnit {
    std::string loadState;      // "loaded", "not-found", "masked", ...
    std::string unitFileState;  // "enabled", "disabled", ... (empty when not found)
    std::string activeState;    // "active", "inactive", "failed", ...
    int64_t mainPID = 0;        // 0 when no process runs

    // The unit file exists (it may still be masked or broken).
    bool installed() const;
    // Loaded, enabled and running: the one usable registration.
    bool enabledAndActive() const;
};

// Whether the running service process runs the installed binary: `stale`
// after the binary was replaced without a restart; `unknown` when there is no
// process or its executable cannot be seen (only root may look at a root
// process's executable).
enum class RunningGuardBinary { installed, stale, unknown };

class ServiceManager {
public:
    struct Configuration {
        std::string systemctl = "/usr/bin/systemctl";
        // Present exactly when systemd is the init system.
        std::string systemdRuntimeDirectory = "/run/systemd/system";
        std::string unit = "tessarine-guard.service";
        // The installed service binary.
        std::string guardExecutable;
        std::chrono::duration<double> timeout{10.0};
        // A request that waits for a person at the polkit agent.
        std::chrono::duration<double> requestTimeout{180.0};
    };

    explicit ServiceManager(Configuration configuration) : configuration_(std::move(configuration)) {}
    const Configuration& configuration() const noexcept { return configuration_; }

    // Whether systemd runs this system at all.
    bool running() const;
    // "systemctl show <unit> -p LoadState,UnitFileState,ActiveState,MainPID".
    // Throws a PlatformError (POSIX domain) when systemctl cannot be run, fails
    // or answers without the four properties.
    GuardServiceUnit showUnit() const;
    // "<guardExecutable> --version". Throws a PlatformError like showUnit.
    StorageGuardVersion installedVersion() const;
    // Compares the executable of process `pid` with the installed binary by
    // device and inode.
    RunningGuardBinary runningBinary(int64_t pid) const;
    // "systemctl enable --now <unit>" (first install) or "systemctl restart
    // <unit>" (the installed binary replaced the running one): systemctl's
    // exit status, or ProcessResult's negative codes when it did not run.
    int activate(bool firstInstall) const;

private:
    Configuration configuration_;
};

}  // namespace tessarine
