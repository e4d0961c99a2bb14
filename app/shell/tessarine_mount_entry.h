#pragma once

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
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

// What the process entry starts its modes with. A mode whose part is left
// empty is not available in this build.
struct TessarineMountServices {
    Edition edition = Edition::localReader;
    // Where volumes are mounted (absolute, no trailing slash).
    std::function<std::string()> mountRoot;
    // The volume manager's command-line face, made on first use.
    std::function<std::unique_ptr<CommandLineVolumes>()> makeVolumes;
    // The protection client and its self-test runners; none: not available.
    std::unique_ptr<StorageGuardCommandServices> protection;
    std::function<QCoro::Task<FSKitRegistrationResult>()> ensureCurrent;
    // The lifecycle owner of one native session ("--retire-native-tvc");
    // returns when it is done, throws when it must stop.
    std::function<QCoro::Task<void>(Uuid request, SectorProbeWorkerIdentity parent)> runNativeLifecycleOwner;
    // The diagnostics of the full edition (the localReader edition refuses
    // them first): the hand-over item audit of "--audit-native-tvc" and the
    // lifecycle test harness of "--tvc-lifecycle-p4".
    NativeSessionItemsAudit auditNativeSessionItems;
    NativeP4Diagnostic runNativeP4Diagnostic;
    // The sector diagnostic of "--tvc-sector-p0" (full edition) and the
    // activity log it prints.
    SectorP0Diagnostic runSectorP0Probe;
    std::function<std::string()> activityLog;
    // The service and the engine of "--diagnose-exfat-copy" and
    // "--diagnose-exfat-cleanup", for the mount root given.
    std::function<std::unique_ptr<ExFATDiagnosticServices>(std::string mountRoot)> exfatDiagnostics;
    // The protection service's unit and this build's versions of it, for
    // the activation mode.
    std::function<ServiceManager()> guardServiceManager;
    // "--diagnose-managed-reply-loss" (full edition) over its prepared
    // folder: its alerts need windows. It ends the process.
    std::function<void(int argc, char** argv, std::string folder)> runReplyLossDiagnostic;
    // The windowed application (no arguments, files, URLs, "--service",
    // "--storage-guard-notice"); answers the exit status.
    std::function<int(int argc, char** argv, WindowedLaunchRequest request)> runWindowedApplication;
};

// The summary a lone "--help" prints.
std::string tessarineMountUsage();

// Reads the arguments once, selects the one mode they ask for, and runs it;
// every mode ends the process. Call first thing in main, on the main thread.
int runTessarineMount(int argc, char** argv, TessarineMountServices services);

}  // namespace tessarine
