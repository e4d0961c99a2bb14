/*
 * Encodes and decodes the hello, request and reply frames of a control channel. A frame starts
 * with a four-byte mark of its kind, followed by fixed-width numbers and by variable parts that
 * carry their length in front. The encoders append fields through Writer and the decoders read
 * them back through Reader in the same order, so a change to one side needs the same change in the
 * other. Decoders answer nothing unless the frame was consumed exactly to its end.
 */
#include "platform/ipc/control_frames.h"

#include <unistd.h>

#include <cstring>

namespace tessarine {

PassedDescriptor::~PassedDescriptor() {
    // A negative fd_ means there is nothing to close.
    if (fd_ >= 0) ::close(fd_);
}

namespace {

constexpr uint8_t kHello[4] = {'T', 'G', 'H', '1'};
constexpr uint8_t kRequest[4] = {'T', 'G', 'Q', '1'};
constexpr uint8_t kReply[4] = {'T', 'G', 'R', '1'};
constexpr size_t kMaximumSelector = 128;

class Writer {
public:
    explicit Writer(const uint8_t (&magic)[4]) : bytes_(magic, magic + 4) {}
    void number(uint64_t value, size_t width) {
        // The low byte goes first: 300 with width 2 becomes the bytes 44 and 1.
        for (size_t i = 0; i < width; ++i) bytes_.push_back(uint8_t(value >> (8 * i)));
    }
    void raw(std::span<const uint8_t> bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
    void text(const std::string& value) {
        number(value.size(), 2);
        raw({reinterpret_cast<const uint8_t*>(value.data()), value.size()});
    }
    std::vector<uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<uint8_t> bytes_;
};

// Failure is sticky: after one bad read, take answers empty spans and number answers 0, so a
// decoder can read on and test once at the end.
class Reader {
public:
    Reader(std::span<const uint8_t> frame, const uint8_t (&magic)[4]) : frame_(frame) {
        ok_ = frame.size() >= 4 && std::memcmp(frame.data(), magic, 4) == 0;
        position_ = 4;
    }
    uint64_t number(size_t width) {
        uint64_t value = 0;
        auto bytes = take(width);
        for (size_t i = 0; i < bytes.size(); ++i) value |= uint64_t(bytes[i]) << (8 * i);
        return value;
    }
    std::span<const uint8_t> take(size_t count) {
        // ok_ is tested first because a frame shorter than the mark leaves position_ past its end,
        // where the unsigned subtraction would wrap. Comparing count with what remains also avoids
        // a sum that could overflow.
        if (!ok_ || frame_.size() - position_ < count) {
            ok_ = false;
            return {};
        }
        auto piece = frame_.subspan(position_, count);
        position_ += count;
        return piece;
    }
    std::optional<std::string> text(size_t maximum) {
        const size_t length = size_t(number(2));
        // Clearing ok_ makes the following take fail, so an overlong text is not copied.
        if (length > maximum) ok_ = false;
        auto bytes = take(length);
        if (!ok_) return std::nullopt;
        return std::string(bytes.begin(), bytes.end());
    }
    bool finished() const { return ok_ && position_ == frame_.size(); }
    bool ok() const { return ok_; }

private:
    std::span<const uint8_t> frame_;
    size_t position_ = 0;
    bool ok_ = false;
};

}  // namespace

std::vector<uint8_t> encodeFrame(const ControlHello& hello) {
    Writer writer(kHello);
    writer.number(hello.version, 4);
    writer.number(hello.selectors.size(), 2);
    for (const auto& selector : hello.selectors) writer.text(selector);
    return writer.take();
}

std::vector<uint8_t> encodeFrame(const ControlRequest& request) {
    Writer writer(kRequest);
    writer.number(request.id, 8);
    writer.text(request.selector);
    writer.number(request.data.size(), 4);
    writer.raw(request.data);
    writer.number(request.authorization ? 1 : 0, 1);
    if (request.authorization) writer.raw(*request.authorization);
    writer.number(request.flag ? 1 : 0, 1);
    return writer.take();
}

std::vector<uint8_t> encodeFrame(const ControlReply& reply) {
    Writer writer(kReply);
    writer.number(reply.id, 8);
    writer.number(reply.data.size(), 4);
    writer.raw(reply.data);
    return writer.take();
}

std::optional<ControlHello> decodeHello(std::span<const uint8_t> frame) {
    Reader reader(frame, kHello);
    ControlHello hello;
    hello.version = uint32_t(reader.number(4));
    const size_t count = size_t(reader.number(2));
    // Testing ok() ends the loop at the first bad selector instead of running through the
    // announced count, which can reach 65535.
    for (size_t i = 0; i < count && reader.ok(); ++i) {
        auto selector = reader.text(kMaximumSelector);
        if (selector) hello.selectors.push_back(std::move(*selector));
    }
    if (!reader.finished()) return std::nullopt;
    return hello;
}

std::optional<ControlRequest> decodeRequest(std::span<const uint8_t> frame) {
    Reader reader(frame, kRequest);
    ControlRequest request;
    request.id = reader.number(8);
    auto selector = reader.text(kMaximumSelector);
    const size_t length = size_t(reader.number(4));
    // The announced length is checked against the rest of the frame before anything is allocated
    // for it.
    auto data = reader.take(length);
    request.data.assign(data.begin(), data.end());
    const uint64_t hasAuthorization = reader.number(1);
    // A failed read gives 0 and passes this test; finished() below rejects it.
    if (hasAuthorization > 1) return std::nullopt;
    if (hasAuthorization) {
        auto form = reader.take(32);
        if (form.size() == 32) {
            request.authorization.emplace();
            std::memcpy(request.authorization->data(), form.data(), 32);
        }
    }
    request.flag = reader.number(1) != 0;
    if (!selector || !reader.finished()) return std::nullopt;
    request.selector = std::move(*selector);
    return request;
}

std::optional<ControlReply> decodeReply(std::span<const uint8_t> frame) {
    Reader reader(frame, kReply);
    ControlReply reply;
    reply.id = reader.number(8);
    const size_t length = size_t(reader.number(4));
    auto data = reader.take(length);
    reply.data.assign(data.begin(), data.end());
    // Leftover bytes reject the frame too: with 3 data bytes it must be exactly 4 + 8 + 4 + 3 = 19
    // bytes long.
    if (!reader.finished()) return std::nullopt;
    return reply;
}

}  // namespace tessarine
