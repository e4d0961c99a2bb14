/*
 * Decides whether the installed file-system host is the expected one and registers it again when
 * it is not. ensureCurrent starts flight, or joins the one under way, and flight runs evaluate and
 * records its outcome. evaluate captures an identity, compares it with the last attempt and the
 * saved fingerprint, and only then runs the tools and polls the listing. The fskit_registration
 * functions build that identity from file hashes and the host's reported version, with two
 * process-wide caches sparing repeated work on unchanged files.
 */
#include "app/volumes/system/fskit_registration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFuture>
#include <QPromise>
#include <QTimer>

#include <QCoro/QCoroFuture>

#include <cerrno>
#include <climits>
#include <map>
#include <mutex>

#include "app/runtime/blocking_work.h"
#include "app/volumes/system/fs_client.h"
#include "app/volumes/system/live_fskit_registration_hooks.h"
#include "app/volumes/system/system_adapters.h"
#include "base/errors/platform_error.h"
#include "base/values/hex.h"
#include "engine/crypto/hashes/sha256.h"
#include "platform/edition/application_version.h"
#include "platform/files/file_state.h"
#include "platform/log/unified_log.h"
#include "platform/process/run_process.h"

namespace tessarine {
namespace {

using Maintenance = FSKitRegistrationMaintenance;
using ModuleList = std::optional<std::vector<Maintenance::Module>>;

// The single error for an installation that cannot be identified; evaluate turns what capture
// throws into failed("identity").
[[noreturn]] void identityFailure() {
    throw PlatformError(kCocoaErrorDomain, 259);  // the file-read-corrupt error
}

// Gives the absolute path with links resolved. realpath also fails when the file does not exist,
// so none covers a missing file as well as an unreadable directory.
std::optional<std::string> resolved(const std::string& path) {
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer)) return std::nullopt;
    return std::string(buffer);
}

// Empty when the link cannot be resolved, for example after the running executable was deleted.
// codeFingerprint then fails to open the empty path, so no context is built from it.
std::string applicationPath() { return resolved("/proc/self/exe").value_or(std::string()); }

// Answers learnt from a file, kept while the file stays as it was: every
// mount checks the host, and starting it or hashing the binaries each time
// costs more than the rest of the check.
class FileAnswers {
public:
    template <class Compute>
    std::optional<std::string> answer(const std::string& path, Compute compute) {
        // The state is taken before the computation, so that it can be compared with the state
        // afterwards. Without a state, for a missing file say, nothing is looked up or kept and
        // compute runs on every call.
        const auto before = fileState(path);
        if (before) {
            std::lock_guard guard(lock_);
            if (auto found = answers_.find(path); found != answers_.end() && found->second.first == *before)
                return found->second.second;
        }
        // Runs without the lock, so a slow hash of one file does not hold up answers for others.
        // Two callers that both miss may compute the same answer, and the later one overwrites the
        // earlier.
        std::optional<std::string> value = compute();
        // Kept only when the file did not change while it was read.
        if (value && before && fileState(path) == before) {
            std::lock_guard guard(lock_);
            answers_[path] = {*before, *value};
        }
        return value;
    }

private:
    std::mutex lock_;
    std::map<std::string, std::pair<FileState, std::string>> answers_;
};

// Allocated once and not destroyed, so a worker thread still running at process exit can keep
// using the cache. codeFingerprints does the same.
FileAnswers& hostVersions() {
    static FileAnswers* answers = new FileAnswers;
    return *answers;
}

FileAnswers& codeFingerprints() {
    static FileAnswers* answers = new FileAnswers;
    return *answers;
}

}  // namespace

std::string Maintenance::Result::text() const {
    switch (kind) {
        case Kind::failed:
            return "failed(\"" + reason + "\")";
        case Kind::notInstalled:
            return "notInstalled";
        case Kind::current:
            return "current";
        case Kind::refreshed:
            return "refreshed";
    }
    // Reached only by a kind outside the enumeration; the switch has no default, so compilers can
    // warn when a new kind is not handled.
    return {};
}

