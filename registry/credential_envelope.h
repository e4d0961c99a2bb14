#pragma once

// The credential envelope: the one binary hand-over record. It carries a
// password and, by kind, key files, a header backup, hidden-part factors or
// private keys (each a capability transfer record) from the application to
// the file-system extension. All integers are unsigned 32-bit big-endian.
//
//   0  "TVMTVC"   6  kind (3, 4, 5, 6)   7  0x00
//   8  password length (0-511)   12  key-file count
//   16 kind 4: header-backup length (1-1 MiB)  kind 5: hidden-factor count
//      (1-256)  kind 6: private-key count (1-16)
//   20 kind 6: header-backup length (0-1 MiB; 0 for none)
// then the password (no zero byte), the key-file entries, kind 5's factors
// (password length, key-file count, password, entries), kind 6's private-key
// entries and last the header backup. An entry is a length (1-1 MiB) and its
// bytes; the whole envelope is at most 8 MiB.
//
// Every operation throws POSIX errors (PlatformError): EDEADLK on the main
// thread, EINVAL for a layout fault, ENOTSUP for a form that is refused.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessarine::SectorProbeCredentialEnvelope {

inline constexpr size_t kMaximumEnvelopeBytes = 8'388'608;
inline constexpr size_t kMaximumEntryBytes = 1'048'576;
inline constexpr size_t kMaximumPasswordBytes = 511;
inline constexpr size_t kMaximumPrivateKeys = 16;
inline constexpr size_t kMaximumHiddenFactors = 256;

// One decoded hidden-part factor; the password is borrowed from the envelope.
struct HiddenFactor {
    std::span<const uint8_t> password;
    std::vector<std::vector<uint8_t>> keyFiles;
};

// The factors of a hidden part as the application holds them.
struct HiddenInput {
    std::string password;
    std::vector<std::vector<uint8_t>> keyFiles;
};

// What a decoder hands its body. The password (and each factor's) is a view
// into the envelope, valid only while the body runs; the items are copies.
struct Fields {
    std::span<const uint8_t> password;
    std::vector<std::vector<uint8_t>> keyFiles;
    std::optional<std::vector<uint8_t>> headerBackup;  // none for a length of 0
    std::vector<HiddenFactor> hiddenFactors;           // kind 5 only
    std::vector<std::vector<uint8_t>> privateKeys;     // kind 6 only
};

// The big-endian value at the cursor, which moves past it; EINVAL when fewer
// than 4 bytes remain.
uint32_t readUInt32(std::span<const uint8_t> envelope, size_t& cursor);

// Checks the whole layout for a header of the given kind; EINVAL for any fault.
Fields parseFields(std::span<const uint8_t> envelope, int kind);

template <class Body>
std::invoke_result_t<Body, const Fields&> parseFields(std::span<const uint8_t> envelope, int kind, Body&& body) {
    const Fields fields = parseFields(envelope, kind);
    return std::forward<Body>(body)(fields);
}

namespace detail {
// The checks of each decoder before its body runs.
Fields legacyFields(std::span<const uint8_t> envelope, int kind);
Fields currentFields(std::span<const uint8_t> envelope, int expectedKind, bool permitHeaderBackup);
enum class Route { current, legacy };
Route chooseRoute(std::span<const uint8_t> envelope, int expectedKind, bool permitHeaderBackup);
}  // namespace detail

// Kinds 3 to 6 in the layout of their own kind; an envelope carrying private
// keys is refused with ENOTSUP. The body gets no private keys.
template <class Body>
std::invoke_result_t<Body, const Fields&> decodeLegacyLayout(std::span<const uint8_t> envelope, int kind, Body&& body) {
    const Fields fields = detail::legacyFields(envelope, kind);
    return std::forward<Body>(body)(fields);
}

// A kind-6 envelope standing in for inner kind 3 (no header backup) or 4
// (a header backup, where the caller permits one).
template <class Body>
std::invoke_result_t<Body, const Fields&> decodeCurrentLayout(std::span<const uint8_t> envelope, int expectedKind,
                                                              bool permitHeaderBackup, Body&& body) {
    const Fields fields = detail::currentFields(envelope, expectedKind, permitHeaderBackup);
    return std::forward<Body>(body)(fields);
}

// The decode entry: a kind-6 envelope for an expected inner kind 3 or 4, or
// an envelope of the expected kind itself (3, or 4 with header backups
// permitted); kind 5 is refused with ENOTSUP. Returns the body's result and
// passes its errors on; nothing of a refused envelope reaches the body.
template <class Body>
std::invoke_result_t<Body, const Fields&> decode(std::span<const uint8_t> envelope, int expectedKind,
                                                 bool permitHeaderBackup, Body&& body) {
    if (detail::chooseRoute(envelope, expectedKind, permitHeaderBackup) == detail::Route::current)
        return decodeCurrentLayout(envelope, expectedKind, permitHeaderBackup, std::forward<Body>(body));
    return decodeLegacyLayout(envelope, expectedKind, std::forward<Body>(body));
}

// Whether the decode entry accepts the envelope as a kind-3 credential
// without a header backup. Never throws.
bool isValidFileCredential(std::span<const uint8_t> envelope) noexcept;

// Encoders. The result holds the password: the caller wipes it once stored.

// Kind 3, or kind 4 with a header backup. The exact size is reserved before
// any secret byte is written, and every check comes first.
std::vector<uint8_t> encodeCredentials(std::span<const uint8_t> password,
                                       std::span<const std::vector<uint8_t>> keyFiles,
                                       std::optional<std::span<const uint8_t>> headerBackup);

// Kind 6. A failure after the buffer was begun wipes it before throwing.
std::vector<uint8_t> encodeCertificateCredentials(std::span<const uint8_t> password,
                                                  std::span<const std::vector<uint8_t>> keyFiles,
                                                  std::span<const std::vector<uint8_t>> privateKeys,
                                                  std::optional<std::span<const uint8_t>> headerBackup);

// Kind 5 is reserved: always ENOTSUP (EDEADLK on the main thread).
[[noreturn]] void encodeHiddenFactors(std::span<const HiddenInput> factors);

// The building steps of the encoders. appendUInt32 refuses a value that does
// not fit in 32 bits and a buffer of 8,388,605 bytes or more; appendEntry an
// empty or oversized entry and one that would take the buffer past 8 MiB.
void appendUInt32(int64_t value, std::vector<uint8_t>& data);
void appendEntry(std::span<const uint8_t> entry, std::vector<uint8_t>& data);

}  // namespace tessarine::SectorProbeCredentialEnvelope
