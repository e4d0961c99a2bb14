/*
 * Checks how credential lists are lent to a callback as C records that hold pointers and lengths,
 * and which lists are refused before the callback runs. Text passwords are copied into separate
 * zero-terminated storage, whereas borrowed credentials and key file descriptors are pointed at
 * where the caller keeps them. The caller's lists must therefore stay alive and unchanged for the
 * length of the call. Refusals arrive as exceptions, whose code thrownErrorCode extracts, with 0
 * for success.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/errors/platform_error.h"
#include "engine/interface/open/tvc_credential.h"
#include "tests/support/interface_support.h"
#include "tests/support/thrown_error_code.h"

namespace tessarine {
namespace {

using testing::thrownErrorCode;

// Credential i gets the password "pw" plus i and the descriptors i and i + 1. The numbers are
// placeholders that no test here opens.
std::vector<TVCCredential> textCredentials(size_t count) {
    std::vector<TVCCredential> list;
    for (size_t i = 0; i < count; ++i) list.push_back({"pw" + std::to_string(i), {int32_t(i), int32_t(i + 1)}, {}});
    return list;
}

TEST(TVCCredentials, RecordsPointAtEachPasswordAndTheCallersDescriptorsInOrder) {
    // The ß takes two bytes in UTF-8, so this password tells a byte length from a character count.
    std::vector<TVCCredential> list = {{"first", {7, 8}, {}}, {"zweites Passwort ß", {}, {}}, {"x", {3}, {}}};
    int calls = 0;
    const int answer = TVCWithBorrowedCredentials(list, [&](TVCCredentialRecords records) {
        ++calls;
        EXPECT_EQ(records.size(), 3u);
        for (size_t i = 0; i < records.size(); ++i) {
            const auto& password = list[i].password;
            EXPECT_EQ(records[i].length, ssize_t(password.size()));  // UTF-8 bytes, not characters
            EXPECT_EQ(std::memcmp(records[i].password, password.data(), password.size()), 0);
            EXPECT_EQ(records[i].password[password.size()], 0) << "zero-terminated";
            // A different address shows that the password was copied, in contrast to the key file
            // list, which is compared by address below.
            EXPECT_NE(static_cast<const void*>(records[i].password), static_cast<const void*>(password.data()));
            EXPECT_EQ(records[i].keyFileCount, ssize_t(list[i].keyFileDescriptors.size()));
            // data() of an empty vector may be null or not, so the pointer is compared only when
            // there is something to point at.
            if (!list[i].keyFileDescriptors.empty()) {
                EXPECT_EQ(records[i].keyFiles, list[i].keyFileDescriptors.data());
            }
        }
        return 42;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(answer, 42);

    TVCWithBorrowedCertificateCredentials(std::span<const TVCCredential>(),
                                          [&](TVCCredentialRecords records, TVCPrivateKeyRecords keys) {
                                              EXPECT_TRUE(records.empty());
                                              EXPECT_TRUE(keys.empty());
                                          });
    // An exception from the callback reaches the caller with its type intact.
    EXPECT_THROW(TVCWithBorrowedCredentials(list, [](TVCCredentialRecords) { throw std::runtime_error("body"); }),
                 std::runtime_error);
}

TEST(TVCCredentials, Refusals) {
    // Passwords may have 1 to 511 bytes, none of them zero; with its terminator the longest one
    // fills 512.
    const std::string longest(511, 'a');
    const std::string tooLong(512, 'a');
    auto one = [](std::string password, std::vector<int32_t> privateKeys = {}) {
        return std::vector<TVCCredential>{{std::move(password), {}, std::move(privateKeys)}};
    };
    auto borrowed = [](const std::vector<TVCCredential>& list) {
        return thrownErrorCode([&] { TVCWithBorrowedCredentials(list, [](TVCCredentialRecords) {}); });
    };
    auto certificate = [](const std::vector<TVCCredential>& list) {
        return thrownErrorCode(
            [&] { TVCWithBorrowedCertificateCredentials(list, [](TVCCredentialRecords, TVCPrivateKeyRecords) {}); });
    };
    EXPECT_EQ(borrowed(one(longest)), 0);
    EXPECT_EQ(borrowed(one(tooLong)), EINVAL);
    EXPECT_EQ(borrowed(one(std::string("a\0b", 3))), EINVAL);
    EXPECT_EQ(borrowed(one("")), EINVAL);
    // 259 text credentials are the most that pass, and 260 are refused.
    EXPECT_EQ(borrowed(textCredentials(259)), 0);
    EXPECT_EQ(borrowed(textCredentials(260)), EINVAL);
    // Private keys are refused before the count and the passwords are looked at.
    auto withKey = textCredentials(300);
    // 300 entries are already too many, so ENOTSUP instead of EINVAL proves which check comes
    // first.
    withKey[5].privateKeyDescriptors = {9};
    EXPECT_EQ(borrowed(withKey), ENOTSUP);

    // The certificate form accepts private keys, up to 16 for a credential; the count limit of 260
    // entries applies to it as well.
    EXPECT_EQ(certificate(one("p", std::vector<int32_t>(16, 4))), 0);
    EXPECT_EQ(certificate(one("p", std::vector<int32_t>(17, 4))), EINVAL);
    EXPECT_EQ(certificate(textCredentials(260)), EINVAL);

    const std::vector<uint8_t> bytes = {'s', 'e', 'c'};
    // The 256 entries all refer to the same three bytes, so that vector has to outlive the calls.
    // One more entry passes the limit for borrowed credentials, which is lower than the one for
    // text.
    const std::vector<TVCBorrowedUnlockCredential> lent(256, TVCBorrowedUnlockCredential{bytes, {}});
    auto protection = [](const std::vector<TVCCredential>& text, const std::vector<TVCBorrowedUnlockCredential>& b) {
        return thrownErrorCode([&] { TVCWithProtectionCredentials(text, b, [](TVCCredentialRecords) {}); });
    };
    EXPECT_EQ(protection({}, lent), 0);
    auto tooMany = lent;
    tooMany.push_back(lent[0]);
    EXPECT_EQ(protection({}, tooMany), EINVAL);
    EXPECT_EQ(protection(one("p"), {lent[0]}), EINVAL) << "text and borrowed together";
    const std::vector<uint8_t> withZero = {'a', 0};
    EXPECT_EQ(protection({}, {TVCBorrowedUnlockCredential{withZero, {}}}), EINVAL);
    EXPECT_EQ(protection({}, {TVCBorrowedUnlockCredential{{}, {}}}), EINVAL);

    // The same arguments give ENOTSUP here and EDEADLK once the thread counts as the main one, so
    // the thread is checked first.
    EXPECT_EQ(thrownErrorCode([] { TVCHiddenWriteProtectionValidation::validate(3, {}, {}, {}); }), ENOTSUP);
    testing::ScopedMainThread main;
    EXPECT_EQ(borrowed(one("p")), EDEADLK);
    EXPECT_EQ(thrownErrorCode([] { TVCHiddenWriteProtectionValidation::validate(3, {}, {}, {}); }), EDEADLK);
}

TEST(TVCCredentials, BorrowedRecordsPointAtTheCallersBytes) {
    const std::vector<uint8_t> first = {'o', 'n', 'e'};
    const std::vector<uint8_t> second = {'t', 'w', 'o', '!'};
    const std::vector<TVCBorrowedUnlockCredential> lent = {{first, {5}}, {second, {}}};
    TVCWithProtectionCredentials({}, lent, [&](TVCCredentialRecords records) {
        ASSERT_EQ(records.size(), 2u);
        // Equal addresses mean that no copy was made. Unlike the text form, nothing here promises
        // a zero after the password, so a reader must go by the length.
        EXPECT_EQ(records[0].password, first.data());
        EXPECT_EQ(records[0].length, 3);
        EXPECT_EQ(records[0].keyFileCount, 1);
        EXPECT_EQ(records[0].keyFiles, lent[0].keyFileDescriptors.data());
        EXPECT_EQ(records[1].password, second.data());
        EXPECT_EQ(records[1].keyFileCount, 0);
    });
}

}  // namespace
}  // namespace tessarine
