#pragma once

// The running windowed application's request socket: a second launch hands
// its request to the first and exits. One request per connection, one JSON
// line each way; both ends accept only a peer of their own user.

#include <QLocalServer>
#include <QObject>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/windowed_launch.h"

class QLocalSocket;

namespace tessarine {

struct InstanceRequest {
    enum class Kind { activate, openURLs, service, openStorage, storageLibrary };
    Kind kind = Kind::activate;
    std::vector<std::string> urls;  // openURLs
    ServiceRequest service;         // service
    friend bool operator==(const InstanceRequest&, const InstanceRequest&) = default;
};

// {"request":"activate"}, {"request":"openURLs","urls":[…]},
// {"request":"service","selector":…,"userData":…,"paths":[…]},
// {"request":"openStorage"}, {"request":"storageLibrary"}
std::string encodeInstanceRequest(const InstanceRequest& request);
// None for anything but one of those shapes.
std::optional<InstanceRequest> decodeInstanceRequest(std::string_view line);
// What a second launch forwards: its service, else its URLs, else its
// launcher command, else activate.
InstanceRequest instanceRequestFor(const WindowedLaunchRequest& launch);

// The running instance's answer: an error text, or none when it took the request.
struct InstanceReply {
    std::optional<std::string> error;
};
// Connects to `socketPath`, checks that the server runs as this user, sends
// the request and waits for the answer, all within `deadline`. None when no
// instance answered (no socket, refused, another user's, silent).
std::optional<InstanceReply> sendInstanceRequest(const std::string& socketPath, const InstanceRequest& request,
                                                 std::chrono::milliseconds deadline = std::chrono::seconds(5));

// The server end, on the main thread. Only one holding the instance lock
// listens, so a socket file already at the path is a dead instance's.
class InstanceRequestServer : public QObject {
    Q_OBJECT
public:
    // Answers a request: an error text, or none.
    using Handler = std::function<std::optional<std::string>(const InstanceRequest&)>;

    static constexpr qint64 kMaxRequestBytes = 256 * 1024;
    static constexpr int kMaxClients = 8;
    static constexpr std::chrono::seconds kClientDeadline{5};

    explicit InstanceRequestServer(Handler handler, QObject* parent = nullptr);
    ~InstanceRequestServer() override;

    // Replaces a stale socket and listens (0600); false when that fails.
    bool listen(const std::string& socketPath);
    int clientCount() const noexcept { return clients_; }

private:
    void accept();
    void serve(QLocalSocket& socket);

    Handler handler_;
    QLocalServer server_;
    std::string path_;
    int clients_ = 0;
};

}  // namespace tessarine
