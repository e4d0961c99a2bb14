#pragma once

#include <QCoro/QCoroTask>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/protection/guard_service_manager.h"
#include "app/shell/command_line_volumes.h"
#include "app/shell/exfat_diagnostic_modes.h"
#include "app/shell/native_container_modes.h"
#include "app/shell/protection_command_output.h"
#include "app/shell/sector_p0_mode.h"
#include "app/shell/windowed_launch.h"
#include "base/values/uuid.h"
#include "platform/edition/edition.h"
#include "registry/hand_over_records.h"

namespace tessarine {

// What the file-system module registration check found.
struct FSKitRegistrationResult {
    enum class Kind { failed, notInstalled, current, refreshed };
    Kind kind = Kind::failed;
    std::string message;  // failed
};

// "FSKit registration: <result>; uid=<uid> euid=<euid>"; failed reads
// failed("<message>").
std::string fileSystemRegistrationLine(const FSKitRegistrationResult& result, unsigned uid, unsigned euid);

// What the process entry starts its modes with. A mode whose part this
// build lacks is not available: its query answers false, and its members are
// never called.
class TessarineMountServices {
public:
    virtual ~TessarineMountServices() = default;

    Edition edition = Edition::localReader;
    // Where volumes are mounted (absolute, no trailing slash), or empty.
    virtual std::string mountRoot() = 0;
    // The volume manager's command-line face, made on first use.
    virtual bool hasVolumes() const = 0;
    virtual std::unique_ptr<CommandLineVolumes> makeVolumes() = 0;
    // The protection client and its self-test runners, or none.
    virtual StorageGuardCommandServices* protection() = 0;
    virtual bool hasEnsureCurrent() const = 0;
    virtual QCoro::Task<FSKitRegistrationResult> ensureCurrent() = 0;
    // The lifecycle owner of one native session ("--retire-native-tvc");
    // returns when it is done, throws when it must stop.
    virtual bool hasNativeLifecycleOwner() const = 0;
    virtual QCoro::Task<void> runNativeLifecycleOwner(Uuid request, SectorProbeWorkerIdentity parent) = 0;
    // The diagnostics of the full edition (the localReader edition refuses
    // them first): the hand-over item audit of "--audit-native-tvc" and the
    // lifecycle test harness of "--tvc-lifecycle-p4".
    virtual bool hasNativeSessionItemsAudit() const = 0;
    virtual std::map<std::string, bool> auditNativeSessionItems(
        const SectorProbeRegistration& registration, const std::optional<SectorProbeBlockIdentity>& identity) = 0;
    virtual bool hasNativeP4Diagnostic() const = 0;
    virtual QCoro::Task<void> runNativeP4Diagnostic(std::string root, std::string stage, CommandLinePassword password,
                                                    bool block) = 0;
    // The sector diagnostic of "--tvc-sector-p0" (full edition) and the
    // activity log it prints.
    virtual bool hasSectorP0Probe() const = 0;
    virtual QCoro::Task<std::string> runSectorP0Probe(std::string path, CommandLinePassword password, bool block,
                                                      bool readOnly) = 0;
    virtual std::string activityLog() = 0;
    // The service and the engine of "--diagnose-exfat-copy" and
    // "--diagnose-exfat-cleanup", for the mount root given.
    virtual bool hasExFATDiagnostics() const = 0;
    virtual std::unique_ptr<ExFATDiagnosticServices> exfatDiagnostics(std::string mountRoot) = 0;
    // The protection service's unit and this build's versions of it, for
    // the activation mode.
    virtual bool hasGuardServiceManager() const = 0;
    virtual ServiceManager guardServiceManager() = 0;
    // "--diagnose-managed-reply-loss" (full edition) over its prepared
    // folder: its alerts need windows. It ends the process.
    virtual bool hasReplyLossDiagnostic() const = 0;
    virtual void runReplyLossDiagnostic(int argc, char** argv, std::string folder) = 0;
    // The windowed application (no arguments, files, URLs, "--service",
    // "--storage-guard-notice"); answers the exit status.
    virtual bool hasWindowedApplication() const = 0;
    virtual int runWindowedApplication(int argc, char** argv, WindowedLaunchRequest request) = 0;
};

// The summary a lone "--help" prints.
std::string tessarineMountUsage();

// Reads the arguments once, selects the one mode they ask for, and runs it;
// every mode ends the process. Call first thing in main, on the main thread.
int runTessarineMount(int argc, char** argv, TessarineMountServices& services);

}  // namespace tessarine
