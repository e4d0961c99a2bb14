/*
 * Checks how the storage API reacts to the answers of an installed archive service table. The
 * fixture makes a real container file, resets the global script and installs kFakeServices. The
 * fakes then count calls and record arguments in that script, and the tests read it after the API
 * calls. Because openResult is read during an open, a test has to set it beforehand; TearDown puts
 * the earlier services back.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/container/api/storage_api.h"
#include "engine/container/getters/pwd_get.h"
#include "engine/container/storage/storage_funcs.h"
#include "engine/contracts/archive_services.h"
#include "engine/contracts/istorage.h"
#include "tests/engine/container/storage/fake_fat.h"
#include "tests/engine/container/storage/storage_test_support.h"

// The storage layer's use of the archive: an archive stand-in takes the file
// first, and its answers decide whether the container reader runs.
namespace {

using namespace storage_test;

struct ArchiveScript {
    int openResult = 0;
    int opens = 0;
    int creates = 0;
    std::string lastCall;
};
// Global because the fake archives are created inside the service table, which leaves a test no
// object to configure directly.
ArchiveScript script;

class FakeArchive : public iStorage {
public:
    int openStorage(const char*, cProgressActor*, uint8_t, const uint8_t*, uint32_t, uint32_t*) override {
        ++script.opens;
        // Only the successful answer provides a file system; with any other answer the object
        // stays without one.
        if (script.openResult == 0) mountEmpty();
        return script.openResult;
    }
    int createStorage(const char*, const uint8_t*, int32_t, uint64_t size, cProgressActor*) override {
        ++script.creates;
        // Size zero is the only request taken as an archive creation; any other size is refused
        // with 22 and mounts nothing.
        if (size != 0) return 22;
        mountEmpty();
        return 0;
    }
    int changePassword(const char*, const char*) override { return -1; }
    int addPublicKeyUser(const uint8_t*, uint64_t, bool) override { return -1; }
    int removePKEncSessKey(const uint8_t*, uint64_t) override { return -1; }
    bool hasExtendedBlock() override { return true; }
    int getKindCode() override { return -1; }
    int describeKeys(char*, uint64_t*) override { return -1; }
    int exportPublicKeyUsers(uint8_t*, uint32_t*) override { return -1; }
    int setBusiedName(const char*, int64_t) override { return -1; }

private:
    void mountEmpty() {
        // There is no volume behind this file system, so calls that read or write sectors must not
        // reach it. It also stays unformatted, so findOpen and openFile answer null.
        auto* empty = new FakeFat(nullptr);
        empty->driveIndex = kDriveIndexNone;
        fileSystem = empty;
    }
};

// The entries are positional and must follow the member order of ArchiveServices. The distinct
// answers 31, 32 and 33 show which entry a call reached.
const ArchiveServices kFakeServices = {
    [](iUserQuery*) -> iStorage* { return new FakeArchive(); },
    [](iChannel*, iStorage*) { return true; },  // every file carries the signature
    [](iChannel*, const char* oldPassword, const char* newPassword) {
        script.lastCall = std::string("change ") + oldPassword + " " + newPassword;
        return 31;
    },
    [](iChannel*, const char* existing, const char* added) {
        script.lastCall = std::string("add ") + existing + " " + added;
        return 32;
    },
    [](iChannel*, const char* password) {
        script.lastCall = std::string("remove ") + password;
        return 33;
    },
    [](iChannel*, char* buffer, int32_t length) {
        script.lastCall = "busied";
        return length > 0 ? (buffer[0] = 0, 0) : -1;
    },
    [](const iStorage* storage) { return dynamic_cast<const FakeArchive*>(storage) != nullptr; },
};

class ArchiveSeamTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Done before the fake services go in, so making the file does not run through them. The
        // script is reset afterwards because it outlives each test.
        createContainer(file, "pw", 256 * 1024);
        script = ArchiveScript{};
        previous = storage_setArchiveServices(kFakeServices);
    }
    void TearDown() override { storage_setArchiveServices(previous); }

    ArchiveServices previous{};
    // Constructed with the fixture and destroyed after TearDown, so the fake drivers cover the
    // whole test.
    TestDrivers drivers;
    TempFile file;
};

TEST_F(ArchiveSeamTest, TheArchiveAnswerDecidesWhetherTheContainerIsTried) {
    // The file is a real container, yet it is reported as an archive because the signature entry
    // answers true for every channel.
    EXPECT_EQ(storage_apple_getStorageType(file.open()), kStorageTypeArchive);

    script.openResult = 0;
    const int32_t archive = storage_apple_open(file.open(), "pw", 1, nullptr);
    ASSERT_GT(archive, 0);
    EXPECT_EQ(storage_apple_getOpenedStorageType(archive), kStorageTypeArchive);
    EXPECT_EQ(storage_apple_close(archive), 0);

    script.openResult = 7;  // not an archive after all
    // The answer 7 lets the open go on to the container reader, which opens the same file and
    // reports type 0.
    const int32_t container = storage_apple_open(file.open(), "pw", 1, nullptr);
    ASSERT_GT(container, 0);
    EXPECT_EQ(storage_apple_getOpenedStorageType(container), 0);
    EXPECT_EQ(storage_apple_close(container), 0);

    // These answers end the open with an error although the password fits the container: 4 becomes
    // -2 and 9 becomes -1.
    for (auto [answer, expected] : {std::pair{4, -2}, std::pair{9, -1}}) {
        script.openResult = answer;
        EXPECT_EQ(storage_apple_open(file.open(), "pw", 1, nullptr), expected) << answer;
    }
    // One open for each of the answers 0, 7, 4 and 9; asking for the storage type did not add one.
    EXPECT_EQ(script.opens, 4);
    // A getter open is a container open: the archive is never asked.
    cPwdGetReady getter("pw");
    const int32_t direct = storage_apple_openWithGetter(file.open(), &getter, 1, nullptr);
    EXPECT_GT(direct, 0);
    EXPECT_EQ(script.opens, 4);
    EXPECT_EQ(storage_apple_close(direct), 0);
}

TEST_F(ArchiveSeamTest, PasswordsAndTheMarkGoToTheArchive) {
    EXPECT_EQ(storage_apple_changePassword(file.open(), "old", "new"), 31);
    EXPECT_EQ(script.lastCall, "change old new");
    EXPECT_EQ(storage_apple_addPassword(file.open(), "old", "more"), 32);
    EXPECT_EQ(script.lastCall, "add old more");
    EXPECT_EQ(storage_apple_removePassword(file.open(), "old"), 33);
    EXPECT_EQ(script.lastCall, "remove old");
    char name[28];
    EXPECT_EQ(storage_apple_readBusiedName(file.open(), name, sizeof name), 0);
    EXPECT_EQ(script.lastCall, "busied");
}

TEST_F(ArchiveSeamTest, SizeZeroCreatesAnArchive) {
    TempFile fresh;
    const int32_t handle = storage_apple_create(fresh.open(), "pw", nullptr, 0, 0, nullptr);
    ASSERT_GT(handle, 0);
    EXPECT_EQ(script.creates, 1);
    EXPECT_EQ(storage_apple_getOpenedStorageType(handle), kStorageTypeArchive);
    EXPECT_EQ(storage_apple_close(handle), 0);

    // With an empty table the same call that gave a handle above fails.
    storage_setArchiveServices(ArchiveServices{});
    EXPECT_EQ(storage_apple_create(fresh.open(), "pw", nullptr, 0, 0, nullptr), -1) << "no archive support";
}

}  // namespace
