/*
 * Checks the OAuth code exchange, the token refresh and the account query against the fake
 * Dropbox. Exchange and refresh are static calls that take the endpoints, transport and clock as
 * arguments, while the account query goes through the fixture's client and its token source. Most
 * cases are tables: a prepared answer goes into the fake, the call runs, and both its result and
 * the recorded requests are compared. The request log keeps growing within a test, so counts are
 * taken as differences.
 */
#include <gtest/gtest.h>

#include "base/errors/record_decoding_error.h"
#include "tests/cloudcore/dropbox_test_fixture.h"

namespace tessarine {
namespace {

using testing::dropboxFailure;
using testing::FakeDropbox;
using testing::FakeHTTPAnswer;
using testing::FakeHTTPFields;
using testing::FakeHTTPRequest;
using Kind = CloudAccessError::Kind;

// RFC 7636, Appendix B.
constexpr const char* kRFC7636Verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// The challenge is the unpadded base64url form of the verifier's SHA-256 digest, so the two
// constants have to change together.
constexpr const char* kRFC7636Challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
// Values that the form rules must carry unchanged.
constexpr const char* kDropboxRedirect = "http://127.0.0.1:53682/cb?x=a+b c&y=%41";
// Plus, slash, equals, ampersand and space all have a meaning in a form or get re-encoded there,
// so a step that encodes twice or not at all would alter this code.
constexpr const char* kDropboxCode = "a+b/c=d&e f";

struct DropboxAuthorizationTest : testing::DropboxClientFixture {
    // A fixed clock makes expiry times exact: a lifetime of 14400 seconds gives 15400.
    DropboxAuthorizationTest() { clock.current = 1000; }

