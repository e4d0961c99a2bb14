#pragma once

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime/clock.h"
#include "app/runtime/shared_task.h"

namespace tessarine {

// Checks that the file-system host the system would run is the one of this
// installation, and refreshes the registration when it is not. Linux has no
// registry of modules to refresh: the registration tools succeed unrun, and
// the module is "listed" when the host reports this build's version. Main
// actor; one evaluation at a time, shared by every caller that comes while
// it runs.
class FSKitRegistrationMaintenance {
public:
    struct Result {
        enum class Kind { failed, notInstalled, current, refreshed };
        Kind kind = Kind::notInstalled;
        std::string reason;  // failed only

        static Result failed(std::string reason) { return {Kind::failed, std::move(reason)}; }
        static Result notInstalled() { return {Kind::notInstalled, {}}; }
        static Result current() { return {Kind::current, {}}; }
        static Result refreshed() { return {Kind::refreshed, {}}; }
        // "current", or failed("reason").
        std::string text() const;
        friend bool operator==(const Result&, const Result&) = default;
    };

    struct Context {
        std::string hostPath;
        std::string modulePath;
        std::string fingerprint;
    };

    struct Module {
        std::string identifier;
        std::string path;
        bool enabled = false;
        friend bool operator==(const Module&, const Module&) = default;
    };

    struct Outcome {
        std::optional<std::string> fingerprint;
        Result result;
    };

    // What the check expects: the application and module paths of this
    // installation.
    struct Scope {
        std::string hostPath;
        std::string modulePath;
    };

    // What the check reaches: the installation, the fingerprint kept from
    // the last refresh, the registration tools and the module listing (the
    // live ones: LiveFSKitRegistrationHooks).
    class Hooks {
    public:
        virtual ~Hooks() = default;

        // Throws when the installation cannot be identified.
        virtual QCoro::Task<std::optional<Context>> capture() = 0;
        virtual QCoro::Task<std::optional<std::string>> load() = 0;
        virtual QCoro::Task<void> save(std::string fingerprint) = 0;
        virtual QCoro::Task<int32_t> run(std::string executable, std::vector<std::string> arguments) = 0;
        virtual QCoro::Task<std::optional<std::vector<Module>>> modules() = 0;
    };

    static constexpr const char* kModuleIdentifier = "com.ombrix.tessarinemount.fs";
    static constexpr const char* kLaunchServicesTool =
        "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/Support/lsregister";
    static constexpr const char* kExtensionRegistryTool = "/usr/bin/pluginkit";
    static constexpr std::chrono::milliseconds kListingPause{250};
    static constexpr int kListings = 3;

    FSKitRegistrationMaintenance(std::shared_ptr<Hooks> hooks, Scope scope, std::shared_ptr<Clock> clock);
    // The application's instance with the live hooks, made on first use.
    static FSKitRegistrationMaintenance& shared();

    // Never throws.
    QCoro::Task<Result> ensureCurrent();

    static QCoro::Task<Outcome> evaluate(std::shared_ptr<Hooks> hooks, std::optional<Outcome> lastAttempt, Scope scope,
                                         std::shared_ptr<Clock> clock);
    static bool isModuleRegistered(const std::optional<std::vector<Module>>& modules, const std::string& modulePath);

    const std::optional<Outcome>& lastAttempt() const noexcept { return lastAttempt_; }
    bool checking() const noexcept { return flight_.isValid(); }

private:
    QCoro::Task<Outcome> flight();

    std::shared_ptr<Hooks> hooks_;
    Scope scope_;
    std::shared_ptr<Clock> clock_;
    SharedTask<Outcome> flight_;
    std::optional<Outcome> lastAttempt_;
};

// The parts of the live hooks.
namespace fskit_registration {

// "v1|<application version>|<host version>|<identity of the application
// executable>|<identity of the host>"; throws when a file cannot be read, is
// not a regular file, or the host does not report a version.
FSKitRegistrationMaintenance::Context liveContext(const std::string& applicationPath, const std::string& hostPath);
// The SHA-256 of the file in lower-case hex, ":", its device, ":", its inode.
std::string codeFingerprint(const std::string& path);
// The version `tessarinefs --version` reports (10 s), or none.
std::optional<std::string> hostVersion(const std::string& hostPath);
// hostVersion and codeFingerprint, remembered for the life of the process
// while the file keeps its device, inode, size, modification and change
// times; a file that changes is asked or hashed again. A host that reports
// no version is asked again next time.
std::optional<std::string> knownHostVersion(const std::string& hostPath);
std::string knownCodeFingerprint(const std::string& path);

FSKitRegistrationMaintenance::Scope liveScope();
// liveContext of this application and the host of fileSystemHostPath()
// (links resolved); none without a host. Blocks.
std::optional<FSKitRegistrationMaintenance::Context> installedContext();
// The one module this installation has: the host of fileSystemHostPath()
// (links resolved) when it reports this build's version, enabled when it
// passes the owner test and FUSE can be opened; else none. Blocks.
std::optional<std::vector<FSKitRegistrationMaintenance::Module>> installedModules();

// One listing of modules: the first of the answer and the 3.0 s time-out is
// delivered, exactly once.
QCoro::Task<std::optional<std::vector<FSKitRegistrationMaintenance::Module>>> fetchModules(
    std::function<std::optional<std::vector<FSKitRegistrationMaintenance::Module>>()> list,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

}  // namespace fskit_registration

}  // namespace tessarine
