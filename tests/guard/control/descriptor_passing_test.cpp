/*
 * Checks that a file descriptor passed over the control socket reaches the request handler in a
 * usable state. An in-process listener reads the descriptor and sends back the bytes it found, so
 * the reply itself shows what arrived. Valid requests go through the client channel, while a
 * hand-built datagram with two descriptors goes through a raw socket to the same listener. On both
 * routes the hello is taken before a request is sent, since replies are read from the same stream.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <mutex>
#include <string>

#include "platform/ipc/seqpacket_channel.h"
#include "tests/support/interface_support.h"

namespace tessarine {
namespace {

// A listener that answers each request with what it read from the passed
// descriptor ("none" without one).
struct DescriptorReader {
    DescriptorReader() {
        ControlListener::Handlers handlers;
        handlers.accept = [](const auto&) { return true; };
        handlers.ended = [this](const auto&) { ended.fetch_add(1); };
        handlers.request = [](const std::shared_ptr<ControlConnection>& connection, ControlRequest request) {
            std::string answer = "none";
            if (request.descriptor) {
                // A single read of up to 64 bytes is enough for the short test texts. End of file
                // and a read error both give "unreadable", which keeps them apart from the "none"
                // of a request without a descriptor.
                char buffer[64] = {};
                const ssize_t length = ::read(request.descriptor->fd(), buffer, sizeof buffer);
                answer = length > 0 ? std::string(buffer, static_cast<size_t>(length)) : "unreadable";
            }
            connection->reply(request.id, std::vector<uint8_t>(answer.begin(), answer.end()));
        };
        listening = listener.listen(folder.file("control.sock"), {1, {"take:"}}, handlers) == 0;
    }
    // Declared before the listener, so the folder with the socket is destroyed after it.
    testing::TemporaryFolder folder;
    ControlListener listener;
    std::atomic<int> ended{0};
    bool listening = false;
};

// The text is written before anyone reads, so it must fit into the pipe's buffer or the write
// would block. Closing the write end lets a reader meet end of file after the text instead of
// waiting for more. Returns null if no pipe could be made.
std::shared_ptr<const PassedDescriptor> pipeHolding(const std::string& text) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return nullptr;
    [[maybe_unused]] ssize_t written = ::write(ends[1], text.data(), text.size());
    ::close(ends[1]);
    return std::make_shared<const PassedDescriptor>(ends[0]);
}

TEST(ControlDescriptors, OneDescriptorTravelsWithItsRequestAndTwoEndTheConnection) {
    DescriptorReader reader;
    ASSERT_TRUE(reader.listening);
    ControlClientChannel channel;
    ASSERT_EQ(channel.connect(reader.folder.file("control.sock")), 0);
    ASSERT_TRUE(channel.readHello(10'000));

    ControlRequest request{1, "take:", {}, std::nullopt, false};
    request.descriptor = pipeHolding("passed");
    ASSERT_TRUE(channel.send(request));
    ControlReply reply;
    ASSERT_EQ(channel.readReply(10'000, reply), ControlClientChannel::Wait::reply);
    EXPECT_EQ(std::string(reply.data.begin(), reply.data.end()), "passed");

    // Same connection, no descriptor this time: "none" shows that the one from request 1 is not
    // handed to a later request.
    ASSERT_TRUE(channel.send({2, "take:", {}, std::nullopt, false}));
    ASSERT_EQ(channel.readReply(10'000, reply), ControlClientChannel::Wait::reply);
    EXPECT_EQ(std::string(reply.data.begin(), reply.data.end()), "none");

    // Two descriptors in one datagram (which the channel never sends): a raw socket.
    const int raw = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = reader.folder.file("control.sock");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::vector<uint8_t> incoming(kMaximumControlFrame);
    // Taking the hello off the socket first matters for the last recv below, which would otherwise
    // return the hello's length instead of 0.
    ASSERT_GT(::recv(raw, incoming.data(), incoming.size(), 0), 0) << "the hello";
    const auto first = pipeHolding("a");
    const auto other = pipeHolding("b");
    const int descriptors[2] = {first->fd(), other->fd()};
    auto frame = encodeFrame(ControlRequest{3, "take:", {}, std::nullopt, false});
    iovec vector{frame.data(), frame.size()};
    // The cast to cmsghdr needs this alignment, which a plain char array does not promise. On
    // 64-bit Linux the two ints need 24 bytes: 16 of header and 8 of descriptors.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof descriptors)] = {};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof descriptors);
    std::memcpy(CMSG_DATA(header), descriptors, sizeof descriptors);
    ASSERT_EQ(::sendmsg(raw, &message, MSG_NOSIGNAL), ssize_t(frame.size()));
    // Zero is the end of the connection; a reply to request 3 would give a positive length.
    EXPECT_EQ(::recv(raw, incoming.data(), incoming.size(), 0), 0) << "ended unanswered";
    ::close(raw);

    // The first connection is still served.
    ASSERT_TRUE(channel.send({4, "take:", {}, std::nullopt, false}));
    EXPECT_EQ(channel.readReply(10'000, reply), ControlClientChannel::Wait::reply);
}

}  // namespace
}  // namespace tessarine
