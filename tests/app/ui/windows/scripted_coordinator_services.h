/*
 * Lets a test drive a window coordinator through plain callables. Three adapters, one each for the
 * services, the window factory and the cloud actions, hold a reference to one shared
 * CoordinatorScripts and forward their virtual calls to the script of the same name. A script is
 * looked up when the call arrives, so a test may set or replace it after the adapters were handed
 * out. The scripts object must stay at its address and outlive the adapters, since the shared
 * pointers keep only the adapters alive.
 */
#pragma once

// The coordinator's services, window factory and cloud actions over scripts
// a test sets, one a member, with the member's name and signature. A script
// left empty answers as the coordinator did without the hook: nothing shown,
// kept, found, connected or signed in, archives supported, the question
// aborted, the restore not confirmed, the sidebar's own mount root and no
// window content or properties model. The engine's, the item's and the
// window's scripts have no such answer.

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/runtime/alert_content.h"
#include "app/ui/windows/cloud_context_action.h"
#include "app/ui/windows/window_coordinator_factory.h"
#include "app/ui/windows/window_coordinator_services.h"

namespace tessarine::testing {

// The adapters point at the very object they were made from. A copy carries its own scripts, and
// changes to the copy don't reach adapters made earlier.
struct CoordinatorScripts {
    std::function<bool()> supportsTVA;
    // Has no fallback: an empty std::function throws std::bad_function_call, and it does so in the
    // call itself, before there is a task to await.
    std::function<QCoro::Task<Uuid>(std::string path)> identifier;
    std::function<QCoro::Task<std::optional<std::string>>(Uuid identifier)> savedPassword;
    std::function<QCoro::Task<>(Uuid identifier)> forgetPassword;
    std::function<void(const ImportantNotificationEvent&)> notifyImportantEvent;
    std::function<void(const std::string& path)> reveal;
    std::function<void()> dismissPopover;
    std::function<void(ManagedWindow&)> present;
    std::function<void(const std::exception&)> alert;
    std::function<QCoro::Task<std::optional<CloudObjectLocator>>(std::string path)> cloudStorageIdentity;
    std::function<QCoro::Task<SavedStorageItem>(StorageURL url, bool archivesSupported)> passwordChangeItem;
    std::function<bool()> confirmHeaderRestore;
    // The returned number is passed on unchanged as the answer to the question, so a script
    // returns the response code the coordinator is to see.
    std::function<int(const AlertContent&)> ask;
    std::function<void(const std::string& path)> revealFile;
    std::function<QCoro::Task<std::optional<VolumeSidebarSnapshot>>()> sidebarSnapshot;
    std::function<std::string()> sidebarMountRoot;

    // Must be set before the coordinator makes a window, as there is no fallback for it.
    std::function<OwnedWindow(const WindowRequest&, ManagedWindowDelegate&, const WindowCoordinatorFactory::Content&)>
        makeWindow;
    std::function<QWidget*()> settingsContent;
    std::function<QWidget*()> logContent;
    // The cancel callback is moved into the script. A script that wants to cancel later has to
    // keep it, for the adapter holds no other copy.
    std::function<QWidget*(StorageSetupModel&, std::function<void()> cancel)> setupContent;
    std::function<QWidget*(std::function<void()> finish)> newStorageContent;
    std::function<QWidget*(MountPromptModel&)> promptContent;
    std::function<QWidget*(MountedStoragePropertiesModel&)> propertiesContent;
    std::function<std::unique_ptr<MountedStoragePropertiesModel>(const MountedVolume&)> makePropertiesModel;
    std::function<QWidget*(ChangeStoragePasswordModel&)> passwordContent;
    std::function<QWidget*(StorageHiddenCreationModel&)> hiddenContent;
    std::function<QWidget*(StorageHeaderBackupModel&)> backupContent;
    std::function<QWidget*(StorageHeaderRestoreModel&)> restoreContent;
    std::function<QWidget*(StorageLibraryModel&)> libraryContent;
    std::function<void()> libraryUserResized;

    std::function<std::optional<CloudObjectLocator>(const CloudFileProviderItemIdentity& identity)> storageLocator;
    std::function<bool(CloudProviderKind provider)> isConnected;
    std::function<QCoro::Task<bool>(CloudProviderKind provider)> hasAccount;
    std::function<QCoro::Task<>(CloudProviderKind provider)> authorize;
    std::function<QCoro::Task<>(CloudProviderKind provider)> disconnect;
    std::function<QCoro::Task<>(CloudProviderKind provider)> logOut;
    std::function<QCoro::Task<>(std::string itemIdentifier)> revealItem;
    std::function<void()> showTray;

