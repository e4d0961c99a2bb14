#pragma once

// What the password sheet's tests share: items, recording hooks, a recording
// engine and waiting for a model's operation to end.

#include <QCoreApplication>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>
#include <QTimer>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/storagekeys/change_storage_password_model.h"
#include "app/ui/storagekeys/storage_password_engine.h"
#include "base/errors/cancellation_error.h"
#include "platform/random/random_uuid.h"

namespace tessarine::testing {

inline SavedStorageItem passwordSheetItem(const std::string& path,
                                          StorageCreationType type = StorageCreationType::container) {
    SavedStorageItem item;
    item.id = randomUuid();
    item.url = StorageURL::fileURL(path);
    item.lastKnownPath = path;
    item.storageType = type;
    return item;
}

// One call of a hook as the model made it.
struct HookCall {
    std::string hook;
    std::string current;
    std::string added;
    size_t currentKeyFiles = 0;
    size_t addedKeyFiles = 0;
    std::optional<std::string> hiddenPassword;
    std::vector<std::string> protectedPasswords;
    ChangeStoragePasswordModel::Cancellation token;
};

// Hooks that record each call and end as scripted: with `failure` when set,
// and only once `gate` fires when `holding` is set (a cancelled token then
// ends the call with the cancellation error).
class RecordingPasswordHooks {
public:
    std::vector<HookCall> calls;
    std::exception_ptr failure;
    bool holding = false;
    QTimer gate;

    // The hooks over this recorder, which outlives them.
    std::shared_ptr<ChangeStoragePasswordModel::Hooks> hooks() { return std::make_shared<Hooks>(*this); }

private:
    using KeyFiles = ChangeStoragePasswordModel::KeyFiles;
    using Token = ChangeStoragePasswordModel::Cancellation;

    class Hooks final : public ChangeStoragePasswordModel::Hooks {
    public:
        explicit Hooks(RecordingPasswordHooks& recorder) : r_(recorder) {}

        QCoro::Task<> changePassword(StorageURL, std::string current, std::string added) override {
            return r_.record({"changePassword", current, added, 0, 0, {}, {}, nullptr});
        }
        QCoro::Task<> addPassword(StorageURL, std::string current, std::string added, KeyFiles currentKeys,
                                  KeyFiles addedKeys, Token token) override {
            return r_.record({"addPassword", current, added, currentKeys.size(), addedKeys.size(), {}, {}, token});
        }
        QCoro::Task<> addHiddenPassword(StorageURL, std::string current, std::string added, KeyFiles currentKeys,
                                        KeyFiles addedKeys, StorageHiddenCredential hidden,
                                        std::vector<StorageHiddenCredential> protecting, Token token) override {
            return r_.record({"addHiddenPassword", current, added, currentKeys.size(), addedKeys.size(),
                              hidden.password, passwordsOf(protecting), token});
        }
        QCoro::Task<> addProtectedMainPassword(StorageURL, std::string current, std::string added, KeyFiles currentKeys,
                                               KeyFiles addedKeys, std::vector<StorageHiddenCredential> protecting,
                                               Token token) override {
            return r_.record({"addProtectedMainPassword",
                              current,
                              added,
                              currentKeys.size(),
                              addedKeys.size(),
                              {},
                              passwordsOf(protecting),
                              token});
        }

    private:
        RecordingPasswordHooks& r_;
    };

    static std::vector<std::string> passwordsOf(const std::vector<StorageHiddenCredential>& credentials) {
        std::vector<std::string> passwords;
        for (const StorageHiddenCredential& credential : credentials) passwords.push_back(credential.password);
        return passwords;
    }

    QCoro::Task<> record(HookCall call) {
        calls.push_back(call);
        if (holding) {
            co_await qCoro(&gate, &QTimer::timeout);
            if (call.token && call.token->isCancelled()) throw CancellationError();
        }
        if (failure) std::rethrow_exception(failure);
    }
};

// The error a task ends with, none on success. QCoro::waitFor never returns
// for a task that throws: a coroutine of the test's own catches it.
// (A task's value cannot be an exception_ptr itself.)
struct CaughtFailure {
    std::exception_ptr failure;
};

inline QCoro::Task<CaughtFailure> caughtFailure(QCoro::Task<> task) {
    CaughtFailure caught;
    try {
        co_await std::move(task);
    } catch (...) {
        caught.failure = std::current_exception();
    }
    co_return caught;
}

inline std::exception_ptr failureOf(QCoro::Task<> task) {
    QCoro::Task<CaughtFailure> caught = caughtFailure(std::move(task));
    return QCoro::waitFor(std::move(caught)).failure;
}

// Runs the event loop until the model's operation has ended (at most 10 s).
inline bool waitUntilIdle(const ChangeStoragePasswordModel& model) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (model.isWorking() && std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return !model.isWorking();
}

}  // namespace tessarine::testing
