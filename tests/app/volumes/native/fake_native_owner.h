/*
 * Stands in for the owner of a native session by supplying hooks that log their calls and answer
 * with fixed or test-set values. A test sets the public fields, passes hooks() to a session, runs
 * it, then reads the logs. Most hooks go through three private coroutines that log, run onCall,
 * suspend, then throw or finish. The free functions at the end run a task to completion and turn
 * its exception into a short string for comparison.
 */
#pragma once

// An owner of native sessions for tests: every operation is recorded in call
// order, suspends for one turn of the event loop as real work would, and can
// be made to fail; persist keeps every stored record.

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/runtime/next_turn.h"
#include "app/volumes/native/native_tvc_session.h"
#include "registry/hand_over_records.h"
#include "tests/support/scripted_native_session_hooks.h"

namespace tessarine::testing {

using NativeRegistration = SectorProbeRegistration;
using NativeSession = NativeTVCSession<NativeRegistration>;
using NativeSnapshot = NativeSession::Snapshot;
using NativeSessionHookScripts = ScriptedNativeSessionHooks<NativeRegistration>::Scripts;
using NativePhase = NativeTVCSessionPhase;

// What an injected failure throws: the name of the failing call.
struct InjectedFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Everything except the request ID is constant, so two calls with the same ID describe the same
// registration. The inode is 2^53 + 1, which a double cannot hold exactly, so a record that passed
// it through floating point would change it. The expiry lies 300 after the creation time.
inline NativeRegistration nativeRegistrationFor(const Uuid& requestID) {
    NativeRegistration registration;
    registration.version = 4;
    registration.requestID = requestID;
    registration.identifier = *Uuid::parse("11111111-2222-4333-8444-555555555555");
    registration.owner = 1000;
    registration.sourceDevice = 2049;
    registration.sourceInode = 9007199254740993ull;
    registration.sourceLength = 1 << 20;
    registration.headerDigest = std::vector<uint8_t>(32, 7);
    registration.geometry = {1, 2, 3};
    registration.logicalSize = 1 << 19;
    registration.readOnly = true;
    registration.createdAt = {800000000.0};
    registration.expiresAt = {800000300.0};
    return registration;
}

// Also forms the part after the colon in logged names, so entries in failing must use the same
// phase names.
inline std::string phaseText(NativePhase phase) { return std::string(nativeTVCSessionPhaseName(phase)); }

class FakeNativeOwner {
public:
    // Each flag makes scripts() fill in the matching optional hooks. With a flag off, those hooks
    // keep the state of a default-constructed script set.
    struct Options {
        bool transport = false;
        bool recovery = false;
        bool finalize = false;
        bool forced = false;
    };

    explicit FakeNativeOwner(Options options) : options_(options) {}

    // Calls in order: "changed:<phase>", "persist:<phase>", and the
    // operations' names ("transport.attach", ...).
    std::vector<std::string> calls;
    // Holds only records whose store succeeded. A failed persist still leaves its name in calls,
    // so the two lists can differ in length.
    std::vector<NativeSnapshot> persisted;
    std::vector<NativeSnapshot> announced;
    // Calls (by name as logged) that fail every time they are made.
    std::set<std::string> failing;
    // Runs at the start of each call, before it suspends.
    std::function<void(const std::string&)> onCall;
    // What the operations answer.
    std::vector<NativeTVCVolume> volumes = {
        NativeTVCVolume{"/dev/loop9p1", "0C2E", "ext4", StorageURL::fileURL("/media/u/Inner")}};
    // Used only with the recovery option. Left empty, the hook answers that no registration was
    // found, which is not a failure.
    std::optional<NativeRegistration> recovered;
    // Arguments the teardown operations were given.
    struct TeardownArguments {
        // An operation fills only the fields it was given; the rest stay nullopt. Entries are
        // added before the operation can fail, so failed attempts appear here too.
        std::optional<StorageURL> serviceURL;
        std::optional<NativeTVCImage> image;
        std::optional<NativeTVCServiceIdentity> identity;
        std::optional<NativeTVCTransportImage> transportImage;
    };
    std::vector<TeardownArguments> teardownArguments;

