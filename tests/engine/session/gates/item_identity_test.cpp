// Item identities as a mount reads them through the session: nonzero, the
// same in a listing and in a stat, one per item, and the same from one opening
// to the next.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include "engine/container/api/storage_api.h"
#include "engine/session/storage_session.h"
#include "tests/engine/session/session_fixture.h"

namespace tessarine {
namespace {

struct IdentityCase {
    session_test::Kind fixture;
    const char* name;
};

class ItemIdentities : public ::testing::TestWithParam<IdentityCase> {};

// Empty files own no cluster, so only their entries can tell them apart: two
// more of them, one in a directory of its own.
void addEmptyItems(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const int32_t handle = storage_apple_open(fd, "pw", 0, nullptr);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(storage_apple_createDirectory(handle, "/docs/sub"), 0);
    session_test::writeThroughEngine(handle, "/docs/empty.txt", {});
    session_test::writeThroughEngine(handle, "/docs/sub/empty.txt", {});
    EXPECT_EQ(storage_apple_close(handle), 0);
    ::close(fd);
}

// Every item below `directory` by path, with the identity its listing gave.
void listIdentities(const StorageSession& session, const std::string& directory, std::map<std::string, uint64_t>& out) {
    for (const StorageEntry& entry : session.list(directory)) {
        const std::string path = (directory == "/" ? "" : directory) + "/" + entry.name;
        out[path] = entry.identity;
        if (entry.isDirectory()) listIdentities(session, path, out);
    }
}

TEST_P(ItemIdentities, ListingAndStatAgreeAndLastFromOneOpeningToTheNext) {
    session_test::FilledStorage storage(GetParam().fixture);
    addEmptyItems(storage.path());
    std::map<std::string, uint64_t> listed;
    {
        StorageSession session(storage.path(), "pw", true);
        listIdentities(session, "/", listed);
        ASSERT_EQ(listed.size(), 6u);
        for (const auto& [path, identity] : listed) {
            auto entry = session.stat(path);
            ASSERT_TRUE(entry) << path;
            EXPECT_EQ(entry->identity, identity) << path;
        }
        // The root has no entry of its own.
        EXPECT_EQ(session.stat("/")->identity, 0u);
    }
    std::set<uint64_t> distinct;
    for (const auto& [path, identity] : listed) distinct.insert(identity);
    for (const auto& [path, identity] : listed) {
        EXPECT_NE(identity, 0u) << path;
        EXPECT_LT(identity, uint64_t(1) << 62) << path;
    }
    EXPECT_EQ(distinct.size(), listed.size()) << "two items share an identity";

    StorageSession again(storage.path(), "pw", true);
    std::map<std::string, uint64_t> relisted;
    listIdentities(again, "/", relisted);
    EXPECT_EQ(relisted, listed);
}

INSTANTIATE_TEST_SUITE_P(Storages, ItemIdentities,
                         ::testing::Values(IdentityCase{session_test::Kind::archive, "archive"},
                                           IdentityCase{session_test::Kind::fat, "FAT"},
                                           IdentityCase{session_test::Kind::exfat, "exFAT"},
                                           IdentityCase{session_test::Kind::ntfs, "NTFS"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessarine
