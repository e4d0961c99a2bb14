// The running instance's request socket: its records, and a real server
// answering real clients.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "app/application/instance_channel.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

using Kind = InstanceRequest::Kind;

// Runs a blocking client on another thread while the main thread serves.
std::optional<InstanceReply> sendWhileServing(const std::string& path, const InstanceRequest& request) {
    // The client blocks until it has its reply, and the server answers from the main thread's
    // event loop, so both on one thread would wait for each other without end. Capturing by
    // reference works because the future is finished before this function returns.
    auto reply = std::async(std::launch::async, [&] { return sendInstanceRequest(path, request); });
    // Each round waits up to 5 ms for the client and then lets the server handle what has arrived.
    while (reply.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return reply.get();
}

TEST(InstanceChannelTest, RecordsRoundTripAndOnlyTheirShapesDecode) {
    const std::vector<InstanceRequest> requests = {
        {Kind::activate, {}, {}},
        {Kind::openURLs, {"file:///srv/a%20b.tvc", "tessarinemount://volume-sidebar-action?x=1"}, {}},
        {Kind::service, {}, {"storageFileOperationWithTessarine", "rename", {"/srv/a.tvc", "/srv/\xc3\xa9.tva"}}},
        {Kind::openStorage, {}, {}},
        {Kind::storageLibrary, {}, {}},
    };
    // The records are compared whole, so the percent escape, the query and the two-byte UTF-8
    // letter in the requests must all come back unchanged.
    for (const InstanceRequest& request : requests)
        EXPECT_EQ(decodeInstanceRequest(encodeInstanceRequest(request)), request);
    // Each text breaks one rule: it is no object, names an unknown request, lacks a key, has one
    // too many, holds a value of the wrong type, or is cut short. An extra key is not ignored:
    // "activate" with an "x" beside it fails to decode.
    for (const char* malformed :
         {"", "[]", "{}", R"({"request":"quit"})", R"({"request":"activate","x":1})", R"({"request":"openURLs"})",
          R"({"request":"openURLs","urls":[1]})", R"({"request":"openURLs","urls":"file:///a"})",
          R"({"request":"service","selector":"s","paths":[]})",
          R"({"request":"service","selector":1,"userData":"","paths":[]})", R"({"request":"openStorage","urls":[]})",
          R"({"request":"storageLibrary","x":1})", R"({"request":"service"})", "{\"request\":"}) {
        SCOPED_TRACE(malformed);
        EXPECT_FALSE(decodeInstanceRequest(malformed));
    }
}

TEST(InstanceChannelTest, ALaunchForwardsItsServiceElseItsURLsElseItsLauncherCommandElseActivate) {
    EXPECT_EQ(instanceRequestFor({}).kind, Kind::activate);
    EXPECT_EQ(instanceRequestFor({true, {}, std::nullopt, std::nullopt}).kind, Kind::activate);
    EXPECT_EQ(instanceRequestFor({false, {"file:///a.tvc"}, std::nullopt, std::nullopt}),
              (InstanceRequest{Kind::openURLs, {"file:///a.tvc"}, {}}));
    const ServiceRequest service{"mountWithTessarine", "", {"/a.tvc"}};
    // With a service and a URL both present, the service alone is forwarded and the URL is left
    // out of the request.
    EXPECT_EQ(instanceRequestFor({false, {"file:///b.tvc"}, service, std::nullopt}),
              (InstanceRequest{Kind::service, {}, service}));
    EXPECT_EQ(instanceRequestFor({false, {}, std::nullopt, LauncherCommand::openStorage}).kind, Kind::openStorage);
    EXPECT_EQ(instanceRequestFor({false, {}, std::nullopt, LauncherCommand::storageLibrary}).kind,
              Kind::storageLibrary);
}

TEST(InstanceChannelTest, ServerAnswersEachRequestWithItsHandlersText) {
    testing::TemporaryFolder folder;
    const std::string path = folder.file("instance.sock");
    { std::ofstream(path) << "stale"; }  // a dead instance's file
    std::vector<InstanceRequest> received;
    // The text that the handler returns arrives at the client as the reply's error; no text means
    // a reply without an error.
    InstanceRequestServer server([&](const InstanceRequest& request) -> std::optional<std::string> {
        received.push_back(request);
        if (request.kind == Kind::service) return "Select one storage.";
        return std::nullopt;
    });
    // Listening succeeds although a plain file already occupies the path, and the check below
    // finds a socket in its place.
    ASSERT_TRUE(server.listen(path));
    struct stat facts {};
    ASSERT_EQ(::stat(path.c_str(), &facts), 0);
    EXPECT_TRUE(S_ISSOCK(facts.st_mode));
    // The mask 0077 picks the bits of group and others: a mode of 0600 passes, 0644 would leave
    // 0044 and fail.
    EXPECT_EQ(facts.st_mode & 0077, 0u);

    const std::optional<InstanceReply> activated = sendWhileServing(path, {Kind::activate, {}, {}});
    // The outer optional tells whether a reply came at all, the error inside it whether the
    // request was refused.
    ASSERT_TRUE(activated);
    EXPECT_FALSE(activated->error);
    const InstanceRequest service{Kind::service, {}, {"addToSavedStorages", "", {"/a.tvc", "/b.tvc"}}};
    const std::optional<InstanceReply> refused = sendWhileServing(path, service);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error, "Select one storage.");
    EXPECT_EQ(received, (std::vector<InstanceRequest>{{Kind::activate, {}, {}}, service}));
    // Nothing listens at this path, so the client gives up by itself and needs no event loop
    // beside it.
    EXPECT_FALSE(sendInstanceRequest(folder.file("nobody.sock"), {Kind::activate, {}, {}}));
}

