#pragma once

// The loopback end of a browser sign-in (RFC 8252 §7.3): a listener on
// 127.0.0.1 at a port of the system's choosing that takes exactly one
// "GET <path>[?query]" and then stops listening. Each connection may send one
// request head of at most 8 KiB within 10 seconds; anything else (another
// method or path, a longer or slower head) gets 404 or a closed connection
// and changes nothing, as does a redirect the acceptor refuses. The page it
// answers carries nothing of the request.

#include <QObject>
#include <QPointer>
#include <QTcpServer>

#include <functional>
#include <string>

class QTcpSocket;

namespace tessarine {

class CloudLoopbackRedirect final : public QObject {
    Q_OBJECT

public:
    static constexpr qsizetype kMaxHeadBytes = 8 * 1024;
    static constexpr int kHeadTimeoutMs = 10'000;
    static constexpr const char* kPageText =
        "Sign-in is complete. You can close this tab and return to Tessarine Mount.";

    // Whether a redirect URL on the path completes the sign-in (state and code).
    using Acceptor = std::function<bool(const QString& url)>;

    explicit CloudLoopbackRedirect(std::string path, Acceptor acceptor = nullptr, QObject* parent = nullptr);
    ~CloudLoopbackRedirect() override;

    // False when no port could be bound.
    bool listen();
    // "http://127.0.0.1:<port>", the redirect URI's base; it stays after close().
    std::string base() const;
    bool isListening() const { return server_.isListening(); }
    // Stops listening and drops every connection; no redirect comes after.
    void close();

Q_SIGNALS:
    // Once: "http://127.0.0.1:<port>" + the request target.
    void redirected(const QString& url);

private:
    void accept();
    void read(QTcpSocket* socket);
    void answer(QTcpSocket* socket, int status, const QByteArray& body);

    const std::string path_;
    const Acceptor acceptor_;
    QTcpServer server_;
    quint16 port_ = 0;
    bool done_ = false;
};

}  // namespace tessarine
