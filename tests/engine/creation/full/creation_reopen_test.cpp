/*
 * Checks what happens when a storage has been created but cannot be opened again. A linker wrap
 * puts a switchable function in front of the open call, and RefusedReopening turns the refusal on
 * for one scope. On the rename route the folder must end up empty. On the exFAT route the
 * published copy stays, so the error has to name it and carry the first cause.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

#include "base/errors/platform_error.h"
#include "engine/container/api/storage_api.h"
#include "engine/interface/errors/storage_error.h"
#include "engine/session/storage_session.h"
#include "tests/engine/creation/full/creation_fixture.h"
#include "tests/support/scoped_file_system_type_name.h"

namespace {
// Atomic, so the wrapper may read it from whichever thread does the opening.
std::atomic<bool> refuseReopening{false};
}

// With the linker's --wrap option, calls to the symbol go to __wrap_ and the real function is
// reached as __real_. The rest of each name must match the mangled symbol exactly, and extern "C"
// keeps it from being mangled again.
extern "C" int32_t __real__Z18storage_apple_openiPKchPK24StorageProgressCallbacks(
    int fd, const char* password, uint8_t readOnly, const StorageProgressCallbacks* progress);
extern "C" int32_t __wrap__Z18storage_apple_openiPKchPK24StorageProgressCallbacks(
    int fd, const char* password, uint8_t readOnly, const StorageProgressCallbacks* progress) {
    // Refuses before the real function runs, so the descriptor is not touched.
    if (refuseReopening) return -2;
    return __real__Z18storage_apple_openiPKchPK24StorageProgressCallbacks(fd, password, readOnly, progress);
}

namespace tessarine {
namespace {

// Resetting in the destructor clears the flag even when a test leaves early through an exception
// or a failed assertion. Scopes must not be nested, since the inner one would switch the refusal
// off.
struct RefusedReopening {
    RefusedReopening() { refuseReopening = true; }
    ~RefusedReopening() { refuseReopening = false; }
};

TEST(CreationReopening, FailureLeavesNothingOnRenameRoutesAndNamesTheExFATCopy) {
    creation_test::ShmFolder folder;
    {
        RefusedReopening refused;
        EXPECT_THROW(StorageSession::create(folder.file("new.tva"), "pw", 0, nullptr, false, nullptr), StorageError);
    }
    EXPECT_TRUE(creation_test::namesIn(folder.path()).empty());

    ScopedFileSystemTypeName type([](int, std::string& name) {
        name = "exfat";
        return 0;
    });
    auto owner = std::make_shared<creation_test::RecordingOwnership>();
    RefusedReopening refused;
    try {
        StorageSession::create(folder.file("new.tva"), "pw", 0, nullptr, false, owner);
        FAIL() << "reopened";
    } catch (const PlatformError& error) {
        // The path must be in the text because the file is still there and the caller has to be
        // able to find it.
        EXPECT_NE(error.description().find(folder.file("new.tva")), std::string::npos) << error.description();
        ASSERT_TRUE(error.underlying());
        EXPECT_NE(dynamic_cast<const StorageError*>(error.underlying().get()), nullptr);
    }
    EXPECT_EQ(creation_test::namesIn(folder.path()), (std::set<std::string>{"new.tva"}));
    // No removeCreated: the refusal comes after the copy was published, so the calls are those of
    // a successful publication.
    EXPECT_EQ(owner->calls, (std::vector<std::string>{"begin", "claim", "release", "release"}));
}

}  // namespace
}  // namespace tessarine