TEST(InstanceChannelTest, MalformedRequestsAndOtherUsersAreDroppedUnanswered) {
    testing::TemporaryFolder folder;
    const std::string path = folder.file("instance.sock");
    int handled = 0;
    InstanceRequestServer server([&](const InstanceRequest&) -> std::optional<std::string> {
        ++handled;
        return std::nullopt;
    });
    ASSERT_TRUE(server.listen(path));

    // A raw client sends a line that is no request.
    auto rawExchange = [&](const std::string& line) {
        // The path and the line are copied into the task, because the caller's line is a temporary
        // that is gone once rawExchange has returned.
        return std::async(std::launch::async, [path, line] {
            const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strcpy(address.sun_path, path.c_str());
            std::string answer;
            if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                [[maybe_unused]] const ssize_t sent = ::write(socket, line.data(), line.size());
                char buffer[256];
                ssize_t got = 0;
                // Reading goes on until the server closes the connection, so the future becomes
                // ready only after that. An empty answer then means that the client was dropped
                // without a word.
                while ((got = ::read(socket, buffer, sizeof buffer)) > 0)
                    answer.append(buffer, static_cast<size_t>(got));
            }
            ::close(socket);
            return answer;
        });
    };
    auto served = [](std::future<std::string>& answer) {
        while (answer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return answer.get();
    };
    // The text is sound JSON and ends its line properly; only the request's name is unknown.
    auto malformed = rawExchange("{\"request\":\"quit\"}\n");
    EXPECT_EQ(served(malformed), "");
    EXPECT_EQ(handled, 0);

    // Only root may take on another user's ID. The checks above have run by now and still count
    // when the rest is skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as a second user";
    ::chmod(folder.path().c_str(), 0755);
    ::chmod(path.c_str(), 0666);
    // Folder and socket were just opened to everyone, so file permissions do not keep the other
    // user out and the checks of the user have to. The task's thread waits for the child while the
    // main thread goes on serving.
    auto foreign = std::async(std::launch::async, [path] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The group is changed first, since the right to change it is lost with the user ID.
            // The exit codes name the step that went wrong: 3 the change of user, 1 a reply
            // through the normal client, 4 the connection, 5 the write, 2 an answer to the raw
            // request.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
            // The client's own check refuses a server of another user.
            if (sendInstanceRequest(path, {Kind::activate, {}, {}})) ::_exit(1);
            // The server's check drops a raw request from another user.
            const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strcpy(address.sun_path, path.c_str());
            if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
            const std::string line = "{\"request\":\"activate\"}\n";
            if (::write(socket, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(5);
            // A closed connection reads as 0 and a reset one as -1, and both count as dropped.
            char buffer[64];
            ::_exit(::read(socket, buffer, sizeof buffer) > 0 ? 2 : 0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child ended by a signal gives -1, which none of the exit codes above can be.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    });
    while (foreign.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_EQ(foreign.get(), 0);
    // The foreign request was well formed, so a count still at 0 shows that it was dropped before
    // it reached the handler.
    EXPECT_EQ(handled, 0);
}

}  // namespace
}  // namespace tessarine
