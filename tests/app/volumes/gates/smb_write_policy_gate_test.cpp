#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>

#include "app/volumes/smb_write_policy.h"
#include "engine/interface/policy/storage_build_policy_error.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/scoped_file_system_type_name.h"

namespace tessarine {
namespace {

// In the localReader edition no storage file may be changed: the check
// refuses before it asks the file system or reads the setting, even for a
// local file the setting would allow.
TEST(SMBWritePolicyGate, RequireWritableRefusesBeforeLookingAtTheFile) {
    testing::VolumeTestFolder folder;
    const std::string file = folder.path() + "/s.tvc";
    std::ofstream(file) << "x";
    UserDefaults(folder.path() + "/defaults.json").set(UserDefaults::kAllowSMBStorageWrites, true);
    auto typeAsked = std::make_shared<std::atomic<int>>(0);
    ScopedFileSystemTypeName type([typeAsked](int, std::string& name) {
        typeAsked->fetch_add(1);
        name = "smbfs";
        return 0;
    });
    int defaultsAsked = 0;
    const DefaultsProvider defaults = [&] {
        ++defaultsAsked;
        return UserDefaults(folder.path() + "/defaults.json");
    };
    for (const std::string& path : {file, folder.path() + "/none.tvc"}) {
        bool readOnlyEdition = false;
        try {
            requireWritable(path, defaults);
        } catch (const StorageBuildPolicyError& error) {
            readOnlyEdition = error.kind() == StorageBuildPolicyError::Kind::readOnlyEdition;
        }
        EXPECT_TRUE(readOnlyEdition) << path;
    }
    EXPECT_EQ(typeAsked->load(), 0);
    EXPECT_EQ(defaultsAsked, 0);
    EXPECT_FALSE(smbWritesAllowed(defaults));
    EXPECT_EQ(defaultsAsked, 0);
}

}  // namespace
}  // namespace tessarine
