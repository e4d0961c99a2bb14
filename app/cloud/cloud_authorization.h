#pragma once

// Connects one cloud account through the user's browser: the authorize URL
// opens there, the provider redirects to a loopback listener of this process
// (RFC 8252), the code is exchanged with PKCE (not for Box) and the
// credential and account record are stored. While the browser is away a
// prompt on the anchor window offers Cancel. One authorization at a time per
// object; main thread only. Nothing here logs a token, code, verifier or state.

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cloudcore/cloud_service_settings.h"

class QUrl;

namespace tessarine {

class CloudAuthorization final : public QObject {
    Q_OBJECT

public:
    // The desktop a sign-in meets.
    class Environment {
    public:
        virtual ~Environment() = default;

        // Read at every connect.
        virtual CloudServiceSettings settings() = 0;
        // Opens the authorize URL in the user's browser; false when none starts.
        virtual bool openBrowser(const QUrl& url) = 0;
        // Shows what stands for the browser while it is away, until the
        // returned object is released; `cancel` is the user closing it.
        virtual std::unique_ptr<QObject> showWaiting(QWidget* anchor, CloudProviderKind provider,
                                                     std::function<void()> cancel) = 0;
    };

    // Over the live environment, LiveCloudAuthorizationEnvironment.
    explicit CloudAuthorization(QObject* parent = nullptr);
    explicit CloudAuthorization(std::unique_ptr<Environment> environment, QObject* parent = nullptr);
    ~CloudAuthorization() override;

    // Connects an account and returns its record; Google Drive through
    // GoogleSignIn (a previous sign-in is restored without the browser). Throws CancellationError when the user
    // cancels, CloudAccessError::notAuthenticated when no listener or browser starts, the redirect is unusable or
    // another authorization is pending, and the failures of the exchange, the account lookup and the store.
    QCoro::Task<CloudAccountRecord> authorize(CloudProviderKind provider, QPointer<QWidget> anchor);

    bool isPending() const noexcept { return pending_.has_value(); }
    // Ends the pending authorization with the code of the redirect URL, or
    // with the error; without a pending one it does nothing.
    void completeAuthorization(const std::optional<std::string>& url, std::exception_ptr error);

Q_SIGNALS:
    void authorizationEnded();

private:
    struct Pending {
        std::string expectedState;
    };
    struct Outcome {
        std::string code;
        std::exception_ptr error;
    };
    struct BrowserCode {
        std::string code;
        std::string redirectURI;
    };
    QCoro::Task<BrowserCode> browserSignIn(CloudProviderKind provider, QPointer<QWidget> anchor,
                                           const CloudServiceSettings& settings, std::optional<std::string> verifier);
    QCoro::Task<CloudAccountRecord> authorizeGoogle(QPointer<QWidget> anchor);
    QCoro::Task<struct GoogleUser> signInGoogle(QPointer<QWidget> anchor, const CloudServiceSettings& settings);
    QCoro::Task<std::string> authorizationCode(CloudProviderKind provider, QPointer<QWidget> anchor,
                                               const std::string& url, const std::string& state,
                                               std::shared_ptr<class CloudLoopbackRedirect> listener);

    const std::unique_ptr<Environment> environment_;
    std::optional<Pending> pending_;
    std::optional<Outcome> outcome_;
};

}  // namespace tessarine