Maintenance::FSKitRegistrationMaintenance(std::shared_ptr<Hooks> hooks, Scope scope, std::shared_ptr<Clock> clock)
    : hooks_(std::move(hooks)), scope_(std::move(scope)), clock_(std::move(clock)) {}

Maintenance& Maintenance::shared() {
    static Maintenance* instance = new Maintenance(std::make_shared<LiveFSKitRegistrationHooks>(),
                                                   fskit_registration::liveScope(), std::make_shared<LiveClock>());
    return *instance;
}

// True only when exactly one listed module carries the identifier and it sits at the expected
// path. A missing listing, a duplicate identifier or another path all count as not registered; the
// enabled flag plays no part.
bool Maintenance::isModuleRegistered(const std::optional<std::vector<Module>>& modules, const std::string& modulePath) {
    if (!modules) return false;
    const Module* found = nullptr;
    for (const auto& module : *modules) {
        if (module.identifier != kModuleIdentifier) continue;
        if (found) return false;
        found = &module;
    }
    return found && found->path == modulePath;
}

// Parameters are taken by value because the coroutine outlives the call expression: its frame must
// own them across each suspension. It changes no member, so flight has to record the outcome.
QCoro::Task<Maintenance::Outcome> Maintenance::evaluate(std::shared_ptr<Hooks> hooks,
                                                        std::optional<Outcome> lastAttempt, Scope scope,
                                                        std::shared_ptr<Clock> clock) {
    std::optional<Context> context;
    try {
        context = co_await hooks->capture();
    } catch (...) {
        // No fingerprint is attached here, nor for notInstalled and "scope", so the last-attempt
        // test cannot match such an outcome and the next call checks again from the start.
        co_return Outcome{std::nullopt, Result::failed("identity")};
    }
    if (!context) co_return Outcome{std::nullopt, Result::notInstalled()};
    // The captured paths must equal those fixed when the instance was made. An empty fingerprint
    // is refused too, since it could otherwise be compared and saved as if it identified
    // something.
    if (context->hostPath != scope.hostPath || context->modulePath != scope.modulePath || context->fingerprint.empty())
        co_return Outcome{std::nullopt, Result::failed("scope")};
    const std::string fingerprint = context->fingerprint;
    // The same installation is not registered twice by one instance. After refreshed, the next
    // call answers current; after failed("pluginkit"), it answers the same failure without running
    // a tool, until the fingerprint changes.
    if (lastAttempt && lastAttempt->fingerprint == fingerprint) {
        Result result = lastAttempt->result;
        if (result.kind == Result::Kind::refreshed) result = Result::current();
        co_return Outcome{fingerprint, result};
    }
    // Named values and no co_await in a condition: g++ 12 destroys temporaries
    // of a co_await expression twice, and one in a condition crashes.
    QCoro::Task<std::optional<std::string>> loading = hooks->load();
    const std::optional<std::string> stored = co_await std::move(loading);
    // A saved fingerprint alone is not enough: the module must still be listed at its path. If it
    // is not, control falls through to registering again.
    if (stored && *stored == fingerprint) {
        QCoro::Task<ModuleList> listing = hooks->modules();
        const ModuleList modules = co_await std::move(listing);
        if (isModuleRegistered(modules, scope.modulePath)) co_return Outcome{fingerprint, Result::current()};
    }
    std::vector<std::string> hostArguments = {std::string("-f"), scope.hostPath};
    std::string launchServices = kLaunchServicesTool;
    QCoro::Task<int32_t> registeringHost = hooks->run(launchServices, hostArguments);
    // The host is registered first, and a non-zero status ends the check before the module tool
    // runs.
    if (const int32_t status = co_await std::move(registeringHost); status != 0)
        co_return Outcome{fingerprint, Result::failed("launchservices")};
    std::vector<std::string> moduleArguments = {std::string("-a"), scope.modulePath};
    std::string extensionRegistry = kExtensionRegistryTool;
    QCoro::Task<int32_t> registeringModule = hooks->run(extensionRegistry, moduleArguments);
    if (const int32_t status = co_await std::move(registeringModule); status != 0)
        co_return Outcome{fingerprint, Result::failed("pluginkit")};
    // A registration may take a moment to show in the listing, so it is polled. With 3 listings
    // and a 250 ms pause between them, the pauses add up to at most 500 ms, as none follows the
    // last.
    for (int listing = 1; listing <= kListings; ++listing) {
        QCoro::Task<ModuleList> listingModules = hooks->modules();
        const ModuleList modules = co_await std::move(listingModules);
        if (isModuleRegistered(modules, scope.modulePath)) {
            // Saved only once the listing confirms the module. Saving earlier would let a later
            // check find a matching fingerprint for a registration that was not verified.
            co_await hooks->save(fingerprint);
            co_return Outcome{fingerprint, Result::refreshed()};
        }
        if (listing < kListings) co_await clock->sleep(kListingPause);
    }
    co_return Outcome{fingerprint, Result::failed("verification")};
}

