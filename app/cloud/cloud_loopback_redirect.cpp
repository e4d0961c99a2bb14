/*
 * Answers browser requests on the Qt event loop until one of them is the expected redirect. New
 * connections are adopted, their request heads are gathered over as many reads as they take, and
 * each complete head gets a single answer. done_ is the latch shared by these steps: once an
 * accepted redirect or close() sets it, later connections are aborted and later bytes are
 * discarded.
 */
#include "app/cloud/cloud_loopback_redirect.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

#include <optional>

namespace tessarine {
namespace {

// Both properties hold per-connection state on the socket itself, so it disappears with the socket
// and needs no table here.
constexpr const char* kHeadProperty = "tessarineHead";
constexpr const char* kAnsweredProperty = "tessarineAnswered";

// The target of "GET <target> HTTP/1.x" when its path is exactly `path`.
std::optional<QByteArray> acceptedTarget(const QByteArray& head, const std::string& path) {
    const qsizetype lineEnd = head.indexOf("\r\n");
    const QList<QByteArray> parts = head.left(lineEnd).split(' ');
    if (parts.size() != 3 || parts[0] != "GET" || !parts[2].startsWith("HTTP/1.")) return std::nullopt;
    const QByteArray& target = parts[1];
    const qsizetype queryAt = target.indexOf('?');
    const QByteArray targetPath = queryAt < 0 ? target : target.left(queryAt);
    // The match is exact: for "/auth", neither "/auth/" nor "/auth2" passes.
    if (targetPath != QByteArray::fromStdString(path) || target.contains('#')) return std::nullopt;
    return target;
}

}  // namespace

CloudLoopbackRedirect::CloudLoopbackRedirect(std::string path, Acceptor acceptor, QObject* parent)
    : QObject(parent), path_(std::move(path)), acceptor_(std::move(acceptor)) {
    connect(&server_, &QTcpServer::newConnection, this, &CloudLoopbackRedirect::accept);
}

CloudLoopbackRedirect::~CloudLoopbackRedirect() { close(); }

bool CloudLoopbackRedirect::listen() {
    if (!server_.listen(QHostAddress(QHostAddress::LocalHost), 0)) return false;
    // Kept because serverPort() returns 0 once the server is closed, while base() must go on
    // giving the same address.
    port_ = server_.serverPort();
    return true;
}

std::string CloudLoopbackRedirect::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void CloudLoopbackRedirect::close() {
    done_ = true;
    server_.close();
    for (QTcpSocket* socket : findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly)) {
        // Detached from this object, the socket survives its destruction. The disconnected handler
        // made in accept() has the socket as its context, so it still deletes it.
        if (socket->property(kAnsweredProperty).toBool() && socket->state() != QAbstractSocket::UnconnectedState) {
            // Its answer still drains to the browser, for a bounded time.
            socket->setParent(nullptr);
            QTimer::singleShot(kHeadTimeoutMs, socket, [socket] { socket->abort(); });
            continue;
        }
        socket->abort();
        socket->deleteLater();
    }
}

void CloudLoopbackRedirect::accept() {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        // Sockets start as children of server_; close() finds them only as direct children of this
        // object.
        socket->setParent(this);
        if (done_) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // The time runs from the connection, not from the last byte, so sending slowly does not
        // extend it. Deleting the socket cancels the timer.
        QTimer::singleShot(kHeadTimeoutMs, socket, [socket] { socket->abort(); });
    }
}

void CloudLoopbackRedirect::read(QTcpSocket* socket) {
    if (done_ || socket->property(kAnsweredProperty).toBool()) {
        socket->readAll();
        return;
    }
    // Bytes beyond the head's bound are never taken in.
    QByteArray head = socket->property(kHeadProperty).toByteArray();
    // Reads at most one byte past the limit, enough to tell a full head from one too long: with
    // 8000 bytes held, up to 193 more are taken.
    head += socket->read(kMaxHeadBytes + 1 - head.size());
    const qsizetype end = head.indexOf("\r\n\r\n");
    if (end < 0) {
        if (head.size() > kMaxHeadBytes) {
            socket->abort();
            return;
        }
        socket->setProperty(kHeadProperty, head);
        return;
    }
    socket->setProperty(kAnsweredProperty, true);  // one request per connection
    // end + 2 keeps the line break before the blank line, so acceptedTarget finds a "\r\n" even
    // when the request has no header fields.
    const std::optional<QByteArray> target = acceptedTarget(head.left(end + 2), path_);
    const QString url = target ? QString::fromStdString(base()) + QString::fromLatin1(*target) : QString();
    // A refusal leaves done_ false and the server listening, so a stray request does not use up
    // the sign-in.
    if (!target || (acceptor_ && !acceptor_(url))) {
        answer(socket, 404, "Not found.");
        return;
    }
    answer(socket, 200, kPageText);
    done_ = true;
    server_.close();
    // Delivered from the event loop: whoever completes may release this listener.
    QTimer::singleShot(0, this, [this, url] { Q_EMIT redirected(url); });
}

void CloudLoopbackRedirect::answer(QTcpSocket* socket, int status, const QByteArray& body) {
    QByteArray response = status == 200 ? "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                        : "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n";
    response += "Cache-Control: no-store\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body.size()) +
                "\r\n\r\n" + body;
    socket->write(response);
    // disconnectFromHost() sends the queued bytes before closing; abort() would drop them.
    socket->disconnectFromHost();
}

}  // namespace tessarine
