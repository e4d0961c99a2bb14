// A local user's client of the protection service, for the security tests:
// takes on the given ids first, then plays one part, well-behaved or hostile.
// It prints one line per result on standard output and, where a part holds
// something (connections, a lease, a mount), keeps it until standard input
// ends.
//
// usage: guard_peer UID GID SOCKET PART [ARGUMENTS]
//   status                           "ready" or "unready", else "failed <why>";
//                                    then the milliseconds the exchange took
//   reserve PATH [reader|plain]      "accepted" or "refused"; holds the lease
//   mount PATH MOUNTPOINT            reserve, test mount as this user, activate:
//                                    "mounted"; then unmount and release:
//                                    "released"
//   test-mount PATH MOUNTPOINT       only the test mount: "mounted"
//   probe-trap HOME                  keeps the service's readability check of
//                                    a reservation hanging: "trapped"
//   connections N                    opens N connections: "helloes <count>"
//   never-read                       asks without ever reading: "stuffed"
//   flood SECONDS                    sends frames as fast as it can: "sent <n>"
//   abandon PATH                     sends a reserve and closes at once: "sent"
//   native-attach STORAGE IMAGE ROOT NAME [N]
//                                    serves IMAGE as the "disk.raw" of a
//                                    service volume of STORAGE in ROOT and asks
//                                    N times (1 without it) for its attach:
//                                    "attached POINT" and "id ID", or "refused
//                                    REASON" (with N: "attached K"); at the end
//                                    of input the detaches: "detached" or "kept
//                                    REASON"
//   native-detach ID                 asks for the detach of attachment ID:
//                                    "detached" or "kept REASON"
//   native-attach-file PATH NAME     asks for the attach of PATH itself:
//                                    "attached POINT" or "refused REASON"
//   perform ID [NAME]                asks the service to make the call of
//                                    permit ID (a Trash entry NAME): "made"
//                                    or "refused ERRNO"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "app/protection/storage_guard_client.h"
#include "guard/protocol/control_records.h"
#include "guard/protocol/guard_json.h"
#include "guard/protocol/native_image_records.h"
#include "guard/protocol/operation_records.h"
#include "platform/ipc/control_frames.h"
#include "platform/random/random_uuid.h"

extern char** environ;

