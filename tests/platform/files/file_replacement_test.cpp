#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/files/file_replacement.h"
#include "platform/files/unique_fd.h"
#include "platform/files/write_all.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

mode_t modeOf(const std::string& path) {
    struct stat facts {};
    return ::stat(path.c_str(), &facts) == 0 ? facts.st_mode & 07777 : 0;
}

TEST(FileReplacement, ReplacesWholeWithTheModeAskedAndLeavesNothingBeside) {
    testing::TemporaryFolder folder;
    const UniqueFd fd(::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    std::ofstream(folder.file("record")) << "old";
    // A crash's leftover under the temporary's name goes first.
    std::ofstream(folder.file("record.new")) << "half";
    const mode_t umask = ::umask(077);
    const struct {
        const char* name;
        FileReplacement how;
        mode_t mode;
    } rows[] = {
        {"private, folder synced", {.syncFolder = true}, 0600},
        {"readable by all, despite the umask", {.mode = 0644}, 0644},
        {"over a leftover temporary", {.temporary = "record.new"}, 0600},
    };
    for (const auto& row : rows) {
        const std::string bytes = std::string(row.name) + std::string(70000, 'x');
        EXPECT_EQ(replaceFileAt(fd.get(), "record", bytes, row.how), 0) << row.name;
        EXPECT_EQ(contentOf(folder.file("record")), bytes) << row.name;
        EXPECT_EQ(modeOf(folder.file("record")), row.mode) << row.name;
    }
    ::umask(umask);
    EXPECT_EQ(namesIn(folder.path()), std::set<std::string>{"record"});

    EXPECT_EQ(replaceFile(folder.file("by path"), "text"), 0);
    EXPECT_EQ(contentOf(folder.file("by path")), "text");
}

TEST(FileReplacement, TheOldFileStaysUntilTheRenameAndAfterAFailure) {
    testing::TemporaryFolder folder;
    std::ofstream(folder.file("record")) << "old";
    std::string seen;
    FileReplacement how{.temporary = "pending"};
    how.beforeRename = [&] { seen = contentOf(folder.file("record")) + "|" + contentOf(folder.file("pending")); };
    EXPECT_EQ(replaceFile(folder.file("record"), "new", how), 0);
    EXPECT_EQ(seen, "old|new");

    // A folder with content cannot be replaced: the error, and no temporary left.
    std::filesystem::create_directory(folder.file("busy"));
    std::ofstream(folder.file("busy/inside")) << "kept";
    EXPECT_NE(replaceFile(folder.file("busy"), "x"), 0);
    EXPECT_EQ(contentOf(folder.file("busy/inside")), "kept");
    EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{"busy", "record"}));
    EXPECT_EQ(replaceFile(folder.file("missing/record"), "x"), ENOENT);
}

TEST(WriteAll, WritesEveryByteThroughShortWritesAndReportsAFailure) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd reader(ends[0]);
    UniqueFd writer(ends[1]);
    // More than a pipe holds: the writes come back short until it is read.
    const std::string bytes(1 << 20, 'w');
    std::string got;
    std::thread drain([&] {
        char buffer[65536];
        for (ssize_t n; (n = ::read(reader.get(), buffer, sizeof buffer)) > 0;) got.append(buffer, size_t(n));
    });
    EXPECT_TRUE(writeAll(writer.get(), bytes.data(), bytes.size()));
    writer.reset();
    drain.join();
    EXPECT_EQ(got, bytes);

    errno = 0;
    EXPECT_FALSE(writeAll(-1, "x", 1));
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace tessarine
