/*
 * Stands in for the live hooks of the hidden-part wizard. A small adapter class implements the
 * model's hook interface and forwards to the recorder, which logs each call before anything else
 * happens. The call may then wait for the gate, and ends with either the scripted failure or a
 * result. Since logging comes first, a test can see a held call in the list while it is still
 * waiting.
 */
#pragma once

// Hooks of the hidden-part wizard that record each call and answer as the
// test scripts them; a held call ends only once `gate` fires (a cancelled
// token then ends it with the cancellation error).

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>
#include <QTimer>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/storagekeys/storage_hidden_creation_model.h"
#include "base/errors/cancellation_error.h"

namespace tessarine::testing {

// One entry for all kinds of call; a field the hook does not receive keeps an empty or zero value.
// A mount, for example, has one password, no expected access and size 0.
struct HiddenHookCall {
    std::string hook;
    std::vector<std::string> passwords;  // main, then the new one, then the protected ones
    std::optional<StorageSourceAccess> expected;
    uint64_t size = 0;
    TVCNativeFileSystem fileSystem = TVCNativeFileSystem::automatic;
    bool certificate = false;
};

class RecordingHiddenHooks {
public:
    using Model = StorageHiddenCreationModel;

    explicit RecordingHiddenHooks(bool withCertificateHook = true) : withCertificateHook(withCertificateHook) {}

    std::vector<HiddenHookCall> calls;
    // The answer of every successful inspection; a test changes it to script another layout.
    TVCHiddenCreationInfo info{0, 1000 * Model::kMiB, 100 * Model::kMiB, 0, 512};
    std::exception_ptr inspectFailure;
    std::exception_ptr createFailure;
    std::exception_ptr mountFailure;
    // Read when a call is made, so switching it off does not release a call that already waits;
    // only the gate does.
    bool holding = false;
    bool withCertificateHook = true;
    QTimer gate;

    // The results differ only in size, so a test can tell from the access passed to a later call
    // which inspection it came from.
    static StorageSourceAccess accessNumber(uint64_t n) {
        StorageSourceAccess access;
        access.path = "/srv/storages/Work.tvc";
        access.readOnly = false;
        access.size = n;
        return access;
    }

    // The hooks over this recorder, which outlives them; a certificate
    // cannot be used unless `withCertificateHook`.
    std::shared_ptr<Model::Hooks> hooks() { return std::make_shared<Hooks>(*this); }

    size_t count(const std::string& hook) const {
        size_t found = 0;
        for (const HiddenHookCall& call : calls) found += call.hook == hook;
        return found;
    }

private:
    class Hooks final : public Model::Hooks {
    public:
        explicit Hooks(RecordingHiddenHooks& recorder) : r_(recorder) {}

        QCoro::Task<StorageHiddenInspection> inspect(StorageURL, std::optional<StorageSourceAccess> expected,
                                                     Model::Credential main, Model::Credentials protecting,
                                                     Model::Cancellation token) override {
            return r_.inspect(std::move(expected), std::move(main), std::move(protecting), std::move(token));
        }
        QCoro::Task<> create(StorageURL, StorageSourceAccess expected, Model::Credential main, Model::Credential added,
                             Model::Credentials protecting, uint64_t size, TVCNativeFileSystem fileSystem) override {
            return r_.create(creationCall("create", expected, main, added, protecting, size, fileSystem));
        }
        QCoro::Task<> mount(VolumeManager&, StorageURL, Model::Credential credential) override {
            // Records the password alone; the volume manager and the URL are ignored, so nothing
            // is mounted.
            return r_.finish({"mount", {credential.password}, {}, 0, {}, false}, r_.mountFailure);
        }
        bool hasCreateWithCertificate() const override { return r_.withCertificateHook; }
        QCoro::Task<> createWithCertificate(StorageURL, StorageSourceAccess expected, Model::Credential main,
                                            Model::Credential added, Model::Credentials protecting, uint64_t size,
                                            TVCNativeFileSystem fileSystem, TVCKeyFileCapability) override {
            // The entry differs from a plain creation by its name and the certificate flag; the
            // capability itself is not kept. Both kinds of creation fail with createFailure.
            HiddenHookCall call =
                creationCall("createWithCertificate", expected, main, added, protecting, size, fileSystem);
            call.certificate = true;
            return r_.create(std::move(call));
        }

    private:
        RecordingHiddenHooks& r_;
    };

    static HiddenHookCall creationCall(std::string hook, const StorageSourceAccess& expected,
                                       const Model::Credential& main, const Model::Credential& added,
                                       const Model::Credentials& protecting, uint64_t size,
                                       TVCNativeFileSystem fileSystem) {
        // The order is fixed: with main a, new b and protected c and d, the list is a, b, c, d.
        // Tests can therefore rely on the first two positions.
        HiddenHookCall call{std::move(hook), {main.password, added.password}, expected, size, fileSystem, false};
        for (const Model::Credential& credential : protecting) call.passwords.push_back(credential.password);
        return call;
    }

    // The parameters are taken by value because the coroutine may be suspended at the gate long
    // after the caller's arguments are gone.
    QCoro::Task<StorageHiddenInspection> inspect(std::optional<StorageSourceAccess> expected, Model::Credential main,
                                                 Model::Credentials protecting, Model::Cancellation token) {
        HiddenHookCall call{"inspect", {main.password}, expected, 0, {}, false};
        for (const Model::Credential& credential : protecting) call.passwords.push_back(credential.password);
        calls.push_back(call);
        if (holding) {
            co_await qCoro(&gate, &QTimer::timeout);
            // Looked at only after the gate fires, so cancelling a held inspection does not end it
            // at once. Cancellation comes before the scripted failure when both apply. Without
            // holding, the token is not looked at.
            if (token && token->isCancelled()) throw CancellationError();
        }
        if (inspectFailure) std::rethrow_exception(inspectFailure);
        // The number is the count of calls of every kind so far: after an inspection and a
        // creation, the next inspection answers with size 3. Calls logged during the hold count
        // too.
        co_return StorageHiddenInspection{accessNumber(calls.size()), info};
    }

    QCoro::Task<> create(HiddenHookCall call) { return finish(std::move(call), createFailure); }

    // Shared end of creation and mounting, neither of which has a token. The failure is copied
    // when the call starts, so scripting one during the hold comes too late, whereas an inspection
    // reads its failure after the hold.
    QCoro::Task<> finish(HiddenHookCall call, std::exception_ptr failure) {
        calls.push_back(std::move(call));
        if (holding) co_await qCoro(&gate, &QTimer::timeout);
        if (failure) std::rethrow_exception(failure);
    }
};

}  // namespace tessarine::testing
