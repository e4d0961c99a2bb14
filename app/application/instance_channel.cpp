/*
 * Carries one request from a second launch to the running instance over a Unix socket and brings
 * back its answer. The sending side picks a request from the launch, encodes it as one JSON line
 * and uses plain system calls to send it and wait for the reply line. The receiving side works on
 * Qt signals: accept screens each connection, serve waits for a full line, decodes it, calls the
 * handler and writes the reply. Both sides share the user check, and the server's client count
 * falls when a counted socket object is destroyed.
 */
#include "app/application/instance_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalSocket>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/ipc/peer_process.h"
#include "platform/log/unified_log.h"

namespace tessarine {
namespace {

constexpr const char* kInstanceLogSubsystem = "com.ombrix.tessarinemount";
constexpr const char* kInstanceLogCategory = "application-lifecycle";

void logDropped(std::string_view why) {
    unifiedLog(kInstanceLogSubsystem, kInstanceLogCategory, LogLevel::error,
               "instance request dropped: " + std::string(why));
}

bool isOwnUser(int socket) {
    const std::optional<PeerCredentials> peer = peerCredentials(socket);
    return peer && peer->uid == ::getuid();
}

// One entry that is not a string refuses the whole list; an empty array is a valid, empty list,
// distinct from none.
std::optional<std::vector<std::string>> stringList(const nlohmann::json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> list;
    for (const nlohmann::json& entry : value) {
        if (!entry.is_string()) return std::nullopt;
        list.push_back(entry.get<std::string>());
    }
    return list;
}

// Reads up to the first line feed, without it; none on error, end or deadline.
std::optional<std::string> readLine(int socket, std::chrono::steady_clock::time_point end) {
    std::string line;
    char buffer[4096];
    for (;;) {
        // The wait is worked out anew each round, so a peer that trickles bytes cannot stretch it:
        // with a 5 s deadline and bytes after 3 s, the next poll waits at most 2 s.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd ready{socket, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return std::nullopt;
        const ssize_t got = ::read(socket, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        line.append(buffer, static_cast<size_t>(got));
        if (const size_t feed = line.find('\n'); feed != std::string::npos) return line.substr(0, feed);
        if (line.size() > 64 * 1024) return std::nullopt;
    }
}

bool writeAll(int socket, std::string_view text) {
    while (!text.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would by
        // default end the process. A short send leaves the rest for the next round.
        const ssize_t sent = ::send(socket, text.data(), text.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        text.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

}  // namespace

std::string encodeInstanceRequest(const InstanceRequest& request) {
    nlohmann::json json;
    switch (request.kind) {
        case InstanceRequest::Kind::activate:
            json["request"] = "activate";
            break;
        case InstanceRequest::Kind::openURLs:
            json["request"] = "openURLs";
            json["urls"] = request.urls;
            break;
        case InstanceRequest::Kind::service:
            json["request"] = "service";
            json["selector"] = request.service.selector;
            json["userData"] = request.service.userData;
            json["paths"] = request.service.paths;
            break;
        case InstanceRequest::Kind::openStorage:
            json["request"] = "openStorage";
            break;
        case InstanceRequest::Kind::storageLibrary:
            json["request"] = "storageLibrary";
            break;
    }
    // Indent -1 keeps the JSON on one line, and line feeds inside strings are escaped, so the feed
    // added by the sender is the only one. Linux paths may hold bytes that are not UTF-8; replace
    // puts U+FFFD there, where the default handler would throw.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<InstanceRequest> decodeInstanceRequest(std::string_view line) {
    const nlohmann::json json = nlohmann::json::parse(line, nullptr, false);
    if (!json.is_object() || !json.contains("request") || !json["request"].is_string()) return std::nullopt;
    const std::string kind = json["request"].get<std::string>();
    InstanceRequest request;
    // The member count must match the kind exactly. A lone "openURLs" without urls ends in none
    // here, and "activate" with an extra member fits no branch below.
    if (json.size() == 1) {
        if (kind == "openStorage")
            request.kind = InstanceRequest::Kind::openStorage;
        else if (kind == "storageLibrary")
            request.kind = InstanceRequest::Kind::storageLibrary;
        else if (kind != "activate")
            return std::nullopt;
        return request;
    }
    if (kind == "openURLs" && json.size() == 2 && json.contains("urls")) {
        auto urls = stringList(json["urls"]);
        if (!urls) return std::nullopt;
        request.kind = InstanceRequest::Kind::openURLs;
        request.urls = std::move(*urls);
        return request;
    }
    if (kind == "service" && json.size() == 4 && json.contains("selector") && json["selector"].is_string() &&
        json.contains("userData") && json["userData"].is_string() && json.contains("paths")) {
        auto paths = stringList(json["paths"]);
        if (!paths) return std::nullopt;
        request.kind = InstanceRequest::Kind::service;
        request.service = {json["selector"].get<std::string>(), json["userData"].get<std::string>(), std::move(*paths)};
        return request;
    }
    return std::nullopt;
}

InstanceRequest instanceRequestFor(const WindowedLaunchRequest& launch) {
    // Starts as activate, which is what stays when the launch names nothing. A launch with both
    // URLs and a command forwards the URLs alone.
    InstanceRequest request;
    if (launch.service) {
        request.kind = InstanceRequest::Kind::service;
        request.service = *launch.service;
    } else if (!launch.urls.empty()) {
        request.kind = InstanceRequest::Kind::openURLs;
        request.urls = launch.urls;
    } else if (launch.command) {
        request.kind = *launch.command == LauncherCommand::openStorage ? InstanceRequest::Kind::openStorage
                                                                       : InstanceRequest::Kind::storageLibrary;
    }
    return request;
}

std::optional<InstanceReply> sendInstanceRequest(const std::string& socketPath, const InstanceRequest& request,
                                                 std::chrono::milliseconds deadline) {
    // Fixed before connecting, so time spent on connecting and sending comes off the wait for the
    // reply.
    const auto end = std::chrono::steady_clock::now() + deadline;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminator: Linux gives sun_path 108 bytes, so 107 characters
    // fit and 108 are refused.
    if (socketPath.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return std::nullopt;
    std::optional<InstanceReply> reply;
    // The user check sits between connecting and writing, so no byte of the request reaches
    // another user's process.
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && isOwnUser(socket) &&
        writeAll(socket, encodeInstanceRequest(request) + "\n")) {
        if (const std::optional<std::string> line = readLine(socket, end)) {
            const nlohmann::json json = nlohmann::json::parse(*line, nullptr, false);
            // A JSON object counts as an answer, so {} means the request was taken; a line that is
            // no object leaves none, like silence.
            if (json.is_object()) {
                reply = InstanceReply{};
                if (json.contains("error") && json["error"].is_string())
                    reply->error = json["error"].get<std::string>();
            }
        }
    }
    ::close(socket);
    return reply;
}

InstanceRequestServer::InstanceRequestServer(Handler handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler)) {
    // Must precede listen, since Qt applies the access option when it creates the socket.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    server_.setMaxPendingConnections(kMaxClients);
    connect(&server_, &QLocalServer::newConnection, this, &InstanceRequestServer::accept);
}

InstanceRequestServer::~InstanceRequestServer() { server_.close(); }

bool InstanceRequestServer::listen(const std::string& socketPath) {
    // A socket file left by a process that died would make the listen below fail, as its address
    // is in use.
    QLocalServer::removeServer(QString::fromStdString(socketPath));
    if (!server_.listen(QString::fromStdString(socketPath))) {
        unifiedLog(kInstanceLogSubsystem, kInstanceLogCategory, LogLevel::error,
                   "instance socket " + socketPath + " not listening: " + server_.errorString().toStdString());
        return false;
    }
    ::chmod(socketPath.c_str(), 0600);
    path_ = socketPath;
    return true;
}

void InstanceRequestServer::accept() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        socket->setParent(this);
        if (!isOwnUser(static_cast<int>(socket->socketDescriptor()))) {
            logDropped("peer of another user");
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Refused sockets never enter the count, as the increment and its matching decrement come
        // after both checks. With eight clients alive the ninth is dropped.
        if (clients_ >= kMaxClients) {
            logDropped("too many clients");
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++clients_;
        // Tied to destruction rather than disconnection, so a timeout, a refused request and a
        // finished reply each lower the count once.
        connect(socket, &QObject::destroyed, this, [this] { --clients_; });
        // A peer that says nothing in time is let go.
        auto* deadline = new QTimer(socket);
        deadline->setSingleShot(true);
        connect(deadline, &QTimer::timeout, socket, [socket] {
            logDropped("no request in time");
            socket->abort();
            socket->deleteLater();
        });
        deadline->start(kClientDeadline);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { serve(*socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // Bytes that came before readyRead was connected may raise no further signal, so they are
        // served here.
        if (socket->bytesAvailable() > 0) serve(*socket);
    }
}

void InstanceRequestServer::serve(QLocalSocket& socket) {
    // Part of a line stays in the socket's buffer until a later readyRead; beyond 256 KiB without
    // a feed the peer is dropped.
    if (!socket.canReadLine()) {
        if (socket.bytesAvailable() > kMaxRequestBytes) {
            logDropped("request too long");
            socket.abort();
            socket.deleteLater();
        }
        return;
    }
    // One request per connection.
    disconnect(&socket, &QLocalSocket::readyRead, this, nullptr);
    const QByteArray line = socket.readLine(kMaxRequestBytes + 1).trimmed();
    const std::optional<InstanceRequest> request = decodeInstanceRequest(line.toStdString());
    if (!request) {
        logDropped("malformed");
        socket.abort();
        socket.deleteLater();
        return;
    }
    const std::optional<std::string> error = handler_(*request);
    nlohmann::json reply = nlohmann::json::object();
    if (error) reply["error"] = *error;
    socket.write(
        QByteArray::fromStdString(reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"));
    // Unlike abort, this lets pending bytes go out before closing; the disconnected signal then
    // deletes the socket, which frees its place.
    socket.disconnectFromServer();
}

}  // namespace tessarine