    // Each over these scripts, which outlive them.
    std::shared_ptr<WindowCoordinatorServices> services();
    // Makes a new adapter at each call. Two results are different objects, yet both answer from
    // the same scripts.
    std::shared_ptr<WindowCoordinatorFactory> windows();
    std::shared_ptr<CloudActions> cloud();
};

namespace coordinator_scripts {

// The type must be named by the caller, since there is no argument to deduce it from. A QCoro task
// starts at once, so this one is already finished when it is returned and awaiting it doesn't wait
// for the event loop.
template <class T>
QCoro::Task<std::optional<T>> none() {
    co_return std::nullopt;
}

// Stands in for an action without a result. It is a coroutine of its own so that the adapter
// methods can stay plain functions that return either the script's task or this one.
inline QCoro::Task<> done() { co_return; }

inline QCoro::Task<bool> no() { co_return false; }

class Services final : public WindowCoordinatorServices {
public:
    // Keeps a reference and not a copy, which is what makes later changes to the scripts visible
    // here.
    explicit Services(CoordinatorScripts& scripts) : s_(scripts) {}

    // The one yes-or-no script whose absence means yes; the other bool answers fall back to false.
    bool supportsTVA() override { return s_.supportsTVA ? s_.supportsTVA() : true; }
    // Called without a check, so a test that reaches this has to set the script. The path is moved
    // because the script takes it by value.
    QCoro::Task<Uuid> identifier(std::string path) override { return s_.identifier(std::move(path)); }
    QCoro::Task<std::optional<std::string>> savedPassword(Uuid identifier) override {
        return s_.savedPassword(identifier);
    }
    QCoro::Task<> forgetPassword(Uuid identifier) override {
        // The task is returned, not awaited: the caller awaits the script's own task, and an
        // exception kept in that task reaches the caller there.
        return s_.forgetPassword ? s_.forgetPassword(identifier) : done();
    }
    void notifyImportantEvent(const ImportantNotificationEvent& event) override {
        if (s_.notifyImportantEvent) s_.notifyImportantEvent(event);
    }
    void reveal(const std::string& path) override {
        if (s_.reveal) s_.reveal(path);
    }
    void dismissPopover() override {
        if (s_.dismissPopover) s_.dismissPopover();
    }
    void present(ManagedWindow& window) override {
        if (s_.present) s_.present(window);
    }
    void alert(const std::exception& error) override {
        if (s_.alert) s_.alert(error);
    }
    QCoro::Task<std::optional<CloudObjectLocator>> cloudStorageIdentity(std::string path) override {
        // Both branches need the same task type, hence the explicit template argument.
        return s_.cloudStorageIdentity ? s_.cloudStorageIdentity(std::move(path)) : none<CloudObjectLocator>();
    }
    QCoro::Task<SavedStorageItem> passwordChangeItem(StorageURL url, bool archivesSupported) override {
        // Unchecked like the identifier, as no made-up item is offered in its place.
        return s_.passwordChangeItem(std::move(url), archivesSupported);
    }
    // The empty test comes first and short-circuits, so an unset script gives false without being
    // called.
    bool confirmHeaderRestore() override { return s_.confirmHeaderRestore && s_.confirmHeaderRestore(); }
    // Without a script the question ends with the abort response, so no test goes down a
    // confirming path by accident.
    int ask(const AlertContent& alert) override { return s_.ask ? s_.ask(alert) : kAlertAbortResponse; }
    void revealFile(const std::string& path) override {
        if (s_.revealFile) s_.revealFile(path);
    }
    QCoro::Task<std::optional<VolumeSidebarSnapshot>> sidebarSnapshot() override {
        return s_.sidebarSnapshot ? s_.sidebarSnapshot() : none<VolumeSidebarSnapshot>();
    }
    std::string sidebarMountRoot() override {
        // The qualified name is needed: inside this class the bare name finds this method, which
        // would then call itself without end.
        return s_.sidebarMountRoot ? s_.sidebarMountRoot() : tessarine::sidebarMountRoot();
    }

private:
    // Not owned. Using the adapter after the scripts are gone would read a dead object.
    CoordinatorScripts& s_;
};

class Windows final : public WindowCoordinatorFactory {
public:
    explicit Windows(CoordinatorScripts& scripts) : s_(scripts) {}

