// Opened URLs, the launcher's actions and the file manager's actions.

#include <QCoreApplication>

#include <algorithm>

#include "app/application/application_controller.h"
#include "app/runtime/error_texts.h"
#include "app/runtime/owned_task.h"
#include "platform/log/unified_log.h"

namespace tessarine {
namespace {

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    // The size test must come first: std::equal gets no end for b and would read past a shorter
    // one. The casts matter too, as std::tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Returns the text before the first colon, in its original case: "Foo:bar" gives "Foo", while
// "bar" and ":bar" give none.
std::optional<std::string> urlScheme(const std::string& url) {
    const size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    return url.substr(0, colon);
}

// Keeps absolute paths only; empty and relative ones are left out, so the result can be shorter
// than the input.
std::vector<StorageURL> fileURLs(const std::vector<std::string>& paths) {
    std::vector<StorageURL> urls;
    for (const std::string& path : paths)
        if (path.starts_with('/')) urls.push_back(StorageURL::fileURL(path));
    return urls;
}

}  // namespace

// Offers each URL to the handlers in a fixed order, and the first that takes it ends its turn.
// File URLs are gathered instead and handed over after the loop, so three files make one
// presentMountPrompt() call with three entries. In a blocked launch nothing is opened.
void ApplicationController::openURLs(const std::vector<std::string>& urls) {
    if (launchBlock_) return;
    ApplicationHooks& hooks = parts_.hooks;
    std::vector<StorageURL> files;
    for (const std::string& url : urls) {
        if (std::optional<VolumeSidebarActionRequest> action = VolumeSidebarActionRequest::parse(url)) {
            receivedOpenRequest_ = true;
            // Queued, so the window work starts in a later turn, after this loop has finished; the
            // request is copied into the call for that reason.
            QMetaObject::invokeMethod(
                this, [this, request = *action] { parts_.windows.performSidebarAction(request); },
                Qt::QueuedConnection);
            continue;
        }
        if (hooks.handleCloudContextAction(url)) {
            receivedOpenRequest_ = true;
            continue;
        }
        // A sign-in redirect is not a request to open something: receivedOpenRequest_ stays as it
        // was, so the delayed menu-bar window can still appear. The same goes for the
        // authorization redirect below.
        if (hooks.handleGoogleSignIn(url)) continue;
        const std::optional<std::string> scheme = urlScheme(url);
        // Asked again for every URL, because completing an authorization for one URL may change
        // what is pending for the next.
        const std::optional<std::string> pending = hooks.pendingAuthorizationScheme();
        // URL schemes are case-insensitive, so a redirect whose scheme differs from the pending
        // one only in case still matches.
        if (scheme && pending && equalIgnoringCase(*scheme, *pending)) {
            hooks.completeAuthorization(url);
            continue;
        }
        // A URL that does not parse, or is not a file URL, is dropped here without a message.
        if (std::optional<StorageURL> parsed = StorageURL::parse(url); parsed && parsed->isFileURL())
            files.push_back(std::move(*parsed));
    }
    if (files.empty()) return;
    receivedOpenRequest_ = true;
    parts_.windows.presentMountPrompt(std::move(files));
}

// Returns a refusal at once, but an accepted window action is only queued, so a result of none
// means accepted, not finished. What goes wrong later is shown by the windows, not returned from
// here.
std::optional<QString> ApplicationController::performService(const ServiceRequest& request) {
    const std::vector<StorageURL> urls = fileURLs(request.paths);
    if (request.selector == kMountServiceSelector) {
        if (launchBlock_) return finderServiceErrorText(FinderServiceError::storageOperationUnavailable);
        // The count is tested first because front() on an empty list is undefined.
        if (urls.size() != 1 || !isStorageFileURL(urls.front()))
            return finderServiceErrorText(FinderServiceError::invalidSelection);
        receivedOpenRequest_ = true;
        // Handed on as a local file: the coordinator asks the cloud domain
        // before each mount prompt, so a file of a cloud drive still opens
        // as a cloud storage.
        const StorageURL url = urls.front();
        parts_.volumes.appendLog("Finder Service received local container " + url.lastPathComponent());
        QMetaObject::invokeMethod(
            this, [this, url] { parts_.windows.openStorageForMount(url); }, Qt::QueuedConnection);
        return std::nullopt;
    }
    const auto selection = singleStorageURL(urls);
    const bool fileOperation = request.selector == kStorageFileOperationServiceSelector;
    // Tested ahead of the selection error, so a blocked launch gives the same answer whatever was
    // selected.
    if (launchBlock_) return finderServiceErrorText(FinderServiceError::storageOperationUnavailable);
    if (const auto* error = std::get_if<FinderServiceError>(&selection)) return finderServiceErrorText(*error);
    // Cannot throw: the error alternative has just returned.
    const StorageURL url = std::get<StorageURL>(selection);
    if (request.selector == kAddToSavedStoragesServiceSelector) {
        receivedOpenRequest_ = true;
        QMetaObject::invokeMethod(
            this, [this, url] { addToSavedStorages(url); }, Qt::QueuedConnection);
        return std::nullopt;
    }
    if (request.selector == kChangePasswordServiceSelector) {
        receivedOpenRequest_ = true;
        QMetaObject::invokeMethod(
            this, [this, url] { parts_.windows.showPasswordChange(url, false); }, Qt::QueuedConnection);
        return std::nullopt;
    }
    if (fileOperation) {
        const std::optional<StorageFileOperationAction> action = storageFileOperationAction(request.userData);
        // Called directly rather than queued, since its answer decides between acceptance and
        // refusal. Unknown user data gives no action and never reaches the hook. The open request
        // is recorded only once the operation has begun.
        if (!action || !parts_.hooks.beginStorageFileOperation(*action, url))
            return finderServiceErrorText(FinderServiceError::storageOperationUnavailable);
        receivedOpenRequest_ = true;
        return std::nullopt;
    }
    return finderServiceErrorText(FinderServiceError::storageOperationUnavailable);
}

void ApplicationController::performLauncherCommand(LauncherCommand command) {
    if (launchBlock_) return;
    // Set now and not in the queued call, so delayedShow() sees it even if the queued call has not
    // run yet.
    receivedOpenRequest_ = true;
    QMetaObject::invokeMethod(
        this,
        [this, command] {
            if (command == LauncherCommand::openStorage)
                parts_.windows.chooseStorageToMount();
            else
                parts_.windows.showStorageLibrary();
        },
        Qt::QueuedConnection);
}

void ApplicationController::addToSavedStorages(StorageURL url) {
    // Has three endings: an exception shows its text, true logs the addition and opens the
    // library, and false reports that the storage was already saved. A file in a cloud sync folder
    // is refused before the library is asked.
    startOwnedTask(this, [url](TaskOwner<ApplicationController> self) -> QCoro::Task<> {
        if (self->parts_.hooks.isInCloudSyncFolder(url.path())) {
            self->parts_.windows.alert(finderServiceErrorText(FinderServiceError::localStorageRequired));
            co_return;
        }
        std::optional<std::string> failure;
        bool added = false;
        try {
            added = co_await self->parts_.windows.addToSavedStorages(url);
        } catch (const std::exception& error) {
            failure = userFacingErrorText(error);
        }
        ApplicationController& controller = self.get();
        if (failure) {
            controller.parts_.windows.alert(QString::fromStdString(*failure));
        } else if (added) {
            controller.parts_.volumes.appendLog("Finder Service added " + url.lastPathComponent() +
                                                " to Saved Storages");
            controller.parts_.windows.showStorageLibrary();
        } else {
            controller.parts_.windows.alert(finderServiceErrorText(FinderServiceError::alreadySaved));
        }
    });
}

}  // namespace tessarine
