/*
 * Pins down how a caught exception becomes a process exit code and a failure code made of a word
 * and a number. The first test covers the two failure enums, which are thrown as plain values. The
 * other two cover platform errors and everything else, once for the exit code and once for the
 * word. The two results follow different rules: the exit code searches the chain of underlying
 * errors, while the word looks at the outermost error only.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "app/protection/storage_guard_client.h"
#include "app/protection/storage_guard_failure_codes.h"
#include "base/errors/cancellation_error.h"
#include "base/errors/platform_error.h"
#include "guard/protocol/operation_failure.h"

namespace tessarine {
namespace {

// Chains are built from the inside out: the innermost call leaves the underlying error null, and
// each outer call takes the finished inner one.
std::shared_ptr<const Error> nested(const char* domain, int code, std::shared_ptr<const Error> underlying = nullptr) {
    return std::make_shared<PlatformError>(domain, code, std::nullopt, std::move(underlying));
}

// make_exception_ptr copies by static type, so without the cast the copy would not be a
// PlatformError. The pointer must be non-null and really hold a PlatformError, as the results of
// nested do.
std::exception_ptr thrown(const std::shared_ptr<const Error>& error) {
    return std::make_exception_ptr(static_cast<const PlatformError&>(*error));
}

std::exception_ptr posixError(int code) { return std::make_exception_ptr(PlatformError::posix(code)); }
std::exception_ptr cocoaError(int code) { return std::make_exception_ptr(PlatformError(kCocoaErrorDomain, code)); }

TEST(StorageGuardFailureClasses, ClientAndOperationFailures) {
    using Operation = StorageGuardOperationFailure;
    using Client = StorageGuardClientFailure;
    // unmountRequired is the only failure in either table that exits with 0.
    const std::pair<Operation, int> operations[] = {
        {Operation::invalidSelection, 7}, {Operation::changed, 8},     {Operation::unavailable, 10},
        {Operation::unmountRequired, 0},  {Operation::unsupported, 6}, {Operation::notConsumed, 11},
        {Operation::crossVolume, 1},
    };
    for (const auto& [failure, expected] : operations) {
        EXPECT_EQ(storageGuardExitCode(std::make_exception_ptr(failure)), expected) << caseName(failure);
        // The prefix keeps the enums apart: both have a case named unavailable and both exit with
        // 10, but the words are operation_unavailable and client_unavailable. The number stays 0
        // for enum failures.
        EXPECT_EQ(storageGuardFailureCode(std::make_exception_ptr(failure)),
                  (StorageGuardFailureCode{std::string("operation_") + caseName(failure), 0}));
    }
    const std::pair<Client, int> clients[] = {
        {Client::unavailable, 10}, {Client::invalidReply, 10}, {Client::authorizationDenied, 9},
        {Client::conflict, 8},     {Client::timedOut, 10},
    };
    for (const auto& [failure, expected] : clients) {
        EXPECT_EQ(storageGuardExitCode(std::make_exception_ptr(failure)), expected) << caseName(failure);
        EXPECT_EQ(storageGuardFailureCode(std::make_exception_ptr(failure)),
                  (StorageGuardFailureCode{std::string("client_") + caseName(failure), 0}));
    }
    // The loops build the expected word with caseName, so a changed spelling there could pass
    // unnoticed. These two literals fix the spelling itself.
    EXPECT_EQ(storageGuardFailureCode(std::make_exception_ptr(Operation::unmountRequired)).word,
              "operation_unmountRequired");
    EXPECT_EQ(storageGuardFailureCode(std::make_exception_ptr(Client::timedOut)).word, "client_timedOut");
}

// Different domains can share an exit code: ENOENT, Cocoa 4 and Cocoa 260 all give 8. A Cocoa 512
// with ENOENT beneath it also gives 8, taken from the nested error. Whatever is not recognised
// ends as 11, including cancellation.
TEST(StorageGuardFailureClasses, PlatformErrorsByDomainCodeAndChain) {
    struct Row {
        // May be empty. Rethrowing an empty exception_ptr is undefined, so that row expects 11
        // from a check made before any rethrow.
        std::exception_ptr error;
        int expected;
        // Names the row when it fails, as an exception_ptr has no readable form.
        const char* what;
    } rows[] = {
        {posixError(EPERM), 2, "EPERM"},
        {posixError(EACCES), 2, "EACCES"},
        {posixError(ENOENT), 8, "ENOENT"},
        {posixError(ESTALE), 8, "ESTALE"},
        {posixError(EEXIST), 4, "EEXIST"},
        {posixError(EXDEV), 1, "EXDEV"},
        {posixError(EROFS), 3, "EROFS"},
        {posixError(ENOTSUP), 5, "ENOTSUP"},
        {posixError(ENOSYS), 5, "ENOSYS"},
        {posixError(EIO), 11, "EIO without an underlying error"},
        {cocoaError(4), 8, "no such file"},
        {cocoaError(260), 8, "read: no such file"},
        {cocoaError(257), 2, "read: no permission"},
        {cocoaError(513), 2, "write: no permission"},
        {cocoaError(516), 4, "write: exists"},
        {cocoaError(642), 3, "write: read-only volume"},
        {thrown(nested(kCocoaErrorDomain, 512, nested(kPOSIXErrorDomain, ENOENT))), 8, "POSIX 2 under Cocoa 512"},
        // The error and three nested ones are looked at; a fifth is not.
        {thrown(nested("A", 1, nested("B", 1, nested("C", 1, nested(kPOSIXErrorDomain, EROFS))))), 3, "fourth"},
        {thrown(nested("A", 1, nested("B", 1, nested("C", 1, nested("D", 1, nested(kPOSIXErrorDomain, EROFS)))))), 11,
         "fifth"},
        {thrown(nested("A", 1, nested("B", 1, nested("C", 1, nested("D", 1, nested("E", 1)))))), 11, "five unknown"},
        {std::make_exception_ptr(std::system_error(EXDEV, std::generic_category())), 1, "system error"},
        {std::make_exception_ptr(CancellationError()), 11, "cancellation"},
        {std::make_exception_ptr(std::runtime_error("x")), 11, "not a platform error"},
        {std::exception_ptr(), 11, "no error"},
    };
    for (const auto& row : rows) EXPECT_EQ(storageGuardExitCode(row.error), row.expected) << row.what;
}

// Cancellation has a word of its own here, although its exit code is the same 11 as for an unknown
// exception. A platform error in one of the three listed system domains keeps its domain and code,
// negative codes included.
TEST(StorageGuardFailureClasses, FailureWordsOfOtherErrors) {
    struct Row {
        std::exception_ptr error;
        // For the domain "Other" the code 3 is dropped as well, giving "other" and 0.
        StorageGuardFailureCode expected;
    } rows[] = {
        {std::make_exception_ptr(CancellationError()), {"cancelled", 0}},
        {posixError(EEXIST), {"NSPOSIXErrorDomain", EEXIST}},
        {cocoaError(516), {"NSCocoaErrorDomain", 516}},
        {std::make_exception_ptr(PlatformError("NSOSStatusErrorDomain", -60005)), {"NSOSStatusErrorDomain", -60005}},
        // Only the error itself counts, not what lies under it.
        {thrown(nested("Other", 3, nested(kPOSIXErrorDomain, ENOENT))), {"other", 0}},
        {std::make_exception_ptr(std::runtime_error("x")), {"other", 0}},
    };
    for (const auto& row : rows) EXPECT_EQ(storageGuardFailureCode(row.error), row.expected) << row.expected.word;
}

}  // namespace
}  // namespace tessarine
