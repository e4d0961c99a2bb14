// A gigabyte through an upload session, measured in a process of its own:
// this executable again, with the fake serving from the test's process, so
// that only the uploading side counts.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/cloudcore/dropbox_test_fixture.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

constexpr const char* kDropboxMemoryChild = "TESSARINE_DROPBOX_MEMORY_CHILD";
constexpr uint64_t kDropboxMemoryFileBytes = uint64_t(1) << 30;

long dropboxPeakResidentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return -1;
}

// The child: uploads the file named in the environment to the fake whose
// bases it names, and prints how far its peak resident set grew.
TEST(DropboxUploadMemoryChild, UploadsAndReportsThePeakGrowth) {
    const char* task = std::getenv(kDropboxMemoryChild);
    if (!task) GTEST_SKIP() << "run by DropboxUploadMemoryTest in a process of its own";
    std::istringstream fields(task);
    std::string api, content, file;
    fields >> api >> content >> file;
    CloudServiceEndpoints endpoints;
    endpoints.dropboxAPI = api;
    endpoints.dropboxContent = content;
    testing::RecordingCloudClock clock;
    const auto tokens = std::make_shared<testing::ScriptedTokenSource>();
    const std::shared_ptr<CloudHTTPClient> http = makeCloudHTTPClient({.requestTimeout = 60, .clock = &clock});
    DropboxAPIClient client(testing::FakeDropbox::kAccountID, testing::FakeDropbox::kAppKey, tokens, http, endpoints,
                            clock);
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak restarts at the current size
    const long before = dropboxPeakResidentKiB();
    const CloudProviderItem item =
        client.uploadFile(file, "/", "big.bin", CloudConflictPolicy::fail, "c", std::nullopt, {}, {});
    const long growth = dropboxPeakResidentKiB() - before;
    EXPECT_EQ(item.size, kDropboxMemoryFileBytes);
    http->close();
    std::printf("peak growth KiB: %ld\n", growth);
}

TEST(DropboxUploadMemoryTest, AGigabyteSessionKeepsThePeakWithin32MiB) {
    if (std::getenv(kDropboxMemoryChild)) GTEST_SKIP() << "the child's own run";
    testing::TemporaryFolder folder;
    const std::string file = folder.file("big.bin");
    {
        // Mostly a hole; distinct bytes at both ends and across a chunk boundary.
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t(kDropboxMemoryFileBytes)), 0);
        std::string pattern(1 << 20, '\0');
        for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = char(i * 7 + i / 4096);
        for (const off_t at : {off_t(0), off_t(8388608 - 4096), off_t(kDropboxMemoryFileBytes - pattern.size())})
            ASSERT_EQ(::pwrite(fd, pattern.data(), pattern.size(), at), ssize_t(pattern.size()));
        ::close(fd);
    }
    testing::FakeDropbox fake;
    fake.addAccessToken("OLD");
    fake.keepUploadedBytes(false);
    fake.content().keepBodies(false);
    // The sanitizer's quarantine would hold freed chunks resident in the child.
    const char* options = std::getenv("ASAN_OPTIONS");
    const std::string childOptions =
        std::string(options ? options : "") + ":quarantine_size_mb=4:thread_local_quarantine_size_kb=64";
    // The child runs its one test whole, outside the shard and results of this run.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string output =
        testing::run("env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX -u GTEST_OUTPUT ASAN_OPTIONS='" + childOptions +
                     "' " + kDropboxMemoryChild + "='" + fake.api().url("") + " " + fake.content().url("") + " " +
                     file + "' '" + self + "' --gtest_filter=DropboxUploadMemoryChild.UploadsAndReportsThePeakGrowth");
    const size_t mark = output.find("peak growth KiB: ");
    ASSERT_NE(mark, std::string::npos) << output;
    const long growth = std::stol(output.substr(mark + 17));
    EXPECT_LT(growth, 32 * 1024) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    EXPECT_EQ(fake.entry("/big.bin")["content_hash"], testing::dropboxContentHashOracle(file));
    EXPECT_EQ(fake.entry("/big.bin")["size"], kDropboxMemoryFileBytes);
}

}  // namespace
}  // namespace tessarine
