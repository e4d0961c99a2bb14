/*
 * Covers the small services beneath the C interface: naming failures, describing engine codes,
 * wiping memory, the lock around the engine, record layouts and the guard that turns exceptions
 * into results. Results are pairs of domain and code, and the same code can mean different things
 * in different domains. The lock tests use a second thread and compare statistics before and
 * after, since other tests in the process may already have moved the counters.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine/interface/c/call_frame.h"
#include "engine/interface/c/engine_lock.h"
#include "engine/interface/c/tvm_tvc.h"
#include "tests/support/interface_support.h"

namespace {

struct ClassCase {
    TVMTVCResult result;
    const char* expected;
};

TEST(FailureClass, NamesEveryResult) {
    // The domain is decisive before the code: EIO is io_failure in domain 1 but
    // header_rollback_incomplete in domain 5. Within domains 1 and 2 a code without its own name
    // falls to an "unclassified" class, as EEXIST does, and an unknown domain has a class of its
    // own.
    const ClassCase cases[] = {
        {{0, 0}, "none"},
        {{0, 7}, "none"},
        {{1, EPERM}, "permission_denied"},
        {{1, EACCES}, "permission_denied"},
        {{1, EIO}, "io_failure"},
        {{1, EBADF}, "invalid_input_or_descriptor"},
        {{1, EINVAL}, "invalid_input_or_descriptor"},
        {{1, ENOMEM}, "allocation_failed"},
        {{1, EBUSY}, "resource_busy"},
        {{1, EAGAIN}, "resource_busy"},
        {{1, EROFS}, "read_only_source"},
        {{1, ENOTSUP}, "unsupported"},
        {{1, ESTALE}, "source_or_factor_changed"},
        {{1, ECANCELED}, "cancelled"},
        {{1, EEXIST}, "posix_error_unclassified"},
        {{1, EDEADLK}, "posix_error_unclassified"},
        {{2, 11}, "header_format_unrecognized"},
        {{2, 12}, "sdk_error_unclassified"},
        {{2, 13}, "unsupported_crypto_profile"},
        {{2, 14}, "authentication_unconfirmed"},
        {{2, 15}, "container_damage_reported"},
        {{2, 16}, "sdk_error_unclassified"},
        {{2, 17}, "sdk_error_unclassified"},
        {{2, 18}, "sdk_io_failure"},
        {{2, 19}, "allocation_failed"},
        {{2, 20}, "unsupported"},
        {{2, 21}, "cancelled"},
        {{2, 22}, "sdk_error_unclassified"},
        {{2, 10}, "sdk_error_unclassified"},
        {{2, -3}, "sdk_error_unclassified"},
        {{3, 4}, "handler_capability"},
        {{4, 1}, "decoded_geometry_or_target_rejected"},
        {{5, EIO}, "header_rollback_incomplete"},
        {{6, 2}, "filesystem"},
        {{7, 0}, "unknown_result_domain"},
        {{-1, 0}, "unknown_result_domain"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(tvm_tvc_diagnostic_failure_class(c.result), c.expected)
            << "{" << c.result.domain << ", " << c.result.code << "}";
    }
}

TEST(EngineCodeTexts, TableAndUnknown) {
    const char* texts[] = {"Unknown container format",
                           "Invalid argument",
                           "Invalid encryption algorithm",
                           "Invalid password",
                           "Damaged container file",
                           "No space for new password",
                           "Last key block left for volume",
                           "Container file IO error",
                           "No memory",
                           "Operation not supported",
                           "Canceled",
                           "Internal system failure",
                           "Object not found",
                           "Object already exists"};
    // The table starts at code 11, so code 14 reads texts[3], "Invalid password", and code 24
    // reads texts[13], the last entry.
    for (int code = 11; code <= 24; ++code) EXPECT_STREQ(tvm_tvc_probe_container_description(code), texts[code - 11]);
    // 10 and 25 are the direct neighbours of the table. 14 + 65536 would turn into 14 if the code
    // were cut to 16 bits, and must stay unknown.
    for (int code : {10, 25, 0, -1, 14 + 65536})
        EXPECT_STREQ(tvm_tvc_probe_container_description(code), "Unknown error");
}

TEST(InvalidPassword, OnlyEngineCode14) {
    EXPECT_TRUE(tvm_tvc_probe_invalid_password({2, 14}));
    // Code 14 in the POSIX domain is an ordinary errno value, so a check of the code without the
    // domain would wrongly blame the password.
    EXPECT_FALSE(tvm_tvc_probe_invalid_password({1, 14}));
    EXPECT_FALSE(tvm_tvc_probe_invalid_password({2, 13}));
    EXPECT_FALSE(tvm_tvc_probe_invalid_password({0, 0}));
}

TEST(SecureZero, ClearsExactlyTheGivenBytes) {
    unsigned char buffer[16];
    std::memset(buffer, 0xAB, sizeof buffer);
    // Bytes 2 to 11 are cleared; the untouched 0xAB on both sides would reveal a start or length
    // that is off by one.
    tvm_tvc_secure_zero(buffer + 2, 10);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(buffer[i], (i >= 2 && i < 12) ? 0 : 0xAB) << i;
    // A null pointer is accepted when the length is zero.
    tvm_tvc_secure_zero(nullptr, 0);
}

TEST(EngineLock, SerialisesThreadsAndRefusesARelock) {
    ASSERT_EQ(tvm_tvc_sdk_control_lock(), 0);
    // Taking it twice on one thread is refused instead of deadlocking.
    EXPECT_EQ(tvm_tvc_sdk_control_lock(), 5);
    bool otherGotIt = false;
    // Started while this thread still holds the lock, so its call has to wait or come later;
    // either way it succeeds only after the unlock below.
    std::thread other([&] {
        otherGotIt = tvm_tvc_sdk_control_lock() == 0;
        tvm_tvc_sdk_control_unlock();
    });
    // One unlock is enough, because the refused second take did not add a hold. It must come
    // before join(), or both threads would wait for each other.
    tvm_tvc_sdk_control_unlock();
    other.join();
    EXPECT_TRUE(otherGotIt);
    ASSERT_EQ(tvm_tvc_sdk_control_lock(), 0);
    tvm_tvc_sdk_control_unlock();
}

TEST(EngineLock, CountsTakesAndTheWaitOfABusyLock) {
    // The test works with differences from this snapshot, as the counters are not reset between
    // tests.
    auto before = tessarine::bridge::engineLockStatistics();
    ASSERT_EQ(tvm_tvc_sdk_control_lock(), 0);
    std::thread waiter([] {
        EXPECT_EQ(tvm_tvc_sdk_control_lock(), 0);
        tvm_tvc_sdk_control_unlock();
    });
    // Released only once the other thread found the lock busy.
    while (tessarine::bridge::engineLockStatistics().contended == before.contended) std::this_thread::yield();
    // The loop above ends once the waiter has been counted as contended, which must happen before
    // it gets the lock; unlocking earlier could let it through without any wait to measure.
    tvm_tvc_sdk_control_unlock();
    waiter.join();
    auto after = tessarine::bridge::engineLockStatistics();
    // Two takes, one by this thread and one by the waiter, of which only the waiter's met a busy
    // lock.
    EXPECT_EQ(after.acquisitions - before.acquisitions, 2u);
    EXPECT_EQ(after.contended - before.contended, 1u);
    EXPECT_GT(after.waitNanoseconds, before.waitNanoseconds);
    // Just one wait lies between the snapshots, so the difference is that single wait, and the
    // longest on record cannot be shorter.
    EXPECT_GE(after.longestWaitNanoseconds, after.waitNanoseconds - before.waitNanoseconds);
}

TEST(Records, LayoutCallersRelyOn) {
    EXPECT_EQ(sizeof(TVMTVCResult), 8u);
    TVMTVCResult result{3, 7};
    uint64_t packed;
    std::memcpy(&packed, &result, sizeof packed);
    // With domain 3 and code 7 the eight bytes read as 0x0000000700000003 on a little-endian
    // machine. Swapping the two fields would break callers that take the record as one 64-bit
    // value.
    EXPECT_EQ(packed, (uint64_t{7} << 32) | 3u);  // domain in the low half
    EXPECT_EQ(sizeof(TVMTVCHiddenCreationInfo), 32u);
    // Offsets are pinned as well as sizes, since a field moved inside a record can leave its size
    // unchanged.
    EXPECT_EQ(offsetof(TVMTVCOpenControl, requireUnmarkedReadOnly), 24u);
    EXPECT_EQ(offsetof(TVMTVCProbeInfo, busyMarkAvailable), 36u);
    EXPECT_EQ(offsetof(TVMNTFSOpenDiagnostic, mftRecord), 24u);
    EXPECT_EQ(sizeof(TVMTVCBorrowedCredential), 32u);
}

TEST(CallFrame, NoExceptionPassesTheInterface) {
    using tessarine::bridge::guardedCall;
    EXPECT_EQ(guardedCall([]() -> TVMTVCResult { throw std::bad_alloc(); }), (TVMTVCResult{1, ENOMEM}));
    EXPECT_EQ(guardedCall([]() -> TVMTVCResult { throw std::runtime_error("x"); }), (TVMTVCResult{1, EIO}));
    // An int is not derived from std::exception, so this passes only if the guard also has a
    // catch-all.
    EXPECT_EQ(guardedCall([]() -> TVMTVCResult { throw 7; }), (TVMTVCResult{1, EIO}));
    EXPECT_EQ(guardedCall([] { return TVMTVCResult{2, 14}; }), (TVMTVCResult{2, 14}));
}

}  // namespace
