#pragma once

#include <functional>
#include <memory>

#include "app/cloud/cloud_authorization.h"

namespace tessarine {

// The live desktop of a sign-in: the cloud settings of the user's defaults,
// the browser QDesktopServices starts and the waiting dialog.
class LiveCloudAuthorizationEnvironment final : public CloudAuthorization::Environment {
public:
    CloudServiceSettings settings() override;
    bool openBrowser(const QUrl& url) override;
    std::unique_ptr<QObject> showWaiting(QWidget* anchor, CloudProviderKind provider,
                                         std::function<void()> cancel) override;
};

}  // namespace tessarine
