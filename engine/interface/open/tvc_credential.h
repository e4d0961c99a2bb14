#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/interface/c/tvm_tvc.h"

namespace tessarine {

// What opens one key slot: a password with its key files and, for
// certificate slots, private-key files. Descriptors are borrowed.
struct TVCCredential {
    std::string password;
    std::vector<int32_t> keyFileDescriptors;
    std::vector<int32_t> privateKeyDescriptors;
};

// A password the caller owns and keeps alive and unchanged for the whole call.
struct TVCBorrowedUnlockCredential {
    std::span<const uint8_t> password;
    std::vector<int32_t> keyFileDescriptors;
};

using TVCCredentialRecords = std::span<const TVMTVCBorrowedCredential>;
using TVCPrivateKeyRecords = std::span<const TVMTVCPrivateKeyFiles>;

namespace credential_layout {

inline constexpr size_t kMaximumTextCredentials = 259;
inline constexpr size_t kMaximumBorrowedCredentials = 256;
inline constexpr size_t kMaximumPrivateKeys = 16;
inline constexpr size_t kMaximumPasswordBytes = 511;

void borrowed(std::span<const TVCCredential> credentials, const std::function<void(TVCCredentialRecords)>& body);
void certificate(std::span<const TVCCredential> credentials,
                 const std::function<void(TVCCredentialRecords, TVCPrivateKeyRecords)>& body);
void protection(std::span<const TVCCredential> text, std::span<const TVCBorrowedUnlockCredential> borrowed,
                const std::function<void(TVCCredentialRecords)>& body);

// Runs a layout with a type-erased body and hands back what the caller's
// body returned; exceptions pass through unchanged.
template <class Result, class Layout, class Body>
Result returning(Layout&& layout, Body&& body) {
    if constexpr (std::is_void_v<Result>) {
        layout([&](auto... records) { body(records...); });
    } else {
        std::optional<Result> result;
        layout([&](auto... records) { result.emplace(body(records...)); });
        return std::move(*result);
    }
}

}  // namespace credential_layout

// Lays the credentials out as engine records for the duration of `body`;
// record i belongs to credential i. Private keys are refused (ENOTSUP).
template <class Body>
auto TVCWithBorrowedCredentials(std::span<const TVCCredential> credentials, Body&& body) {
    using Result = std::invoke_result_t<Body&, TVCCredentialRecords>;
    return credential_layout::returning<Result>(
        [&](const std::function<void(TVCCredentialRecords)>& run) { credential_layout::borrowed(credentials, run); },
        body);
}

// As above, with each credential's private keys as a second array of records.
template <class Body>
auto TVCWithBorrowedCertificateCredentials(std::span<const TVCCredential> credentials, Body&& body) {
    using Result = std::invoke_result_t<Body&, TVCCredentialRecords, TVCPrivateKeyRecords>;
    return credential_layout::returning<Result>(
        [&](const std::function<void(TVCCredentialRecords, TVCPrivateKeyRecords)>& run) {
            credential_layout::certificate(credentials, run);
        },
        body);
}

// The credentials of hidden parts to protect, given as text or as borrowed
// bytes (at most one of the two lists non-empty).
template <class Body>
auto TVCWithProtectionCredentials(std::span<const TVCCredential> text,
                                  std::span<const TVCBorrowedUnlockCredential> borrowed, Body&& body) {
    using Result = std::invoke_result_t<Body&, TVCCredentialRecords>;
    return credential_layout::returning<Result>(
        [&](const std::function<void(TVCCredentialRecords)>& run) {
            credential_layout::protection(text, borrowed, run);
        },
        body);
}

// Validating the credentials that guard a hidden part against writes is not
// offered: EDEADLK on the main thread, ENOTSUP elsewhere.
struct TVCHiddenWriteProtectionValidation {
    [[noreturn]] static void validate(int32_t fd, std::span<const uint8_t> password,
                                      std::span<const int32_t> keyFileDescriptors,
                                      std::span<const TVCBorrowedUnlockCredential> protecting);
};

}  // namespace tessarine
