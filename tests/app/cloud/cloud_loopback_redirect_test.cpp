// The loopback listener of browser sign-ins, driven over real sockets from a
// client thread while the test's event loop serves: the one redirect it
// takes, and what it refuses without completing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <thread>

#include "app/cloud/cloud_loopback_redirect.h"

namespace tessarine {
namespace {

struct LoopbackExchange {
    // Tells a refused connection from one that was accepted and then closed without an answer,
    // since the response is empty in both cases.
    bool connected = false;
    std::string response;  // empty when the listener closed without answering
};

// Connects to 127.0.0.1:port, sends the bytes, reads until the peer closes.
LoopbackExchange exchangeOnLoopback(int port, const std::string& request) {
    LoopbackExchange exchange;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return exchange;
    }
    exchange.connected = true;
    size_t sent = 0;
    // send may take just part of the bytes, so the rest is offered again from where it stopped. An
    // error ends the sending but not the exchange, as an answer may still be there to read.
    while (sent < request.size()) {
        // The listener may close while the long request is still being sent. Without MSG_NOSIGNAL
        // that would raise SIGPIPE and end the test process.
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
    }
    char buffer[4096];
    // Ends on 0, when the peer closed, and on -1, for instance after a reset. Both leave what was
    // received so far.
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) exchange.response.append(buffer, size_t(n));
    ::close(fd);
    return exchange;
}

// The exchange on a client thread, with the event loop running meanwhile.
LoopbackExchange servedExchange(int port, const std::string& request) {
    // Set after the result is written and polled by the loop below. The listener runs on the event
    // loop of this thread, so simply joining the client would leave both waiting for each other.
    std::atomic<bool> finished = false;
    LoopbackExchange exchange;
    std::thread client([&] {
        exchange = exchangeOnLoopback(port, request);
        finished = true;
    });
    while (!finished) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    client.join();
    // One more turn for events that were queued as the client finished, such as the closing of its
    // connection.
    QCoreApplication::processEvents();
    return exchange;
}

int portOf(const CloudLoopbackRedirect& listener) { return std::stoi(listener.base().substr(17)); }

struct RedirectListenerScene {
    // Only redirects with "code=c" complete.
    CloudLoopbackRedirect listener{"/auth", [](const QString& url) { return url.contains("code=c"); }};
    // Collects each redirect the listener reports, so the tests can check the count as well as the
    // URL.
    std::vector<QString> redirects;
    RedirectListenerScene() {
        QObject::connect(&listener, &CloudLoopbackRedirect::redirected,
                         [this](const QString& url) { redirects.push_back(url); });
    }
};

TEST(CloudLoopbackRedirect, TakesOneRedirectAndThenRefusesConnections) {
    RedirectListenerScene scene;
    ASSERT_TRUE(scene.listener.listen());
    EXPECT_TRUE(scene.listener.base().starts_with("http://127.0.0.1:"));
    // Read while the listener is still open, because the first redirect closes it and the second
    // request needs the same port.
    const int port = portOf(scene.listener);
    const LoopbackExchange first =
        servedExchange(port, "GET /auth?code=c1&state=s1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(first.response.starts_with("HTTP/1.1 200 OK\r\n")) << first.response;
    EXPECT_NE(first.response.find(CloudLoopbackRedirect::kPageText), std::string::npos);
    // The page shown in the browser must not repeat the code or the state it was called with.
    EXPECT_EQ(first.response.find("c1"), std::string::npos);
    EXPECT_EQ(first.response.find("s1"), std::string::npos);
    ASSERT_EQ(scene.redirects.size(), 1u);
    EXPECT_EQ(scene.redirects[0].toStdString(), scene.listener.base() + "/auth?code=c1&state=s1");

    // A request that would be valid by itself, with "code=c2" passing the acceptor. It fails
    // because nothing accepts connections after the first redirect.
    const LoopbackExchange second = servedExchange(port, "GET /auth?code=c2&state=s1 HTTP/1.1\r\n\r\n");
    EXPECT_FALSE(second.connected);
    EXPECT_EQ(scene.redirects.size(), 1u);
}

TEST(CloudLoopbackRedirect, RefusalsThatChangeNothing) {
    struct Row {
        const char* what;
        std::string request;
        bool answers404;  // else closed without an answer
    };
    // Each request departs from a valid one in a single respect. All but the acceptor row carry
    // "code=c", so the acceptor is not what turns them down.
    const std::vector<Row> rows = {
        {"wrong path", "GET /other?code=c&state=s HTTP/1.1\r\n\r\n", true},
        {"path prefix", "GET /authx?code=c&state=s HTTP/1.1\r\n\r\n", true},
        {"path with a fragment", "GET /auth?code=c#x HTTP/1.1\r\n\r\n", true},
        {"wrong method", "POST /auth?code=c&state=s HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true},
        {"refused by the acceptor", "GET /auth?code=x&state=s HTTP/1.1\r\n\r\n", true},
        {"no version", "GET /auth?code=c&state=s\r\n\r\n", true},
        {"100 KiB head", "GET /auth?code=c&state=s HTTP/1.1\r\nX-Pad: " + std::string(100 * 1024, 'a') + "\r\n\r\n",
         false},
    };
    // Shared by all rows, so a refusal that closed the listener or used up its one redirect would
    // show here and in the rows after it.
    RedirectListenerScene scene;
    ASSERT_TRUE(scene.listener.listen());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const LoopbackExchange exchange = servedExchange(portOf(scene.listener), row.request);
        EXPECT_TRUE(exchange.connected);
        if (row.answers404) {
            EXPECT_TRUE(exchange.response.starts_with("HTTP/1.1 404 Not Found\r\n")) << exchange.response;
        } else {
            EXPECT_EQ(exchange.response, "");
        }
        EXPECT_TRUE(scene.redirects.empty());
        EXPECT_TRUE(scene.listener.isListening());
    }
    // Still waiting for the one redirect.
    servedExchange(portOf(scene.listener), "GET /auth?code=c&state=s HTTP/1.1\r\n\r\n");
    EXPECT_EQ(scene.redirects.size(), 1u);
}

TEST(CloudLoopbackRedirect, ClosedBeforeAnyRedirectRefusesConnections) {
    RedirectListenerScene scene;
    ASSERT_TRUE(scene.listener.listen());
    // Taken before close, while the listener still has a port to report.
    const int port = portOf(scene.listener);
    scene.listener.close();
    EXPECT_FALSE(servedExchange(port, "GET /auth?code=c&state=s HTTP/1.1\r\n\r\n").connected);
    EXPECT_TRUE(scene.redirects.empty());
}

}  // namespace
}  // namespace tessarine
