/*
 * Shows a small prompt while the user signs in elsewhere, and ties it to an object the caller
 * holds. The button and the user's other ways of closing the dialog end in reject(), whose signal
 * runs the caller's callback. Releasing the held object deletes the dialog directly, without going
 * through reject().
 */
#include "app/cloud/cloud_sign_in_wait_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace tessarine {

CloudSignInWaitDialog::CloudSignInWaitDialog(QWidget* anchor, CloudProviderKind provider) : QDialog(anchor) {
    const QString text = QStringLiteral("Continue signing in to %1 in your browser.")
                             .arg(QString::fromUtf8(cloudProviderDisplayName(provider).data(),
                                                    qsizetype(cloudProviderDisplayName(provider).size())));
    setWindowTitle(QStringLiteral("Sign In"));
    setAccessibleName(text);
    setWindowModality(anchor ? Qt::WindowModal : Qt::ApplicationModal);
    auto* label = new QLabel(text, this);
    label->setObjectName(QStringLiteral("message"));
    label->setAccessibleName(text);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancel"));
    cancel->setAccessibleName(QStringLiteral("Cancel"));
    cancel->setDefault(true);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label);
    layout->addLayout(buttons);
    cancel->setFocus();
}

namespace {

// The anchor owns the dialog as its child; whoever goes first takes it down.
class WaitDialogHold final : public QObject {
public:
    explicit WaitDialogHold(CloudSignInWaitDialog* dialog) : dialog_(dialog) {}
    ~WaitDialogHold() override { delete dialog_.data(); }

private:
    // Turns null when the anchor deletes the dialog first; the delete above then does nothing
    // instead of freeing it twice.
    QPointer<CloudSignInWaitDialog> dialog_;
};

}  // namespace

std::unique_ptr<QObject> showCloudSignInWaitDialog(QWidget* anchor, CloudProviderKind provider,
                                                   std::function<void()> cancel) {
    auto* dialog = new CloudSignInWaitDialog(anchor, provider);
    // cancel must hold a callable, since calling an empty std::function throws. With the dialog as
    // context, the connection ends when the dialog does.
    QObject::connect(dialog, &QDialog::rejected, dialog, [cancel = std::move(cancel)] { cancel(); });
    // open() returns at once, unlike exec(), so the caller gets its holder while the prompt is
    // still up.
    dialog->open();
    // The name must match the one set in the constructor, because the result is used without a
    // null check.
    dialog->findChild<QPushButton*>(QStringLiteral("cancel"))->setFocus();
    return std::make_unique<WaitDialogHold>(dialog);
}

}  // namespace tessarine
