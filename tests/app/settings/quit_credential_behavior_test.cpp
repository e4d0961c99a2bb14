// The two quit behaviours, read from a real defaults file.

#include <gtest/gtest.h>

#include "app/settings/quit_credential_behavior.h"
#include "platform/defaults/user_defaults.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

// Puts values into a defaults file in a temporary folder, checks what the storage and cloud
// readers make of them, and then calls the text parser directly. The parser answers nullopt for
// text it does not know, while both readers turn a missing, misspelt or non-string value into
// disconnect, so just the exact text logOut selects the other behaviour.
TEST(QuitCredentialBehaviorTest, OnlyTheExactTextLogOutReadsAsLogOut) {
    const std::vector<std::pair<std::optional<nlohmann::json>, QuitCredentialBehavior>> rows = {
        {"logOut", QuitCredentialBehavior::logOut},
        {"logout", QuitCredentialBehavior::disconnect},
        {"LOGOUT", QuitCredentialBehavior::disconnect},
        {" logOut", QuitCredentialBehavior::disconnect},
        {"", QuitCredentialBehavior::disconnect},
        {"disconnect", QuitCredentialBehavior::disconnect},
        {1, QuitCredentialBehavior::disconnect},
        {true, QuitCredentialBehavior::disconnect},
        {nlohmann::json::array({"logOut"}), QuitCredentialBehavior::disconnect},
        {std::nullopt, QuitCredentialBehavior::disconnect},
    };
    testing::TemporaryFolder folder;
    UserDefaults defaults(folder.file("defaults.json"));
    // One defaults object serves all rows, so each row has to overwrite or remove what the row
    // before it left under both keys.
    for (const auto& [stored, expected] : rows) {
        SCOPED_TRACE(stored ? stored->dump() : "missing");
        for (const char* key : {kStorageQuitCredentialBehaviorKey, kCloudQuitCredentialBehaviorKey}) {
            if (stored) {
                defaults.set(key, *stored);
            } else {
                // The missing row comes last, so this deletes the array stored by the previous
                // row.
                defaults.remove(key);
            }
        }
        EXPECT_EQ(storageQuitCredentialBehavior(defaults), expected);
        EXPECT_EQ(cloudQuitCredentialBehavior(defaults), expected);
    }
}

TEST(QuitCredentialBehaviorTest, EachKeyIsReadOnItsOwn) {
    testing::TemporaryFolder folder;
    UserDefaults defaults(folder.file("defaults.json"));
    // The storage key stays unset, so a reader using the wrong key would fail one of the two
    // checks.
    defaults.set(kCloudQuitCredentialBehaviorKey, "logOut");
    EXPECT_EQ(storageQuitCredentialBehavior(defaults), QuitCredentialBehavior::disconnect);
    EXPECT_EQ(cloudQuitCredentialBehavior(defaults), QuitCredentialBehavior::logOut);
}

TEST(QuitCredentialBehaviorTest, RawValuesRoundTripExactly) {
    EXPECT_EQ(quitCredentialBehavior("logOut"), QuitCredentialBehavior::logOut);
    EXPECT_EQ(quitCredentialBehavior("disconnect"), QuitCredentialBehavior::disconnect);
    EXPECT_EQ(quitCredentialBehavior("Disconnect"), std::nullopt);
    EXPECT_EQ(quitCredentialBehavior(""), std::nullopt);
}

}  // namespace
}  // namespace tessarine