// The body of one check. Callers share it through flight_, and lastAttempt_ is written only here,
// before any of them gets the result.
QCoro::Task<Maintenance::Outcome> Maintenance::flight() {
    Outcome outcome = co_await evaluate(hooks_, lastAttempt_, scope_, clock_);
    // The check keeps its own books, so that a caller that goes away does
    // not leave it half recorded.
    lastAttempt_ = outcome;
    // Cleared so that the next ensureCurrent starts a new check. Callers already waiting hold
    // their own copy of the shared task.
    flight_ = {};
    unifiedLog("com.ombrix.tessarinemount", "fskit-registration", LogLevel::notice,
               "FSKit registration check completed; result=" + outcome.result.text());
    co_return outcome;
}

QCoro::Task<Maintenance::Result> Maintenance::ensureCurrent() {
    if (!flight_.isValid()) {
        // The task starts running at once. If it finishes before returning, its own clearing of
        // flight_ comes before this assignment, which then puts the finished task back.
        flight_ = SharedTask<Outcome>(flight());
        // A check whose hooks never suspended has already kept its books.
        if (flight_.isFinished()) {
            // The copy keeps the result while flight_ is cleared; otherwise checking() would stay
            // true and later calls would receive this old outcome for good.
            auto done = flight_;
            flight_ = {};
            co_return (co_await done).result;
        }
    }
    // A local copy, because flight clears the member while this coroutine is suspended.
    auto running = flight_;
    co_return (co_await running).result;
}

namespace fskit_registration {

std::string codeFingerprint(const std::string& path) {
    // O_NOFOLLOW refuses a link as the last component, which is why installedContext resolves its
    // paths first. O_CLOEXEC keeps the descriptor out of child processes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) identityFailure();
    struct stat info {};
    // Asked of the descriptor, not the path, so the device and inode in the result belong to the
    // very file being hashed, even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        identityFailure();
    }
    sha256_state state;
    sha256_init(&state);
    // One MiB on the heap for each read, so the byte count fits the 32-bit length sha256_update is
    // given.
    std::vector<uint8_t> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        // A read interrupted by a signal has delivered nothing, so it is simply repeated.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(fd);
            identityFailure();
        }
        if (got == 0) break;
        sha256_update(&state, buffer.data(), uint32_t(got));
    }
    ::close(fd);
    uint8_t digest[32];
    sha256_final(&state, digest);
    // Device and inode are included so that an identical copy put in the file's place still gives
    // a new fingerprint, although its hash is the same.
    return lowerHex(digest) + ":" + std::to_string(int32_t(info.st_dev)) + ":" + std::to_string(uint64_t(info.st_ino));
}

std::optional<std::string> hostVersion(const std::string& hostPath) {
    const auto result = runProcess(hostPath, {"--version"}, std::chrono::duration<double>(10));
    static constexpr std::string_view kPrefix = "tessarinefs ";
    // "tessarinefs 2.1" yields "2.1". The prefix with nothing after it counts as no version, as
    // does a non-zero exit status.
    if (result.status != 0 || !result.output.starts_with(kPrefix) || result.output.size() == kPrefix.size())
        return std::nullopt;
    return result.output.substr(kPrefix.size());
}

