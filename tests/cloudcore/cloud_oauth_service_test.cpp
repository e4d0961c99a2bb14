/*
 * Runs CloudOAuthService's exchange, refresh and account calls over HTTP against a
 * FakeCloudProvider and checks both sides: the request the fake recorded and the credential,
 * account or error the caller gets. A row usually starts its own fake, then an HTTP client, then
 * issues a code or token or scripts an answer before making the call. The fixture's clock is given
 * to the client and the service, so expiry times are exact sums. Form bodies are also decoded by
 * Python, so that a mistake shared by the encoder and the fake's decoder would show. Running these
 * tests therefore needs python3.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <variant>

#include "base/errors/record_decoding_error.h"
#include "base/values/hex.h"
#include "cloudcore/cloud_access_error.h"
#include "cloudcore/cloud_curl_transport.h"
#include "cloudcore/cloud_oauth_service.h"
#include "tests/support/cloud/fake_cloud_provider.h"
#include "tests/support/cloud/recording_cloud_clock.h"
#include "tests/support/shell_command.h"

namespace tessarine {
namespace {

using testing::FakeCloudProvider;
using testing::FakeHTTPFields;

// Dropbox is left out because the service refuses it, as a test further down checks.
constexpr CloudProviderKind kStandardProviders[] = {CloudProviderKind::googleDrive, CloudProviderKind::oneDrive,
                                                    CloudProviderKind::box, CloudProviderKind::yandexDisk};
// Sent in the form as plain text; the fake compares it with the redirect the code was issued for.
constexpr const char* kRedirect = "http://127.0.0.1:53682/callback";

// Python's urllib.parse.parse_qsl of a form body, blank values kept.
FakeHTTPFields pythonFormItems(const std::string& body) {
    // The body travels to the shell as hex, so quotes, "&" or "$" in it can't break the command.
    // Python prints names and values as hex too, one pair per line, which keeps spaces and line
    // breaks inside them from upsetting the reading below. strict_parsing makes Python raise an
    // error on a malformed field where it would otherwise skip it.
    std::istringstream lines(testing::run(
        "python3 -c \"import urllib.parse as p\nfor n, v in p.parse_qsl(bytes.fromhex('" + lowerHex(body) +
        "').decode(), keep_blank_values=True, strict_parsing=True): print(n.encode().hex(), v.encode().hex())\""));
    FakeHTTPFields items;
    for (std::string name, value; lines >> name;) {
        // Takes the rest of the line, not the next word: for a blank value nothing but a space
        // follows the name, and reading a word would swallow the next pair's name.
        std::getline(lines, value);
        const auto unhex = [](std::string hex) {
            std::string bytes;
            // Drops the separating space that getline left in front of the value. If the text is
            // only that space, find_first_not_of gives npos and the whole string is erased, which
            // yields the empty value.
            hex.erase(0, hex.find_first_not_of(' '));
            // Two hex digits make one byte, so "2b" becomes 43, a plus sign.
            for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
            return bytes;
        };
        items.emplace_back(unhex(name), unhex(value));
    }
    return items;
}

// GoogleTest builds a new fixture for each test, so clock changes don't leak between tests, though
// they do carry over between the rows of one test.
struct OAuthFixture : ::testing::Test {
    testing::RecordingCloudClock clock;
    // Made after the fake of a row, so that its pooled connections close before the fake stops.
    std::shared_ptr<CloudHTTPClient> makeHTTP() { return makeCloudHTTPClient({.requestTimeout = 10, .clock = &clock}); }

    // The form the fake's token endpoint decoded from the last request, checked against Python's reading.
    FakeHTTPFields lastForm(const FakeCloudProvider& fake) {
        // Kept in a local so that the reference to the last request stays valid until the function
        // returns.
        const std::vector<testing::FakeHTTPRequest> requests = fake.requests();
        // Without a request there is no form; the empty result then fails the caller's comparison
        // instead of reading past the list.
        if (requests.empty()) return {};
        const testing::FakeHTTPRequest& request = requests.back();
        EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
        const FakeHTTPFields decoded = testing::decodeFakeFormItems(request.body);
        EXPECT_EQ(decoded, pythonFormItems(request.body));
        return decoded;
    }
};

using CloudOAuthServiceTest = OAuthFixture;

// Folds result and failure into one value that a table row can state. Only CloudAccessError is
// caught, and only its kind is kept; another exception, such as RecordDecodingError, passes
// through and fails the test.
std::variant<CloudOAuthCredential, CloudAccessError::Kind> credentialOutcome(
    const std::function<CloudOAuthCredential()>& call) {
    try {
        return call();
    } catch (const CloudAccessError& error) {
        return error.kind();
    }
}

// Fields are compared as a sequence, so their order counts as well as their values. The client
// secret is sent for Google alone: the OneDrive and Box rows set one and expect it to be absent.
// The scope is part of OneDrive's form only. A missing verifier leaves "code_verifier" out,
// whereas an empty one is still sent as a blank field.
TEST_F(CloudOAuthServiceTest, ExchangeFormsInOrder) {
    // Holds characters that a form must escape. An unescaped "+" would be read back as a space,
    // and a bare "&" or "=" would split the field.
    const std::string code = "4/0A+b/c=d e&f";
    const struct {
        const char* name;
        CloudProviderKind provider;
        std::optional<std::string> verifier;
        std::string secret;
        FakeHTTPFields form;
    } rows[] = {
        {"Google",
         CloudProviderKind::googleDrive,
         "verifier-1",
         "",
         {{"grant_type", "authorization_code"},
          {"code", code},
          {"client_id", FakeCloudProvider::kClientID},
          {"redirect_uri", kRedirect},
          {"code_verifier", "verifier-1"}}},
        {"Google with a client secret",
         CloudProviderKind::googleDrive,
         std::nullopt,
         "s+cr=t",
         {{"grant_type", "authorization_code"},
          {"code", code},
          {"client_id", FakeCloudProvider::kClientID},
          {"client_secret", "s+cr=t"},
          {"redirect_uri", kRedirect}}},
        {"OneDrive",
         CloudProviderKind::oneDrive,
         "v",
         "ignored",
         {{"grant_type", "authorization_code"},
          {"code", code},
          {"client_id", FakeCloudProvider::kClientID},
          {"redirect_uri", kRedirect},
          {"code_verifier", "v"},
          {"scope", "Files.Read offline_access"}}},
        {"Box without verifier",
         CloudProviderKind::box,
         std::nullopt,
         "ignored",
         {{"grant_type", "authorization_code"},
          {"code", code},
          {"client_id", FakeCloudProvider::kClientID},
          {"redirect_uri", kRedirect}}},
        {"Yandex with an empty verifier",
         CloudProviderKind::yandexDisk,
         "",
         "",
         {{"grant_type", "authorization_code"},
          {"code", code},
          {"client_id", FakeCloudProvider::kClientID},
          {"redirect_uri", kRedirect},
          {"code_verifier", ""}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeCloudProvider fake(row.provider);
        const std::shared_ptr<CloudHTTPClient> http = makeHTTP();
        // Issued without a PKCE challenge, so the same setup accepts rows with and without a
        // verifier.
        fake.issueCode(code, kRedirect, std::nullopt);
        CloudServiceSettings settings = fake.settings();
        settings.googleClientSecret = row.secret;
        // Set before the call because the expiry counts from this time: 1000 plus a lifetime of
        // 3600 seconds gives the 4600 expected below.
        clock.current = 1000;
        const CloudOAuthCredential credential =
            CloudOAuthService::exchange(row.provider, code, row.verifier, kRedirect, settings, *http, {}, clock);
        // The token numbers start at 1 in each row because each row has a fake of its own.
        EXPECT_EQ(credential, (CloudOAuthCredential{"access-1", "refresh-1", 4600.0}));
        EXPECT_EQ(fake.requests().back().path, fake.tokenPath());
        EXPECT_EQ(lastForm(fake), row.form);
    }
}

// A refresh sends the same three fields for each provider, with no redirect, verifier or scope.
// The token contains "+", "/" and "=", so a missing escape would change what the fake decodes.
TEST_F(CloudOAuthServiceTest, RefreshFormsAndTheKeptRefreshToken) {
    for (const CloudProviderKind provider : kStandardProviders) {
        SCOPED_TRACE(std::string(cloudProviderRawValue(provider)));
        FakeCloudProvider fake(provider);
        const std::shared_ptr<CloudHTTPClient> http = makeHTTP();
        // The fake has to know the token before the call, or it would have nothing to refresh.
        fake.addRefreshToken("old+refresh/token=");
        const CloudOAuthCredential credential =
            CloudOAuthService::refresh(provider, "old+refresh/token=", fake.settings(), *http, {}, clock);
        EXPECT_EQ(lastForm(fake), (FakeHTTPFields{{"grant_type", "refresh_token"},
                                                  {"refresh_token", "old+refresh/token="},
                                                  {"client_id", FakeCloudProvider::kClientID}}));
        EXPECT_EQ(credential.accessToken, "access-1");
        // The fake rotates the refresh tokens of Box and OneDrive; Google and Yandex keep theirs.
        const bool rotates = provider == CloudProviderKind::box || provider == CloudProviderKind::oneDrive;
        // When the answer brings no new refresh token, the credential must carry the one passed
        // in. Losing it would leave the caller unable to refresh again.
        EXPECT_EQ(credential.refreshToken, rotates ? "refresh-1" : "old+refresh/token=");
    }
}

// Under S256 the challenge is the unpadded base64url form of the verifier's SHA-256 hash. The
// client sends the verifier, and the fake checks it against the challenge stored with the code.
TEST_F(CloudOAuthServiceTest, PKCEWithTheRFC7636Vector) {
    const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    const std::string challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
    // Tests the fake first: if its hashing were off, the acceptances and refusals below would say
    // nothing about the service.
    ASSERT_EQ(FakeCloudProvider::s256Challenge(verifier), challenge);
    FakeCloudProvider fake(CloudProviderKind::oneDrive);
    const std::shared_ptr<CloudHTTPClient> http = makeHTTP();
    fake.issueCode("good", kRedirect, challenge);
    EXPECT_EQ(CloudOAuthService::exchange(CloudProviderKind::oneDrive, "good", verifier, kRedirect, fake.settings(),
                                          *http, {}, clock)
                  .accessToken,
              "access-1");
    // Each row changes one thing from the accepted exchange. The first verifier differs only in
    // the case of its last letter, and the last redirect only in its port.
    const struct {
        const char* name;
        std::optional<std::string> verifier;
        std::string redirect;
    } refusals[] = {
        {"another verifier", "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXK", kRedirect},
        {"no verifier", std::nullopt, kRedirect},
        {"another redirect", verifier, "http://127.0.0.1:53683/callback"},
    };
    for (const auto& row : refusals) {
        SCOPED_TRACE(row.name);
        // Issued anew for each row, so that a refusal comes from the verifier or redirect and not
        // from a code that an earlier row has used.
        fake.issueCode("next", kRedirect, challenge);
        EXPECT_EQ(
            credentialOutcome([&] {
                return CloudOAuthService::exchange(CloudProviderKind::oneDrive, "next", row.verifier, row.redirect,
                                                   fake.settings(), *http, {}, clock);
            }),
            (std::variant<CloudOAuthCredential, CloudAccessError::Kind>(CloudAccessError::Kind::notAuthenticated)));
    }
}

// Feeds scripted answers to exchange and checks the outcome together with the number of requests.
// 400 and 401 mean the user has to sign in again, while 403 counts as an invalid token response;
// these are not retried. A server error is tried three times in total before it is reported.
TEST_F(CloudOAuthServiceTest, TokenAnswers) {
    using Outcome = std::variant<CloudOAuthCredential, CloudAccessError::Kind>;
    // RFC 6749 section 5.1's example answer.
    const auto rfc6749 = [](nlohmann::json expiresIn) {
        nlohmann::json answer = {{"access_token", "2YiagJIBHsa1lBjecCOlKI"},
                                 {"token_type", "example"},
                                 {"refresh_token", "tGut7VFwK9PG7Vc9EeIIYA"},
                                 {"example_parameter", "example_value"}};
        // A null argument leaves the field out altogether; it doesn't write a JSON null.
        if (!expiresIn.is_null()) answer["expires_in"] = expiresIn;
        return answer.dump();
    };
    // The clock is set to 100 before each call, so a lifetime of 3600 ends at 3700, whether it
    // came as a number or as a string.
    const CloudOAuthCredential rfcCredential{"2YiagJIBHsa1lBjecCOlKI", "tGut7VFwK9PG7Vc9EeIIYA", 100.0 + 3600};
    // An unreadable or missing lifetime costs only the expiry, and the tokens are still accepted.
    // A missing, empty or non-string access token is an error, and for Box so is a missing or
    // empty refresh token.
    const struct {
        const char* name;
        CloudProviderKind provider;
        std::vector<testing::FakeHTTPAnswer> answers;
        Outcome outcome;
        size_t requests;
    } rows[] = {
        {"expires_in a number", CloudProviderKind::googleDrive, {{200, {}, rfc6749(3600)}}, rfcCredential, 1},
        {"expires_in a string", CloudProviderKind::googleDrive, {{200, {}, rfc6749("3600")}}, rfcCredential, 1},
        {"expires_in with a fraction",
         CloudProviderKind::oneDrive,
         {{200, {}, rfc6749(0.5)}},
         CloudOAuthCredential{"2YiagJIBHsa1lBjecCOlKI", "tGut7VFwK9PG7Vc9EeIIYA", 100.5},
         1},
        {"expires_in no number",
         CloudProviderKind::googleDrive,
         {{200, {}, rfc6749("soon")}},
         CloudOAuthCredential{"2YiagJIBHsa1lBjecCOlKI", "tGut7VFwK9PG7Vc9EeIIYA", std::nullopt},
         1},
        {"no expires_in",
         CloudProviderKind::yandexDisk,
         {{200, {}, rfc6749(nullptr)}},
         CloudOAuthCredential{"2YiagJIBHsa1lBjecCOlKI", "tGut7VFwK9PG7Vc9EeIIYA", std::nullopt},
         1},
        {"Box without refresh_token",
         CloudProviderKind::box,
         {{200, {}, R"({"access_token":"a","expires_in":60})"}},
         CloudAccessError::Kind::invalidTokenResponse,
         1},
        {"Box with an empty refresh_token",
         CloudProviderKind::box,
         {{200, {}, R"({"access_token":"a","refresh_token":""})"}},
         CloudAccessError::Kind::invalidTokenResponse,
         1},
        {"an empty access_token",
         CloudProviderKind::googleDrive,
         {{200, {}, R"({"access_token":""})"}},
         CloudAccessError::Kind::invalidTokenResponse,
         1},
        {"an access_token of another type",
         CloudProviderKind::googleDrive,
         {{200, {}, R"({"access_token":5})"}},
         CloudAccessError::Kind::invalidTokenResponse,
         1},
        {"a JSON array",
         CloudProviderKind::googleDrive,
         {{200, {}, "[]"}},
         CloudAccessError::Kind::invalidTokenResponse,
         1},
        {"400",
         CloudProviderKind::oneDrive,
         {{400, {}, R"({"error":"invalid_grant"})"}},
         CloudAccessError::Kind::notAuthenticated,
         1},
        {"401", CloudProviderKind::box, {{401, {}, "{}"}}, CloudAccessError::Kind::notAuthenticated, 1},
        {"403", CloudProviderKind::box, {{403, {}, "{}"}}, CloudAccessError::Kind::invalidTokenResponse, 1},
        {"500 three times", CloudProviderKind::yandexDisk, {{500}}, CloudAccessError::Kind::invalidTokenResponse, 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeCloudProvider fake(row.provider);
        const std::shared_ptr<CloudHTTPClient> http = makeHTTP();
        // Replaces the fake's own token handling, so the code "c" needs no issuing first.
        fake.server().script("POST", fake.tokenPath(), row.answers);
        clock.current = 100;
        EXPECT_EQ(credentialOutcome([&] {
                      return CloudOAuthService::exchange(row.provider, "c", "v", kRedirect, fake.settings(), *http, {},
                                                         clock);
                  }),
                  row.outcome);
        // Catches needless retries of a final answer, and a server error given up too early,
        // neither of which the outcome alone would show.
        EXPECT_EQ(fake.requests().size(), row.requests);
    }
    // Not part of the table because this failure is a RecordDecodingError, which credentialOutcome
    // doesn't catch.
    FakeCloudProvider notJSON(CloudProviderKind::googleDrive);
    const std::shared_ptr<CloudHTTPClient> http = makeHTTP();
    notJSON.server().script("POST", "/token", {{200, {}, "access_token=2YiagJIBHsa1lBjecCOlKI"}});
    try {
        CloudOAuthService::refresh(CloudProviderKind::googleDrive, "r", notJSON.settings(), *http, {}, clock);
        ADD_FAILURE() << "a body that is no JSON was accepted";
    } catch (const RecordDecodingError& error) {
        // The unparsable body contains an access token, so the error text must not quote it;
        // descriptions can end up in logs or on screen.
        EXPECT_EQ(error.description().find("2YiagJIBHsa1lBjecCOlKI"), std::string::npos);
    }
}

// These failures must be found before anything is sent, so that no code or token leaves for an
// endpoint that can't be used.
TEST_F(CloudOAuthServiceTest, DropboxAndUnusableProxiesAreRefusedWithoutARequest) {
    // A Box fake supplies working endpoints, so a request sent by mistake would arrive there and
    // be counted at the end.
    FakeCloudProvider fake(CloudProviderKind::box);
    const std::shared_ptr<CloudHTTPClient> http = makeHTTP();
    const CloudServiceSettings settings = fake.settings();
    using Outcome = std::variant<CloudOAuthCredential, CloudAccessError::Kind>;
    EXPECT_EQ(credentialOutcome([&] {
                  return CloudOAuthService::exchange(CloudProviderKind::dropbox, "c", "v", kRedirect, settings, *http,
                                                     {}, clock);
              }),
              Outcome(CloudAccessError::Kind::invalidTokenResponse));
    EXPECT_EQ(credentialOutcome([&] {
                  return CloudOAuthService::refresh(CloudProviderKind::dropbox, "r", settings, *http, {}, clock);
              }),
              Outcome(CloudAccessError::Kind::invalidTokenResponse));
    // Written out because account returns a CloudAccountRecord, which credentialOutcome can't
    // hold.
    try {
        CloudOAuthService::account(CloudProviderKind::dropbox, "t", settings.endpoints, *http, {});
        ADD_FAILURE() << "a Dropbox account was looked up";
    } catch (const CloudAccessError& error) {
        EXPECT_EQ(error.kind(), CloudAccessError::Kind::invalidTokenResponse);
    }
    // The refused forms include plain http to another host, an https URL with a path and a bare
    // host name without a scheme. Each replaces only the Box token proxy; the other settings stay
    // usable.
    for (const char* proxy : {"http://10.0.0.1", "https://proxy.example/base", "", "proxy.example"}) {
        CloudServiceSettings bad = settings;
        bad.configuration.boxTokenProxyURL = proxy;
        EXPECT_EQ(credentialOutcome(
                      [&] { return CloudOAuthService::refresh(CloudProviderKind::box, "r", bad, *http, {}, clock); }),
                  Outcome(CloudAccessError::Kind::invalidHTTPResponse))
            << proxy;
    }
    // Covers the Dropbox calls and the proxy rows together.
    EXPECT_TRUE(fake.requests().empty());
}

// Each provider names the user differently. OneDrive prefers the owner's id and falls back to the
// drive's id, which then serves as the name too. Box and Yandex use the login when a display name
// is missing, but Google's empty name stays empty. Yandex accepts a numeric uid, whereas a numeric
// Box id is refused. The outcome holds the whole error, so httpStatus(200) and httpStatus(403)
// count as different.
TEST_F(CloudOAuthServiceTest, Accounts) {
    using Outcome = std::variant<CloudAccountRecord, CloudAccessError>;
    const struct {
        const char* name;
        CloudProviderKind provider;
        std::string answer;
        Outcome outcome;
        int status = 200;
    } rows[] = {
        {"Google", CloudProviderKind::googleDrive,
         R"({"user":{"displayName":"Ann","emailAddress":"ann@example.com","permissionId":"0912"}})",
         CloudAccountRecord{CloudProviderKind::googleDrive, "0912", "Ann", "ann@example.com"}},
        {"Google with an empty name", CloudProviderKind::googleDrive,
         R"({"user":{"displayName":"","emailAddress":"ann@example.com","permissionId":"0912"}})",
         CloudAccountRecord{CloudProviderKind::googleDrive, "0912", "", "ann@example.com"}},
        {"OneDrive with an owner", CloudProviderKind::oneDrive,
         R"({"id":"drive-9","owner":{"user":{"id":"user-1","displayName":"Ola","email":"ola@example.com"}}})",
         CloudAccountRecord{CloudProviderKind::oneDrive, "user-1", "Ola", "ola@example.com"}},
        {"OneDrive drive without owner", CloudProviderKind::oneDrive, R"({"id":"drive-9"})",
         CloudAccountRecord{CloudProviderKind::oneDrive, "drive-9", "drive-9", std::nullopt}},
        {"Box", CloudProviderKind::box, R"({"id":"77","name":"Bo","login":"bo@example.com"})",
         CloudAccountRecord{CloudProviderKind::box, "77", "Bo", "bo@example.com"}},
        {"Box e-mail as the name", CloudProviderKind::box, R"({"id":"77","login":"bo@example.com"})",
         CloudAccountRecord{CloudProviderKind::box, "77", "bo@example.com", "bo@example.com"}},
        {"Yandex numeric uid", CloudProviderKind::yandexDisk,
         R"({"user":{"uid":1130000057183952,"login":"ya","display_name":"Ya"}})",
         CloudAccountRecord{CloudProviderKind::yandexDisk, "1130000057183952", "Ya", "ya"}},
        {"Yandex without a display name", CloudProviderKind::yandexDisk, R"({"user":{"uid":"42","login":"ya"}})",
         CloudAccountRecord{CloudProviderKind::yandexDisk, "42", "ya", "ya"}},
        {"Box id of another type", CloudProviderKind::box, R"({"id":77,"name":"Bo"})",
         CloudAccessError::invalidHTTPResponse()},
        {"Google without an id", CloudProviderKind::googleDrive, R"({"user":{"displayName":"Ann"}})",
         CloudAccessError::invalidHTTPResponse()},
        {"Yandex empty uid", CloudProviderKind::yandexDisk, R"({"user":{"uid":""}})",
         CloudAccessError::invalidHTTPResponse()},
        {"a JSON array", CloudProviderKind::oneDrive, "[]", CloudAccessError::httpStatus(200)},
        {"403", CloudProviderKind::box, "{}", CloudAccessError::httpStatus(403), 403},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeCloudProvider fake(row.provider);
        const std::shared_ptr<CloudHTTPClient> http = makeHTTP();
        fake.addAccessToken("t+1");
        // With 200 the fake serves the row's JSON as its account. Another status has to be
        // scripted on the account path instead.
        if (row.status == 200) {
            fake.setAccount(nlohmann::json::parse(row.answer));
        } else {
            fake.server().script("GET", fake.accountPath(), {{row.status, {}, row.answer}});
        }
        // The declared return type lets the two branches, a record and an error, end up in the
        // same variant.
        const Outcome outcome = [&]() -> Outcome {
            try {
                return CloudOAuthService::account(row.provider, "t+1", fake.settings().endpoints, *http, {});
            } catch (const CloudAccessError& error) {
                return error;
            }
        }();
        EXPECT_EQ(outcome, row.outcome);
        // Must stop the test on a mismatch, since the next line indexes the first request.
        ASSERT_EQ(fake.requests().size(), 1u);
        EXPECT_EQ(fake.requests()[0].path, fake.accountPath());
    }
    // The query items each provider is asked, and no second try after a 401.
    const struct {
        CloudProviderKind provider;
        FakeHTTPFields query;
    } queries[] = {
        {CloudProviderKind::googleDrive, {{"fields", "user(displayName,emailAddress,permissionId)"}}},
        {CloudProviderKind::oneDrive, {{"$select", "id,owner"}}},
        {CloudProviderKind::box, {{"fields", "id,name,login"}}},
        {CloudProviderKind::yandexDisk, {{"fields", "user"}}},
    };
    for (const auto& row : queries) {
        FakeCloudProvider fake(row.provider);
        const std::shared_ptr<CloudHTTPClient> http = makeHTTP();
        // The fake was never told of this token, so it refuses the call, yet it still records the
        // request whose query is compared below.
        EXPECT_THROW(CloudOAuthService::account(row.provider, "expired", fake.settings().endpoints, *http, {}),
                     CloudAccessError);
        ASSERT_EQ(fake.requests().size(), 1u);
        EXPECT_EQ(fake.requests()[0].query, row.query);
    }
}

}  // namespace
}  // namespace tessarine
