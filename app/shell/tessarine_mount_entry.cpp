/*
 * Selects one mode from the process arguments and runs it to the end of the process. A mode whose
 * service is absent stops with a message and status 1. Most others start a coroutine or a queued
 * request under runMainLoop; it gathers the result, prints it and calls endProcess itself, so the
 * loop is not expected to return. Arguments that select no mode are tried last as a windowed
 * launch. The services object is passed by reference into tasks and callbacks and must stay alive
 * until the process ends.
 */
#include "app/shell/tessarine_mount_entry.h"

#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>

#include <cstdlib>
#include <vector>

#include "app/runtime/blocking_work.h"
#include "app/runtime/main_actor.h"
#include "app/shell/command_line.h"
#include "app/shell/command_line_password.h"
#include "app/shell/guard_prototype_mode.h"
#include "app/shell/mount_eject_modes.h"
#include "app/shell/process_end.h"
#include "app/volumes/native/native_lifecycle_owner_mode.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/files/path_names.h"
#include "platform/thread/main_thread.h"

namespace tessarine {
namespace {

constexpr std::string_view kRefusedDiagnostic =
    "This diagnostic operation is unavailable in the local read-only edition.\n";

[[noreturn]] void notAvailable(std::string_view what) {
    writeStandardError("tessarine-mount: " + std::string(what) + " is not available in this build\n");
    endProcess(1);
}

// A variable that is set but empty counts as missing. QT_QPA_PLATFORM alone is enough, so a run
// with a chosen Qt platform passes even without a display server.
bool hasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

// The main actor's loop for a task mode: the task ends the process.
int runMainLoop(int argc, char** argv, const std::function<void()>& start) {
    // Qt keeps a reference to argc and uses argv for as long as the application object exists;
    // both live in this frame until exec() returns.
    QCoreApplication application(argc, argv);
    registerMainActor();
    // A QCoro task runs at once up to its first suspension, so start() does the early part of the
    // work before the loop turns. What follows a suspension is resumed by the loop, which is why
    // the application and the main actor are set up first.
    start();
    QCoreApplication::exec();
    return 0;
}

// The coroutine owns the volumes because runCommandLineMount gets them by reference: they have to
// live across the suspension, after the lambda that started the task has returned.
QCoro::Task<> mountTask(std::unique_ptr<CommandLineVolumes> volumes, command_mode::Mount request) {
    auto mounting = runCommandLineMount(*volumes, std::move(request), printLine);
    const int status = co_await std::move(mounting);
    endProcess(status);
}

QCoro::Task<> ejectTask(std::unique_ptr<CommandLineVolumes> volumes, std::string path) {
    auto ejecting = runCommandLineEject(*volumes, std::move(path), printLine);
    const int status = co_await std::move(ejecting);
    endProcess(status);
}

QCoro::Task<> refreshTask(TessarineMountServices& services) {
    auto checking = services.ensureCurrent();
    const FSKitRegistrationResult result = co_await std::move(checking);
    printLine(fileSystemRegistrationLine(result, ::getuid(), ::geteuid()));
    // Both an already current and a newly refreshed registration give status 0; failed and
    // notInstalled give 1. The line is printed in all four cases.
    const bool current = result.kind == FSKitRegistrationResult::Kind::current ||
                         result.kind == FSKitRegistrationResult::Kind::refreshed;
    endProcess(current ? 0 : 1);
}

// The owner's status: 0 when it returned, 1 after its stop line.
QCoro::Task<> ownerTask(TessarineMountServices& services, Uuid request, SectorProbeWorkerIdentity parent) {
    // The exception is kept and handled after the try block, so the stop line and status 1 are
    // chosen in one place and a normal return falls through to status 0.
    std::exception_ptr stopped;
    try {
        auto owning = services.runNativeLifecycleOwner(request, parent);
        co_await std::move(owning);
    } catch (...) {
        stopped = std::current_exception();
    }
    if (stopped) {
        writeStandardError(nativeLifecycleOwnerStopLine(stopped));
        endProcess(1);
    }
    endProcess(0);
}

QCoro::Task<> auditTask(TessarineMountServices& services, Uuid session) {
    // Adapts the service method to the function type the audit mode expects. It is called from
    // that mode's blocking job, so it runs off the main thread.
    NativeSessionItemsAudit audit = [&services](const SectorProbeRegistration& registration,
                                                const std::optional<SectorProbeBlockIdentity>& identity) {
        return services.auditNativeSessionItems(registration, identity);
    };
    auto auditing = runNativeSessionAudit(session, std::move(audit), printLine, STDIN_FILENO);
    const int status = co_await std::move(auditing);
    endProcess(status);
}

// The request is taken by value, so its strings can be moved out here while the selected mode in
// runTessarineMount stays untouched.
QCoro::Task<> p4Task(TessarineMountServices& services, command_mode::TVCLifecycleP4 request) {
    NativeP4Diagnostic diagnostic = [&services](std::string root, std::string stage, CommandLinePassword password,
                                                bool block) {
        return services.runNativeP4Diagnostic(std::move(root), std::move(stage), std::move(password), block);
    };
    auto running = runNativeP4Mode(std::move(diagnostic), std::move(request.root), std::move(request.stage),
                                   request.blockTransport, printLine, STDIN_FILENO);
    const int status = co_await std::move(running);
    endProcess(status);
}

QCoro::Task<> sectorP0Task(TessarineMountServices& services, command_mode::SectorP0 request) {
    SectorP0Diagnostic diagnostic = [&services](std::string path, CommandLinePassword password, bool block,
                                                bool readOnly) {
        return services.runSectorP0Probe(std::move(path), std::move(password), block, readOnly);
    };
    // request.readWrite is passed on as it is; runSectorP0Mode inverts it, so the lambda above
    // receives read-only. A read-write request therefore reaches runSectorP0Probe with readOnly
    // false.
    auto running = runSectorP0Mode(
        std::move(diagnostic), [&services] { return services.activityLog(); }, std::move(request.path),
        request.blockTransport, request.readWrite, printLine, STDIN_FILENO);
    const int status = co_await std::move(running);
    endProcess(status);
}

// An exFAT diagnostic's body off the main thread, then its line and status.
struct ExFATDiagnosticEnd {
    std::string line;
    bool passed = false;
};

QCoro::Task<> exfatTask(std::function<ExFATDiagnosticEnd()> body) {
    // The body blocks, so it runs on a pool thread; the line is printed and the process ended only
    // once its result is back.
    const ExFATDiagnosticEnd end = co_await runBlockingWork(WorkPriority::utility, std::move(body));
    printLineFlushed(end.line);
    endProcess(end.passed ? 0 : 1);
}

// Works for each output type that has an encodeJSON overload and a passed member. The encoding is
// handed over as a callable, so diagnosticReportLine decides when it runs.
template <typename Output>
ExFATDiagnosticEnd exfatDiagnosticEnd(const Output& output) {
    return {diagnosticReportLine([&] { return encodeJSON(output); }), output.passed};
}

const char* caseName(FSKitRegistrationResult::Kind kind) {
    switch (kind) {
        case FSKitRegistrationResult::Kind::failed:
            return "failed";
        case FSKitRegistrationResult::Kind::notInstalled:
            return "notInstalled";
        case FSKitRegistrationResult::Kind::current:
            return "current";
        case FSKitRegistrationResult::Kind::refreshed:
            return "refreshed";
    }
    return "failed";
}

}  // namespace

// The message appears only for a failure: with the message "denied", uid 1000 and euid 0 the line
// is FSKit registration: failed("denied"); uid=1000 euid=0. The other kinds give just their name.
std::string fileSystemRegistrationLine(const FSKitRegistrationResult& result, unsigned uid, unsigned euid) {
    std::string text = caseName(result.kind);
    if (result.kind == FSKitRegistrationResult::Kind::failed) text += "(\"" + result.message + "\")";
    return "FSKit registration: " + text + "; uid=" + std::to_string(uid) + " euid=" + std::to_string(euid);
}

// The text ends with a newline. The callers that use writeStandardError rely on it, and the help
// mode removes it before printLine adds its own.
std::string tessarineMountUsage() {
    return "Usage: tessarine-mount --mount STORAGE [--read-only] [--key-file FILE]... [--private-key FILE]\n"
           "       tessarine-mount --eject PATH\n"
           "       tessarine-mount --storage-guard-status\n"
           "       tessarine-mount --set-storage-file-protection on|off\n"
           "       tessarine-mount --help\n"
           "\n"
           "  --mount STORAGE   open the container or archive STORAGE and mount it\n"
           "                    (read-only in this edition); prints the activity log,\n"
           "                    then \"mounted at\" and the mount point\n"
           "  --read-only       mount read-only\n"
           "  --key-file FILE   use FILE as a key file of the storage (repeat it for\n"
           "                    each key file, in any order)\n"
           "  --private-key FILE\n"
           "                    open the storage's public-key slot with the private key\n"
           "                    in FILE, a PKCS #12 file (.p12, .pfx); the password is\n"
           "                    then the PKCS #12 file's password\n"
           "  --eject PATH      eject what is mounted from the storage file PATH, or the\n"
           "                    volume mounted at PATH\n"
           "\n"
           "The password is never taken from the command line: it is the value of\n"
           "TVM_PASSWORD when that is set (even empty; it is removed from the environment\n"
           "at once), else it is asked for on the terminal with echo off, else it is the\n"
           "first line of standard input.\n"
           "\n"
           "Without arguments tessarine-mount starts the windowed application (with a\n"
           "display; else it prints this text). Storage files and tessarinemount: URLs\n"
           "given as arguments are opened by it, in the running instance when there is one;\n"
           "--open-storage and --storage-library (the launcher's actions) open its\n"
           "\"Open Storage…\" panel and its storage library the same way.\n"
           "\n"
           "Exit status: 0 success, 1 failure, 2 arguments of the wrong shape.\n";
}

int runTessarineMount(int argc, char** argv, TessarineMountServices& services) {
    // Has to run on the process's main thread, since it registers the calling thread as such.
    MainThread::registerCurrent();
    // Before any thread or child starts.
    takeEnvironmentPassword();
    storeProcessArguments(std::vector<std::string>(argv, argv + argc));
    const auto& arguments = processArguments();
    const std::string mountRoot = services.mountRoot();

    namespace mode = command_mode;
    // The modes below hold pointers into this object. It stays alive while runMainLoop runs,
    // because that call does not return before the loop ends.
    const CommandLineMode selected = selectCommandLineMode(arguments, services.edition, mountRoot);
    if (std::holds_alternative<mode::RefusedDiagnostic>(selected)) {
        writeStandardError(kRefusedDiagnostic);
        endProcess(1);
    }
    if (auto* replyLoss = std::get_if<mode::ReplyLossDiagnostic>(&selected)) {
        // The three checks go from the arguments to the display to the build, so a missing folder
        // gives the JSON line even where the diagnostic could not run.
        if (!replyLoss->folder) {
            printLine(R"({"passed":false,"error":"invalid_arguments"})");
            endProcess(1);
        }
        if (!hasDisplay()) {
            // Its alerts are the test: without a screen there is nothing to run.
            writeStandardError("tessarine-mount: " + std::string(kReplyLossDiagnosticOption) +
                               " shows alerts and needs a display\n");
            endProcess(1);
        }
        if (!services.hasReplyLossDiagnostic()) notAvailable(kReplyLossDiagnosticOption);
        services.runReplyLossDiagnostic(argc, argv, *replyLoss->folder);
        // Reached only if the diagnostic returns instead of ending the process itself, and then
        // counts as a failure.
        endProcess(1);
    }
    if (auto* cleanup = std::get_if<mode::ExFATCleanupDiagnostic>(&selected)) {
        if (!services.hasExFATDiagnostics()) notAvailable(kExFATCleanupDiagnosticOption);
        return runMainLoop(argc, argv, [&] {
            // The diagnostics are held in a shared_ptr because std::function needs a callable that
            // can be copied. The request is copied into the body, which runs later on a pool
            // thread.
            exfatTask(
                [request = cleanup->request, diagnostics = std::shared_ptr(services.exfatDiagnostics(mountRoot))] {
                    return exfatDiagnosticEnd(runExFATCleanupDiagnostic(request, *diagnostics));
                });
        });
    }
    if (auto* copy = std::get_if<mode::ExFATCopyDiagnostic>(&selected)) {
        if (!services.hasExFATDiagnostics()) notAvailable(kExFATCopyDiagnosticOption);
        return runMainLoop(argc, argv, [&] {
            exfatTask([request = copy->request, diagnostics = std::shared_ptr(services.exfatDiagnostics(mountRoot))] {
                return exfatDiagnosticEnd(runExFATCopyDiagnostic(request, *diagnostics));
            });
        });
    }
    if (std::holds_alternative<mode::RefreshFileSystemRegistration>(selected)) {
        if (!services.hasEnsureCurrent()) notAvailable("--refresh-filesystem-registration");
        return runMainLoop(argc, argv, [&] { refreshTask(services); });
    }
    if (auto* protection = std::get_if<mode::ProtectionCommand>(&selected)) {
        // Selecting this mode implies an option after the program name, so index 1 exists. The
        // copy names the option as typed if the command turns out to be unavailable.
        const std::string option = arguments[1];
        return runMainLoop(argc, argv, [&] {
            StorageGuardCommandServices* client = services.protection();
            // Either no protection client or a false answer, meaning its self-check runner is not
            // built in, ends with status 1. On true the loop keeps running until a completion ends
            // the process.
            if (!client || !startStorageGuardCommand(protection->command, *client)) notAvailable(option);
        });
    }
    if (auto* prototype = std::get_if<mode::GuardPrototype>(&selected)) {
        if (!services.hasGuardServiceManager())
            notAvailable(prototype->activate ? "--activate-storage-guard-prototype"
                                             : "--deactivate-storage-guard-prototype");
        // The request and its answers run on the mode's own serial queue,
        // which ends the process; it lives as long as the process.
        static SerialQueue* const worker = new SerialQueue(kGuardRequestQueueLabel);
        return runMainLoop(argc, argv, [&] {
            // The manager is fetched while the capture is built, on the main thread; only the
            // request and the exit run on the worker queue.
            worker->async([activate = prototype->activate, manager = services.guardServiceManager()] {
                endProcess(runGuardPrototypeRequest(activate, manager, storageGuardBuildVersion()));
            });
        });
    }
    if (auto* audit = std::get_if<mode::AuditNativeTVC>(&selected)) {
        if (!services.hasNativeSessionItemsAudit()) notAvailable("--audit-native-tvc");
        return runMainLoop(argc, argv, [&] { auditTask(services, audit->session); });
    }
    if (auto* harness = std::get_if<mode::TVCLifecycleP4>(&selected)) {
        if (!services.hasNativeP4Diagnostic()) notAvailable("--tvc-lifecycle-p4");
        return runMainLoop(argc, argv, [&] { p4Task(services, *harness); });
    }
    if (auto* owner = std::get_if<mode::RetireNativeTVC>(&selected)) {
        if (!services.hasNativeLifecycleOwner()) notAvailable("--retire-native-tvc");
        // The owner retires the session after everyone else is gone: a
        // hang-up sent to the group it came from must not end it first.
        ::signal(SIGHUP, SIG_IGN);
        return runMainLoop(argc, argv, [&] { ownerTask(services, owner->request, owner->identity); });
    }
    // Ends with status 2 and prints nothing, unlike arguments that reach the windowed parser
    // below.
    if (std::holds_alternative<mode::BadNativeArguments>(selected)) endProcess(2);
    if (auto* probe = std::get_if<mode::SectorP0>(&selected)) {
        if (!services.hasSectorP0Probe()) notAvailable("--tvc-sector-p0");
        return runMainLoop(argc, argv, [&] { sectorP0Task(services, *probe); });
    }
    if (auto* mount = std::get_if<mode::Mount>(&selected)) {
        if (!services.hasVolumes()) notAvailable("--mount");
        // The selected mode is const, so its paths are made absolute in a copy.
        command_mode::Mount request = *mount;
        request.path = absoluteInWorkingDirectory(request.path);
        for (std::string& keyFile : request.keyFiles) keyFile = absoluteInWorkingDirectory(keyFile);
        if (request.privateKey) request.privateKey = absoluteInWorkingDirectory(*request.privateKey);
        // The lambda refers to the local request and moves from it, which works because
        // runMainLoop calls start once and this frame outlives the loop.
        return runMainLoop(argc, argv, [&] { mountTask(services.makeVolumes(), std::move(request)); });
    }
    if (auto* eject = std::get_if<mode::Eject>(&selected)) {
        if (!services.hasVolumes()) notAvailable("--eject");
        return runMainLoop(argc, argv,
                           [&] { ejectTask(services.makeVolumes(), absoluteInWorkingDirectory(eject->path)); });
    }
    if (std::holds_alternative<mode::Help>(selected)) {
        std::string usage = tessarineMountUsage();
        usage.pop_back();  // printLine ends the last line
        printLine(usage);
        endProcess(0);
    }
    // The program name is skipped and the working folder is passed along as an absolute path. An
    // empty argument list is parsed here too, as a launch without arguments.
    const std::optional<WindowedLaunchRequest> windowed = parseWindowedArguments(
        std::vector<std::string>(arguments.begin() + 1, arguments.end()), absoluteInWorkingDirectory("."));
    if (!windowed) {
        // Name what was not understood before the usage, so it is not lost in it.
        std::string typed;
        // Joins the arguments with single spaces, none before the first: "--x" and "y" become "--x
        // y".
        for (size_t i = 1; i < arguments.size(); ++i) typed += (i > 1 ? " " : "") + arguments[i];
        writeStandardError("tessarine-mount: arguments not understood: " + typed + "\n" + tessarineMountUsage());
        endProcess(2);
    }
    // Checked after parsing, so arguments that were not understood are named even without a
    // display. Valid ones then get the usage text alone, also with status 2.
    if (!hasDisplay()) {
        writeStandardError(tessarineMountUsage());
        endProcess(2);
    }
    if (!services.hasWindowedApplication()) notAvailable("the windowed application");
    // Ending through endProcess instead of returning restores the terminal, flushes the output and
    // skips global destructors while other threads may still run.
    endProcess(services.runWindowedApplication(argc, argv, *windowed));
}

}  // namespace tessarine
