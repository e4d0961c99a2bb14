// The authorize URLs of the four browser sign-ins, the random values and the
// S256 challenge, and what a redirect must bring to yield its code.

#include <gtest/gtest.h>

#include <QUrl>
#include <QUrlQuery>

#include <regex>

#include "app/cloud/cloud_authorization_request.h"
#include "cloudcore/cloud_access_error.h"

namespace tessarine {
namespace {

// Every provider has its own host and client ID, so a URL built from another provider's settings
// fails the comparison.
CloudServiceSettings authorizeSettings() {
    CloudServiceSettings settings;
    settings.endpoints.dropboxWeb = "https://www.dropbox.test";
    settings.endpoints.microsoftIdentity = "https://login.microsoft.test";
    settings.endpoints.boxAccount = "https://account.box.test";
    settings.endpoints.yandexOAuth = "https://oauth.yandex.test";
    // Filled by position, so the order must follow the fields of the configuration. The space in
    // the last value returns as %20 in the OneDrive URL.
    settings.configuration = {
        "dbkey", "google-id", "onedrive-id", "box-id", "yandex-id", "", "", "Files.ReadWrite offline_access"};
    return settings;
}

// QUrlQuery keeps the order and any repeated names, so the result can be compared as a sequence.
std::vector<std::string> queryNames(const std::string& url) {
    std::vector<std::string> names;
    for (const auto& [name, value] : QUrlQuery(QUrl(QString::fromStdString(url))).queryItems())
        names.push_back(name.toStdString());
    return names;
}

TEST(CloudAuthorizationRequest, YandexQueryInOrder) {
    const auto configuration =
        cloudAuthorizationConfiguration(CloudProviderKind::yandexDisk, authorizeSettings(), "http://127.0.0.1:4711");
    const std::string url = cloudAuthorizationURL(configuration, "verifier", "the-state");
    // Compares the raw text to pin the escaping as well: the redirect's "://" must appear as
    // %3A%2F%2F. The comparison stops before the challenge value, which other tests check.
    EXPECT_TRUE(
        url.starts_with("https://oauth.yandex.test/authorize?client_id=yandex-id&force_confirm=true&"
                        "response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%3A4711%2Fyandex-auth-callback&"
                        "state=the-state&code_challenge="))
        << url;
    EXPECT_EQ(queryNames(url), (std::vector<std::string>{"client_id", "force_confirm", "response_type", "redirect_uri",
                                                         "state", "code_challenge", "code_challenge_method"}));
}

TEST(CloudAuthorizationRequest, EachProvidersEndpointRedirectAndChallenge) {
    struct Row {
        CloudProviderKind provider;
        // Ends just before redirect_uri, which is compared in decoded form further down.
        std::string prefix;
        std::string redirectURI;
        bool challenge;
    };
    const std::vector<Row> rows = {
        {CloudProviderKind::dropbox,
         "https://www.dropbox.test/oauth2/authorize?client_id=dbkey&token_access_type=offline&response_type=code&",
         "http://127.0.0.1:9/oauth2redirect", true},
        {CloudProviderKind::oneDrive,
         "https://login.microsoft.test/common/oauth2/v2.0/authorize?client_id=onedrive-id&"
         "scope=Files.ReadWrite%20offline_access&response_type=code&",
         "http://127.0.0.1:9/auth", true},
        {CloudProviderKind::box, "https://account.box.test/api/oauth2/authorize?client_id=box-id&response_type=code&",
         "http://127.0.0.1:9/box-auth-callback", false},
    };
    for (const Row& row : rows) {
        const auto configuration =
            cloudAuthorizationConfiguration(row.provider, authorizeSettings(), "http://127.0.0.1:9");
        EXPECT_EQ(configuration.redirectURI, row.redirectURI);
        EXPECT_EQ(configuration.callbackScheme, "http");
        // Without a verifier the URL must carry neither challenge parameter, which is the Box row.
        const std::optional<std::string> verifier =
            row.challenge ? std::optional<std::string>("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk") : std::nullopt;
        const std::string url = cloudAuthorizationURL(configuration, verifier, "s");
        EXPECT_TRUE(url.starts_with(row.prefix)) << url;
        const QUrlQuery query(QUrl(QString::fromStdString(url)));
        // Decoded fully so that it can be compared with the plain address in the row.
        EXPECT_EQ(query.queryItemValue("redirect_uri", QUrl::FullyDecoded).toStdString(), row.redirectURI);
        EXPECT_EQ(query.hasQueryItem("code_challenge"), row.challenge);
        EXPECT_EQ(query.hasQueryItem("code_challenge_method"), row.challenge);
        if (row.challenge) {
            EXPECT_EQ(query.queryItemValue("code_challenge").toStdString(),
                      "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
            EXPECT_EQ(query.queryItemValue("code_challenge_method").toStdString(), "S256");
        }
    }
}

TEST(CloudAuthorizationRequest, ChallengeOfTheRfcVerifier) {
    // The challenge is the SHA-256 of the verifier in base64url without padding: 32 bytes make 43
    // characters.
    EXPECT_EQ(oauthS256Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(CloudAuthorizationRequest, RandomValuesAre43Base64UrlCharactersAndDiffer) {
    const std::string state = makeOAuthRandomString();
    const std::string verifier = makeOAuthRandomString();
    // 43 is the unpadded base64url length of 32 bytes: 256 bits at 6 per character, rounded up.
    // regex_match covers the whole string, so a trailing "=" would fail.
    const std::regex base64url("[A-Za-z0-9_-]{43}");
    EXPECT_TRUE(std::regex_match(state, base64url)) << state;
    EXPECT_TRUE(std::regex_match(verifier, base64url)) << verifier;
    EXPECT_NE(state, verifier);
}

TEST(CloudAuthorizationRequest, AnEndpointThatIsNoUrlIsRefused) {
    CloudAuthorizationConfiguration configuration;
    // A path with neither scheme nor host, which must throw rather than yield a relative address.
    configuration.authorizeEndpoint = "/oauth2/authorize";
    EXPECT_THROW(cloudAuthorizationURL(configuration, std::nullopt, "s"), CloudAccessError);
}

TEST(CloudAuthorizationRequest, RedirectsAndTheirCodes) {
    // Mixed case on purpose for the row with abc-state, which differs only in case and must be
    // refused.
    const std::string state = "AbC-state";
    const std::string base = "http://127.0.0.1:9/auth";
    struct Row {
        std::optional<std::string> url;
        std::optional<std::string> code;  // none: notAuthenticated
    };
    // The first of a repeated parameter counts: state=AbC-state&state=other passes, the reverse
    // order is refused, and code=c1&code=c2 yields c1. The code is percent-decoded, so c%2B2
    // becomes c+2. An empty code and a name without a value are treated like a missing one, and so
    // is the absence of any redirect.
    const std::vector<Row> rows = {
        {base + "?code=c1&state=AbC-state", "c1"},
        {base + "?state=AbC-state&code=c%2B2", "c+2"},
        {base + "?state=abc-state&code=c1", std::nullopt},
        {base + "?state=AbC-state&code=", std::nullopt},
        {base + "?state=AbC-state&code", std::nullopt},
        {base + "?state=AbC-state", std::nullopt},
        {base + "?state=AbC-state&state=other&code=c1", "c1"},
        {base + "?state=other&state=AbC-state&code=c1", std::nullopt},
        {base + "?state=AbC-state&code=c1&code=c2", "c1"},
        {base + "?code=c1", std::nullopt},
        {base + "?state&code=c1", std::nullopt},
        {base, std::nullopt},
        {base + "?", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url.value_or("(none)"));
        if (row.code) {
            EXPECT_EQ(cloudAuthorizationCode(row.url, state), *row.code);
        } else {
            // EXPECT_THROW would check only the type, and the kind matters here as well. An
            // exception of another type escapes the handler and fails the test.
            try {
                cloudAuthorizationCode(row.url, state);
                // Records the failure without throwing, so the remaining rows still run.
                ADD_FAILURE() << "accepted";
            } catch (const CloudAccessError& error) {
                EXPECT_EQ(error.kind(), CloudAccessError::Kind::notAuthenticated);
            }
        }
    }
}

}  // namespace
}  // namespace tessarine
