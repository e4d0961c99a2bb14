/*
 * Checks the mark that names the computer using a container, from fitting and decoding its text to
 * reading it from a file, along with key block backups and the sink that receives them. The text
 * and sink tests need no container, while the MarkedContainer tests share one for the whole suite.
 * Refusals are part of what is tested: changes in the read-only edition, calls on the main thread
 * and descriptors of the wrong type.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <functional>

#include "base/errors/platform_error.h"
#include "engine/interface/errors/tvc_sector_failure.h"
#include "engine/interface/policy/storage_build_policy_error.h"
#include "engine/interface/sources/tvc_sources.h"
#include "engine/session/storage_session.h"
#include "platform/log/unified_log.h"
#include "tests/engine/interface/support/container_fixture.h"
#include "tests/support/interface_support.h"
#include "tests/support/thrown_error_code.h"
#include "tests/support/unified_log_capture.h"

namespace tessarine {
namespace {

using testing::thrownErrorCode;

struct FitCase {
    const char* proposed;
    uint32_t capacity;
    const char* fitted;  // none: the error below
    int error;
};

// The result is the longest run of whole characters from the start that fits, counted in UTF-16
// units. "abe" with a combining accent has 4 units; at capacity 3 the e and its accent go
// together, leaving "ab". If not even the first character fits, the call fails instead of
// returning an empty name, though an empty proposal stays empty. Capacities 0 and 15 are refused,
// while 14 is accepted.
TEST(BusiedName, FitsWholeGraphemeClustersIntoTheCapacity) {
    const FitCase cases[] = {
        {"office-laptop", 7, "office-", 0},
        {"office-laptop", 14, "office-laptop", 0},
        {"", 7, "", 0},
        {"ab\u00e9", 3, "ab\u00e9", 0},
        {"abe\u0301", 3, "ab", 0},             // e + combining acute is one character
        {"a\U0001F1E9\U0001F1EA", 4, "a", 0},  // a flag is four UTF-16 units
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 7, nullptr, ENAMETOOLONG},  // a family of 8 units
        {"host", 0, nullptr, EINVAL},
        {"host", 15, nullptr, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.proposed) + " at " + std::to_string(c.capacity));
        if (c.fitted) {
            EXPECT_EQ(StorageSession::fittedBusiedName(c.proposed, c.capacity), c.fitted);
        } else {
            EXPECT_EQ(thrownErrorCode([&] { StorageSession::fittedBusiedName(c.proposed, c.capacity); }), c.error);
        }
    }
}

TEST(BusiedName, MarkBufferReadsUpToNulAndTrimsControls) {
    using namespace std::string_literals;
    // The s suffix makes a std::string that keeps the embedded NUL; a plain literal would already
    // end there and test nothing.
    EXPECT_EQ(StorageSession::markText("host\0more"s), "host");
    // When trimming leaves no text, the answer is no mark at all, not an empty one.
    EXPECT_EQ(StorageSession::markText("\t\n"s), std::nullopt);
    EXPECT_EQ(StorageSession::markText("\u200Bhost\n"s), "host");
    // A byte that is not valid UTF-8 becomes the replacement character, so a damaged mark can
    // still be shown.
    EXPECT_EQ(StorageSession::markText("a\xFF"s), "a\uFFFD");
}

class MarkedContainer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { container = new interface_test::FixtureContainer("pw", false, false); }
    static void TearDownTestSuite() { delete container; }
    // Created once and kept across the tests of the suite, so a mark set by one test stays for the
    // next. The test that expects no mark has to run before anything sets one.
    static interface_test::FixtureContainer* container;
};
interface_test::FixtureContainer* MarkedContainer::container = nullptr;

TEST_F(MarkedContainer, MarkIsReadAndFittedToTheStorage) {
    EXPECT_EQ(StorageSession::busiedName(container->path()), std::nullopt);
    container->mark("office-laptop");
    EXPECT_EQ(StorageSession::busiedName(container->path()), "office-laptop");
    interface_test::Descriptor fd(container->path());
    uint32_t capacity = 0;
    ASSERT_EQ(tvm_tvc_busy_name_capacity(fd.get(), &capacity), (TVMTVCResult{0, 0}));
    // The expected text follows the capacity read from the container. Cutting by bytes is right
    // here because each ASCII letter is one UTF-16 unit, and a capacity above 13 leaves the name
    // whole.
    EXPECT_EQ(StorageSession::normalizedBusiedName(container->path(), "office-laptop"),
              std::string("office-laptop").substr(0, capacity));
}

TEST_F(MarkedContainer, LocalReaderRefusesChangesAndTheMainThread) {
    // True just for the read-only edition's refusal: a policy error of another kind or no
    // exception gives false, and other exception types escape.
    auto refusedByEdition = [](const std::function<void()>& body) {
        try {
            body();
        } catch (const StorageBuildPolicyError& error) {
            return error.kind() == StorageBuildPolicyError::Kind::readOnlyEdition;
        }
        return false;
    };
    EXPECT_TRUE(refusedByEdition([] { StorageSession::setBusiedName(container->path(), "x"); }));
    EXPECT_TRUE(refusedByEdition([] { StorageSession::changePassword(container->path(), "pw", "new"); }));
    EXPECT_TRUE(refusedByEdition([] { StorageSession::removePassword(container->path(), "pw"); }));
    // Stands in until the end of the test, so the edition checks above run before it takes effect.
    testing::ScopedMainThread mainThread;
    interface_test::Descriptor fd(container->path());
    EXPECT_EQ(thrownErrorCode([&] { StorageSession::keyBlockBackup(fd.get(), std::nullopt, {}, nullptr); }), EDEADLK);
    EXPECT_EQ(thrownErrorCode([&] { StorageSession::normalizedBusiedName(fd.get(), "host"); }), EDEADLK);
}

// Reading the mark goes through the C interface's checked reader: the main
// thread and descriptors that are not regular files are refused with its
// result, and the bridge failure (not an invented engine answer) is logged.
TEST_F(MarkedContainer, MarkReadRefusesTheMainThreadAndUnvettedDescriptors) {
    // Turns the thrown failure back into a result pair, so that domain and code are compared
    // together; {0, 0} means nothing was thrown.
    auto bridgeResult = [](const std::function<void()>& body) -> TVMTVCResult {
        try {
            body();
        } catch (const TVCSectorFailure& failure) {
            return {failure.domain, failure.code};
        }
        return {0, 0};
    };
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    {
        // The capture lives in this block alone, so the count of one line covers just the refused
        // pipe read.
        UnifiedLogCapture capture;
        EXPECT_EQ(bridgeResult([&] { StorageSession::busiedName(pipeEnds[0]); }), (TVMTVCResult{1, EOPNOTSUPP}));
        auto lines = capture.messages();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("stage=busyMarkRead"), std::string::npos) << lines[0];
        // The line must say that the SDK was not called, so that the refusal is not mistaken for
        // an engine answer.
        EXPECT_NE(
            lines[0].find("original_sdk_return=not_called result_domain=1 result_code=" + std::to_string(EOPNOTSUPP)),
            std::string::npos)
            << lines[0];
    }
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    interface_test::Descriptor fd(container->path());
    testing::ScopedMainThread mainThread;
    EXPECT_EQ(bridgeResult([&] { StorageSession::busiedName(fd.get()); }), (TVMTVCResult{1, EDEADLK}));
}

TEST(KeyBlockBackup, DeliversTheBlockOfAnUnmarkedContainer) {
    interface_test::FixtureContainer container("pw", false, false);
    interface_test::Descriptor fd(container.path());
    const uint8_t pw[] = {'p', 'w'};
    std::vector<uint8_t> backup = StorageSession::keyBlockBackup(fd.get(), std::span<const uint8_t>(pw), {}, nullptr);
    EXPECT_FALSE(backup.empty());
    // The backup is key material, so it is wiped before the vector releases its memory.
    TVCSectorErase(backup.data(), backup.size());
    const uint8_t wrong[] = {'n', 'o'};
    EXPECT_ANY_THROW(StorageSession::keyBlockBackup(fd.get(), std::span<const uint8_t>(wrong), {}, nullptr));
}

TEST(BackupSink, TakesOneDeliveryOnly) {
    StorageSession::Output output;
    const uint8_t first[] = {1, 2, 3}, second[] = {9};
    EXPECT_EQ(StorageSession::backupWriteCallback(&output, first, 3), 0);
    // The second delivery is refused and the first one's bytes stay, so a backup cannot be
    // replaced or extended.
    EXPECT_EQ(StorageSession::backupWriteCallback(&output, second, 1), 17);
    EXPECT_EQ(output.bytes, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(StorageSession::backupWriteCallback(nullptr, first, 3), 22);
    // The sink already holds a delivery, yet the answer is 22 and not 17: the length is checked
    // before the duplicate.
    EXPECT_EQ(StorageSession::backupWriteCallback(&output, first, 0), 22);
    EXPECT_EQ(StorageSession::backupWriteCallback(&output, first, 8 * 1024 * 1024 + 1), 22);
}

}  // namespace
}  // namespace tessarine