    // Fixed, so scripts() can compare a URL it receives with this one. The identity number is odd
    // and above 2^53, so it too would not survive a double.
    static NativeTVCServiceMount serviceMount() {
        return {StorageURL::fileURL("/media/u/.tessarine-service"),
                NativeTVCServiceIdentity{9007199254740995ull, "svc"}};
    }
    static NativeTVCImage image() {
        return {"/dev/loop9", StorageURL::fileURL("/media/u/.tessarine-service/disk.raw"), 77, std::nullopt,
                std::nullopt};
    }
    static NativeTVCTransportImage transportImage() {
        return {"/dev/loop8", StorageURL::fileURL("/srv/a.tvc"), 88, std::nullopt};
    }

    // Calls made since `from` that are operations, not announcements.
    std::vector<std::string> operationsSince(std::size_t from) const {
        // from is an index into calls, usually their count noted before a step. An index at or
        // past the end gives an empty list.
        std::vector<std::string> out;
        for (std::size_t i = from; i < calls.size(); ++i)
            if (!calls[i].starts_with("changed:") && !calls[i].starts_with("persist:")) out.push_back(calls[i]);
        return out;
    }
    // The phases persisted since the `from`th record.
    std::vector<std::string> persistedPhasesSince(std::size_t from) const {
        // Here from counts persisted records, not calls, so the two positions must not be mixed.
        std::vector<std::string> out;
        for (std::size_t i = from; i < persisted.size(); ++i) out.push_back(phaseText(persisted[i].phase));
        return out;
    }

    // The scripts of hooks(), for a test that replaces one of them.
    NativeSessionHookScripts scripts() {
        // The lambdas capture this, so the owner must stay at the same address and outlive every
        // session that holds its hooks.
        NativeSessionHookScripts h;
        h.registerSource = [this](std::string password, Uuid requestID) {
            // Any password but "secret" makes the call throw a logic_error, which shows whether
            // the session passes it on unchanged.
            return answer("register", nativeRegistrationFor(requestID), password == "secret");
        };
        h.mountService = [this](NativeRegistration) { return answer("mountService", serviceMount()); };
        h.attachImage = [this](StorageURL url, NativeRegistration) {
            // Accepts only the URL that mountService returned, so the image must be attached from
            // the mounted service.
            return answer("attachImage", image(), url == serviceMount().url);
        };
        h.mountNativeVolumes = [this](NativeTVCImage, NativeRegistration) {
            // volumes is copied as the call is made. A change made in onCall therefore takes
            // effect from the next call, not this one.
            return answer("mountNativeVolumes", volumes);
        };
        h.detachImage = [this](std::optional<StorageURL> url, std::optional<NativeTVCImage> image, NativeRegistration,
                               std::optional<NativeTVCServiceIdentity> identity) {
            teardownArguments.push_back({url, image, identity, std::nullopt});
            return done("detachImage");
        };
        h.unmountService = [this](std::optional<StorageURL> url, NativeRegistration,
                                  std::optional<NativeTVCServiceIdentity> identity) {
            teardownArguments.push_back({url, std::nullopt, identity, std::nullopt});
            return done("unmountService");
        };
        h.retireRegistration = [this](NativeRegistration) { return done("retireRegistration"); };
        h.releaseSource = [this] { return done("releaseSource"); };
        h.persist = [this](NativeSnapshot snapshot) { return store(std::move(snapshot)); };
        // Runs synchronously, unlike the other hooks: it does not suspend, call onCall or consult
        // failing, so an entry beginning with "changed:" in failing has no effect.
        h.changed = [this](const NativeSnapshot& snapshot) {
            calls.push_back("changed:" + phaseText(snapshot.phase));
            announced.push_back(snapshot);
        };
        if (options_.transport) {
            h.transport = ScriptedNativeSessionHooks<NativeRegistration>::Transport{
                [this](NativeRegistration) { return answer("transport.attach", transportImage()); },
                [this](std::optional<NativeTVCTransportImage> image, NativeRegistration) {
                    teardownArguments.push_back({std::nullopt, std::nullopt, std::nullopt, image});
                    return done("transport.detach");
                }};
        }
        if (options_.recovery) {
            h.recoverRegistration = [this](Uuid) { return answer("recoverRegistration", recovered); };
        }
        if (options_.finalize) {
            h.finalizeRegistration = [this](NativeRegistration) { return done("finalizeRegistration"); };
        }
        // The forced variants log names of their own, so a test can make detachImage fail while
        // forcedDetachImage succeeds.
        if (options_.forced) {
            h.forcedDetachImage = [this](std::optional<StorageURL> url, std::optional<NativeTVCImage> image,
                                         NativeRegistration, std::optional<NativeTVCServiceIdentity> identity) {
                teardownArguments.push_back({url, image, identity, std::nullopt});
                return done("forcedDetachImage");
            };
            h.forcedUnmountService = [this](std::optional<StorageURL> url, NativeRegistration,
                                            std::optional<NativeTVCServiceIdentity> identity) {
                teardownArguments.push_back({url, std::nullopt, identity, std::nullopt});
                return done("forcedUnmountService");
            };
        }
        return h;
    }

