/*
 * Turns a ProcessToken into its fixed byte form and back, and fills one in from /proc. bytes and
 * fromBytes share the same offsets and little-endian helpers, so a token survives the round trip
 * unchanged. ofProcess collects its fields from several files, with a reading of the start time
 * before and after them. fromBytes checks only the shape of its input; the values are taken as
 * they come.
 */
#include "platform/ipc/process_token.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/ipc/peer_process.h"

namespace tessarine {

namespace {

void put(uint8_t* at, uint64_t value, size_t width) {
    // Lowest byte first, whatever the host's own order: 0x0102 with width 4 is stored as 02 01 00
    // 00.
    for (size_t i = 0; i < width; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t get(const uint8_t* at, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= uint64_t(at[i]) << (8 * i);
    return value;
}

std::optional<uint32_t> numberFile(const std::string& path) {
    std::ifstream file(path);
    std::string text;
    // Extraction drops surrounding whitespace such as the final newline, so from_chars must
    // consume the whole word. A sign or a value above 4294967295 gives none.
    if (!(file >> text)) return std::nullopt;
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::array<uint8_t, ProcessToken::kSize> ProcessToken::bytes() const {
    // Zero-filled, which also sets the reserved bytes that fromBytes insists on.
    std::array<uint8_t, kSize> out{};
    put(out.data() + kPidOffset, static_cast<uint32_t>(pid), 4);
    put(out.data() + kEuidOffset, euid, 4);
    put(out.data() + kRuidOffset, ruid, 4);
    put(out.data() + kLoginuidOffset, loginuid, 4);
    put(out.data() + kSessionOffset, sessionid, 4);
    put(out.data() + kStartTicksOffset, startTicks, 8);
    return out;
}

std::optional<ProcessToken> ProcessToken::fromBytes(std::span<const uint8_t> bytes) {
    // The size is tested first, so get never reads past the end of a short span.
    if (bytes.size() != kSize || get(bytes.data() + kReservedOffset, 4) != 0) return std::nullopt;
    ProcessToken token;
    token.pid = static_cast<int32_t>(static_cast<uint32_t>(get(bytes.data() + kPidOffset, 4)));
    token.euid = static_cast<uint32_t>(get(bytes.data() + kEuidOffset, 4));
    token.ruid = static_cast<uint32_t>(get(bytes.data() + kRuidOffset, 4));
    token.loginuid = static_cast<uint32_t>(get(bytes.data() + kLoginuidOffset, 4));
    token.sessionid = static_cast<uint32_t>(get(bytes.data() + kSessionOffset, 4));
    token.startTicks = get(bytes.data() + kStartTicksOffset, 8);
    return token;
}

std::optional<ProcessToken> ProcessToken::ofProcess(int32_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::string base = "/proc/" + std::to_string(pid);
    const auto before = processStartTicks(pid);
    if (!before) return std::nullopt;
    ProcessToken token;
    token.pid = pid;
    std::ifstream status(base + "/status");
    std::string line;
    bool haveUids = false;
    while (std::getline(status, line)) {
        if (!line.starts_with("Uid:")) continue;
        std::istringstream fields(line.substr(4));
        // The line gives the real uid before the effective one: "Uid: 1000 0" yields ruid 1000 and
        // euid 0.
        haveUids = static_cast<bool>(fields >> token.ruid >> token.euid);
        break;
    }
    const auto loginuid = numberFile(base + "/loginuid");
    const auto sessionid = numberFile(base + "/sessionid");
    // Read again: the fields above belong to the process that started then.
    if (!haveUids || !loginuid || !sessionid || processStartTicks(pid) != before) return std::nullopt;
    token.loginuid = *loginuid;
    token.sessionid = *sessionid;
    token.startTicks = *before;
    return token;
}

std::optional<ProcessToken> ProcessToken::current() { return ofProcess(static_cast<int32_t>(::getpid())); }

}  // namespace tessarine
