/*
 * Sets up a volume manager and a LocalMountAttempt as they stand after the probe, so that a test
 * can run the route or the failure exit alone. The constructor rebuilds the manager if the options
 * call for it, then fills in the fake's answers, and last reserves the path and completes the
 * attempt. The run helpers wait for the coroutine and turn an exception into a value, which the
 * free functions at the end unpack. A fixture serves one attempt: running it uses up the password,
 * reservation and operation scope.
 */
#pragma once

// A manager over a FakeSystem and a local mount attempt as admission, probe
// and the mark decisions leave it, for the tests of the route, its
// completion and its exit.

#include <QCoro/QCoroTask>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime/mount_texts.h"
#include "app/volumes/smb_write_policy.h"
#include "base/errors/platform_error.h"
#include "engine/interface/errors/tvc_hidden_creation_error.h"
#include "platform/random/random_uuid.h"
#include "tests/app/volumes/volume_test_support.h"

namespace tessarine::testing {

// The tests expect "Team Files" as the volume's name, which mountVolumeName derives from this
// path.
inline constexpr const char* kStoragePath = "/srv/storages/Team Files.tvc";
inline constexpr const char* kProtectionText =
    "Storage protection could not verify this mount. Check Storage File Protection with “tessarine-mount "
    "--storage-guard-status”; “tessarine-mount --set-storage-file-protection on|off” changes it.";

// Used both as the inspection's answer and as the attempt's own source. The fixed values make the
// two equal, so a later inspection finds the same unchanged file.
inline StorageSourceAccess vettedSource(const std::string& path) {
    StorageSourceAccess source;
    source.path = path;
    source.readOnly = false;
    source.identity = {64769, 4242, 1700000000, 5};
    source.size = 1 << 20;
    source.modificationSeconds = 1700000100;
    source.changeSeconds = 1700000200;
    return source;
}

// The identifiers are random, so leases from two calls can be told apart.
inline StorageGuardMountLease guardLease() {
    StorageGuardMountLease lease;
    lease.instance = randomUuid();
    lease.lease = randomUuid();
    lease.readerProtected = true;
    return lease;
}

// A manager over a FakeSystem whose source inspection answers one vetted
// source, and an attempt as admission, probe and the mark decisions leave it.
struct RouteOptions {
    bool withLease = true;
    std::string path = kStoragePath;
    // This switch and the next cause a new manager only when they differ from what the fake
    // already has.
    bool nativeTVCEnabled = true;
    bool usesBlockDevice = false;
    // The native route's open; none: the route is not available.
    std::function<QCoro::Task<std::optional<MountedVolume>>(VolumeManager&, LocalMountAttempt&)> openNativeSession = {};
    // Puts fakes of the test's own in place of some of the FakeSystem's ports.
    std::function<void(VolumeManager::System&)> ports = {};
};

struct RouteFixture {
    explicit RouteFixture(RouteOptions options = {}) {
        const std::string path = options.path;
        // The manager takes its system and environment when it is constructed, so changed options
        // need a new one. With default options the manager that came with the base is kept.
        if (options.nativeTVCEnabled != fake().nativeTVCEnabled || options.usesBlockDevice != fake().usesBlockDevice ||
            options.openNativeSession || options.ports) {
            fake().nativeTVCEnabled = options.nativeTVCEnabled;
            fake().usesBlockDevice = options.usesBlockDevice;
            VolumeManager::Environment environment;
            environment.clock = &fake().clock;
            // Has to be set before neighbours() is called on the next line, which hands the
            // sessions to the environment.
            fake().nativeSessions.openNativeSession = options.openNativeSession;
            environment.neighbours = fake().neighbours();
            environment.defaults.emplace(std::filesystem::path(base.folder.path()) / "defaults.json");
            VolumeManager::System system = fake().system();
            // The test's fakes go in after the standard ports are filled in and before the system
            // is moved into the manager; later changes to this object would have no effect.
            if (options.ports) options.ports(system);
            base.manager = std::make_unique<VolumeManager>(
                std::move(system), [](const ImportantNotificationEvent&) {}, std::move(environment));
        }
        fake().sourceAccess.setDefaultValue(vettedSource(path));
        // The container's in-use mark, as the file holds it.
        fake().busiedName.setDefault([this](std::string) { return mark; });
        fake().setBusiedName.setDefault([this](std::string, std::optional<std::string> written) { mark = written; });
        // The live record clears an owned mark by compare and clear.
        fake().clearOwnedBusyMark.setDefault(
            [this](std::string, std::string owned, std::optional<StorageSourceAccess::Identity>) {
                // An empty mark equals no string, so clearing an unmarked container answers false
                // and changes nothing.
                if (mark != owned) return false;
                mark.reset();
                return true;
            });
        fake().computerName.setDefaultValue(std::string("Test Computer"));
        // Hands the proposal back unaltered, so the mark a test sees is the full proposed text.
        fake().normalizeBusyMark.setDefault([](std::string, std::string proposed) { return proposed; });
        fake().identifier.setDefaultValue(identifier);
        fake().mountPathResource.setDefaultValue(StorageURL::fileURL("/media/u/Team Files"));
        fake().securityScopedAccess.setDefault([](StorageURL url, bool) {
            return std::make_shared<SecurityScopedURLAccess>(SecurityScopedURLAccess{url});
        });
        // Read before the attempt creates its own StorageOperationScope below, so it is the number
        // to which the count must return. Comparing with it, not with zero, allows for scopes held
        // elsewhere.
        countBefore = StorageOperationScope::activeStorageOperations;
        attempt.request.url = StorageURL::fileURL(path);
        attempt.request.path = path;
        attempt.request.password = "correct horse";
        attempt.request.readOnly = false;
        attempt.request.reveal = false;
        attempt.storageOperation = std::make_shared<StorageOperationScope>();
        attempt.effectiveReadOnly = false;
        attempt.containerPath = path;
        attempt.displayName = mountVolumeName(path);
        attempt.source = vettedSource(path);
        if (options.withLease) attempt.lease = guardLease();
        attempt.probeResult = 0x100;
        attempt.routeReadOnly = false;
        // The manager's reservation and the attempt's flag describe one fact and are set together;
        // expectAttemptEnded later checks that the reservation is gone.
        manager().beginMounting(path, attempt.displayName);
        attempt.reserved = true;
        attempt.step = LocalMountStep::probe;
    }