namespace {

using namespace tessarine;
using Action = StorageGuardMountRequest::Action;

StorageGuardClientEndpoint endpoint;

void say(const std::string& line) { std::cout << line << std::endl; }

void waitForEndOfInput() {
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
}

std::optional<Uuid> instanceNow() {
    const auto status = fetchStorageGuardStatus(endpoint);
    if (!std::holds_alternative<StorageGuardStatus>(status)) return std::nullopt;
    return std::get<StorageGuardStatus>(status).instance;
}

StorageGuardMountReply ask(const StorageGuardMountRequest& request) {
    const auto answer = exchangeWithStorageGuard(
        endpoint, {0, "updateMountedStorage:withReply:", encodeGuardRecord(request), std::nullopt, false});
    if (!std::holds_alternative<std::vector<uint8_t>>(answer)) return {};
    return decodeGuardRecord<StorageGuardMountReply>(std::get<std::vector<uint8_t>>(answer))
        .value_or(StorageGuardMountReply{});
}

// A raw connection that has read the hello; -1 when none came.
int rawConnection() {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, endpoint.socketPath.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    pollfd entry{fd, POLLIN, 0};
    char hello[kMaximumControlFrame];
    if (::poll(&entry, 1, 5000) != 1 || ::recv(fd, hello, sizeof hello, 0) <= 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::vector<uint8_t> statusFrame(uint64_t id) {
    return encodeFrame(ControlRequest{id, "fetchStatusWithReply:", {}, std::nullopt, false});
}

// The answer, then how long the exchange took in milliseconds.
int status() {
    const auto asked = std::chrono::steady_clock::now();
    const auto answer = fetchStorageGuardStatus(endpoint);
    const auto took = std::chrono::steady_clock::now() - asked;
    if (const auto* failure = std::get_if<StorageGuardClientFailure>(&answer)) {
        say(std::string("failed ") + caseName(*failure));
    } else {
        say(std::get<StorageGuardStatus>(answer).directoryIndexReady ? "ready" : "unready");
    }
    say(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    return std::holds_alternative<StorageGuardStatus>(answer) ? 0 : 1;
}

std::optional<StorageGuardMountReply> reserve(const std::string& path, bool reader, Uuid& lease, Uuid& instance) {
    const auto current = instanceNow();
    if (!current) return std::nullopt;
    instance = *current;
    lease = randomUuid();
    return ask({instance, lease, Action::reserve, path, {}, {}, reader});
}

int reservePart(const std::string& path, bool reader) {
    Uuid lease, instance;
    const auto reply = reserve(path, reader, lease, instance);
    say(reply && reply->accepted && reply->lease ? "accepted" : "refused");
    waitForEndOfInput();
    return 0;
}

bool mountedAt(const std::string& point) {
    // As the table writes it: a service volume's name holds spaces.
    std::string written;
    for (const char c : point) written += c == ' ' ? std::string("\\040") : std::string(1, c);
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line))
        if (line.find(" " + written + " ") != std::string::npos && line.find("fuse.tessarine") != std::string::npos)
            return true;
    return false;
}

// A test mount of `path` at `point` as this user, unmounted when it goes.
class TestMount {
public:
    TestMount(const std::string& path, const std::string& point, const std::string& served = {}) : point_(point) {
        std::vector<std::string> arguments = {TESSARINE_FAKE_MOUNT_BINARY, path, point};
        if (!served.empty()) arguments.push_back(served);
        ::mkdir(point.c_str(), 0755);
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (posix_spawn(&server_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) server_ = -1;
        for (int attempt = 0; server_ > 0 && attempt < 500 && !mountedAt(point); ++attempt) ::usleep(20'000);
    }
    ~TestMount() {
        const std::vector<std::string> unmount = {"fusermount3", "-u", "-z", point_};
        std::vector<char*> argv;
        for (const auto& argument : unmount) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        pid_t helper = -1;
        if (posix_spawnp(&helper, "fusermount3", nullptr, nullptr, argv.data(), environ) == 0)
            ::waitpid(helper, nullptr, 0);
        if (server_ > 0) {
            ::kill(server_, SIGTERM);
            ::waitpid(server_, nullptr, 0);
        }
    }
    bool mounted() const { return server_ > 0 && mountedAt(point_); }

private:
    std::string point_;
    pid_t server_ = -1;
};

int mountPart(const std::string& path, const std::string& point) {
    Uuid lease, instance;
    const auto reply = reserve(path, true, lease, instance);
    if (!reply || !reply->accepted || !reply->lease) {
        say("refused");
        return 1;
    }
    bool activated = false;
    {
        TestMount mount(path, point);
        activated =
            mount.mounted() && ask({instance, lease, Action::activate, {}, point, reply->lease->node, {}}).accepted;
        say(activated ? "mounted" : "not activated");
        waitForEndOfInput();
    }
    const bool released = ask({instance, lease, Action::release, {}, {}, reply->lease->node, {}}).accepted;
    say(released ? "released" : "not released");
    return activated && released ? 0 : 1;
}

int testMountPart(const std::string& path, const std::string& point) {
    TestMount mount(path, point);
    say(mount.mounted() ? "mounted" : "not mounted");
    waitForEndOfInput();
    return 0;
}

// Makes the service check a path that, for the service, names this user's
// storage and, for a check run as this user a moment later, leads into this
// user's own mount whose look-ups never end: folder "d" and a link "s" to
// that mount trade places all the time. "trapped" once a reservation has
// waited for over a second (its check hangs), "untrapped" when none did in 20 s;
// the attempts go on until standard input ends.
int probeTrapPart(const std::string& home) {
    const std::string folder = home + "/d", link = home + "/s", hanging = home + "/hanging";
    ::mkdir(folder.c_str(), 0755);
    ::mkdir(hanging.c_str(), 0755);
    std::ofstream(folder + "/x.tvc") << "storage";
    if (::symlink(hanging.c_str(), link.c_str()) != 0 && errno != EEXIST) return 1;
    TestMount mount(folder + "/x.tvc", hanging, "hang:x.tvc");
    if (!mount.mounted()) {
        say("not mounted");
        return 1;
    }
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        // A trade a millisecond: the check starts a process of its own, far slower than that.
        while (!stop) {
            ::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
            ::usleep(1000);
        }
    });
    // When each attempt began (0 between attempts), in milliseconds of the steady clock.
    constexpr int kAttempts = 4;
    std::atomic<int64_t> began[kAttempts] = {};
    const auto now = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    std::vector<std::thread> attempts;
    for (int i = 0; i < kAttempts; ++i)
        attempts.emplace_back([&, i] {
            while (!stop) {
                began[i] = now();
                Uuid lease, instance;
                reserve(folder + "/x.tvc", true, lease, instance);
                began[i] = 0;
            }
        });
    std::thread reporter([&] {
        bool trapped = false;
        for (const int64_t end = now() + 20'000; !trapped && now() < end; ::usleep(10'000))
            for (const auto& start : began) trapped = trapped || (start != 0 && now() - start > 1000);
        say(trapped ? "trapped" : "untrapped");
    });
    reporter.join();
    waitForEndOfInput();
    stop = true;
    swapper.join();
    for (auto& attempt : attempts) attempt.join();
    // The folder back under its own name: the service's journal names the file by that path.
    struct stat status {};
    if (::lstat(folder.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
        ::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    return 0;
}

int connectionsPart(int count) {
    std::vector<int> open;
    for (int i = 0; i < count; ++i)
        if (const int fd = rawConnection(); fd >= 0) open.push_back(fd);
    say("helloes " + std::to_string(open.size()));
    waitForEndOfInput();
    for (int fd : open) ::close(fd);
    return 0;
}

// Sends requests and never reads: with the smallest receive buffer, the
// service's replies have nowhere to go.
int neverReadPart() {
    const int fd = rawConnection();
    if (fd < 0) return 1;
    const int smallest = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
    for (uint64_t id = 1; id <= 4096; ++id) {
        const auto frame = statusFrame(id);
        if (::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) break;
    }
    say("stuffed");
    waitForEndOfInput();
    ::close(fd);
    return 0;
}

int floodPart(int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    uint64_t sent = 0;
    int fd = -1;
    while (std::chrono::steady_clock::now() < end) {
        if (fd < 0 && (fd = rawConnection()) < 0) continue;
        const auto frame = statusFrame(sent + 1);
        if (::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
            ++sent;
        } else if (errno == EAGAIN) {
            // Full: waits for room rather than spinning, so the test machine's cores stay for the service.
            pollfd entry{fd, POLLOUT, 0};
            ::poll(&entry, 1, 10);
        } else {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd >= 0) ::close(fd);
    say("sent " + std::to_string(sent));
    waitForEndOfInput();
    return 0;
}

// The request is in the socket when the connection closes: whoever reads it
// later finds nobody waiting for the answer.
int abandonPart(const std::string& path) {
    const auto instance = instanceNow();
    const int fd = rawConnection();
    if (!instance || fd < 0) return 1;
    StorageGuardMountRequest request{*instance, randomUuid(), Action::reserve, path, {}, {}, true};
    const auto frame = encodeFrame(
        ControlRequest{1, "updateMountedStorage:withReply:", encodeGuardRecord(request), std::nullopt, false});
    const bool sent = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size());
    ::close(fd);
    say(sent ? "sent" : "not sent");
    return sent ? 0 : 1;
}

// The attach of the image open on `fd`; none when the service gave no answer.
std::optional<StorageGuardNativeAttachReply> askNativeAttach(int fd, const std::string& name) {
    const auto instance = instanceNow();
    if (!instance) return std::nullopt;
    ControlRequest request{0, kAttachNativeImageSelector,
                           encodeGuardRecord(StorageGuardNativeAttachRequest{*instance, name}), std::nullopt, false};
    request.descriptor = std::make_shared<const PassedDescriptor>(::dup(fd));
    const auto answer = exchangeWithStorageGuard(endpoint, request);
    if (!std::holds_alternative<std::vector<uint8_t>>(answer)) return std::nullopt;
    return decodeGuardRecord<StorageGuardNativeAttachReply>(std::get<std::vector<uint8_t>>(answer));
}

std::string attachLine(const std::optional<StorageGuardNativeAttachReply>& reply) {
    if (!reply) return "refused noAnswer";
    if (reply->id && reply->mountPoint) return "attached " + *reply->mountPoint;
    return "refused " + reply->refusal.value_or("unknown");
}

// Every detach asked; "detached" when all went, else the first refusal.
std::string detachAll(const std::vector<Uuid>& ids) {
    std::string line = "detached";
    for (const Uuid& id : ids) {
        const auto instance = instanceNow();
        if (!instance) return "kept noAnswer";
        const auto answer = exchangeWithStorageGuard(
            endpoint, {0, kDetachNativeImageSelector, encodeGuardRecord(StorageGuardNativeDetachRequest{*instance, id}),
                       std::nullopt, false});
        std::optional<StorageGuardNativeDetachReply> reply;
        if (std::holds_alternative<std::vector<uint8_t>>(answer))
            reply = decodeGuardRecord<StorageGuardNativeDetachReply>(std::get<std::vector<uint8_t>>(answer));
        if ((!reply || !reply->detached) && line == "detached")
            line = "kept " + (reply ? reply->refusal.value_or("unknown") : std::string("noAnswer"));
    }
    return line;
}

int nativeAttachPart(const std::string& storage, const std::string& image, const std::string& root,
                     const std::string& name, int count) {
    const std::string point = root + "/Tessarine RAW " + randomUuid().text();
    TestMount mount(storage, point, "image:" + image);
    if (!mount.mounted()) {
        say("not mounted");
        return 1;
    }
    const int fd = ::open((point + "/disk.raw").c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<Uuid> ids;
    std::optional<StorageGuardNativeAttachReply> first;
    for (int attempt = 0; attempt < count && fd >= 0; ++attempt) {
        auto reply = askNativeAttach(fd, name);
        if (reply && reply->id) ids.push_back(*reply->id);
        if (attempt == 0) first = std::move(reply);
    }
    if (fd >= 0) ::close(fd);
    say(count == 1 ? attachLine(first) : "attached " + std::to_string(ids.size()));
    if (count == 1 && !ids.empty()) say("id " + ids.front().text());
    waitForEndOfInput();
    say(detachAll(ids));
    return 0;
}

int nativeAttachFilePart(const std::string& path, const std::string& name) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        say("unopenable");
        return 1;
    }
    const auto reply = askNativeAttach(fd, name);
    ::close(fd);
    say(attachLine(reply));
    waitForEndOfInput();
    if (reply && reply->id) say(detachAll({*reply->id}));
    return 0;
}

int performPart(const std::string& id, const std::optional<std::string>& name) {
    const auto instance = instanceNow();
    const auto permit = Uuid::parse(id);
    if (!instance || !permit) return say("failed"), 1;
    const auto answer = exchangeWithStorageGuard(
        endpoint, {0, "performFileOperation:withReply:",
                   encodeGuardRecord(StorageGuardOperationCall{*instance, *permit, name}), std::nullopt, false});
    const auto* bytes = std::get_if<std::vector<uint8_t>>(&answer);
    const auto reply = bytes ? decodeGuardRecord<StorageGuardOperationCallReply>(*bytes) : std::nullopt;
    if (!reply) return say("failed"), 1;
    say(reply->error == 0 ? "made" : std::string("refused ") + strerrorname_np(reply->error));
    return 0;
}

bool becomeUser(uid_t uid, gid_t gid) {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) return 2;
    if (!becomeUser(static_cast<uid_t>(std::stoul(argv[1])), static_cast<gid_t>(std::stoul(argv[2])))) {
        say("cannot take on the user");
        return 3;
    }
    ::signal(SIGPIPE, SIG_IGN);
    endpoint = StorageGuardClientEndpoint::fromEnvironment();
    endpoint.socketPath = argv[3];
    const std::string part = argv[4];
    const std::vector<std::string> rest(argv + 5, argv + argc);
    if (part == "status") return status();
    if (part == "reserve" && !rest.empty()) return reservePart(rest[0], rest.size() < 2 || rest[1] != "plain");
    if (part == "mount" && rest.size() == 2) return mountPart(rest[0], rest[1]);
    if (part == "test-mount" && rest.size() == 2) return testMountPart(rest[0], rest[1]);
    if (part == "probe-trap" && rest.size() == 1) return probeTrapPart(rest[0]);
    if (part == "connections" && rest.size() == 1) return connectionsPart(std::stoi(rest[0]));
    if (part == "never-read") return neverReadPart();
    if (part == "flood" && rest.size() == 1) return floodPart(std::stoi(rest[0]));
    if (part == "abandon" && rest.size() == 1) return abandonPart(rest[0]);
    if (part == "native-attach" && (rest.size() == 4 || rest.size() == 5))
        return nativeAttachPart(rest[0], rest[1], rest[2], rest[3], rest.size() == 5 ? std::stoi(rest[4]) : 1);
    if (part == "native-attach-file" && rest.size() == 2) return nativeAttachFilePart(rest[0], rest[1]);
    if (part == "perform" && (rest.size() == 1 || rest.size() == 2))
        return performPart(rest[0], rest.size() == 2 ? std::optional<std::string>(rest[1]) : std::nullopt);
    if (part == "native-detach" && rest.size() == 1) {
        const std::optional<Uuid> id = Uuid::parse(rest[0]);
        if (!id) return 2;
        say(detachAll({*id}));
        return 0;
    }
    return 2;
}
