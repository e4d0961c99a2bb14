/*
 * Runs the native open against a fake system and recorded session calls, and turns its end into
 * plain data a test can compare. A test builds a request from the fixture, may alter it, and
 * passes it to the open, which blocks until the coroutine finishes. Afterwards the calls, the
 * availability values and the manager's own state are read from the same fixture.
 */
#pragma once

// A manager over a FakeSystem with recording session operations, and the
// native open of a container as the local mount would ask for it.

#include <QCoro/QCoroTask>

#include <algorithm>
#include <exception>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/volumes/native/route/native_session_open.h"
#include "tests/app/volumes/local_mount_route_fixture.h"
#include "tests/app/volumes/native/route/fake_native_operations.h"

namespace tessarine::testing {

// Both members empty is an outcome of its own: the open ended without an error and left the
// container to the file route.
struct NativeOpenOutcome {
    std::optional<MountedVolume> volume;
    std::exception_ptr error;
};

struct NativeOpenFixture {
    // optionalMembers: whether the System carries nativeFilesystems and
    // nativeNTFSInspection.
    explicit NativeOpenFixture(bool optionalMembers = false) {
        base.fake.withOptionalMembers = optionalMembers;
        base.rebuild();
    }

    VolumeManager& manager() { return *base.manager; }
    FakeSystem& fake() { return base.fake; }
    std::string log() const { return base.manager->log().toStdString(); }

    // A request for "<folder>/Projects.tvc" with the callback recorded in `availability`.
    NativeOpenRequest request(const std::string& folder = "/srv/a", bool readOnly = false) {
        NativeOpenRequest r;
        r.path = folder + "/Projects.tvc";
        r.url = StorageURL::fileURL(r.path);
        r.name = "Projects";
        r.password = "secret";
        r.readOnly = readOnly;
        r.source = vettedSource(r.path);
        r.lease = guardLease();
        // The callback holds a pointer to the fixture, so the fixture must stay in place while the
        // request is in use.
        r.cancellationAvailabilityChanged = [this](bool available) { availability.push_back(available); };
        // Requests of one fixture share its stop source: after a stop, later requests start out
        // cancelled.
        r.stop = stop.get_token();
        return r;
    }

    // The request is a parameter of the inner coroutine, so it lives in the coroutine's frame
    // across suspensions. The captured pointer lives in the lambda object, which outlasts the run
    // because the wait blocks here.
    NativeOpenOutcome open(NativeOpenRequest r) {
        auto body = [this](NativeOpenRequest r) -> QCoro::Task<NativeOpenOutcome> {
            NativeOpenOutcome outcome;
            try {
                QCoro::Task<std::optional<MountedVolume>> opening =
                    openNativeSession(manager(), std::move(r), operations.operations());
                outcome.volume = co_await std::move(opening);
            } catch (...) {
                outcome.error = std::current_exception();
            }
            co_return outcome;
        };
        return QCoro::waitFor(body(std::move(r)));
    }

    // Looks up by container path; the base name is the map's value.
    bool hasBaseName(const std::string& path) const { return base.manager->nativeMountBaseNames().contains(path); }

    FakeManager base;
    FakeNativeOperations operations;
    std::stop_source stop;
    std::vector<bool> availability;
};

// Takes the list by value and prefixes it in place: "mount" with "register" gives
// "mount:register".
inline std::vector<std::string> sessionCalls(const std::string& session, std::vector<std::string> operations) {
    for (std::string& operation : operations) operation = session + ":" + operation;
    return operations;
}

// What an inspection open does, up to its close.
inline const std::vector<std::string> kInspectionCalls =
    sessionCalls("inspect", {"register", "mountService", "attachImage", "detachImage", "unmountService",
                             "retireRegistration", "releaseSource"});
// Ends at the mount, with no teardown, because a successful open leaves this session running.
inline const std::vector<std::string> kMountingCalls =
    sessionCalls("mount", {"register", "mountService", "attachImage", "mountNativeVolumes"});

}  // namespace tessarine::testing
