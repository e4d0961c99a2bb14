// tessarine-mount with a scripted volume manager, protection transaction and
// self-test runners, for the tests of the command-line modes. What each part
// does comes from TESSARINE_SCRIPT_* variables; what the modes asked of it is
// appended to the file TESSARINE_SCRIPT_REPORT names, one JSON object a line.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoro/QCoroTimer>
#include <QTimer>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/shell/tessarine_mount_entry.h"
#include "platform/files/module_mounts.h"
#include "tests/app/shell/bare_mount_services.h"

// Passed on unchanged to posix_spawnp, so the child starts with the environment this process has
// at that moment.
extern char** environ;

namespace {

using tessarine::AttachedImage;
using tessarine::CommandLineVolumes;
using tessarine::MountEntry;

// The fallback stands in only for an unset variable. One that is set but empty comes back as "",
// which callers such as report() treat as nothing asked for.
std::string script(const char* name, const char* fallback = "") {
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

// Without a report file the entry is dropped. The stream lives for this one statement, so the line
// is written out and the file closed before the scripted call goes on, even if that call then
// throws.
void report(const nlohmann::json& entry) {
    const std::string path = script("TESSARINE_SCRIPT_REPORT");
    if (path.empty()) return;
    std::ofstream(path, std::ios::app) << entry.dump() << "\n";
}

// The failure of a scripted call. Its description travels as what() and comes back out through
// ScriptedVolumes::localizedDescription().
class ScriptedError : public std::runtime_error {
public:
    explicit ScriptedError(const std::string& description) : std::runtime_error(description) {}
};

// A text as the mount table writes it (\040 for a space).
std::string tableEscaped(std::string text) {
    // The replacement holds no space itself, so the loop ends once the last one is gone: "my disk"
    // becomes "my\040disk". No other character is escaped.
    for (size_t at; (at = text.find(' ')) != std::string::npos;) text.replace(at, 1, "\\040");
    return text;
}

// Whether a child started now inherits TVM_PASSWORD, read from its
// /proc/PID/environ.
bool childSeesPassword() {
    pid_t child = 0;
    // The argument list takes pointers to writable characters, so these are arrays and not string
    // literals.
    char sleepName[] = "sleep";
    char seconds[] = "30";
    char* arguments[] = {sleepName, seconds, nullptr};
    if (posix_spawnp(&child, "sleep", nullptr, nullptr, arguments, environ) != 0) throw std::runtime_error("spawn");
    std::string environment;
    // The child's environment is its own once it has run exec.
    for (int attempt = 0; attempt < 2000; ++attempt) {
        // Until exec has run, cmdline still shows this program's own name. The wait is at most
        // 2000 tries of 1 ms, about two seconds; after that the environment is read whatever
        // cmdline says.
        std::ifstream file("/proc/" + std::to_string(child) + "/cmdline");
        std::string line;
        std::getline(file, line);
        if (line.rfind("sleep", 0) == 0) break;
        ::usleep(1000);
    }
    // Read while the child still sleeps, since a killed process has no environment left to show.
    std::ifstream file("/proc/" + std::to_string(child) + "/environ");
    std::stringstream text;
    text << file.rdbuf();
    environment = text.str();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return environment.find("TVM_PASSWORD=") != std::string::npos;
}

// Reads with read() and no buffer of its own, so the result is exactly what the mode left unread
// after taking its password. It blocks until the writing end is closed.
std::string restOfStandardInput() {
    std::string rest;
    char buffer[256];
    // Zero is the end of input and a negative result an error; both end the loop, and what was
    // read so far is returned.
    for (ssize_t got; (got = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0;) rest.append(buffer, size_t(got));
    return rest;
}

// Volumes that mount nothing: each answer is fixed or comes from the script variables, read again
// at each call. A failed mount can leave a line in the mount table file, which
// fileSystemModuleMounts() then finds.
class ScriptedVolumes : public CommandLineVolumes {
public:
    // The request is taken by value, so the coroutine keeps its own copy across the suspension at
    // the timer.
    QCoro::Task<MountedVolume> mountLocalStorage(LocalMountRequest request) override {
        // A revealAfterMount that was not given is written as null, so that a test can tell it
        // from false.
        nlohmann::json entry{{"call", "mountLocalStorage"},
                             {"path", request.path},
                             {"password", std::string(request.password)},
                             {"readOnly", request.readOnly},
                             {"revealAfterMount",
                              request.revealAfterMount ? nlohmann::json(*request.revealAfterMount) : nlohmann::json()}};
        // Done before report(), so that the findings land in the same entry as the call.
        if (script("TESSARINE_SCRIPT_CHILD") == "1") {
            entry["childSeesPassword"] = childSeesPassword();
            // What other processes read of this one's environment.
            std::ifstream file("/proc/self/environ");
            // The kernel shows the memory the process was started with. Unsetting a variable
            // leaves its bytes there, so the password disappears from this text only when those
            // bytes are overwritten.
            std::stringstream text;
            text << file.rdbuf();
            // An empty password would be found in any text, so it counts as not shown.
            entry["ownEnvironmentShowsPassword"] =
                !request.password.empty() && text.str().find(request.password) != std::string::npos;
        }
        // Only on request, because it blocks until standard input ends.
        if (script("TESSARINE_SCRIPT_READ_REST") == "1") entry["standardInputRest"] = restOfStandardInput();
        report(entry);
        // A turn of the event loop, as a real mount has.
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(0);
        // Suspends here, so the caller gets an unfinished task and must run its event loop for the
        // outcome to arrive. The call has already been reported by then.
        co_await timer;
        // Set before the outcome is chosen, so log() has both lines after a failed mount too,
        // whichever failure is scripted.
        log_ = "Mounting " + request.path + "\nPassword accepted";
        // Two words select a failure; any other text is a success.
        const std::string outcome = script("TESSARINE_SCRIPT_MOUNT", "success");
        const std::string name = tessarine::mountVolumeName(request.path);
        if (outcome == "invalidPassword")
            throw ScriptedError("The password for \u201c" + name + "\u201d is incorrect.");
        // With the mount point "/media/test/my disk" and the image "/i/a.tvc" the line added is
        // "40 35 98:5 / /media/test/my\040disk rw - fuse.tessarine /i/a.tvc rw". The stream is
        // closed before the throw, so the next read of the table sees it.
        if (outcome == "stillMounted") {
            // The mount stays in the table, as when the eject after a failed activation fails.
            std::ofstream(script("TESSARINE_SCRIPT_MOUNTINFO"), std::ios::app)
                << "40 35 98:5 / " << tableEscaped(script("TESSARINE_SCRIPT_MOUNT_POINT")) << " rw - fuse.tessarine "
                << tableEscaped(request.path) << " rw\n";
            throw ScriptedError("The volume could not be activated.");
        }
        co_return MountedVolume{script("TESSARINE_SCRIPT_MOUNT_POINT", "/media/test/x")};
    }
    std::string log() const override { return log_; }

    QCoro::Task<> recoverNativeSessions() override { co_return; }
    QCoro::Task<bool> retireNativeMountByPath(std::string path) override {
        // Reported before the outcome is looked at, so a call that fails is in the report as well.
        report({{"call", "retireNativeMountByPath"}, {"path", path}});
        const std::string outcome = script("TESSARINE_SCRIPT_RETIRE", "false");
        if (outcome == "fail") throw ScriptedError("The native session could not be retired.");
        co_return outcome == "true";
    }
    QCoro::Task<std::vector<AttachedImage>> attachedImages() override {
        // Two images share /dev/loop7 and /dev/loop8 has no image path, so a caller that pairs
        // images with devices meets a duplicate and a gap beside a plain pair.
        co_return std::vector<AttachedImage>{{"/images/first.img", "/dev/loop7", std::nullopt, std::nullopt},
                                             {"/images/second.img", "/dev/loop7", std::nullopt, std::nullopt},
                                             {std::nullopt, "/dev/loop8", std::nullopt, std::nullopt},
                                             {"/images/third.img", "/dev/loop9", std::nullopt, std::nullopt}};
    }
    QCoro::Task<> runCLIStorageEject(std::string mountPoint, std::map<std::string, std::string> imageMap,
                                     std::function<bool(std::string_view)> isInUseMarkOfThisMachine) override {
        // The predicate is tried here on two marks and its answers go into the report. The first
        // mark is computerName() with a hyphen for its space, the second names another machine.
        report({{"call", "runCLIStorageEject"},
                {"mountPoint", mountPoint},
                {"imageMap", imageMap},
                {"acceptsOwnMark", isInUseMarkOfThisMachine("M:Test-Box")},
                {"acceptsOtherMark", isInUseMarkOfThisMachine("M:Other")}});
        if (script("TESSARINE_SCRIPT_EJECT", "ok") == "fail") throw ScriptedError("The storage is busy.");
        co_return;
    }
    std::string computerName() override { return "Test Box"; }
    std::vector<MountEntry> fileSystemModuleMounts() override {
        // Read afresh at each call, so a line that a failed mount appended is seen. With the
        // variable unset, /dev/null gives an empty table.
        std::ifstream file(script("TESSARINE_SCRIPT_MOUNTINFO", "/dev/null"));
        std::stringstream text;
        text << file.rdbuf();
        return tessarine::moduleMountsInMountInfo(text.str()).mounts;
    }
    std::string localizedDescription(std::exception_ptr error) const override {
        // An exception_ptr can only be looked into by throwing it again. It must not be null, and
        // an exception not derived from std::exception passes through to the caller.
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& thrown) {
            return thrown.what();
        }
    }

private:
    std::string log_;
};

// The same values at each call, so tests can compare printed output with known text. A transaction
// that asks for the protection to be off gets this status as well.
tessarine::StorageGuardStatus scriptedStatus() {
    tessarine::StorageGuardStatus status;
    status.instance = *tessarine::Uuid::parse("6F9619FF-8B86-D011-B42D-00CF4FC964FF");
    status.revision = 7;
    status.desiredEnabled = true;
    status.readiness = tessarine::StorageGuardReadiness::working;
    return status;
}

// Turns a script word into the failure whose caseName() it is. No match gives nullopt, and the
// caller then decides what the word means.
std::optional<tessarine::StorageGuardClientFailure> clientFailure(const std::string& word) {
    using tessarine::StorageGuardClientFailure;
    for (auto failure : {StorageGuardClientFailure::unavailable, StorageGuardClientFailure::invalidReply,
                         StorageGuardClientFailure::authorizationDenied, StorageGuardClientFailure::conflict,
                         StorageGuardClientFailure::timedOut}) {
        if (word == tessarine::caseName(failure)) return failure;
    }
    return std::nullopt;
}

// TESSARINE_SCRIPT_RUNNER: comma-separated steps: "progress" (a progress
// line), "oddProgress" (one that cannot be encoded), "wait" (one byte of
// standard input), then the end: "report", "oddReport", a client failure's
// case name, or "other" (any other error).
void runScriptedChecks(const tessarine::StorageGuardCommandServices::Progress& progress,
                       const tessarine::StorageGuardCommandServices::Completion& completion) {
    // The list needs an end step: when the steps run out without one, the function returns and
    // completion is not called.
    std::stringstream steps(script("TESSARINE_SCRIPT_RUNNER", "report"));
    // Numbers the "progress" steps alone: "progress,waiting,progress,report" gives check_1,
    // waiting, check_2 and then the report.
    int count = 0;
    for (std::string step; std::getline(steps, step, ',');) {
        if (step == "progress") {
            progress({"check_" + std::to_string(++count), true, std::nullopt});
        } else if (step == "waiting") {
            // A line with no result, only the number 3 in the last field. The step "waiting"
            // prints this and goes on at once, while "wait" prints nothing and blocks.
            progress({"waiting", std::nullopt, 3});
        } else if (step == "oddProgress") {
            // The byte ff occurs in no UTF-8 text, which is why JSON cannot hold this name.
            progress({"bad\xff", false, std::nullopt});
        } else if (step == "wait") {
            char byte;
            // Only an interrupted read is repeated. The end of input lets the run go on just as a
            // byte does.
            while (::read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
            }
        } else if (step == "report" || step == "oddReport") {
            // The odd variant ends in c3, which opens a two-byte UTF-8 character that never
            // follows.
            tessarine::StorageGuardSecurityReport result{{"first", step == "report" ? "second" : "odd\xc3"},
                                                         scriptedStatus()};
            // Returning here ends the run, so completion is called once and later steps are
            // ignored.
            return completion(result);
        } else if (auto failure = clientFailure(step)) {
            return completion(tessarine::StorageGuardCommandFault(*failure));
        } else {
            // Also where a misspelled step ends up. The fault carries an exception instead of a
            // client failure.
            return completion(
                tessarine::StorageGuardCommandFault(std::make_exception_ptr(std::runtime_error("scripted"))));
        }
    }
}

// Reports on the caller's thread before the new one starts, so entries keep the order of the
// calls. The runner returns at once; progress and completion arrive from the other thread.
void startRunner(std::function<void()> run, const char* name, nlohmann::json details) {
    details["call"] = name;
    report(details);
    std::thread(std::move(run)).detach();
}

// The protection client: TESSARINE_SCRIPT_GUARD is the transaction's
// outcome, TESSARINE_SCRIPT_GUARD_REFUSAL the refusal (none when unset), and
// every runner runs TESSARINE_SCRIPT_RUNNER; each call is reported.
class ScriptedProtection final : public tessarine::StorageGuardCommandServices {
public:
    void startTransaction(std::optional<bool> desired,
                          tessarine::StorageGuardControlTransaction::Completion completion) override {
        report({{"call", "startTransaction"}, {"desired", desired ? nlohmann::json(*desired) : nlohmann::json()}});
        // The completion is moved into the thread's closure because it is called after
        // startTransaction() has returned. Any outcome that names no client failure gives the
        // status.
        std::thread([completion = std::move(completion)] {
            const std::string outcome = script("TESSARINE_SCRIPT_GUARD", "status");
            if (auto failure = clientFailure(outcome)) return completion(*failure);
            completion(scriptedStatus());
        }).detach();
    }
    std::optional<std::string> refusal() override {
        auto refusal = script("TESSARINE_SCRIPT_GUARD_REFUSAL");
        if (refusal.empty()) return std::nullopt;
        return refusal;
    }
    bool hasSelfCheckRunners() const override { return true; }
    void securityRunner(Progress progress, Completion completion) override {
        // Captured by copy, since the detached thread outlives this call and its parameters.
        startRunner([=] { runScriptedChecks(progress, completion); }, "securityRunner", nlohmann::json::object());
    }
    void additionalRunner(bool concurrent, Progress progress, Completion completion) override {
        startRunner([=] { runScriptedChecks(progress, completion); }, "additionalRunner", {{"concurrent", concurrent}});
    }
    void managedSecurityRunner(std::string folder, bool expiry, Progress progress, Completion completion) override {
        // The folder and the expiry flag are only reported; the steps run the same whatever they
        // are.
        startRunner([=] { runScriptedChecks(progress, completion); }, "managedSecurityRunner",
                    {{"folder", folder}, {"expiry", expiry}});
    }
};

// The entry's parts: TESSARINE_SCRIPT_MOUNT_ROOT, the scripted volumes and
// protection, and the registration check of TESSARINE_SCRIPT_REGISTRATION
// (none when unset).
class ScriptedMountServices final : public tessarine::testing::BareTessarineMountServices {
public:
    std::string mountRoot() override { return script("TESSARINE_SCRIPT_MOUNT_ROOT", "/media/test"); }
    bool hasVolumes() const override { return true; }
    std::unique_ptr<tessarine::CommandLineVolumes> makeVolumes() override {
        return std::make_unique<ScriptedVolumes>();
    }
    // The object stays owned by these services, so the pointer is good only as long as they live.
    tessarine::StorageGuardCommandServices* protection() override { return &protection_; }
    bool hasEnsureCurrent() const override { return !registration_.empty(); }
    QCoro::Task<tessarine::FSKitRegistrationResult> ensureCurrent() override {
        using tessarine::FSKitRegistrationResult;
        using Kind = FSKitRegistrationResult::Kind;
        if (registration_ == "current") co_return FSKitRegistrationResult{Kind::current, {}};
        if (registration_ == "refreshed") co_return FSKitRegistrationResult{Kind::refreshed, {}};
        if (registration_ == "notInstalled") co_return FSKitRegistrationResult{Kind::notInstalled, {}};
        // The text after the first colon is the reason: "failed:no bundle" gives "no bundle".
        // Without a colon, npos + 1 wraps to 0 and the whole text is the reason.
        co_return FSKitRegistrationResult{Kind::failed, registration_.substr(registration_.find(':') + 1)};
    }

private:
    ScriptedProtection protection_;
    // Read once, when main() builds the services, so hasEnsureCurrent() and ensureCurrent() work
    // from the same value.
    std::string registration_ = script("TESSARINE_SCRIPT_REGISTRATION");
};

}  // namespace

int main(int argc, char** argv) {
    ScriptedMountServices services;
    return tessarine::runTessarineMount(argc, argv, services);
}
