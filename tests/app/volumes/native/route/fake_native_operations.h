/*
 * Answers native session operations from memory and keeps a trace of them. operations() builds
 * scripts that update the fake's public fields and then pass a fixed result to answer(), or just a
 * name to done(); those two coroutines log the call, run the test's hook, yield one turn and throw
 * the planned failure. recordURL stands apart: it answers synchronously and fails through a flag.
 * A test sets failures and hook first, runs the code under test, then reads the recorded calls,
 * bindings, requests and phases.
 */
#pragma once

// The native session operations for tests: every call is recorded as
// "<session>:<operation>", where the session is "inspect" for an inspection
// open (its lease not activated) and "mount" for a mounting open; each call
// gives the event loop one turn, as real work would, and a call whose name
// is in `failures` throws that error.

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/runtime/next_turn.h"
#include "app/volumes/native/route/native_session_hooks.h"
#include "tests/app/volumes/native/fake_native_owner.h"
#include "tests/support/scripted_native_session_operations.h"

namespace tessarine::testing {

// The scripts capture this object's address, so it must not move and must outlive the operations
// it hands out and their pending calls.
class FakeNativeOperations {
public:
    std::vector<std::string> calls;
    // Keyed by the exact recorded name, phase suffix included: an entry for "mount:persist:closed"
    // leaves the stores of other phases alone. An entry is not used up, so a repeated call fails
    // again until the test removes it.
    std::map<std::string, std::exception_ptr> failures;
    // Runs at the start of each call, before it suspends.
    std::function<void(const std::string&)> onCall;
    // The bindings the sessions were opened with, in order of registration.
    std::vector<NativeSessionBinding> registered;
    // The requests whose record was asked for, and the phases stored.
    std::vector<Uuid> records;
    std::vector<std::pair<Uuid, NativeTVCSessionPhase>> persisted;
    // What the image holds, as the listing names it.
    std::vector<std::string> fileSystems = {"ext4"};
    // recordURL does not look in failures; this flag is what makes it throw.
    bool recordURLFails = false;

    static std::string sessionOf(const NativeSessionContext& context) {
        return context.binding->activateLease ? "mount" : "inspect";
    }

    std::shared_ptr<NativeSessionOperations> operations() {
        NativeSessionScripts o;
        o.registerSource = [this](NativeSessionContext c, std::string, Uuid requestID) {
            // The binding is copied before the answer, so a registration planned to fail is listed
            // here as well.
            registered.push_back(*c.binding);
            NativeRegistration registration = nativeRegistrationFor(requestID);
            // The registration takes over the binding's flag and base name, so that
            // mountNativeVolumes can build its mount point from the registration alone.
            registration.readOnly = c.binding->readOnly;
            registration.nativeMountBaseName = c.binding->baseName;
            return answer(sessionOf(c) + ":register", registration);
        };
        o.mountService = [this](NativeSessionContext c, NativeRegistration) {
            return answer(sessionOf(c) + ":mountService", FakeNativeOwner::serviceMount());
        };
        o.attachImage = [this](NativeSessionContext c, StorageURL, NativeRegistration) {
            return answer(sessionOf(c) + ":attachImage", FakeNativeOwner::image());
        };
        o.mountNativeVolumes = [this](NativeSessionContext c, NativeTVCImage, NativeRegistration registration) {
            // A base name of "Projects" gives "/media/u/Projects"; a registration without one
            // gives "/media/u/?".
            const std::string point = "/media/u/" + registration.nativeMountBaseName.value_or("?");
            return answer(sessionOf(c) + ":mountNativeVolumes",
                          std::vector<NativeTVCVolume>{{"/dev/loop9p1", "0C2E", "ext4", StorageURL::fileURL(point)}});
        };
        o.detachImage = [this](NativeSessionContext c, auto, auto, auto, auto) {
            return done(sessionOf(c) + ":detachImage");
        };
        o.unmountService = [this](NativeSessionContext c, auto, auto, auto) {
            return done(sessionOf(c) + ":unmountService");
        };
        o.forcedDetachImage = [this](NativeSessionContext c, auto, auto, auto, auto) {
            return done(sessionOf(c) + ":forcedDetachImage");
        };
        o.forcedUnmountService = [this](NativeSessionContext c, auto, auto, auto) {
            return done(sessionOf(c) + ":forcedUnmountService");
        };
        o.retireRegistration = [this](NativeSessionContext c, NativeRegistration) {
            return done(sessionOf(c) + ":retireRegistration");
        };
        o.releaseSource = [this](NativeSessionContext c) { return done(sessionOf(c) + ":releaseSource"); };
        o.persist = [this](NativeSessionContext c, NativeSnapshot snapshot) {
            // Both the list and the session's cell are updated before the outcome is known, so a
            // store planned to fail still leaves its snapshot as the last one written.
            persisted.emplace_back(snapshot.requestID, snapshot.phase);
            c.cells->lastWritten = snapshot;
            return done(sessionOf(c) + ":persist:" + phaseText(snapshot.phase));
        };
        o.attachTransport = [this](NativeSessionContext c, NativeRegistration) {
            return answer(sessionOf(c) + ":transport.attach", FakeNativeOwner::transportImage());
        };
        o.detachTransport = [this](NativeSessionContext c, auto, NativeRegistration) {
            return done(sessionOf(c) + ":transport.detach");
        };
        // There is no session context here, so the recorded name has no prefix: a failure must be
        // filed under plain "listImageVolumes" or "mountImageVolumes".
        o.mountImageVolumes = [this](VolumeManager&, NativeTVCImage, bool, bool mount, std::optional<std::string>) {
            std::vector<NativeTVCVolume> volumes;
            // One volume per name, all with the same device and mount point; an empty fileSystems
            // gives an empty listing.
            for (const std::string& name : fileSystems)
                volumes.push_back({"/dev/loop9p1", "", name, StorageURL::fileURL("/")});
            return answer(mount ? "mountImageVolumes" : "listImageVolumes", volumes);
        };
        o.recordURL = [this](Uuid requestID) {
            // Thrown before the request is noted, so records holds only requests that got a URL.
            if (recordURLFails) throw InjectedFailure("recordURL");
            records.push_back(requestID);
            return StorageURL::fileURL("/records/" + requestID.text() + ".json");
        };
        return scriptedNativeSessionOperations(std::move(o));
    }

    // The calls that are operations, stores left out.
    std::vector<std::string> operationCalls() const {
        std::vector<std::string> out;
        // The colons on both sides match the phase-bearing name: "mount:persist:closed" is
        // dropped, "mount:register" stays.
        for (const std::string& call : calls)
            if (call.find(":persist:") == std::string::npos) out.push_back(call);
        return out;
    }

private:
    // Name and value are taken by value because they must live in the coroutine's frame across the
    // suspension; the lambda that made them has returned by then.
    template <class T>
    QCoro::Task<T> answer(std::string name, T value) {
        calls.push_back(name);
        if (onCall) onCall(name);
        co_await nextTurn();
        // Looked up after the turn, so a failure that onCall adds or removes during this very call
        // still counts.
        if (auto failure = failures.find(name); failure != failures.end()) std::rethrow_exception(failure->second);
        co_return value;
    }

    // The counterpart of answer() for operations without a result; the order of logging, hook,
    // turn and failure has to match there and here.
    QCoro::Task<> done(std::string name) {
        calls.push_back(name);
        if (onCall) onCall(name);
        co_await nextTurn();
        if (auto failure = failures.find(name); failure != failures.end()) std::rethrow_exception(failure->second);
    }
};

}  // namespace tessarine::testing
