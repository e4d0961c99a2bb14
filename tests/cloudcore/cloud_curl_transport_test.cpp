/*
 * Runs the client from makeCloudHTTPClient against loopback servers and checks both what the
 * caller gets and what the server recorded. Two suites share one fixture, whose clock records the
 * waits between attempts and whose folder holds the transferred files. The first covers retries,
 * bodies, error codes, connection reuse, redirects and closing. The second covers downloads, where
 * a refused, stopped or failed transfer must leave no file behind.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>

#include "base/errors/cancellation_error.h"
#include "base/errors/platform_error.h"
#include "cloudcore/cloud_access_error.h"
#include "cloudcore/cloud_curl_transport.h"
#include "tests/support/cloud/fake_http_server.h"
#include "tests/support/cloud/recording_cloud_clock.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

using testing::FakeHTTPAnswer;
using testing::FakeHTTPServer;
using testing::FakeRawServer;

// The client receives a pointer to clock, so the clock has to outlive it. That holds because each
// test keeps its client in a local variable, which is destroyed before the fixture's members.
struct TransportFixture : ::testing::Test {
    testing::RecordingCloudClock clock;
    testing::TemporaryFolder folder;
    // Made after the servers of a test, so that its pooled connections close first.
    std::shared_ptr<CloudHTTPClient> makeClient() {
        return makeCloudHTTPClient({.requestTimeout = 10, .clock = &clock});
    }

    static CloudHTTPRequest get(std::string url, CloudHTTPHeaders headers = {}) {
        return CloudHTTPRequest{"GET", std::move(url), std::move(headers), std::nullopt, std::nullopt};
    }
    static std::string contents(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Turns the outcome of a call into a number: a CloudTransportError gives its code, a normal
    // return gives 0. Other exceptions pass through and fail the test, so a wrong type isn't taken
    // for a wrong code.
    static int transportCode(const std::function<void()>& call) {
        try {
            call();
        } catch (const CloudTransportError& error) {
            return error.errorCode();
        }
        return 0;
    }
};

using CloudCurlTransportTest = TransportFixture;

TEST_F(CloudCurlTransportTest, RetriesA503AndReturnsTheAnswerWithItsFields) {
    FakeHTTPServer server;
    const std::shared_ptr<CloudHTTPClient> client = makeClient();
    server.script(
        "GET", "/files",
        {FakeHTTPAnswer{503, {{"Retry-After", "1"}}, "busy"}, FakeHTTPAnswer{200, {{"X-Kind", "list"}}, "[1]"}});
    // The query repeats q and holds an encoded space. The server has to see three fields in this
    // order, the first decoded to "a b", so the client may not merge, sort or encode them again.
    const CloudHTTPResult result =
        client->data(get(server.url("/files?q=a%20b&page=2&q=c"), {{"Accept", "application/json"}}), {});
    EXPECT_EQ(result.response.status, 200);
    EXPECT_EQ(std::string(result.body.begin(), result.body.end()), "[1]");
    // Sent as X-Kind and looked up as x-kind, since field names match without regard to case.
    EXPECT_EQ(result.response.header("x-kind"), "list");
    EXPECT_EQ(result.response.expectedContentLength, 3);
    EXPECT_EQ(clock.waits(), (std::vector<double>{1}));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // requests[1] is the retry. It has to carry the whole query and the caller's fields again,
    // with no Accept-Encoding or Cookie added by the client.
    EXPECT_EQ(requests[1].query, (testing::FakeHTTPFields{{"q", "a b"}, {"page", "2"}, {"q", "c"}}));
    EXPECT_EQ(requests[1].header("Accept"), "application/json");
    EXPECT_EQ(requests[1].header("Accept-Encoding"), std::nullopt);
    EXPECT_EQ(requests[1].header("Cookie"), std::nullopt);
}

TEST_F(CloudCurlTransportTest, SendsBodiesWithTheirMethodAndReportsUploadProgress) {
    FakeHTTPServer server;
    const std::shared_ptr<CloudHTTPClient> client = makeClient();
    server.script("PATCH", "/item", {FakeHTTPAnswer{200, {}, "ok"}});
    server.script("PUT", "/upload", {FakeHTTPAnswer{201, {}, "done"}});
    CloudHTTPRequest patch{
        "PATCH", server.url("/item"), {{"Content-Type", "application/json"}}, CloudBytes{'{', '}'}, std::nullopt};
    EXPECT_EQ(client->data(patch, false, {}).response.status, 200);

    const std::string file = folder.file("upload");
    std::ofstream(file) << std::string(100000, 'u');
    std::vector<std::pair<int64_t, int64_t>> progress;
    const CloudHTTPRequest put{"PUT", server.url("/upload"), {}, std::nullopt, std::nullopt};
    EXPECT_EQ(client->upload(put, file, [&](int64_t done, int64_t total) { progress.emplace_back(done, total); }, {})
                  .response.status,
              201);
    ASSERT_FALSE(progress.empty());
    // The last report has to show the full size as both done and total.
    EXPECT_EQ(progress.back(), (std::pair<int64_t, int64_t>{100000, 100000}));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, "{}");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[1].body.size(), 100000u);
}

TEST_F(CloudCurlTransportTest, BodilessRequestsSayWhetherTheyCarryABody) {
    FakeHTTPServer server;
    const std::shared_ptr<CloudHTTPClient> client = makeClient();
    // An empty length means that the header must be absent. Without a body, POST, PUT and PATCH
    // still announce a length of 0, while DELETE and GET announce none.
    const struct {
        const char* method;
        std::optional<std::string> length;
    } rows[] = {{"POST", "0"}, {"PUT", "0"}, {"PATCH", "0"}, {"DELETE", std::nullopt}, {"GET", std::nullopt}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.method);
        server.script(row.method, "/bare", {FakeHTTPAnswer{204}});
        const CloudHTTPRequest request{row.method, server.url("/bare"), {}, std::nullopt, std::nullopt};
        EXPECT_EQ(client->data(request, false, {}).response.status, 204);
        // The server keeps the requests of earlier rows, so this row's request is the last one.
        const auto requests = server.requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().method, row.method);
        EXPECT_EQ(requests.back().header("Content-Length"), row.length);
        EXPECT_EQ(requests.back().body, "");
    }
}

TEST_F(CloudCurlTransportTest, TransportFailuresCarryTheirCodes) {
    FakeRawServer dropping(FakeRawServer::Behaviour::closeWithoutAnswer);
    const std::shared_ptr<CloudHTTPClient> client = makeClient();
    EXPECT_EQ(transportCode([&] { client->data(get(dropping.url("/")), {}); }),
              CloudTransportError::kNetworkConnectionLost);
    // Three connections with waits of 2 and 4 seconds between them: a dropped connection is tried
    // twice more before the error reaches the caller.
    EXPECT_EQ(dropping.accepts(), 3u);
    EXPECT_EQ(clock.waits(), (std::vector<double>{2, 4}));

    // Nothing listens on this port, so connecting itself fails and no request is ever sent.
    const std::string refused = "http://127.0.0.1:" + std::to_string(testing::closedLoopbackPort()) + "/";
    EXPECT_EQ(transportCode([&] { client->data(get(refused), false, {}); }), CloudTransportError::kCannotConnectToHost);

    FakeRawServer silent(FakeRawServer::Behaviour::silence);
    CloudHTTPRequest quick = get(silent.url("/"));
    // Replaces the client's timeout of 10 for this request alone, so the silent server is given up
    // sooner.
    quick.timeout = 1;
    EXPECT_EQ(transportCode([&] { client->data(quick, false, {}); }), CloudTransportError::kTimedOut);

    // The answer starts and then breaks off, which has to give the same code as a connection
    // closed without any answer.
    FakeRawServer cut(FakeRawServer::Behaviour::dropMidBody);
    EXPECT_EQ(transportCode([&] { client->data(get(cut.url("/")), false, {}); }),
              CloudTransportError::kNetworkConnectionLost);

    FakeRawServer garbage(FakeRawServer::Behaviour::garbage);
    EXPECT_THROW(client->data(get(garbage.url("/")), false, {}), CloudAccessError);
}

TEST_F(CloudCurlTransportTest, TwentyRequestsShareOneConnection) {
    FakeHTTPServer server;
    const std::shared_ptr<CloudHTTPClient> client = makeClient();
    server.script("GET", "/ping", {FakeHTTPAnswer{200, {}, "pong"}});
    for (int i = 0; i < 20; ++i) ASSERT_EQ(client->data(get(server.url("/ping")), {}).response.status, 200);
    // accepts counts connections, not requests, so 1 means that the later 19 requests reused the
    // first connection.
    EXPECT_EQ(server.accepts(), 1u);
}

TEST_F(CloudCurlTransportTest, ARedirectToAnotherHostCarriesNoAuthorization) {
    FakeHTTPServer server;
    const std::shared_ptr<CloudHTTPClient> client = makeClient();
    // The name localhost makes the target a different host to the client, while the same server
    // still records both requests.
    const std::string elsewhere = "http://localhost:" + std::to_string(server.port()) + "/target";
    server.script("GET", "/start", {FakeHTTPAnswer{302, {{"Location", elsewhere}}, ""}});
    server.script("GET", "/target", {FakeHTTPAnswer{200, {}, "here"}});
    const CloudHTTPResult result = client->data(get(server.url("/start"), {{"Authorization", "Bearer secret"}}), {});
    EXPECT_EQ(result.response.status, 200);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer secret");
    EXPECT_EQ(requests[1].path, "/target");
    EXPECT_EQ(requests[1].header("Authorization"), std::nullopt);
}

TEST_F(CloudCurlTransportTest, PlainHTTPIsRefusedBeforeSendingUnlessThePeerIsALoopbackAddress) {
    FakeHTTPServer server;
    const std::shared_ptr<CloudHTTPClient> client = makeClient();
    // The same listener reached over an IPv4-mapped address, which the
    // transport does not count as loopback.
    const std::string mapped = "http://[::ffff:127.0.0.1]:" + std::to_string(server.port()) + "/target?token=secret";
    server.script("GET", "/start", {FakeHTTPAnswer{307, {{"Location", mapped}}, ""}});
    try {
        client->data(get(server.url("/start")), {});
        // Reached only when nothing was thrown. An exception of another type leaves the test body
        // and fails the test as well.
        ADD_FAILURE() << "plain http to a non-loopback peer was sent";
    } catch (const CloudTransportError& error) {
        EXPECT_EQ(error.errorCode(), -1022);
        EXPECT_FALSE(error.isTransient());
        // The refused address has token=secret in its query, so the error text must not quote that
        // part.
        EXPECT_EQ(error.description().find("secret"), std::string::npos) << error.description();
    }
    // Only /start arrived: the redirect was read, but its target was refused before a request went
    // out.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/start");
    // The rule also holds for an address asked for directly, and the count that stays at 1 shows
    // that nothing was sent here either.
    EXPECT_EQ(transportCode([&] { client->data(get(mapped), false, {}); }), -1022);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(CloudCurlTransportTest, CloseCancelsARunningExchange) {
    FakeRawServer silent(FakeRawServer::Behaviour::silence);
    const std::shared_ptr<CloudHTTPClient> client = makeClient();
    // Closing only once the server has accepted a connection makes sure that close() meets a
    // running exchange. An earlier close would test the refusal of a closed client instead, which
    // the last check covers.
    std::thread closer([&] {
        while (silent.accepts() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        client->close();
    });
    EXPECT_EQ(transportCode([&] { client->data(get(silent.url("/")), false, {}); }), -999);
    // Destroying a std::thread that is still joinable terminates the program, so the join has to
    // come before the end of the scope.
    closer.join();
    EXPECT_THROW(client->data(get(silent.url("/")), {}), CloudAccessError);
}

using CloudCurlDownloadTest = TransportFixture;

TEST_F(CloudCurlDownloadTest, StreamsAChunkedAnswerWithoutLengthAndReplacesTheFile) {
    FakeHTTPServer server;
    const std::shared_ptr<CloudHTTPClient> client = makeClient();
    // The 30 bytes go out in three chunks of 10 with no length announced. Content-Range names a
    // total of 100, yet progress has to report the total as -1.
    FakeHTTPAnswer chunked{206, {{"Content-Range", "bytes 0-29/100"}}, std::string(30, 'c')};
    chunked.chunked = true;
    chunked.chunkBytes = 10;
    chunked.pause = std::chrono::milliseconds(20);
    server.script("GET", "/blob", {chunked});
    const std::string destination = folder.file("blob");
    // This text has 40 characters, 10 more than the answer, so overwriting without truncating
    // would leave a tail that the comparison below finds.
    std::ofstream(destination) << "an older and longer file than the answer";
    std::vector<std::pair<int64_t, int64_t>> progress;
    const CloudHTTPResponse response =
        client->download(get(server.url("/blob")), destination,
                         [&](int64_t done, int64_t total) { progress.emplace_back(done, total); }, {});
    EXPECT_EQ(response.status, 206);
    EXPECT_EQ(response.header("Content-Range"), "bytes 0-29/100");
    EXPECT_EQ(contents(destination), std::string(30, 'c'));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), (std::pair<int64_t, int64_t>{30, -1}));
    // Each report has to add bytes; a repeated or falling count fails.
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i].first, progress[i - 1].first);
}

TEST_F(CloudCurlDownloadTest, ANon2xxAnswerLeavesNoFile) {
    FakeHTTPServer server;
    const std::shared_ptr<CloudHTTPClient> client = makeClient();
    server.script("GET", "/gone", {FakeHTTPAnswer{404, {}, "not here"}});
    const std::string destination = folder.file("gone");
    int reports = 0;
    // A 404 comes back as an ordinary response, not as an exception, but its body is neither
    // written to the destination nor counted as progress.
    EXPECT_EQ(client->download(get(server.url("/gone")), destination, [&](int64_t, int64_t) { ++reports; }, {}).status,
              404);
    EXPECT_FALSE(std::filesystem::exists(destination));
    EXPECT_EQ(reports, 0);
}

TEST_F(CloudCurlDownloadTest, AStopMidBodyOrACancelledTaskRemovesTheFile) {
    FakeHTTPServer server;
    const std::shared_ptr<CloudHTTPClient> client = makeClient();
    // Ten pieces of 100 bytes with pauses between them leave most of the body outstanding at the
    // first report, so the stop meets a running transfer.
    FakeHTTPAnswer paced{200, {}, std::string(1000, 'p')};
    paced.chunkBytes = 100;
    paced.pause = std::chrono::milliseconds(20);
    server.script("GET", "/slow", {paced});
    const std::string destination = folder.file("slow");
    std::stop_source stop;
    EXPECT_THROW(
        client->download(
            get(server.url("/slow")), destination, [&](int64_t, int64_t) { stop.request_stop(); }, stop.get_token()),
        CancellationError);
    EXPECT_FALSE(std::filesystem::exists(destination));

    // The registration callback stores the task that the progress callback cancels. It therefore
    // has to run before the first report, or the pointer would still be null.
    CloudTransferTask* registered = nullptr;
    EXPECT_THROW(client->download(
                     get(server.url("/slow")), destination, [&](int64_t, int64_t) { registered->cancel(); },
                     [&](CloudTransferTask& task) { registered = &task; }, {}),
                 CancellationError);
    EXPECT_FALSE(std::filesystem::exists(destination));

    // An exception thrown by the registration callback itself has to reach the caller, again with
    // no file left.
    EXPECT_THROW(client->download(get(server.url("/slow")), destination, nullptr,
                                  [](CloudTransferTask&) { throw CloudAccessError::notAuthenticated(); }, {}),
                 CloudAccessError);
    EXPECT_FALSE(std::filesystem::exists(destination));
}

TEST_F(CloudCurlDownloadTest, AWriteFailureIsReportedAndTheFileRemoved) {
    FakeHTTPServer server;
    const std::shared_ptr<CloudHTTPClient> client = makeClient();
    // Under the limit of 15000 bytes set below, the first chunk of 10000 fits and the second
    // crosses it, so the write fails partway through the body.
    FakeHTTPAnswer paced{200, {}, std::string(30000, 'w')};
    paced.chunkBytes = 10000;
    paced.pause = std::chrono::milliseconds(10);
    server.script("GET", "/big", {paced});
    const std::string destination = folder.file("big");
    // The size limit holds in a child only, so nothing else of this test meets it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Crossing RLIMIT_FSIZE raises SIGXFSZ, which kills the process by default. Ignoring it
        // makes the write fail with EFBIG, an error the client can report.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{15000, 15000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The exit status tells the parent what happened: 0 for EFBIG with the file removed, 1 if
        // download returned normally, 2 for another PlatformError or a file left behind, 3 for any
        // other exception. Leaving by _exit runs no destructors, so the child doesn't tear down
        // the fixture it copied from the parent.
        int status = 1;
        try {
            client->download(get(server.url("/big")), destination, nullptr, {});
        } catch (const PlatformError& error) {
            status = error.errorCode() == EFBIG && !std::filesystem::exists(destination) ? 0 : 2;
        } catch (...) {
            status = 3;
        }
        ::_exit(status);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status to read, so this check has to come before
    // WEXITSTATUS.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tessarine
