/*
 * Holds the HTTP client and the fake servers to the judgement of an independent program, curl, so
 * that a mistake shared by client and server does not go unnoticed. expectParity scripts a set of
 * routes, asks each through both and compares status and body, once over plain HTTP and once over
 * TLS. The remaining tests compare how both fail on broken answers and check which TLS authorities
 * the client accepts. The curl program has to be found by the shell.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>

#include "cloudcore/cloud_access_error.h"
#include "cloudcore/cloud_curl_transport.h"
#include "tests/support/cloud/fake_http_server.h"
#include "tests/support/shell_command.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

using testing::FakeHTTPAnswer;
using testing::FakeHTTPServer;

// The harness's routes, each asked once by the client and once by the curl
// command-line program: both must see the same status and body.
struct ParityRoute {
    const char* path;
    FakeHTTPAnswer answer;
};

// Each route exercises one trait of an answer: headers, error statuses, chunked coding, slow
// delivery or a late start. The chunked body goes out as three pieces of 10 bytes, the paced one
// as three of 100 with pauses of 5 ms.
std::vector<ParityRoute> parityRoutes() {
    FakeHTTPAnswer chunked{206, {{"Content-Range", "bytes 0-29/100"}}, std::string(30, 'c')};
    chunked.chunked = true;
    chunked.chunkBytes = 10;
    FakeHTTPAnswer paced{200, {}, std::string(300, 'p')};
    paced.chunkBytes = 100;
    paced.pause = std::chrono::milliseconds(5);
    FakeHTTPAnswer late{200, {}, "late"};
    late.delayBeforeFirstByte = std::chrono::milliseconds(50);
    return {{"/plain", FakeHTTPAnswer{200, {{"X-Route", "plain"}}, "hello"}},
            {"/missing", FakeHTTPAnswer{404, {}, "not here"}},
            {"/busy", FakeHTTPAnswer{503, {{"Retry-After", "1"}}, "busy"}},
            {"/chunked", chunked},
            {"/paced", paced},
            {"/late", late}};
}

// The body goes to a file, so the command's output is the status alone. Single quotes keep the
// shell away from the format and the URL; the file paths are not quoted and must hold no spaces.
std::string curlCommand(const FakeHTTPServer& server, const std::string& path, const std::string& bodyFile, bool tls) {
    return "curl -s -o " + bodyFile + " -w '%{http_code}' " + (tls ? "--cacert " + server.authorityFile() + " " : "") +
           "'" + server.url(path) + "'";
}

void expectParity(bool tls) {
    testing::TemporaryFolder folder;
    FakeHTTPServer server(tls ? FakeHTTPServer::Transport::tls : FakeHTTPServer::Transport::plain);
    const std::vector<ParityRoute> routes = parityRoutes();
    // One scripted answer has to serve two requests, the client's and then curl's.
    for (const ParityRoute& route : routes) server.script("GET", route.path, {route.answer});
    CloudTransportOptions options;
    // The client and curl are given the same authority file, so both accept the server on the same
    // grounds.
    if (tls) options.extraCAFile = server.authorityFile();
    const std::shared_ptr<CloudHTTPClient> client = makeCloudHTTPClient(options);
    for (const ParityRoute& route : routes) {
        SCOPED_TRACE(route.path);
        // The false turns retries off; otherwise the 503 route would be asked again after its
        // Retry-After wait.
        const CloudHTTPResult ours =
            client->data({"GET", server.url(route.path), {}, std::nullopt, std::nullopt}, false, {});
        const std::string bodyFile = folder.file("body");
        const std::string status = testing::run(curlCommand(server, route.path, bodyFile, tls));
        std::ifstream in(bodyFile, std::ios::binary);
        const std::string theirs((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(std::to_string(ours.response.status), status);
        EXPECT_EQ(std::string(ours.body.begin(), ours.body.end()), theirs);
        // Without this check, two sides that agreed on a wrong body would pass.
        EXPECT_EQ(theirs, route.answer.body);
    }
}

TEST(CloudHarnessParityTest, PlainRoutesAnswerTheClientAndCurlAlike) { expectParity(false); }

TEST(CloudHarnessParityTest, TLSRoutesAnswerTheClientAndCurlAlike) { expectParity(true); }

TEST(CloudHarnessParityTest, BrokenAnswersFailTheClientAndCurlAlike) {
    using testing::FakeRawServer;
    // For curl, 52 is an empty reply and 18 a transfer cut short. Garbage may end in either of two
    // codes, so the row lists both.
    const struct {
        FakeRawServer::Behaviour behaviour;
        std::vector<int> curlExits;  // the curl program's exit statuses
        int clientCode;              // 0: the client's invalidHTTPResponse
    } rows[] = {
        {FakeRawServer::Behaviour::closeWithoutAnswer, {52}, CloudTransportError::kNetworkConnectionLost},
        {FakeRawServer::Behaviour::dropMidBody, {18}, CloudTransportError::kNetworkConnectionLost},
        {FakeRawServer::Behaviour::garbage, {1, 8}, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(int(row.behaviour));
        FakeRawServer server(row.behaviour);
        const std::shared_ptr<CloudHTTPClient> client = makeCloudHTTPClient();
        // Stays -1 if nothing is thrown, and becomes -2 for a different CloudAccessError, so a
        // failed comparison tells which of the two happened.
        int clientCode = -1;
        try {
            client->data({"GET", server.url("/"), {}, std::nullopt, std::nullopt}, false, {});
        } catch (const CloudTransportError& error) {
            clientCode = error.errorCode();
        } catch (const CloudAccessError& error) {
            clientCode = error == CloudAccessError::invalidHTTPResponse() ? 0 : -2;
        }
        EXPECT_EQ(clientCode, row.clientCode);
        int status = 0;
        testing::run("curl -s -o /dev/null '" + server.url("/") + "'", &status);
        // The exit status has a meaning only if the process ended normally, so this must hold
        // before WEXITSTATUS is read.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_THAT(row.curlExits, ::testing::Contains(WEXITSTATUS(status)));
    }
}

TEST(CloudHarnessParityTest, ATLSServerIsTrustedOnlyThroughTheExtraAuthority) {
    FakeHTTPServer server(FakeHTTPServer::Transport::tls);
    server.script("GET", "/x", {FakeHTTPAnswer{200, {}, "x"}});
    // Default options name no extra authority, so the test server's certificate can't be verified;
    // the TLS parity test covers the case where it is named.
    const std::shared_ptr<CloudHTTPClient> untrusting = makeCloudHTTPClient();
    try {
        untrusting->data({"GET", server.url("/x"), {}, std::nullopt, std::nullopt}, false, {});
        ADD_FAILURE() << "an unknown authority was trusted";
    } catch (const CloudTransportError& error) {
        // Trying again would meet the same certificate, so the error must not invite a retry. Its
        // text must also leave out the request path.
        EXPECT_FALSE(error.isTransient());
        EXPECT_EQ(error.description().find("/x"), std::string::npos) << error.description();
    }
    CloudTransportOptions options;
    options.extraCAFile = "/nonexistent/tessarine-authority.pem";
    // An authority file that can't be read fails when the client is made, not at its first
    // request.
    EXPECT_THROW(makeCloudHTTPClient(options), CloudAccessError);
}

}  // namespace
}  // namespace tessarine
