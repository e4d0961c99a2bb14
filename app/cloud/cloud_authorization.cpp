/*
 * Signs a user in to a cloud provider through a browser and returns the stored account. authorize
 * sends Google Drive to authorizeGoogle and the rest through browserSignIn to connectCloudAccount;
 * Google's interactive sign-in uses browserSignIn as well. That method opens a loopback listener
 * and awaits authorizationCode, which sleeps until completeAuthorization is called by the
 * redirect, the waiting prompt or a browser that failed to open. pending_ marks a running sign-in
 * and outcome_ carries its result back to the sleeping coroutine, so one object serves one browser
 * sign-in at a time.
 */
#include "app/cloud/cloud_authorization.h"

#include <QUrl>

#include <QCoro/QCoroSignal>

#include "app/cloud/cloud_account_connect.h"
#include "app/cloud/cloud_authorization_request.h"
#include "app/cloud/cloud_loopback_redirect.h"
#include "app/cloud/cloud_store_io.h"
#include "app/cloud/google_sign_in.h"
#include "app/cloud/live_cloud_authorization_environment.h"
#include "app/runtime/blocking_work.h"
#include "base/errors/cancellation_error.h"
#include "cloudcore/cloud_access_error.h"
#include "cloudcore/cloud_curl_transport.h"
#include "cloudcore/cloud_oauth_service.h"

namespace tessarine {

CloudAuthorization::CloudAuthorization(QObject* parent)
    : CloudAuthorization(std::make_unique<LiveCloudAuthorizationEnvironment>(), parent) {}

CloudAuthorization::CloudAuthorization(std::unique_ptr<Environment> environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)) {}

CloudAuthorization::~CloudAuthorization() = default;

QCoro::Task<CloudAccountRecord> CloudAuthorization::authorize(CloudProviderKind provider, QPointer<QWidget> anchor) {
    if (provider == CloudProviderKind::googleDrive) {
        QCoro::Task<CloudAccountRecord> google = authorizeGoogle(anchor);
        co_return co_await std::move(google);
    }
    const CloudServiceSettings settings = environment_->settings();
    // One verifier goes into both the authorization URL and the code exchange, which have to
    // match. Box gets none.
    const std::optional<std::string> verifier =
        provider == CloudProviderKind::box ? std::nullopt : std::optional<std::string>(makeOAuthRandomString());
    QCoro::Task<BrowserCode> browser = browserSignIn(provider, anchor, settings, verifier);
    const BrowserCode got = co_await std::move(browser);
    // The closure holds copies, so the blocking work does not depend on this coroutine's locals.
    auto connect = [provider, got, verifier, settings] {
        return connectCloudAccount(provider, got.code, verifier, got.redirectURI, settings);
    };
    co_return co_await runBlockingWork(WorkPriority::userInitiated, std::move(connect));
}

// settings refers into the awaiting caller's frame, which has to stay alive until this coroutine
// ends. Nothing suspends between the pending_ test and authorizationCode setting pending_, because
// a QCoro task starts running as soon as it is called; a co_await added in between would let a
// second sign-in slip past the test.
QCoro::Task<CloudAuthorization::BrowserCode> CloudAuthorization::browserSignIn(CloudProviderKind provider,
                                                                               QPointer<QWidget> anchor,
                                                                               const CloudServiceSettings& settings,
                                                                               std::optional<std::string> verifier) {
    // The first authorization goes on; it alone is resumed by its redirect.
    if (pending_) throw CloudAccessError::notAuthenticated();
    const std::string state = makeOAuthRandomString();
    // The random state ties a redirect to this sign-in: the check turns down a URL for which
    // cloudAuthorizationCode, given that state, throws CloudAccessError.
    auto listener = std::make_shared<CloudLoopbackRedirect>(cloudRedirectPath(provider), [state](const QString& url) {
        try {
            cloudAuthorizationCode(url.toStdString(), state);
            return true;
        } catch (const CloudAccessError&) {
            return false;
        }
    });
    if (!listener->listen()) throw CloudAccessError::notAuthenticated();
    // The configuration, redirect URI included, is built from the listener's base, so it comes
    // after listen.
    const CloudAuthorizationConfiguration configuration =
        provider == CloudProviderKind::googleDrive
            ? GoogleSignIn::configuration(settings, listener->base())
            : cloudAuthorizationConfiguration(provider, settings, listener->base());
    const std::string url = cloudAuthorizationURL(configuration, verifier, state);
    QCoro::Task<std::string> waiting = authorizationCode(provider, anchor, url, state, listener);
    std::string code = co_await std::move(waiting);
    // The exchange has to name the same redirect URI as the authorization request, so it travels
    // with the code.
    co_return BrowserCode{std::move(code), configuration.redirectURI};
}

