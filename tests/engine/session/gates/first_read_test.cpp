// A file's first read by its path: a small file read to its end is read and
// closed in one turn, anything else is opened for the reads to come.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/interface/errors/storage_error.h"
#include "engine/session/storage_session.h"
#include "tests/engine/session/session_fixture.h"

namespace tessarine {
namespace {

using session_test::Kind;

constexpr size_t kSmallBytes = 5000;
// Within one cluster of the exFAT image (4 KiB), and of the FAT image's too
// (512 bytes): a container's volume gives their bytes after the turn,
// without the locks.
constexpr size_t kClusterBytes = 3000;
constexpr size_t kSectorBytes = 500;
constexpr size_t kEdgeBytes = size_t(StorageSession::kOneTurnRead);

session_test::ExtraFiles firstReadFiles() {
    return {{"/docs/small.bin", session_test::pattern(kSmallBytes, 3)},
            {"/docs/one.bin", session_test::pattern(kClusterBytes, 5)},
            {"/docs/tiny.bin", session_test::pattern(kSectorBytes, 6)},
            {"/docs/edge.bin", session_test::pattern(kEdgeBytes, 4)}};
}

class FirstRead : public ::testing::TestWithParam<Kind> {};

TEST_P(FirstRead, ReadsASmallFileInOneTurnAndOpensAnyOtherForItsReads) {
    session_test::FilledStorage storage(GetParam(), firstReadFiles());
    StorageSession session(storage.path(), "pw", true);
    struct Case {
        const char* path;
        size_t size;
        uint8_t seed;
        uint64_t offset;
        int64_t length;
        bool opened;  // else read to the end and closed
    };
    const Case cases[] = {
        {"/docs/small.bin", kSmallBytes, 3, 0, 128 * 1024, false},
        {"/docs/small.bin", kSmallBytes, 3, 4097, int64_t(kSmallBytes), false},
        {"/docs/small.bin", kSmallBytes, 3, 0, int64_t(kSmallBytes), false},
        {"/docs/small.bin", kSmallBytes, 3, kSmallBytes, 4096, false},
        {"/docs/small.bin", kSmallBytes, 3, 9000, 4096, false},
        {"/docs/one.bin", kClusterBytes, 5, 0, 128 * 1024, false},
        {"/docs/one.bin", kClusterBytes, 5, 1000, int64_t(kClusterBytes), false},
        {"/docs/one.bin", kClusterBytes, 5, 511, 2489, false},
        {"/docs/one.bin", kClusterBytes, 5, kClusterBytes - 1, 4096, false},
        {"/docs/tiny.bin", kSectorBytes, 6, 0, int64_t(kSectorBytes), false},
        {"/docs/tiny.bin", kSectorBytes, 6, 123, 4096, false},
        // A read that stops short of the end goes on through the handle.
        {"/docs/small.bin", kSmallBytes, 3, 0, 4096, true},
        // A file as large as one turn's bound is read as before.
        {"/docs/edge.bin", kEdgeBytes, 4, 0, 128 * 1024, true},
        {"/docs/a.bin", session_test::kFileBytes, 7, 0, 128 * 1024, true},
        {"/empty.txt", 0, 0, 0, 4096, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " @" + std::to_string(c.offset) + "+" + std::to_string(c.length));
        std::vector<uint8_t> buffer(size_t(c.length), 0xEE);
        const StorageSession::FirstRead first = session.readFirst(c.path, c.offset, buffer.data(), c.length);
        ASSERT_EQ(first.opened.has_value(), c.opened);
        const std::vector<uint8_t> expected = session_test::pattern(c.size, c.seed);
        int64_t count = first.count;
        if (first.opened) {
            EXPECT_EQ(first.count, 0);
            EXPECT_EQ(session.fileSize(*first.opened), c.size);
            count = session.read(*first.opened, c.offset, buffer.data(), c.length);
            session.closeFile(*first.opened);
        }
        const size_t wanted = c.offset < c.size ? std::min(size_t(c.length), c.size - size_t(c.offset)) : 0;
        ASSERT_EQ(count, int64_t(wanted));
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + long(wanted), expected.begin() + long(c.offset)));
    }
    // None read in one turn stays open: more of them than the engine's
    // tables hold files.
    // A close waits for no read after the turn that is not running.
    std::vector<uint8_t> buffer(kSmallBytes);
    for (int round = 0; round < 150; ++round) {
        for (const auto& [path, size] : {std::pair{"/docs/small.bin", kSmallBytes},
                                         {"/docs/one.bin", kClusterBytes},
                                         {"/docs/tiny.bin", kSectorBytes}}) {
            const StorageSession::FirstRead first = session.readFirst(path, 0, buffer.data(), int64_t(buffer.size()));
            ASSERT_FALSE(first.opened) << path << " round " << round;
            ASSERT_EQ(first.count, int64_t(size)) << path << " round " << round;
        }
    }
    EXPECT_NO_THROW(session.close());
}

TEST_P(FirstRead, AMissingFileIsNotFound) {
    session_test::FilledStorage storage(GetParam());
    StorageSession session(storage.path(), "pw", true);
    std::vector<uint8_t> buffer(4096);
    try {
        session.readFirst("/docs/none.bin", 0, buffer.data(), int64_t(buffer.size()));
        FAIL() << "a missing file was read";
    } catch (const StorageError& error) {
        EXPECT_EQ(error.kind(), StorageError::Kind::notFound);
    }
}

INSTANTIATE_TEST_SUITE_P(Storages, FirstRead, ::testing::Values(Kind::archive, Kind::fat, Kind::exfat, Kind::ntfs),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Kind::archive:
                                     return std::string("archive");
                                 case Kind::fat:
                                     return std::string("fat");
                                 case Kind::exfat:
                                     return std::string("exfat");
                                 case Kind::ntfs:
                                     return std::string("ntfs");
                             }
                             return std::string("unknown");
                         });

}  // namespace
}  // namespace tessarine
