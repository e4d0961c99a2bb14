// Browser sign-ins end to end: a scripted browser registered for "http"
// with QDesktopServices fetches the authorize URL from the provider's fake
// sign-in page and follows its 302 to the loopback listener; the fakes check
// the code exchange (with PKCE but for Box) and the records are read back
// from a Secret Service of the test's own.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <mutex>
#include <thread>

#include "app/cloud/cloud_authorization.h"
#include "app/cloud/cloud_store_io.h"
#include "app/cloud/google_sign_in.h"
#include "app/cloud/live_cloud_authorization_environment.h"
#include "base/errors/cancellation_error.h"
#include "cloudcore/cloud_access_error.h"
#include "cloudcore/cloud_curl_transport.h"
#include "cloudcore/records/cloud_credential_records.h"
#include "platform/keychain/hand_over_keychain_items.h"
#include "tests/support/cloud/fake_cloud_provider.h"
#include "tests/support/cloud/fake_dropbox.h"
#include "tests/support/secret_service_keychain.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

using testing::FakeCloudProvider;
using testing::FakeDropbox;

// What the browser saw at the end of the redirects.
struct BrowserVisit {
    // When the fetch throws, finalStatus stays 0 and finalBody holds the text of the exception, so
    // a failed assertion on the status can print the cause.
    std::string authorizeURL;
    int finalStatus = 0;
    std::string finalBody;
};

// The user's browser: every "http" URL opened is fetched on a thread of its
// own, redirects followed; the first `recordOnly` ones are only recorded.
class ScriptedBrowser final : public QObject {
    Q_OBJECT

public:
    // QDesktopServices finds the slot by the name "open" at run time, so renaming the slot without
    // this string would still compile. The object has to exist before a sign-in opens its first
    // URL.
    explicit ScriptedBrowser(size_t recordOnly = 0) : recordOnly_(recordOnly) {
        QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open");
    }
    // The handler goes first so that no new URL can start a thread while the others are joined.
    // The threads write to visits_ under lock_, and both members are destroyed after this body, so
    // the joins keep them alive long enough. Destroying a std::thread that is still joinable would
    // end the process.
    ~ScriptedBrowser() override {
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        for (std::thread& thread : threads_) thread.join();
    }
    // Hands out a copy taken under the lock, because fetch threads append to visits_ while the
    // test runs.
    std::vector<BrowserVisit> visits() {
        const std::lock_guard guard(lock_);
        return visits_;
    }
    std::vector<std::string> opened() {
        const std::lock_guard guard(lock_);
        return opened_;
    }

public Q_SLOTS:
    // Called on the thread that opens the URL, which is also the one whose event loop has to
    // answer the redirect at the loopback listener. The fetch therefore moves to a thread of its
    // own; blocking here would leave the redirect unanswered.
    void open(const QUrl& url) {
        // Fully encoded, so that the percent escapes of nested values such as redirect_uri survive
        // both the fetch and the later parsing in the tests.
        const std::string text = url.toString(QUrl::FullyEncoded).toStdString();
        {
            const std::lock_guard guard(lock_);
            opened_.push_back(text);
            // The URL is counted before the comparison. With recordOnly_ at 1 the first URL gives
            // 1 <= 1 and is left alone, and the second gives 2 <= 1, which is false, and is
            // fetched. With 0 the first URL is fetched already.
            if (opened_.size() <= recordOnly_) return;
        }
        // threads_ needs no lock, as it is touched just here and in the destructor and not by the
        // fetch threads. The URL is captured by value because this call returns before the thread
        // is done.
        threads_.emplace_back([this, text] {
            BrowserVisit visit;
            visit.authorizeURL = text;
            try {
                const auto http = makeCloudHTTPClient();
                CloudHTTPRequest request;
                request.url = text;
                const CloudHTTPResult result = http->data(request, false, {});
                visit.finalStatus = result.response.status;
                visit.finalBody.assign(result.body.begin(), result.body.end());
                http->close();
            } catch (const std::exception& error) {
                // An exception that leaves a thread function terminates the process, so the
                // failure is kept as text in the visit instead.
                visit.finalBody = error.what();
            }
            const std::lock_guard guard(lock_);
            visits_.push_back(visit);
        });
    }

private:
    const size_t recordOnly_;
    std::mutex lock_;
    std::vector<std::string> opened_;
    std::vector<BrowserVisit> visits_;
    std::vector<std::thread> threads_;
};