// Tries to restore an earlier sign-in first, then signs in interactively when there was nothing to
// restore. If either throws, the library is signed out and one more interactive sign-in is made,
// whose failure goes to the caller.
QCoro::Task<CloudAccountRecord> CloudAuthorization::authorizeGoogle(QPointer<QWidget> anchor) {
    const CloudServiceSettings settings = environment_->settings();
    std::optional<GoogleUser> user;
    // A flag carries the failure out of the handlers, since co_await cannot be used inside them.
    bool failed = false;
    try {
        auto restore = []() -> std::optional<GoogleUser> {
            if (!GoogleSignIn::hasPreviousSignIn()) return std::nullopt;
            return GoogleSignIn::restorePreviousSignIn();
        };
        user = co_await runBlockingWork(WorkPriority::userInitiated, std::move(restore));
    } catch (...) {
        failed = true;
    }
    // A failed restore skips this and goes straight to the sign-out below.
    if (!user && !failed) {
        try {
            QCoro::Task<GoogleUser> first = signInGoogle(anchor, settings);
            user = co_await std::move(first);
        } catch (...) {
            failed = true;
        }
    }
    if (failed) {
        QCoro::Task<> signOut = GoogleSignIn::signOutInBackground();
        co_await std::move(signOut);
        QCoro::Task<GoogleUser> second = signInGoogle(anchor, settings);
        user = co_await std::move(second);
    }
    auto finish = [signedIn = *user, settings] {
        const std::shared_ptr<CloudHTTPClient> http = makeCloudHTTPClient({30, 3600, settings.extraCAFile});
        try {
            const GoogleUser refreshed = GoogleSignIn::refreshIfNeeded(signedIn, settings, *http);
            // The library stays signed in; the provider does not connect.
            if (!GoogleSignIn::hasScope(refreshed, kGoogleDriveFileScope)) throw CloudAccessError::notAuthenticated();
            // No account is saved until the scope check and this lookup have passed, and the
            // tokens saved are the refreshed ones.
            CloudAccountRecord account = CloudOAuthService::account(
                CloudProviderKind::googleDrive, refreshed.tokens.accessToken, settings.endpoints, *http, {});
            CloudStoreIO::saveCredential(
                CloudStoreIO::CredentialRecord{refreshed.tokens, CloudProviderKind::googleDrive, account.accountID},
                account);
            http->close();
            return account;
        } catch (...) {
            http->close();
            throw;
        }
    };
    co_return co_await runBlockingWork(WorkPriority::userInitiated, std::move(finish));
}

QCoro::Task<GoogleUser> CloudAuthorization::signInGoogle(QPointer<QWidget> anchor,
                                                         const CloudServiceSettings& settings) {
    // The browser signs in; the anchor only holds the waiting prompt, which
    // without one (a tray application has no active window) is the
    // application's, as for every provider.
    const std::string verifier = makeOAuthRandomString();
    QCoro::Task<BrowserCode> browser = browserSignIn(CloudProviderKind::googleDrive, anchor, settings, verifier);
    const BrowserCode got = co_await std::move(browser);
    auto exchange = [got, verifier, settings] {
        const std::shared_ptr<CloudHTTPClient> http = makeCloudHTTPClient({30, 3600, settings.extraCAFile});
        try {
            const GoogleUser user = GoogleSignIn::user(CloudOAuthService::exchangeGrant(
                CloudProviderKind::googleDrive, got.code, verifier, got.redirectURI, settings, *http, {}));
            // Reached only when the exchange has produced a user; a failed one closes the client
            // and leaves the library's sign-in as it was.
            GoogleSignIn::keep(user);
            http->close();
            return user;
        } catch (...) {
            http->close();
            throw;
        }
    };
    co_return co_await runBlockingWork(WorkPriority::userInitiated, std::move(exchange));
}

QCoro::Task<std::string> CloudAuthorization::authorizationCode(CloudProviderKind provider, QPointer<QWidget> anchor,
                                                               const std::string& url, const std::string& state,
                                                               std::shared_ptr<CloudLoopbackRedirect> listener) {
    pending_ = Pending{state};
    // Cleared before the prompt and the browser are started, as a failed browser start completes
    // the sign-in at once.
    outcome_.reset();
    QObject::connect(listener.get(), &CloudLoopbackRedirect::redirected, this,
                     [this](const QString& redirect) { completeAuthorization(redirect.toStdString(), nullptr); });
    // If the prompt's callback fires after this object is gone, the QPointer is null by then and
    // the call is skipped.
    QPointer<CloudAuthorization> self(this);
    std::unique_ptr<QObject> waiting = environment_->showWaiting(anchor.data(), provider, [self] {
        if (self) self->completeAuthorization(std::nullopt, std::make_exception_ptr(CancellationError()));
    });
    if (!environment_->openBrowser(QUrl(QString::fromStdString(url), QUrl::StrictMode)))
        completeAuthorization(std::nullopt, std::make_exception_ptr(CloudAccessError::notAuthenticated()));
    // A completion during the calls above has already emitted the signal, and waiting for it now
    // would miss it. A filled outcome_ tells that case apart.
    if (!outcome_) co_await qCoro(this, &CloudAuthorization::authorizationEnded);
    // Listener and prompt go before the result is looked at, so both are gone whether the sign-in
    // succeeded or failed.
    listener->close();
    waiting.reset();
    Outcome outcome = std::move(*outcome_);
    outcome_.reset();
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return std::move(outcome.code);
}

// Ends a sign-in once: the first call clears pending_, and a later redirect or cancel returns at
// the first test. A given error takes precedence over the URL.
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
    // Stored before the signal, because authorizationCode reads outcome_ when the signal resumes
    // it.
    outcome_ = std::move(outcome);
    Q_EMIT authorizationEnded();
}

}  // namespace tessarine