    // Builds a new hook object on each call, but all of them log into this one owner, so calls
    // from successive sessions form a single sequence.
    std::unique_ptr<NativeSession::Hooks> hooks() {
        return std::make_unique<ScriptedNativeSessionHooks<NativeRegistration>>(scripts());
    }

private:
    // The parameters are taken by value because the coroutine still uses them after it suspends,
    // when references to the caller's temporaries would dangle.
    template <class T>
    QCoro::Task<T> answer(std::string name, T value, bool argumentsRight = true) {
        calls.push_back(name);
        if (onCall) onCall(name);
        co_await nextTurn();
        if (!argumentsRight) throw std::logic_error(name + " was given the wrong arguments");
        // failing is read after the suspension, so onCall can add the name and make this very call
        // fail. Wrong arguments are reported first, even for a name listed in failing.
        if (failing.contains(name)) throw InjectedFailure(name);
        co_return value;
    }

    QCoro::Task<> done(std::string name) {
        calls.push_back(name);
        if (onCall) onCall(name);
        co_await nextTurn();
        if (failing.contains(name)) throw InjectedFailure(name);
    }

    QCoro::Task<> store(NativeSnapshot snapshot) {
        // Computed first, because the snapshot is moved away at the end.
        const std::string name = "persist:" + phaseText(snapshot.phase);
        calls.push_back(name);
        if (onCall) onCall(name);
        // The record as the owner would write it: it must encode and read back.
        const NativeSnapshot read = NativeSnapshot::decode(snapshot.encode());
        // A mismatch throws a logic_error rather than an InjectedFailure, so describe() reports it
        // as unexpected and it cannot pass for a planned failure.
        if (!(read == snapshot)) throw std::logic_error("the record does not read back");
        co_await nextTurn();
        if (failing.contains(name)) throw InjectedFailure(name);
        // Reached only when no failure was injected, so the list reflects what would really have
        // been stored.
        persisted.push_back(std::move(snapshot));
    }

    Options options_;
};

// The exception a task ended with, or nothing (QCoro's waitFor never ends
// for a task that throws).
struct TaskOutcome {
    std::exception_ptr error;
};

// Owns the task by value, so it stays alive while awaited. The result is dropped and only an
// exception is kept, which also lets it work for tasks without a value.
template <class T>
QCoro::Task<TaskOutcome> capturedOutcome(QCoro::Task<T> task) {
    TaskOutcome outcome;
    try {
        co_await std::move(task);
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

template <class T>
std::exception_ptr outcomeOf(QCoro::Task<T>&& task) {
    QCoro::Task<TaskOutcome> captured = capturedOutcome(std::move(task));
    // Blocks the test while the event loop runs, which the suspended operations need in order to
    // resume.
    return QCoro::waitFor(std::move(captured)).error;
}

// The name of an injected failure, "cancelled", "cleanup" (an open whose
// clean-up failed), a platform error as "<domain> <code>", or "" for none.
inline std::string describe(const std::exception_ptr& error) {
    if (!error) return "";
    // The specific handlers must come before std::exception, which would otherwise catch an
    // InjectedFailure first and add the prefix to its name.
    try {
        std::rethrow_exception(error);
    } catch (const InjectedFailure& failure) {
        return failure.what();
    } catch (const CancellationError&) {
        return "cancelled";
    } catch (const NativeTVCOpenCleanupFailure&) {
        return "cleanup";
    } catch (const PlatformError& platform) {
        return platform.errorDomain() + " " + std::to_string(platform.errorCode());
    } catch (const std::exception& other) {
        // The prefix keeps such errors apart from injected names. A wrong password gives
        // "unexpected: register was given the wrong arguments", which does not equal "register".
        return std::string("unexpected: ") + other.what();
    }
}

}  // namespace tessarine::testing
