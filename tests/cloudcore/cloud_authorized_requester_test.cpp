/*
 * Checks how CloudAuthorizedRequester signs requests, refreshes its token, retries and shapes its
 * headers and bodies, by comparing what fake servers received with what was asked for. The fixture
 * joins a server, a recording clock and a scripted token source to a client from
 * makeCloudHTTPClient. The source hands out OLD at first and NEW after a forced refresh; its call
 * list holds false for an ordinary token request and true for a forced one. The clients use the
 * recording clock, so the waits between retries can be read back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <variant>

#include "cloudcore/cloud_access_error.h"
#include "cloudcore/cloud_authorized_requester.h"
#include "cloudcore/cloud_curl_transport.h"
#include "tests/support/cloud/fake_cloud_provider.h"
#include "tests/support/cloud/fake_http_server.h"
#include "tests/support/cloud/recording_cloud_clock.h"
#include "tests/support/cloud/scripted_token_source.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

using testing::FakeHTTPAnswer;
using testing::FakeHTTPServer;
using testing::ScriptedTokenSource;

struct RequesterFixture : ::testing::Test {
    FakeHTTPServer server;
    testing::RecordingCloudClock clock;
    std::shared_ptr<ScriptedTokenSource> tokens = std::make_shared<ScriptedTokenSource>();
    // Declared after the clock, whose address the client is given, so that the clock is built
    // first and destroyed last.
    std::shared_ptr<CloudHTTPClient> http = makeCloudHTTPClient({.requestTimeout = 10, .clock = &clock});

    // A destructor body runs before the members are destroyed, so the client is closed while the
    // server, the clock and the tokens still exist.
    ~RequesterFixture() override { http->close(); }

    // The requester gets whatever `tokens` points to at the time of the call, so a test that
    // replaces the token source must do so first. Without a client of its own, a test shares the
    // fixture's.
    CloudAuthorizedRequester requester(CloudProviderKind provider = CloudProviderKind::googleDrive,
                                       std::shared_ptr<CloudHTTPClient> through = nullptr) {
        return CloudAuthorizedRequester(provider, CloudServiceSettings{}, through ? through : http, tokens);
    }
    // For a server of the test's own, made before it.
    std::shared_ptr<CloudHTTPClient> makeHTTP() { return makeCloudHTTPClient({.requestTimeout = 10, .clock = &clock}); }
    // A request without the header adds an empty string, so the list always has one entry per
    // request and positions can be compared.
    std::vector<std::string> authorizations() const {
        std::vector<std::string> values;
        for (const auto& request : server.requests()) values.push_back(request.header("Authorization").value_or(""));
        return values;
    }
};

using CloudAuthorizedRequesterTest = RequesterFixture;

// The kind of CloudAccessError a call throws; the status it returns otherwise.
std::variant<int, CloudAccessError::Kind> outcomeOf(const std::function<CloudHTTPResult()>& call) {
    // Only CloudAccessError is turned into a value. An exception of another type leaves the
    // function and fails the test.
    try {
        return call().response.status;
    } catch (const CloudAccessError& error) {
        return error.kind();
    }
}

TEST_F(CloudAuthorizedRequesterTest, TheSingleRefreshAfterA401) {
    // A row may script more answers than it should use. In "401 twice" the 200 in third place
    // would be served if the requester refreshed again; the outcome 401 after two requests shows
    // that it gives up after a single refresh.
    const struct {
        const char* name;
        std::vector<int> statuses;
        bool failingSource = false;
        bool failingRefresh = false;
        std::vector<bool> calls;
        std::vector<std::string> sent;
        std::variant<int, CloudAccessError::Kind> outcome;
    } rows[] = {
        {"200", {200}, false, false, {false}, {"Bearer OLD"}, 200},
        {"401 then 200", {401, 200}, false, false, {false, true}, {"Bearer OLD", "Bearer NEW"}, 200},
        {"401 twice", {401, 401, 200}, false, false, {false, true}, {"Bearer OLD", "Bearer NEW"}, 401},
        {"forced refresh fails",
         {401, 200},
         false,
         true,
         {false, true},
         {"Bearer OLD"},
         CloudAccessError::Kind::notAuthenticated},
        {"token source fails", {200}, true, false, {false}, {}, CloudAccessError::Kind::notAuthenticated},
        {"403", {403}, false, false, {false}, {"Bearer OLD"}, 403},
        {"404", {404}, false, false, {false}, {"Bearer OLD"}, 404},
        {"409", {409}, false, false, {false}, {"Bearer OLD"}, 409},
        {"412", {412}, false, false, {false}, {"Bearer OLD"}, 412},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row has its own server and token source, so the recorded requests and token calls
        // start empty.
        FakeHTTPServer fake;
        std::vector<FakeHTTPAnswer> answers(row.statuses.begin(), row.statuses.end());
        fake.script("GET", "/x", answers);
        tokens = std::make_shared<ScriptedTokenSource>();
        if (row.failingSource) tokens->failure = [] { throw CloudAccessError::notAuthenticated(); };
        // The two failures strike at different points. `failure` hits the first token request, so
        // nothing is sent at all; `forcedFailure` hits the refresh, when one request with OLD has
        // already been answered with 401. In both cases the caller gets the token error and not a
        // status.
        if (row.failingRefresh) tokens->forcedFailure = [] { throw CloudAccessError::notAuthenticated(); };
        const CloudAuthorizedRequester authorized = requester(CloudProviderKind::googleDrive, makeHTTP());
        EXPECT_EQ(outcomeOf([&] { return authorized.get(fake.url("/x"), {}); }), row.outcome);
        EXPECT_EQ(tokens->calls(), row.calls);
        std::vector<std::string> sent;
        for (const auto& request : fake.requests()) sent.push_back(request.header("Authorization").value_or(""));
        EXPECT_EQ(sent, row.sent);
    }
}

TEST_F(CloudAuthorizedRequesterTest, TheSchemeOfEachProvider) {
    // One scripted answer serves four requests here, as a script goes on repeating its last
    // answer.
    server.script("GET", "/me", {200});
    for (const CloudProviderKind provider : {CloudProviderKind::googleDrive, CloudProviderKind::oneDrive,
                                             CloudProviderKind::box, CloudProviderKind::yandexDisk})
        EXPECT_EQ(requester(provider).get(server.url("/me"), {}).response.status, 200);
    // Same order as the providers above: the first three use the Bearer scheme, and Yandex Disk
    // uses OAuth.
    EXPECT_EQ(authorizations(), (std::vector<std::string>{"Bearer OLD", "Bearer OLD", "Bearer OLD", "OAuth OLD"}));
}

TEST_F(CloudAuthorizedRequesterTest, TheRequestRule) {
    const CloudHTTPRequest request =
        CloudAuthorizedRequester::authorizedRequest("https://api.box.com/2.0/x", "t0k", CloudProviderKind::box);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.url, "https://api.box.com/2.0/x");
    EXPECT_EQ(request.headers, (CloudHTTPHeaders{{"Authorization", "Bearer t0k"}}));
    EXPECT_EQ(request.body, std::nullopt);
    EXPECT_EQ(request.timeout, 60.0);
    // An empty text, words without a scheme, a space in the host, and a path without a host.
    for (const char* url : {"", "not a url", "https://exa mple.com/x", "/2.0/folders/0"}) {
        EXPECT_THROW(CloudAuthorizedRequester::authorizedRequest(url, "t", CloudProviderKind::box), CloudAccessError)
            << url;
    }
    // A URL that does not parse fails the operation before anything is sent.
    EXPECT_EQ(outcomeOf([&] { return requester().get("no url at all", {}); }),
              (std::variant<int, CloudAccessError::Kind>(CloudAccessError::Kind::invalidHTTPResponse)));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(CloudAuthorizedRequesterTest, TheFixedRequestShapes) {
    const CloudAuthorizedRequester authorized = requester();
    const CloudBytes json{'{', '}'};
    // `present` lists headers that must have exactly this value, `absent` those that must not be
    // sent; other headers are not looked at. A range includes both ends, so 0 to 99 asks for 100
    // bytes. The longer upload size is the largest 64-bit unsigned number, which would turn up as
    // -1 if it passed through a signed type.
    const struct {
        const char* name;
        std::function<CloudHTTPResult()> call;
        const char* method;
        testing::FakeHTTPFields present;
        std::vector<const char*> absent;
        std::string body;
    } rows[] = {
        {"send without If-Match",
         [&] { return authorized.send(server.url("/r"), "DELETE", std::nullopt, {}); },
         "DELETE",
         {},
         {"If-Match", "Content-Type"},
         ""},
        {"send with If-Match",
         [&] { return authorized.send(server.url("/r"), "DELETE", "\"etag-1\"", {}); },
         "DELETE",
         {{"If-Match", "\"etag-1\""}},
         {},
         ""},
        {"sendJSON",
         [&] { return authorized.sendJSON(server.url("/r"), "PATCH", std::nullopt, json, {}); },
         "PATCH",
         {{"Content-Type", "application/json"}},
         {"If-Match"},
         "{}"},
        {"getRange",
         [&] { return authorized.getRange(server.url("/r"), 0, 99, {}); },
         "GET",
         {{"Range", "bytes=0-99"}, {"Accept-Encoding", "identity"}},
         {},
         ""},
        {"resumable upload of nothing",
         [&] { return authorized.startResumableUpload(server.url("/r"), 0, json, {}); },
         "POST",
         {{"Content-Type", "application/json; charset=UTF-8"},
          {"X-Upload-Content-Type", "application/octet-stream"},
          {"X-Upload-Content-Length", "0"}},
         {},
         "{}"},
        {"resumable upload",
         [&] { return authorized.startResumableUpload(server.url("/r"), 18446744073709551615ull, json, {}); },
         "POST",
         {{"X-Upload-Content-Length", "18446744073709551615"}},
         {},
         "{}"},
        {"Box commit",
         [&] { return authorized.commitBoxUploadSession(server.url("/r"), "qUqP5cyxm6YcTAhz05Hph5gvu9M=", json, {}); },
         "POST",
         {{"Content-Type", "application/json"}, {"Digest", "sha=qUqP5cyxm6YcTAhz05Hph5gvu9M="}},
         {},
         "{}"},
    };
    for (const char* method : {"GET", "POST", "PATCH", "DELETE"}) server.script(method, "/r", {200});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // All rows share one server, so each counts from where the last one stopped. Exactly one
        // new request also ensures that back() is the request of this row.
        const size_t before = server.requests().size();
        EXPECT_EQ(row.call().response.status, 200);
        const std::vector<testing::FakeHTTPRequest> requests = server.requests();
        ASSERT_EQ(requests.size(), before + 1);
        const testing::FakeHTTPRequest& request = requests.back();
        EXPECT_EQ(request.method, row.method);
        EXPECT_EQ(request.header("Authorization"), "Bearer OLD");
        for (const auto& [name, value] : row.present) EXPECT_EQ(request.header(name), value) << name;
        for (const char* name : row.absent) EXPECT_EQ(request.header(name), std::nullopt) << name;
        EXPECT_EQ(request.body, row.body);
    }
}

TEST_F(CloudAuthorizedRequesterTest, AnUploadAnswered401GoesTwiceInFull) {
    testing::TemporaryFolder folder;
    // 4 << 20 is 4194304 bytes.
    const std::string contents(4 << 20, 'u');
    const std::string file = folder.file("upload.bin");
    { std::ofstream(file, std::ios::binary) << contents; }
    // The stream's block has ended here, so the file is flushed and closed before an upload reads
    // it.
    const CloudAuthorizedRequester authorized = requester();
    const CloudBytes body(contents.begin(), contents.end());
    // Called with the token to use, so the second attempt is built anew with NEW and does not
    // repeat the header of the first. authorizedRequest gives a GET, which is why the method is
    // set afterwards.
    const auto builder = [&](const std::string& token) {
        CloudHTTPRequest request =
            CloudAuthorizedRequester::authorizedRequest(server.url("/up"), token, CloudProviderKind::oneDrive);
        request.method = "PUT";
        return request;
    };
    const struct {
        const char* name;
        std::function<CloudHTTPResult(const CloudProgress&)> upload;
    } rows[] = {
        {"file", [&](const CloudProgress& progress) { return authorized.uploadFileBody(file, progress, builder, {}); }},
        {"bytes", [&](const CloudProgress& progress) { return authorized.uploadData(body, progress, builder, {}); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Scripted again for each row, so that the second upload also meets a 401 first.
        server.script("PUT", "/up", {401, 201});
        std::mutex lock;
        std::vector<int64_t> done;
        const CloudProgress progress = [&](int64_t sent, int64_t expected) {
            EXPECT_EQ(expected, int64_t(contents.size()));
            // The lock lets the client report progress from a thread other than the test's.
            const std::lock_guard guard(lock);
            done.push_back(sent);
        };
        const size_t before = server.requests().size();
        EXPECT_EQ(row.upload(progress).response.status, 201);
        const std::vector<testing::FakeHTTPRequest> requests = server.requests();
        ASSERT_EQ(requests.size(), before + 2);
        // The first body has to arrive whole even though it is answered with 401. The second is
        // compared byte for byte, which shows that the source was read from its beginning again.
        EXPECT_EQ(requests[before].body.size(), contents.size());
        EXPECT_EQ(requests[before + 1].body, contents);
        EXPECT_EQ(requests[before + 1].header("Authorization"), "Bearer NEW");
        // Counts rise to the whole size twice and never beyond it: the second
        // transfer counts from the beginning again.
        ASSERT_FALSE(done.empty());
        EXPECT_LE(*std::max_element(done.begin(), done.end()), int64_t(contents.size()));
        EXPECT_EQ(std::count(done.begin(), done.end(), int64_t(contents.size())), 2);
    }
}

TEST_F(CloudAuthorizedRequesterTest, MutationsGoOnceAndReadsAreRetried) {
    server.script("POST", "/busy", {503});
    server.script("GET", "/busy", {503});
    const CloudAuthorizedRequester authorized = requester();
    // A change is sent once even when the answer is 503, because a repeat could apply it twice.
    // The caller gets the 503 at once, with no wait recorded.
    EXPECT_EQ(authorized.send(server.url("/busy"), "POST", std::nullopt, {}).response.status, 503);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(clock.waits().empty());
    EXPECT_EQ(authorized.get(server.url("/busy"), {}).response.status, 503);
    // The one POST from before, and three attempts for the GET.
    EXPECT_EQ(server.requests().size(), 1u + 3u);
    // Three attempts have two waits between them, the second twice as long as the first. No wait
    // follows the last attempt, whose 503 is returned.
    EXPECT_EQ(clock.waits(), (std::vector<double>{2, 4}));
}

TEST_F(CloudAuthorizedRequesterTest, TheRefreshOperationRefreshesAtTheProvider) {
    testing::FakeCloudProvider box(CloudProviderKind::box);
    box.addRefreshToken("refresh-0");
    box.addChildren("0", {});
    // The provider does not accept this stored token, so the first listing is refused and sets off
    // the refresh with refresh-0.
    tokens->stored = "expired";
    tokens->refreshToken = "refresh-0";
    // The settings come from the fake provider, which brings the refresh to its own /token path.
    const CloudAuthorizedRequester authorized(CloudProviderKind::box, box.settings(), makeHTTP(), tokens);
    const CloudHTTPResult result = authorized.get(box.base() + "/2.0/folders/0/items?limit=200&offset=0", {});
    EXPECT_EQ(result.response.status, 200);
    EXPECT_EQ(tokens->calls(), (std::vector<bool>{false, true}));
    // The refresh token is used up by the exchange: the source must store the new one from the
    // provider's answer.
    EXPECT_EQ(tokens->refreshToken, "refresh-1");
    const std::vector<testing::FakeHTTPRequest> requests = box.requests();
    // The refused listing, the token request, and the listing again with the new access token.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].path, "/token");
    EXPECT_EQ(requests[2].header("Authorization"), "Bearer access-1");
}

}  // namespace
}  // namespace tessarine