// One of the two is set after a sign-in: the account when it succeeded, the error when it threw.
struct AuthorizationOutcome {
    std::optional<CloudAccountRecord> account;
    std::exception_ptr error;
};

// Turns a throwing sign-in into a value, so that a test can wait for it and then inspect the
// error. The authorization is held by reference across the suspension and has to outlive the
// returned task.
QCoro::Task<AuthorizationOutcome> authorizeCatching(CloudAuthorization& authorization, CloudProviderKind provider,
                                                    QWidget* anchor = nullptr) {
    AuthorizationOutcome outcome;
    try {
        // The call itself stands inside the try as well, so an exception thrown before a task
        // exists ends up in the outcome just like one thrown while awaiting.
        QCoro::Task<CloudAccountRecord> signIn = authorization.authorize(provider, anchor);
        outcome.account = co_await std::move(signIn);
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

// Rethrows the stored exception to learn its type. A null pointer and an exception of another type
// both give nullopt, so comparing the result with a kind fails for a success as well as for the
// wrong error.
std::optional<CloudAccessError::Kind> cloudErrorKind(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const CloudAccessError& cloud) {
        return cloud.kind();
    } catch (...) {
    }
    return std::nullopt;
}

// The environment keeps a reference to the scene and the scene creates environments, so one has to
// be declared ahead. For the same reason showWaiting is defined after the scene, where its members
// are known.
struct AuthorizationScene;

// The settings of a fake, the browser QDesktopServices starts (the test's
// scripted one) unless none does, and the scene's prompt.
class ScriptedAuthorizationEnvironment final : public CloudAuthorization::Environment {
public:
    // The scene is kept by reference and has to outlive the environment, and with it the
    // CloudAuthorization that owns the environment.
    ScriptedAuthorizationEnvironment(AuthorizationScene& scene, CloudServiceSettings settings)
        : scene_(scene), settings_(std::move(settings)) {}

    CloudServiceSettings settings() override { return settings_; }
    // With browserStarts false the live call is skipped altogether: the scripted browser sees no
    // URL and the sign-in gets the false of a browser that failed to open.
    bool openBrowser(const QUrl& url) override { return browserStarts && live_.openBrowser(url); }
    std::unique_ptr<QObject> showWaiting(QWidget* anchor, CloudProviderKind provider,
                                         std::function<void()> cancel) override;

    // Has to be changed before the environment is moved into a CloudAuthorization, since the test
    // has no access to it afterwards.
    bool browserStarts = true;

private:
    AuthorizationScene& scene_;
    const CloudServiceSettings settings_;
    LiveCloudAuthorizationEnvironment live_;
};

// The Secret Service, the settings of a fake, and what stands for the prompt.
struct AuthorizationScene {
    // The second argument is the length of the folder path plus its slash, which is the index
    // where "keychain" begins in the first argument. For a folder "/tmp/ab" of 7 characters it is
    // 8, the position of the "k" in "/tmp/ab/keychain".
    AuthorizationScene()
        : handOverFolder("/dev/shm/tessarine-cloud-authorize-XXXXXX"),
          handOver(std::make_shared<HandOverKeychainItems>(handOverFolder.path() + "/keychain",
                                                           handOverFolder.path().size() + 1)) {}

    std::unique_ptr<ScriptedAuthorizationEnvironment> environment(CloudServiceSettings settings) {
        return std::make_unique<ScriptedAuthorizationEnvironment>(*this, std::move(settings));
    }

    testing::TestSecretService secrets;
    // Declared before handOver, because members are initialized in this order and handOver is
    // built from the path of the folder.
    testing::TemporaryFolder handOverFolder;
    std::shared_ptr<HandOverKeychainItems> handOver;
    // Counts the calls of showWaiting, so 0 means that the sign-in finished without asking the
    // user.
    int prompts = 0;
    // The user closes the first ones at once.
    int cancelledPrompts = 0;
    // The cancel callback of the latest prompt; a further prompt replaces it. It is empty until
    // the first prompt is shown, so a test may call it just while a sign-in waits.
    std::function<void()> cancelPrompt;
};

std::unique_ptr<QObject> ScriptedAuthorizationEnvironment::showWaiting(QWidget*, CloudProviderKind,
                                                                       std::function<void()> cancel) {
    // Counted before the comparison below, so prompts are numbered from 1. With cancelledPrompts
    // at 1, the first prompt is closed (1 <= 1) and the second stays open (2 <= 1 is false).
    ++scene_.prompts;
    scene_.cancelPrompt = std::move(cancel);
    // Posted to the event loop rather than called here, so that the caller has received the prompt
    // object before the cancellation reaches it.
    if (scene_.prompts <= scene_.cancelledPrompts) QTimer::singleShot(0, scene_.cancelPrompt);
    // A plain object is enough, since the caller gets no more than a QObject to own for as long as
    // it waits.
    return std::make_unique<QObject>();
}

// A macro and not a function, because GTEST_SKIP and ASSERT_TRUE return from the function they
// stand in and have to end the test itself. It also leaves both the scene and `keychain` in the
// scope of the test. The scene comes first and so outlives the keychain and whatever the test
// declares later. Inside a loop, a skip ends the whole test and not just that pass.
#define CLOUD_AUTHORIZATION_SCENE(scene)                                                 \
    AuthorizationScene scene;                                                            \
    if (!scene.secrets.skipReason().empty()) GTEST_SKIP() << scene.secrets.skipReason(); \
    ASSERT_TRUE(scene.secrets.failure().empty()) << scene.secrets.failure();             \
    testing::SecretServiceKeychain keychain(scene.secrets, scene.handOver)

// Gives the first value under that name. A field that is missing gives nullopt and one that is
// empty gives "", which lets the PKCE checks tell an absent verifier from a blank one.
std::optional<std::string> formValue(const std::string& body, const std::string& name) {
    for (const auto& [key, value] : testing::decodeFakeFormItems(body)) {
        if (key == name) return value;
    }
    return std::nullopt;
}

TEST(CloudAuthorizationFlow, StandardProvidersStoreCredentialAndAccount) {
    for (const CloudProviderKind provider :
         {CloudProviderKind::oneDrive, CloudProviderKind::box, CloudProviderKind::yandexDisk}) {
        SCOPED_TRACE(std::string(cloudProviderDisplayName(provider)));
        // Built anew in each pass, so that a record stored for one provider cannot satisfy the
        // checks of the next.
        CLOUD_AUTHORIZATION_SCENE(scene);
        FakeCloudProvider fake(provider);
        switch (provider) {
            case CloudProviderKind::oneDrive:
                // Each provider reports the account in a JSON shape of its own. The test does not
                // spell out which field becomes the account ID but takes the ID from the outcome
                // when it looks up the credential.
                fake.setAccount({{"id", "drive-1"}, {"owner", {{"user", {{"id", "u-1"}, {"displayName", "Ann"}}}}}});
                break;
            case CloudProviderKind::box:
                fake.setAccount({{"id", "u-1"}, {"name", "Ann"}, {"login", "ann@example.org"}});
                break;
            default:
                fake.setAccount({{"user", {{"uid", "u-1"}, {"display_name", "Ann"}, {"login", "ann"}}}});
                break;
        }
        // Declared after the fake, so its destructor joins the fetch threads while the fake they
        // talk to still exists.
        ScriptedBrowser browser;
        CloudAuthorization authorization(scene.environment(fake.settings()));
        // waitFor runs the event loop until the task is done, which is what lets the loopback
        // listener serve the browser thread in the meantime.
        const AuthorizationOutcome outcome = QCoro::waitFor(authorizeCatching(authorization, provider));
        ASSERT_FALSE(outcome.error) << describeError(outcome.error);
        ASSERT_TRUE(outcome.account);
        EXPECT_EQ(scene.prompts, 1);
        // The outcome is known to hold an account here, so two empty values cannot pass as equal.
        EXPECT_EQ(CloudStoreIO::loadAccount(provider), outcome.account);
        EXPECT_TRUE(CloudStoreIO::isConnected(provider));
        EXPECT_TRUE(keychain.items()
                        ->exists(kCloudCredentialService, cloudCredentialAccount(provider, outcome.account->accountID))
                        .value());

        const std::vector<BrowserVisit> visits = browser.visits();
        ASSERT_EQ(visits.size(), 1u);
        EXPECT_EQ(visits[0].finalStatus, 200) << visits[0].finalBody;
        EXPECT_NE(visits[0].finalBody.find("Sign-in is complete."), std::string::npos);
        const QUrlQuery authorize(QUrl(QString::fromStdString(visits[0].authorizeURL)));
        // Decoded fully because the value is a URL inside a URL, whose colons and slashes may
        // arrive as %3A and %2F. The port is left out of the comparison as it differs from run to
        // run.
        EXPECT_TRUE(authorize.queryItemValue("redirect_uri", QUrl::FullyDecoded).startsWith("http://127.0.0.1:"));
        // The token request: PKCE verifier for all but Box, checked by the fake.
        std::optional<std::string> verifier;
        // If there were several token requests the last would decide. Without a "code_verifier" in
        // the form the result stays nullopt, which is what Box has to give.
        for (const auto& request : fake.requests()) {
            if (request.method == "POST" && request.path == fake.tokenPath())
                verifier = formValue(request.body, "code_verifier");
        }
        EXPECT_EQ(verifier.has_value(), provider != CloudProviderKind::box);
        // The challenge in the authorize URL and the verifier in the token request belong
        // together: both present or, for Box, both absent.
        EXPECT_EQ(authorize.hasQueryItem("code_challenge"), provider != CloudProviderKind::box);
    }
}

TEST(CloudAuthorizationFlow, DropboxStoresTheCredentialThenTheAccountReadThroughIt) {
    CLOUD_AUTHORIZATION_SCENE(scene);
    FakeDropbox fake;
    fake.setAccount(
        {{"account_id", FakeDropbox::kAccountID}, {"name", {{"display_name", "Ann"}}}, {"email", "ann@example.org"}});
    ScriptedBrowser browser;
    CloudAuthorization authorization(scene.environment(fake.settings()));
    const AuthorizationOutcome outcome = QCoro::waitFor(authorizeCatching(authorization, CloudProviderKind::dropbox));
    ASSERT_FALSE(outcome.error) << describeError(outcome.error);
    const CloudAccountRecord expected{CloudProviderKind::dropbox, FakeDropbox::kAccountID, "Ann", "ann@example.org"};
    EXPECT_EQ(outcome.account, expected);
    EXPECT_EQ(CloudStoreIO::loadAccount(CloudProviderKind::dropbox), expected);
    EXPECT_TRUE(keychain.items()
                    ->exists(kCloudCredentialService,
                             cloudCredentialAccount(CloudProviderKind::dropbox, FakeDropbox::kAccountID))
                    .value());
    // The account call carried the token the exchange stored.
    bool bearer = false;
    for (const auto& request : fake.api().requests()) {
        // A request without the header counts as one without a token, since the fallback "" does
        // not start with "Bearer ". The flag also stays false if the account call was never made.
        if (request.path == "/2/users/get_current_account")
            bearer = request.header("Authorization").value_or("").starts_with("Bearer ");
    }
    EXPECT_TRUE(bearer);
}

TEST(CloudAuthorizationFlow, AFailingDropboxAccountCallLeavesTheCredentialOnly) {
    CLOUD_AUTHORIZATION_SCENE(scene);
    FakeDropbox fake;
    // Just the account call is answered with 403; the token exchange before it runs as usual, so
    // the failure falls between the two writes to the store.
    fake.api().script("POST", "/2/users/get_current_account", {testing::FakeHTTPAnswer(403, {}, "{}")});
    ScriptedBrowser browser;
    CloudAuthorization authorization(scene.environment(fake.settings()));
    const AuthorizationOutcome outcome = QCoro::waitFor(authorizeCatching(authorization, CloudProviderKind::dropbox));
    EXPECT_TRUE(outcome.error);
    EXPECT_EQ(CloudStoreIO::loadAccount(CloudProviderKind::dropbox), std::nullopt);
    EXPECT_FALSE(CloudStoreIO::isConnected(CloudProviderKind::dropbox));
    // The credential is found under the account ID although the account call failed, so the ID it
    // is filed under cannot come from that call.
    EXPECT_TRUE(keychain.items()
                    ->exists(kCloudCredentialService,
                             cloudCredentialAccount(CloudProviderKind::dropbox, FakeDropbox::kAccountID))
                    .value());
}

TEST(CloudAuthorizationFlow, CancelStoresNothingAndClosesThePort) {
    CLOUD_AUTHORIZATION_SCENE(scene);
    FakeCloudProvider fake(CloudProviderKind::oneDrive);
    // The one URL is recorded and not fetched, so no redirect arrives and the sign-in keeps
    // waiting until the timer below cancels it.
    ScriptedBrowser browser(1);
    CloudAuthorization authorization(scene.environment(fake.settings()));
    std::optional<AuthorizationOutcome> second;
    // Queued before the sign-in starts but run from the event loop inside waitFor, at a point
    // where the first sign-in has to be waiting with its prompt shown.
    QTimer::singleShot(0, [&] {
        // A second sign-in while the first waits is refused at once.
        QCoro::Task<AuthorizationOutcome> refused = authorizeCatching(authorization, CloudProviderKind::oneDrive);
        // Ready without another turn of the event loop, which shows that the refusal comes before
        // the second sign-in waits for anything.
        EXPECT_TRUE(refused.isReady());
        second = QCoro::waitFor(std::move(refused));
        // Ends the first sign-in. A second prompt would have replaced this callback, and the first
        // would then go on waiting.
        scene.cancelPrompt();
    });
    const AuthorizationOutcome outcome = QCoro::waitFor(authorizeCatching(authorization, CloudProviderKind::oneDrive));
    EXPECT_TRUE(isCancellation(outcome.error));
    ASSERT_TRUE(second);
    EXPECT_EQ(cloudErrorKind(second->error), CloudAccessError::Kind::notAuthenticated);
    EXPECT_FALSE(authorization.isPending());
    EXPECT_EQ(CloudStoreIO::loadAccount(CloudProviderKind::oneDrive), std::nullopt);
    // Neither the sign-in page nor the token endpoint was reached: the authorize URL was not
    // fetched and the cancelled sign-in had no code to exchange.
    EXPECT_TRUE(fake.requests().empty());

    ASSERT_EQ(browser.opened().size(), 1u);
    const QUrlQuery authorize(QUrl(QString::fromStdString(browser.opened()[0])));
    CloudHTTPRequest redirect;
    // The redirect a provider would send, built by hand with the real port and the real state, so
    // that a listener still open would have no cause to turn it down.
    redirect.url = authorize.queryItemValue("redirect_uri", QUrl::FullyDecoded).toStdString() +
                   "?code=c&state=" + authorize.queryItemValue("state").toStdString();
    const auto http = makeCloudHTTPClient();
    // A transport error rather than an HTTP status: the connection itself fails because the port
    // is closed.
    EXPECT_THROW(http->data(redirect, false, {}), CloudTransportError);
    http->close();
}

TEST(CloudAuthorizationFlow, ABrowserThatDoesNotStartIsNotAuthenticated) {
    CLOUD_AUTHORIZATION_SCENE(scene);
    FakeCloudProvider fake(CloudProviderKind::box);
    std::unique_ptr<ScriptedAuthorizationEnvironment> environment = scene.environment(fake.settings());
    environment->browserStarts = false;
    CloudAuthorization authorization(std::move(environment));
    const AuthorizationOutcome outcome = QCoro::waitFor(authorizeCatching(authorization, CloudProviderKind::box));
    // A browser that fails to open is reported as a cloud error of this kind and not as a
    // cancellation by the user.
    EXPECT_EQ(cloudErrorKind(outcome.error), CloudAccessError::Kind::notAuthenticated);
    EXPECT_FALSE(authorization.isPending());
    EXPECT_TRUE(fake.requests().empty());
}

// Google Drive against one fake for authorize, token and user info.
struct GoogleFake {
    FakeCloudProvider fake{CloudProviderKind::googleDrive};
    GoogleFake() {
        fake.setAccount({{"user", {{"permissionId", "g-1"}, {"displayName", "Ann"}, {"emailAddress", "ann@x.org"}}}});
        // The default grant includes the Drive file scope, so that sign-ins succeed unless a test
        // grants something else afterwards.
        grant(std::string("openid email profile ") + kGoogleDriveFileScope);
    }
    void grant(const std::string& scope) { fake.setTokenAnswerFields({{"scope", scope}}); }
    // Lists the token requests in the order they came. One without a "grant_type" is kept as "",
    // so it still shows up as an extra entry when a test compares the whole list.
    std::vector<std::string> grantTypes() const {
        std::vector<std::string> types;
        for (const auto& request : fake.requests()) {
            if (request.method == "POST" && request.path == fake.tokenPath())
                types.push_back(formValue(request.body, "grant_type").value_or(""));
        }
        return types;
    }
};

// Mirrors the user set up in GoogleFake: permissionId becomes the account ID, displayName the name
// and emailAddress the e-mail address.
const CloudAccountRecord kGoogleAccount{CloudProviderKind::googleDrive, "g-1", "Ann", "ann@x.org"};

// With a window to hold the waiting prompt or, from the tray, without one.
TEST(CloudAuthorizationGoogle, NoRecordSignsInThroughTheBrowserAndKeepsIt) {
    for (const bool anchored : {true, false}) {
        SCOPED_TRACE(anchored ? "anchored" : "no anchor");
        CLOUD_AUTHORIZATION_SCENE(scene);
        GoogleFake google;
        ScriptedBrowser browser;
        // Created in both passes, but its address is handed over in the anchored one alone; the
        // other passes null.
        QWidget anchor;
        CloudAuthorization authorization(scene.environment(google.fake.settings()));
        const AuthorizationOutcome outcome = QCoro::waitFor(
            authorizeCatching(authorization, CloudProviderKind::googleDrive, anchored ? &anchor : nullptr));
        ASSERT_FALSE(outcome.error) << describeError(outcome.error);
        EXPECT_EQ(outcome.account, kGoogleAccount);
        EXPECT_EQ(CloudStoreIO::loadAccount(CloudProviderKind::googleDrive), kGoogleAccount);
        const std::optional<CloudOAuthCredential> credential =
            loadCloudCredential(CloudProviderKind::googleDrive, "g-1");
        ASSERT_TRUE(credential);
        EXPECT_TRUE(credential->expiresAt);
        EXPECT_TRUE(GoogleSignIn::hasPreviousSignIn());
        // The tokens live in two places, the Google sign-in record and the credential of the
        // account, and both have to hold the same ones after a sign-in.
        EXPECT_EQ(GoogleSignIn::restorePreviousSignIn().tokens, *credential);
        // Comparing the whole list also proves that no refresh followed the code exchange.
        EXPECT_EQ(google.grantTypes(), (std::vector<std::string>{"authorization_code"}));
        ASSERT_EQ(browser.opened().size(), 1u);
        const QUrlQuery authorize(QUrl(QString::fromStdString(browser.opened()[0])));
        // Google hands out a refresh token for offline access, and later sign-ins without a
        // browser depend on one.
        EXPECT_EQ(authorize.queryItemValue("access_type").toStdString(), "offline");
        // Compared as one string, so the order of the scopes counts too. QUrlQuery does not turn
        // "+" into a space, so the spaces have to be sent as percent escapes.
        EXPECT_EQ(authorize.queryItemValue("scope", QUrl::FullyDecoded).toStdString(),
                  std::string("openid email profile ") + kGoogleDriveFileScope);
        EXPECT_TRUE(authorize.hasQueryItem("code_challenge"));
    }
}

TEST(CloudAuthorizationGoogle, ARecordIsRefreshedWithoutTheBrowser) {
    CLOUD_AUTHORIZATION_SCENE(scene);
    GoogleFake google;
    // Makes the fake accept the refresh token of the record kept below; both strings have to
    // match.
    google.fake.addRefreshToken("refresh-kept");
    // An earlier sign-in, planted without a browser. Its scopes include the Drive file scope, and
    // its stale access token is there to be replaced.
    GoogleSignIn::keep({CloudOAuthCredential{"access-stale", "refresh-kept", 1.0}, {kGoogleDriveFileScope}});
    ScriptedBrowser browser;
    CloudAuthorization authorization(scene.environment(google.fake.settings()));
    const AuthorizationOutcome outcome =
        QCoro::waitFor(authorizeCatching(authorization, CloudProviderKind::googleDrive));
    ASSERT_FALSE(outcome.error) << describeError(outcome.error);
    EXPECT_EQ(outcome.account, kGoogleAccount);
    EXPECT_TRUE(browser.opened().empty());
    EXPECT_EQ(scene.prompts, 0);
    EXPECT_EQ(google.grantTypes(), (std::vector<std::string>{"refresh_token"}));
    const std::optional<CloudOAuthCredential> credential = loadCloudCredential(CloudProviderKind::googleDrive, "g-1");
    ASSERT_TRUE(credential);
    // The refresh has to replace the access token in the account credential and, as the next check
    // shows, in the Google record as well.
    EXPECT_NE(credential->accessToken, "access-stale");
    EXPECT_EQ(GoogleSignIn::restorePreviousSignIn().tokens.accessToken, credential->accessToken);
}

TEST(CloudAuthorizationGoogle, WithoutDriveFileGrantedNothingIsStored) {
    CLOUD_AUTHORIZATION_SCENE(scene);
    GoogleFake google;
    // Overrides the full grant made in the constructor of GoogleFake. The user completes the
    // sign-in but leaves the Drive scope out.
    google.grant("openid email profile");
    ScriptedBrowser browser;
    QWidget anchor;
    CloudAuthorization authorization(scene.environment(google.fake.settings()));
    const AuthorizationOutcome outcome =
        QCoro::waitFor(authorizeCatching(authorization, CloudProviderKind::googleDrive, &anchor));
    EXPECT_EQ(cloudErrorKind(outcome.error), CloudAccessError::Kind::notAuthenticated);
    // The browser was opened once, so the missing scope ends the sign-in and does not lead to a
    // second prompt.
    EXPECT_EQ(browser.opened().size(), 1u);
    EXPECT_EQ(CloudStoreIO::loadAccount(CloudProviderKind::googleDrive), std::nullopt);
    EXPECT_EQ(loadCloudCredential(CloudProviderKind::googleDrive, "g-1"), std::nullopt);
}

TEST(CloudAuthorizationGoogle, AFirstSignInClosedSignsOutAndAsksAgain) {
    CLOUD_AUTHORIZATION_SCENE(scene);
    scene.cancelledPrompts = 1;
    GoogleFake google;
    // Has to name the Drive scope again, because without it the sign-in would be refused. The null
    // "expires_in" stands for an answer that gives no lifetime.
    google.fake.setTokenAnswerFields(
        {{"scope", std::string("openid ") + kGoogleDriveFileScope}, {"expires_in", nullptr}});
    // Goes together with cancelledPrompts: the first URL is not fetched, so no redirect can
    // complete the attempt that is being closed. The second URL is followed and completes.
    ScriptedBrowser browser(1);
    QWidget anchor;
    CloudAuthorization authorization(scene.environment(google.fake.settings()));
    const AuthorizationOutcome outcome =
        QCoro::waitFor(authorizeCatching(authorization, CloudProviderKind::googleDrive, &anchor));
    ASSERT_FALSE(outcome.error) << describeError(outcome.error);
    EXPECT_EQ(scene.prompts, 2);
    EXPECT_EQ(browser.opened().size(), 2u);
    // A token without expiry is stored without "expiresAt".
    const std::optional<CloudOAuthCredential> credential = loadCloudCredential(CloudProviderKind::googleDrive, "g-1");
    ASSERT_TRUE(credential);
    EXPECT_EQ(credential->expiresAt, std::nullopt);
    // Reads the raw bytes, since a key that is absent and one stored with an empty value could
    // look alike once loaded.
    const auto stored =
        keychain.items()->read(kCloudCredentialService, cloudCredentialAccount(CloudProviderKind::googleDrive, "g-1"));
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(std::string(stored.value().begin(), stored.value().end()).find("expiresAt"), std::string::npos);
}

}  // namespace
}  // namespace tessarine

#include "cloud_authorization_test.moc"