    // Returns the account identifier beside the credential. The code and redirect are fixed, so a
    // test has to issue that same pair to the fake before an exchange can succeed.
    std::pair<std::string, CloudOAuthCredential> exchange(const std::string& verifier) {
        return DropboxAPIClient::exchangeAuthorizationCode(kDropboxCode, verifier, kDropboxRedirect,
                                                           FakeDropbox::kAppKey, fake.settings().endpoints, *http, {},
                                                           clock);
    }
    CloudOAuthCredential refresh(const std::string& refreshToken) {
        return DropboxAPIClient::refresh(refreshToken, FakeDropbox::kAppKey, fake.settings().endpoints, *http, {},
                                         clock);
    }
    // Decodes the newest request's form after checking its envelope. At least one request must
    // have been made, since back() needs an entry. No Authorization header is expected, because
    // the client names itself by client_id in the form.
    FakeHTTPFields lastForm() {
        const FakeHTTPRequest request = fake.api().requests().back();
        EXPECT_EQ(request.path, "/oauth2/token");
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_FALSE(request.header("Authorization"));
        return testing::decodeFakeFormItems(request.body);
    }
};

TEST_F(DropboxAuthorizationTest, ExchangesACodeWhoseVerifierMatchesTheChallenge) {
    // The fake ties the code to this redirect and challenge, so the exchange has to send the
    // matching verifier and the identical redirect.
    fake.issueCode(kDropboxCode, kDropboxRedirect, kRFC7636Challenge);
    const auto [accountID, credential] = exchange(kRFC7636Verifier);
    EXPECT_EQ(accountID, FakeDropbox::kAccountID);
    EXPECT_EQ(credential.accessToken, "dropbox-access-1");
    EXPECT_EQ(credential.refreshToken, "dropbox-refresh-1");
    EXPECT_EQ(credential.expiresAt, 1000 + 14400);
    EXPECT_EQ(lastForm(), (FakeHTTPFields{{"code", kDropboxCode},
                                          {"grant_type", "authorization_code"},
                                          {"code_verifier", kRFC7636Verifier},
                                          {"client_id", FakeDropbox::kAppKey},
                                          {"redirect_uri", kDropboxRedirect}}));
    // The code is spent, and a wrong verifier is refused.
    fake.issueCode(kDropboxCode, kDropboxRedirect, kRFC7636Challenge);
    EXPECT_EQ(dropboxFailure([&] { exchange(std::string(kRFC7636Verifier) + "x"); }), Kind::notAuthenticated);
    // The correct verifier fails too: after the refused attempt the code no longer works, although
    // code, redirect and challenge agree as they did in the first exchange.
    EXPECT_EQ(dropboxFailure([&] { exchange(kRFC7636Verifier); }), Kind::notAuthenticated);
}

TEST_F(DropboxAuthorizationTest, ARefreshKeepsTheRefreshTokenSentAndDatesTheExpiryOnTheClock) {
    // The plus, space, slash and equals sign show that the token survives form encoding on the way
    // out and is returned unchanged in the credential.
    fake.addRefreshToken("R+1 /=");
    const CloudOAuthCredential credential = refresh("R+1 /=");
    EXPECT_EQ(credential, (CloudOAuthCredential{"dropbox-access-1", "R+1 /=", 1000 + 14400}));
    EXPECT_EQ(lastForm(),
              (FakeHTTPFields{
                  {"grant_type", "refresh_token"}, {"refresh_token", "R+1 /="}, {"client_id", FakeDropbox::kAppKey}}));
    EXPECT_EQ(dropboxFailure([&] { refresh("unknown"); }), Kind::notAuthenticated);
}

TEST_F(DropboxAuthorizationTest, ReadsTokenAnswers) {
    const auto json = [](const nlohmann::json& body) {
        return FakeHTTPAnswer{200, {{"Content-Type", "application/json"}}, body.dump()};
    };
    // The complete answer that the table rows vary by one member. The two helpers below edit a
    // copy, so a row cannot affect the next.
    const nlohmann::json full = {
        {"access_token", "A"}, {"expires_in", 60}, {"refresh_token", "R2"}, {"account_id", "dbid:x"}};
    const auto without = [&](const char* key) {
        nlohmann::json body = full;
        body.erase(key);
        return body;
    };
    const auto with = [&](const char* key, nlohmann::json value) {
        nlohmann::json body = full;
        body[key] = std::move(value);
        return body;
    };
    // Exchange and refresh read the same answer differently. Without a refresh_token the exchange
    // has none to give, while a refresh keeps the one it sent; an empty string counts as present
    // and replaces it. The account identifier matters to the exchange alone. An expires_in that is
    // missing or not a number leaves the expiry unset instead of failing, and 0.5 gives 1000.5.
    const struct {
        const char* name;
        FakeHTTPAnswer answer;
        std::variant<CloudOAuthCredential, Kind> exchanged;
        std::variant<CloudOAuthCredential, Kind> refreshed;
        // Requests expected for each of the two calls, not for the row. A 500 is tried three
        // times, the other answers once.
        size_t attempts;
    } rows[] = {
        {"full", json(full), CloudOAuthCredential{"A", "R2", 1060}, CloudOAuthCredential{"A", "R2", 1060}, 1},
        {"no refresh token", json(without("refresh_token")), CloudOAuthCredential{"A", std::nullopt, 1060},
         CloudOAuthCredential{"A", "SENT", 1060}, 1},
        {"an empty refresh token is kept", json(with("refresh_token", "")), CloudOAuthCredential{"A", "", 1060},
         CloudOAuthCredential{"A", "", 1060}, 1},
        {"no expiry", json(without("expires_in")), CloudOAuthCredential{"A", "R2", std::nullopt},
         CloudOAuthCredential{"A", "R2", std::nullopt}, 1},
        {"expiry as text", json(with("expires_in", "60")), CloudOAuthCredential{"A", "R2", std::nullopt},
         CloudOAuthCredential{"A", "R2", std::nullopt}, 1},
        {"fractional expiry", json(with("expires_in", 0.5)), CloudOAuthCredential{"A", "R2", 1000.5},
         CloudOAuthCredential{"A", "R2", 1000.5}, 1},
        {"empty account", json(with("account_id", "")), Kind::invalidTokenResponse,
         CloudOAuthCredential{"A", "R2", 1060}, 1},
        {"no account", json(without("account_id")), Kind::invalidTokenResponse, CloudOAuthCredential{"A", "R2", 1060},
         1},
        {"account no string", json(with("account_id", 7)), Kind::invalidTokenResponse,
         CloudOAuthCredential{"A", "R2", 1060}, 1},
        {"empty access token", json(with("access_token", "")), Kind::invalidTokenResponse, Kind::invalidTokenResponse,
         1},
        {"no access token", json(without("access_token")), Kind::invalidTokenResponse, Kind::invalidTokenResponse, 1},
        {"an array", json(nlohmann::json::array({full})), Kind::invalidTokenResponse, Kind::invalidTokenResponse, 1},
        {"400", FakeHTTPAnswer{400, {}, R"({"error":"invalid_grant"})"}, Kind::notAuthenticated, Kind::notAuthenticated,
         1},
        {"401", FakeHTTPAnswer{401, {}, "{}"}, Kind::notAuthenticated, Kind::notAuthenticated, 1},
        {"403", FakeHTTPAnswer{403, {}, "{}"}, Kind::invalidTokenResponse, Kind::invalidTokenResponse, 1},
        {"500 after the transport's attempts", FakeHTTPAnswer{500, {}, "busy"}, Kind::invalidTokenResponse,
         Kind::invalidTokenResponse, 3},
    };
    // Turns a thrown CloudAccessError into its kind so that success and failure fit one
    // comparison. Another exception type passes through and fails the test.
    const auto outcome =
        [](const std::function<CloudOAuthCredential()>& call) -> std::variant<CloudOAuthCredential, Kind> {
        try {
            return call();
        } catch (const CloudAccessError& error) {
            return error.kind();
        }
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // One scripted answer serves both calls below, which for the 500 row means six requests.
        fake.api().script("POST", "/oauth2/token", {row.answer});
        size_t before = fake.api().requests().size();
        EXPECT_EQ(outcome([&] { return exchange("v").second; }), row.exchanged);
        EXPECT_EQ(fake.api().requests().size() - before, row.attempts);
        // The count starts afresh so that the refresh is not charged with the exchange's requests.
        before = fake.api().requests().size();
        EXPECT_EQ(outcome([&] { return refresh("SENT"); }), row.refreshed);
        EXPECT_EQ(fake.api().requests().size() - before, row.attempts);
    }
    // A body that is not JSON at all raises a different error type from JSON of the wrong shape,
    // which the rows above report as invalidTokenResponse.
    fake.api().script("POST", "/oauth2/token", {FakeHTTPAnswer{200, {}, "not json"}});
    EXPECT_THROW(exchange("v"), RecordDecodingError);
    EXPECT_THROW(refresh("SENT"), RecordDecodingError);
}

TEST_F(DropboxAuthorizationTest, ReadsTheSignedInAccount) {
    const std::string self = FakeDropbox::kAccountID;
    // A usable answer must be an object whose account_id is the expected account; otherwise the
    // call fails with status 200, although HTTP succeeded. The name falls back to the account
    // identifier when display_name cannot be read, and an email that is no string is left out.
    const struct {
        const char* name;
        nlohmann::json answer;
        std::variant<DropboxAccount, CloudAccessError> result;
    } rows[] = {
        {"full",
         {{"account_id", self}, {"name", {{"display_name", "Ann Lee"}}}, {"email", "ann@example.invalid"}},
         DropboxAccount{self, "Ann Lee", "ann@example.invalid"}},
        {"no name", {{"account_id", self}}, DropboxAccount{self, self, std::nullopt}},
        {"name without display name",
         {{"account_id", self}, {"name", {{"given_name", "Ann"}}}},
         DropboxAccount{self, self, std::nullopt}},
        {"name no object",
         {{"account_id", self}, {"name", "Ann"}, {"email", 5}},
         DropboxAccount{self, self, std::nullopt}},
        {"another account",
         {{"account_id", "dbid:other"}, {"name", {{"display_name", "Bo"}}}},
         CloudAccessError::httpStatus(200)},
        {"no account", {{"name", {{"display_name", "Bo"}}}}, CloudAccessError::httpStatus(200)},
        {"account no string", {{"account_id", 7}}, CloudAccessError::httpStatus(200)},
        {"an array", nlohmann::json::array({{{"account_id", self}}}), CloudAccessError::httpStatus(200)},
    };
    // Returns the whole error rather than its kind, so the comparison covers the status as well.
    const auto outcome = [&]() -> std::variant<DropboxAccount, CloudAccessError> {
        try {
            return client.account({});
        } catch (const CloudAccessError& error) {
            return error;
        }
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fake.setAccount(row.answer);
        EXPECT_EQ(outcome(), row.result);
        const FakeHTTPRequest request = fake.api().requests().back();
        EXPECT_EQ(request.path, "/2/users/get_current_account");
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.header("Authorization"), "Bearer OLD");
        // The query takes no argument, so it must send neither a body nor a content type.
        EXPECT_FALSE(request.header("Content-Type"));
        EXPECT_TRUE(request.body.empty());
    }
    // The scripted answer takes precedence over the account set in the last row, so the error
    // carries 503 and not 200.
    fake.api().script("POST", "/2/users/get_current_account", {FakeHTTPAnswer{503, {}, "busy"}});
    EXPECT_EQ(outcome(), (std::variant<DropboxAccount, CloudAccessError>(CloudAccessError::httpStatus(503))));
}

TEST_F(DropboxAuthorizationTest, TheAccountQueryRenewsAnExpiredToken) {
    // OLD is the token the client starts with. Once it is refused, the token source is asked a
    // second time, now with true, and NEW lets the query succeed.
    fake.expireAccessToken("OLD");
    fake.addAccessToken("NEW");
    EXPECT_EQ(client.account({}).accountID, FakeDropbox::kAccountID);
    EXPECT_EQ(tokens->calls(), (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace tessarine