    FakeSystem& fake() { return base.fake; }
    VolumeManager& manager() { return *base.manager; }
    std::string log() const { return base.manager->log().toStdString(); }

    // The route's outcome: the volume, or the error it threw.
    struct Outcome {
        std::optional<MountedVolume> volume;
        std::exception_ptr error;
    };
    Outcome run() {
        return runRoute([this] { return manager().mountLocalRoute(attempt); });
    }
    // Any route operation's outcome.
    Outcome runRoute(std::function<QCoro::Task<MountedVolume>()> route) {
        // The lambda captures nothing and takes the route as a parameter, because parameters are
        // moved into the coroutine's frame while captures stay in the lambda object.
        auto body = [](std::function<QCoro::Task<MountedVolume>()> route) -> QCoro::Task<Outcome> {
            // Filled field by field: g++ 12 mishandles a co_await inside braces.
            Outcome outcome;
            try {
                outcome.volume = co_await route();
            } catch (...) {
                outcome.error = std::current_exception();
            }
            co_return outcome;
        };
        // Runs an event loop until the coroutine is done, so the caller gets a finished outcome.
        return QCoro::waitFor(body(std::move(route)));
    }
    // Gives back the exception that the exit threw, or null when it ended without one. The result
    // may differ from the failure passed in.
    std::exception_ptr exitWith(std::exception_ptr failure) {
        auto body = [this, failure]() -> QCoro::Task<Outcome> {
            Outcome outcome;
            try {
                co_await manager().exitFailedLocalMount(attempt, failure);
            } catch (...) {
                outcome.error = std::current_exception();
            }
            co_return outcome;
        };
        return QCoro::waitFor(body()).error;
    }

    // Whatever the attempt held is given back: reservation and count.
    void expectAttemptEnded() {
        EXPECT_FALSE(manager().mounting().contains(attempt.containerPath));
        EXPECT_EQ(StorageOperationScope::activeStorageOperations, countBefore);
        EXPECT_FALSE(attempt.storageOperation);
        EXPECT_TRUE(attempt.request.password.empty());
    }

    // Declared first, so the manager and the fake exist before the constructor's body uses them.
    FakeManager base;
    std::optional<std::string> mark;
    Uuid identifier = randomUuid();
    LocalMountAttempt attempt;
    int64_t countBefore = 0;
};

// The pointer must hold an exception, since rethrowing a null one is undefined; the same goes for
// mountError. Any other type gives nullopt, so a comparison fails with a readable message instead
// of an escaping exception.
inline std::optional<TVCHiddenCreationError::Kind> hiddenCreationError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const TVCHiddenCreationError& caught) {
        return caught.kind();
    } catch (...) {
        return std::nullopt;
    }
}

inline std::string routeErrorText(const std::exception_ptr& error) {
    // The null case matters here because the text is also asked for when a route was expected to
    // succeed or fail and did the opposite.
    if (!error) return "no error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return describeError(caught);
    }
}

inline std::optional<MountError> mountError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const MountError& caught) {
        return caught;
    } catch (...) {
        return std::nullopt;
    }
}

inline std::vector<std::string> logLines(const std::string& log) {
    std::vector<std::string> lines;
    size_t start = 0;
    // Takes "[12:00:00] a" with a newline, 13 characters, in two passes: the first ends at 12 and
    // yields "a", the second starts at 13 and finds an empty rest, which is dropped.
    while (start <= log.size()) {
        size_t end = log.find('\n', start);
        // Without this the step past the end would wrap from npos to 0 and the loop would start
        // over.
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(start, end - start);
        // "[HH:mm:ss] " in front of every line.
        if (line.size() > 11) lines.push_back(line.substr(11));
        start = end + 1;
    }
    return lines;
}

inline std::vector<std::string> linesStartingWith(const std::string& log, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : logLines(log)) {
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test. The prefix is compared with the text after the time stamp.
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    }
    return found;
}

}  // namespace tessarine::testing