std::optional<std::string> knownHostVersion(const std::string& hostPath) {
    return hostVersions().answer(hostPath, [&] { return hostVersion(hostPath); });
}

std::string knownCodeFingerprint(const std::string& path) {
    // The dereference holds because codeFingerprint either returns a string or throws, and an
    // exception passes through answer without anything being stored.
    return *codeFingerprints().answer(path, [&] { return std::optional<std::string>(codeFingerprint(path)); });
}

Maintenance::Context liveContext(const std::string& application, const std::string& host) {
    // Done before the version is asked for, because asking means executing the host.
    if (checkFileSystemHost(host) != 0) identityFailure();
    auto version = knownHostVersion(host);
    if (!version) identityFailure();
    // Any part that changes, be it either version or either file, changes the whole string and so
    // leads evaluate past the saved fingerprint.
    const std::string fingerprint = "v1|" + std::string(kApplicationVersion) + "|" + *version + "|" +
                                    knownCodeFingerprint(application) + "|" + knownCodeFingerprint(host);
    return {application, host, fingerprint};
}

Maintenance::Scope liveScope() {
    auto host = fileSystemHostPath();
    // Falls back to the unresolved path when the host cannot be resolved, and to an empty one when
    // there is none.
    return {applicationPath(), host ? resolved(*host).value_or(*host) : std::string()};
}

std::optional<Maintenance::Context> installedContext() {
    auto host = fileSystemHostPath();
    if (!host) return std::nullopt;
    auto resolvedHost = resolved(*host);
    if (!resolvedHost) return std::nullopt;
    return liveContext(applicationPath(), *resolvedHost);
}

// Bridges a blocking listing to a coroutine. The timer and the worker share one reply object,
// which lives until the last of them lets go of it.
QCoro::Task<ModuleList> fetchModules(std::function<ModuleList()> list, std::chrono::milliseconds timeout) {
    struct ModuleReply {
        std::mutex lock;
        std::optional<QPromise<ModuleList>> promise;
        void resume(ModuleList modules) {
            // The promise is moved out under the lock, so whichever caller comes second finds it
            // empty and returns. It is finished outside the lock, so that continuations do not run
            // while the mutex is held.
            std::optional<QPromise<ModuleList>> taken;
            {
                std::lock_guard guard(lock);
                taken.swap(promise);
            }
            if (!taken) return;
            taken->addResult(std::move(modules));
            taken->finish();
        }
    };
    auto reply = std::make_shared<ModuleReply>();
    reply->promise.emplace();
    reply->promise->start();
    // Taken before the timer and the worker exist, since either may remove the promise from the
    // reply.
    QFuture<ModuleList> future = reply->promise->future();
    // The time-out is armed before the request.
    QTimer::singleShot(timeout, [reply] { reply->resume(std::nullopt); });
    // The listing is not waited for: a late one finds the reply delivered.
    blockingWorkPool(WorkPriority::utility).start([reply, list = std::move(list)] {
        ModuleList modules;
        try {
            modules = list();
        } catch (...) {
            // A listing that throws becomes none, the same answer as a time-out, and no exception
            // leaves the pool's thread.
            modules.reset();
        }
        reply->resume(std::move(modules));
    });
    co_return co_await future;
}

ModuleList installedModules() {
    auto host = fileSystemHostPath();
    if (!host) return std::vector<Maintenance::Module>{};
    const std::string hostPath = resolved(*host).value_or(*host);
    auto version = knownHostVersion(hostPath);
    // A host of another build is left out of the listing, so isModuleRegistered is false for it.
    // The list is empty rather than none: the question was answered.
    if (!version || *version != kApplicationVersion) return std::vector<Maintenance::Module>{};
    const bool enabled = fileSystemExtensionEnabled(host).value_or(false);
    return std::vector<Maintenance::Module>{{Maintenance::kModuleIdentifier, hostPath, enabled}};
}

}  // namespace fskit_registration

}  // namespace tessarine