    OwnedWindow makeWindow(const WindowRequest& request, ManagedWindowDelegate& delegate,
                           const Content& content) override {
        // Unchecked, since there is no fallback window. The content callable is handed on without
        // being called here, so the script decides whether the content is ever built.
        return s_.makeWindow(request, delegate, content);
    }
    QWidget* settingsContent() override { return s_.settingsContent ? s_.settingsContent() : nullptr; }
    QWidget* logContent() override { return s_.logContent ? s_.logContent() : nullptr; }
    QWidget* setupContent(StorageSetupModel& setup, std::function<void()> cancel) override {
        // Without a script the cancel callback is never called, and the caller gets null for the
        // content.
        return s_.setupContent ? s_.setupContent(setup, std::move(cancel)) : nullptr;
    }
    QWidget* newStorageContent(std::function<void()> finish) override {
        return s_.newStorageContent ? s_.newStorageContent(std::move(finish)) : nullptr;
    }
    QWidget* promptContent(MountPromptModel& model) override {
        return s_.promptContent ? s_.promptContent(model) : nullptr;
    }
    QWidget* propertiesContent(MountedStoragePropertiesModel& model) override {
        return s_.propertiesContent ? s_.propertiesContent(model) : nullptr;
    }
    std::unique_ptr<MountedStoragePropertiesModel> makePropertiesModel(const MountedVolume& volume) override {
        // The null becomes an empty unique_ptr, so a caller sees no model rather than a default
        // one.
        return s_.makePropertiesModel ? s_.makePropertiesModel(volume) : nullptr;
    }
    QWidget* passwordContent(ChangeStoragePasswordModel& model) override {
        return s_.passwordContent ? s_.passwordContent(model) : nullptr;
    }
    QWidget* hiddenContent(StorageHiddenCreationModel& model) override {
        return s_.hiddenContent ? s_.hiddenContent(model) : nullptr;
    }
    QWidget* backupContent(StorageHeaderBackupModel& model) override {
        return s_.backupContent ? s_.backupContent(model) : nullptr;
    }
    QWidget* restoreContent(StorageHeaderRestoreModel& model) override {
        return s_.restoreContent ? s_.restoreContent(model) : nullptr;
    }
    QWidget* libraryContent(StorageLibraryModel& model) override {
        return s_.libraryContent ? s_.libraryContent(model) : nullptr;
    }
    void libraryUserResized() override {
        if (s_.libraryUserResized) s_.libraryUserResized();
    }

private:
    CoordinatorScripts& s_;
};

class Cloud final : public CloudActions {
public:
    explicit Cloud(CoordinatorScripts& scripts) : s_(scripts) {}

    std::optional<CloudObjectLocator> storageLocator(const CloudFileProviderItemIdentity& identity) override {
        // The null optional converts to the result type, so an unset script reads as an identity
        // that belongs to no known storage.
        return s_.storageLocator ? s_.storageLocator(identity) : std::nullopt;
    }
    bool isConnected(CloudProviderKind provider) override { return s_.isConnected && s_.isConnected(provider); }
    QCoro::Task<bool> hasAccount(CloudProviderKind provider) override {
        // Returns a finished task holding false when unset, so the caller's await works the same
        // either way.
        return s_.hasAccount ? s_.hasAccount(provider) : no();
    }
    QCoro::Task<> authorize(CloudProviderKind provider) override {
        return s_.authorize ? s_.authorize(provider) : done();
    }
    QCoro::Task<> disconnect(CloudProviderKind provider) override {
        return s_.disconnect ? s_.disconnect(provider) : done();
    }
    QCoro::Task<> logOut(CloudProviderKind provider) override { return s_.logOut ? s_.logOut(provider) : done(); }
    QCoro::Task<> revealItem(std::string itemIdentifier) override {
        return s_.revealItem ? s_.revealItem(std::move(itemIdentifier)) : done();
    }
    void showTray() override {
        if (s_.showTray) s_.showTray();
    }

private:
    CoordinatorScripts& s_;
};

}  // namespace coordinator_scripts

// Defined down here because the adapter classes need the complete scripts struct first. Inline
// lets several source files include this header without duplicate definitions.
inline std::shared_ptr<WindowCoordinatorServices> CoordinatorScripts::services() {
    return std::make_shared<coordinator_scripts::Services>(*this);
}

inline std::shared_ptr<WindowCoordinatorFactory> CoordinatorScripts::windows() {
    return std::make_shared<coordinator_scripts::Windows>(*this);
}

inline std::shared_ptr<CloudActions> CoordinatorScripts::cloud() {
    return std::make_shared<coordinator_scripts::Cloud>(*this);
}

}  // namespace tessarine::testing
