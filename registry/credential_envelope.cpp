#include "registry/credential_envelope.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/errors/platform_error.h"
#include "engine/interface/sources/tvc_sources.h"
#include "platform/thread/main_thread.h"

namespace tessarine::SectorProbeCredentialEnvelope {
namespace {

constexpr uint8_t kMagic[6] = {'T', 'V', 'M', 'T', 'V', 'C'};

[[noreturn]] void fail(int code) { throw PlatformError::posix(code); }

void refuseMainThread() {
    if (MainThread::isCurrent()) fail(EDEADLK);
}

bool holdsZero(std::span<const uint8_t> bytes) {
    return !bytes.empty() && std::memchr(bytes.data(), 0, bytes.size()) != nullptr;
}

// Reads a password of `length` bytes at the cursor: it must fit and hold no
// zero byte.
std::span<const uint8_t> takePassword(std::span<const uint8_t> envelope, size_t& cursor, size_t length) {
    if (envelope.size() - cursor < length) fail(EINVAL);
    const auto password = envelope.subspan(cursor, length);
    if (holdsZero(password)) fail(EINVAL);
    cursor += length;
    return password;
}

// One entry whose bytes must end at least `reserved` bytes before the end.
std::vector<uint8_t> takeEntry(std::span<const uint8_t> envelope, size_t& cursor, size_t reserved) {
    const uint32_t length = readUInt32(envelope, cursor);
    if (length < 1 || length > kMaximumEntryBytes) fail(EINVAL);
    if (envelope.size() - cursor < reserved + length) fail(EINVAL);
    const auto bytes = envelope.subspan(cursor, length);
    cursor += length;
    return {bytes.begin(), bytes.end()};
}

void checkLength(std::span<const uint8_t> envelope, int kind) {
    if (kind < 3 || kind > 6) fail(EINVAL);
    const size_t minimum = kind == 3 ? 16 : 20;
    if (envelope.size() < minimum || envelope.size() > kMaximumEnvelopeBytes) fail(EINVAL);
}

}  // namespace

uint32_t readUInt32(std::span<const uint8_t> envelope, size_t& cursor) {
    if (cursor > envelope.size() || envelope.size() - cursor < 4) fail(EINVAL);
    const uint8_t* p = envelope.data() + cursor;
    cursor += 4;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

Fields parseFields(std::span<const uint8_t> envelope, int kind) {
    if (envelope.size() < 8 || std::memcmp(envelope.data(), kMagic, 6) != 0 || envelope[6] != kind || envelope[7] != 0)
        fail(EINVAL);
    size_t cursor = 8;
    const uint32_t passwordLength = readUInt32(envelope, cursor);
    const uint32_t keyFileCount = readUInt32(envelope, cursor);
    uint32_t headerBackupLength = 0, hiddenFactorCount = 0, privateKeyCount = 0;
    if (kind == 4) headerBackupLength = readUInt32(envelope, cursor);
    if (kind == 5) hiddenFactorCount = readUInt32(envelope, cursor);
    if (kind == 6) {
        privateKeyCount = readUInt32(envelope, cursor);
        headerBackupLength = readUInt32(envelope, cursor);
    }

    if (passwordLength > kMaximumPasswordBytes) fail(EINVAL);
    if (kind == 4 && (headerBackupLength < 1 || headerBackupLength > kMaximumEntryBytes)) fail(EINVAL);
    if (kind == 5 && (hiddenFactorCount < 1 || hiddenFactorCount > kMaximumHiddenFactors)) fail(EINVAL);
    if (kind == 6 &&
        (privateKeyCount < 1 || privateKeyCount > kMaximumPrivateKeys || headerBackupLength > kMaximumEntryBytes))
        fail(EINVAL);

    Fields fields;
    fields.password = takePassword(envelope, cursor, passwordLength);

    // Every entry takes at least 5 bytes: a count that cannot fit fails
    // before anything is read or allocated.
    const size_t remaining = envelope.size() - cursor;
    if (remaining < headerBackupLength || (remaining - headerBackupLength) / 5 < keyFileCount) fail(EINVAL);
    fields.keyFiles.reserve(keyFileCount);
    for (uint32_t i = 0; i < keyFileCount; ++i)
        fields.keyFiles.push_back(takeEntry(envelope, cursor, headerBackupLength));

    if (kind == 5) {
        fields.hiddenFactors.reserve(hiddenFactorCount);
        for (uint32_t i = 0; i < hiddenFactorCount; ++i) {
            HiddenFactor factor;
            const uint32_t length = readUInt32(envelope, cursor);
            const uint32_t count = readUInt32(envelope, cursor);
            if (length < 1 || length > kMaximumPasswordBytes) fail(EINVAL);
            factor.password = takePassword(envelope, cursor, length);
            if ((envelope.size() - cursor) / 5 < count) fail(EINVAL);
            factor.keyFiles.reserve(count);
            for (uint32_t j = 0; j < count; ++j) factor.keyFiles.push_back(takeEntry(envelope, cursor, 0));
            fields.hiddenFactors.push_back(std::move(factor));
        }
    }

    if (kind == 6) {
        fields.privateKeys.reserve(privateKeyCount);
        for (uint32_t i = 0; i < privateKeyCount; ++i)
            fields.privateKeys.push_back(takeEntry(envelope, cursor, headerBackupLength));
    }

    if (envelope.size() - cursor != headerBackupLength) fail(EINVAL);
    if (headerBackupLength > 0) fields.headerBackup.emplace(envelope.begin() + cursor, envelope.end());
    return fields;
}

namespace detail {

Fields legacyFields(std::span<const uint8_t> envelope, int kind) {
    refuseMainThread();
    checkLength(envelope, kind);
    Fields fields = parseFields(envelope, kind);
    if (!fields.privateKeys.empty()) fail(ENOTSUP);
    return fields;
}

Fields currentFields(std::span<const uint8_t> envelope, int expectedKind, bool permitHeaderBackup) {
    refuseMainThread();
    checkLength(envelope, 6);
    Fields fields = parseFields(envelope, 6);
    if (!fields.hiddenFactors.empty()) fail(EINVAL);
    if (fields.headerBackup ? !(expectedKind == 4 && permitHeaderBackup) : expectedKind != 3) fail(EINVAL);
    return fields;
}

Route chooseRoute(std::span<const uint8_t> envelope, int expectedKind, bool permitHeaderBackup) {
    refuseMainThread();
    if (envelope.size() < 8) fail(EINVAL);
    const uint8_t kind = envelope[6];
    if (kind == 6) {
        if (expectedKind != 3 && expectedKind != 4) fail(EINVAL);
        return Route::current;
    }
    if (kind == 5) fail(ENOTSUP);
    if (kind == expectedKind && (expectedKind == 3 || (expectedKind == 4 && permitHeaderBackup))) return Route::legacy;
    fail(EINVAL);
}

}  // namespace detail

bool isValidFileCredential(std::span<const uint8_t> envelope) noexcept {
    try {
        return decode(envelope, 3, false, [](const Fields&) { return true; });
    } catch (...) {
        return false;
    }
}

void appendUInt32(int64_t value, std::vector<uint8_t>& data) {
    if ((value >> 32) != 0) fail(EINVAL);
    if (data.size() >= 8'388'605) fail(EINVAL);
    const auto v = uint32_t(value);
    const uint8_t bytes[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    data.insert(data.end(), bytes, bytes + 4);
}

void appendEntry(std::span<const uint8_t> entry, std::vector<uint8_t>& data) {
    if (entry.empty() || entry.size() > kMaximumEntryBytes) fail(EINVAL);
    if (data.size() > kMaximumEnvelopeBytes - 4 - entry.size()) fail(EINVAL);
    appendUInt32(int64_t(entry.size()), data);
    data.insert(data.end(), entry.begin(), entry.end());
}

std::vector<uint8_t> encodeCredentials(std::span<const uint8_t> password,
                                       std::span<const std::vector<uint8_t>> keyFiles,
                                       std::optional<std::span<const uint8_t>> headerBackup) {
    refuseMainThread();
    if (password.size() > kMaximumPasswordBytes || holdsZero(password)) fail(EINVAL);
    if ((uint64_t(keyFiles.size()) >> 32) != 0) fail(EINVAL);
    const uint8_t kind = headerBackup ? 4 : 3;
    size_t total = (headerBackup ? 20 : 16) + password.size();
    for (const auto& keyFile : keyFiles) {
        if (keyFile.empty() || keyFile.size() > kMaximumEntryBytes) fail(EINVAL);
        if (total > kMaximumEnvelopeBytes - 4 - keyFile.size()) fail(EINVAL);
        total += keyFile.size() + 4;
    }
    if (headerBackup) {
        if (headerBackup->empty() || headerBackup->size() > kMaximumEntryBytes) fail(EINVAL);
        if (total > kMaximumEnvelopeBytes - headerBackup->size()) fail(EINVAL);
        total += headerBackup->size();
    }

    // Reserved whole: the buffer never moves, so no copy of the password is
    // left behind in released memory.
    std::vector<uint8_t> data;
    data.reserve(total);
    data.insert(data.end(), kMagic, kMagic + 6);
    data.push_back(kind);
    data.push_back(0);
    appendUInt32(int64_t(password.size()), data);
    appendUInt32(int64_t(keyFiles.size()), data);
    if (headerBackup) appendUInt32(int64_t(headerBackup->size()), data);
    data.insert(data.end(), password.begin(), password.end());
    for (const auto& keyFile : keyFiles) appendEntry(keyFile, data);
    if (headerBackup) data.insert(data.end(), headerBackup->begin(), headerBackup->end());
    return data;
}

std::vector<uint8_t> encodeCertificateCredentials(std::span<const uint8_t> password,
                                                  std::span<const std::vector<uint8_t>> keyFiles,
                                                  std::span<const std::vector<uint8_t>> privateKeys,
                                                  std::optional<std::span<const uint8_t>> headerBackup) {
    refuseMainThread();
    if (privateKeys.empty() || privateKeys.size() > kMaximumPrivateKeys) fail(EINVAL);
    if (password.size() > kMaximumPasswordBytes || holdsZero(password)) fail(EINVAL);

    // The checks run as the buffer is built; its room is taken first so that
    // it never moves (the appends never take it past the envelope's limit).
    size_t room = 24 + password.size();
    for (const auto* list : {&keyFiles, &privateKeys})
        for (const auto& entry : *list) room = std::min(room + 4 + entry.size(), kMaximumEnvelopeBytes);
    if (headerBackup) room = std::min(room + headerBackup->size(), kMaximumEnvelopeBytes);

    std::vector<uint8_t> data;
    data.reserve(room);
    data.insert(data.end(), kMagic, kMagic + 6);
    data.push_back(6);
    data.push_back(0);
    try {
        appendUInt32(int64_t(password.size()), data);
        appendUInt32(int64_t(keyFiles.size()), data);
        appendUInt32(int64_t(privateKeys.size()), data);
        appendUInt32(headerBackup ? int64_t(headerBackup->size()) : 0, data);
        data.insert(data.end(), password.begin(), password.end());
        for (const auto& keyFile : keyFiles) appendEntry(keyFile, data);
        for (const auto& privateKey : privateKeys) appendEntry(privateKey, data);
        if (headerBackup) {
            if (headerBackup->empty() || headerBackup->size() > kMaximumEntryBytes ||
                data.size() + headerBackup->size() > kMaximumEnvelopeBytes)
                fail(EINVAL);
            data.insert(data.end(), headerBackup->begin(), headerBackup->end());
        }
        if (data.size() > kMaximumEnvelopeBytes) fail(EINVAL);
    } catch (...) {
        TVCSectorErase(data.data(), data.size());
        throw;
    }
    return data;
}

void encodeHiddenFactors(std::span<const HiddenInput>) {
    refuseMainThread();
    fail(ENOTSUP);
}

}  // namespace tessarine::SectorProbeCredentialEnvelope
