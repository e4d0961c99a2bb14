#include "app/cloud/cloud_authorization.h"

#include <QDesktopServices>
#include <QUrl>

#include <QCoro/QCoroSignal>

#include "app/cloud/cloud_account_connect.h"
#include "app/cloud/cloud_authorization_request.h"
#include "app/cloud/cloud_loopback_redirect.h"
#include "app/cloud/cloud_sign_in_wait_dialog.h"
#include "app/runtime/blocking_work.h"
#include "base/errors/cancellation_error.h"
#include "cloudcore/cloud_access_error.h"

namespace tessarine {

CloudAuthorization::Environment CloudAuthorization::liveEnvironment() {
    Environment environment;
    environment.settings = [] { return loadCloudServiceSettings(); };
    environment.openBrowser = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    environment.showWaiting = [](QWidget* anchor, CloudProviderKind provider, std::function<void()> cancel) {
        return showCloudSignInWaitDialog(anchor, provider, std::move(cancel));
    };
    return environment;
}

CloudAuthorization::CloudAuthorization(Environment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)) {}

CloudAuthorization::~CloudAuthorization() = default;

QCoro::Task<CloudAccountRecord> CloudAuthorization::authorize(CloudProviderKind provider, QPointer<QWidget> anchor) {
    // The first authorization goes on; it alone is resumed by its redirect.
    if (pending_ || provider == CloudProviderKind::googleDrive) throw CloudAccessError::notAuthenticated();
    const CloudServiceSettings settings = environment_.settings();
    const std::optional<std::string> verifier =
        provider == CloudProviderKind::box ? std::nullopt : std::optional<std::string>(makeOAuthRandomString());
    const std::string state = makeOAuthRandomString();
    auto listener = std::make_shared<CloudLoopbackRedirect>(cloudRedirectPath(provider), [state](const QString& url) {
        try {
            cloudAuthorizationCode(url.toStdString(), state);
            return true;
        } catch (const CloudAccessError&) {
            return false;
        }
    });
    if (!listener->listen()) throw CloudAccessError::notAuthenticated();
    const CloudAuthorizationConfiguration configuration =
        cloudAuthorizationConfiguration(provider, settings, listener->base());
    const std::string url = cloudAuthorizationURL(configuration, verifier, state);
    const std::string code = co_await authorizationCode(provider, anchor, url, state, listener);
    auto connect = [provider, code, verifier, redirectURI = configuration.redirectURI, settings] {
        return connectCloudAccount(provider, code, verifier, redirectURI, settings);
    };
    co_return co_await runBlockingWork(WorkPriority::userInitiated, std::move(connect));
}

QCoro::Task<std::string> CloudAuthorization::authorizationCode(CloudProviderKind provider, QPointer<QWidget> anchor,
                                                               const std::string& url, const std::string& state,
                                                               std::shared_ptr<CloudLoopbackRedirect> listener) {
    pending_ = Pending{state};
    outcome_.reset();
    QObject::connect(listener.get(), &CloudLoopbackRedirect::redirected, this,
                     [this](const QString& redirect) { completeAuthorization(redirect.toStdString(), nullptr); });
    QPointer<CloudAuthorization> self(this);
    std::unique_ptr<QObject> waiting = environment_.showWaiting(anchor.data(), provider, [self] {
        if (self) self->completeAuthorization(std::nullopt, std::make_exception_ptr(CancellationError()));
    });
    if (!environment_.openBrowser(QUrl(QString::fromStdString(url), QUrl::StrictMode)))
        completeAuthorization(std::nullopt, std::make_exception_ptr(CloudAccessError::notAuthenticated()));
    if (!outcome_) co_await qCoro(this, &CloudAuthorization::authorizationEnded);
    listener->close();
    waiting.reset();
    Outcome outcome = std::move(*outcome_);
    outcome_.reset();
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return std::move(outcome.code);
}

void CloudAuthorization::completeAuthorization(const std::optional<std::string>& url, std::exception_ptr error) {
    if (!pending_) return;
    const Pending pending = std::move(*pending_);
    pending_.reset();
    Outcome outcome;
    if (error) {
        outcome.error = std::move(error);
    } else {
        try {
            outcome.code = cloudAuthorizationCode(url, pending.expectedState);
        } catch (...) {
            outcome.error = std::current_exception();
        }
    }
    outcome_ = std::move(outcome);
    Q_EMIT authorizationEnded();
}

}  // namespace tessarine
