/*
 * Serves a sign-in on the real desktop by passing each request straight to the settings loader,
 * Qt's URL opener or the waiting dialog.
 */
#include "app/cloud/live_cloud_authorization_environment.h"

#include <QDesktopServices>
#include <QUrl>

#include "app/cloud/cloud_sign_in_wait_dialog.h"

namespace tessarine {

CloudServiceSettings LiveCloudAuthorizationEnvironment::settings() { return loadCloudServiceSettings(); }

// True means that the desktop accepted the request, not that the page loaded.
bool LiveCloudAuthorizationEnvironment::openBrowser(const QUrl& url) { return QDesktopServices::openUrl(url); }

std::unique_ptr<QObject> LiveCloudAuthorizationEnvironment::showWaiting(QWidget* anchor, CloudProviderKind provider,
                                                                        std::function<void()> cancel) {
    return showCloudSignInWaitDialog(anchor, provider, std::move(cancel));
}

}  // namespace tessarine
