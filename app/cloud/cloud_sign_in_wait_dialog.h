#pragma once

// What stands for the provider's sign-in sheet while the user's browser is
// away: a prompt, window-modal on the anchor, whose one button is Cancel
// (also Escape and Return).

#include <QDialog>

#include <functional>
#include <memory>

#include "cloudcore/cloud_types.h"

namespace tessarine {

class CloudSignInWaitDialog final : public QDialog {
    Q_OBJECT

public:
    CloudSignInWaitDialog(QWidget* anchor, CloudProviderKind provider);
};

// Shows the prompt; `cancel` runs when the user closes it, never after the
// returned object is released.
std::unique_ptr<QObject> showCloudSignInWaitDialog(QWidget* anchor, CloudProviderKind provider,
                                                   std::function<void()> cancel);

}  // namespace tessarine
