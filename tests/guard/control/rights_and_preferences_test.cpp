/*
 * Checks three root-side pieces against real files and fixed clock values: the saved protection
 * switch, the rules file for authorization rights, and the check of a client's authorization form.
 * The file tests plant text in a temporary folder, call the code under test, then compare either
 * the bytes left behind or the failure thrown. The form test needs no root and no files, as its
 * peer and times are plain arguments.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "guard/control/authorization_rights.h"
#include "guard/control/machine_preferences.h"
#include "guard/control/storage_guard_control_failure.h"
#include "tests/support/interface_support.h"

namespace tessarine {
namespace {

using testing::TemporaryFolder;

std::string wholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Turns a thrown StorageGuardControlError into a value to compare. An empty result means the call
// returned normally, so comparing it with a failure also fails when nothing was thrown. Other
// exception types pass through and fail the test.
template <class Call>
std::optional<StorageGuardControlFailure> controlFailureOf(Call&& call) {
    try {
        call();
    } catch (const StorageGuardControlError& error) {
        return error.failure;
    }
    return std::nullopt;
}

class GuardStateFiles : public ::testing::Test {
protected:
    // Skipping here keeps the test body from running at all.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the preference store and the rights are root's";
    }
    TemporaryFolder folder;
};

TEST_F(GuardStateFiles, PreferenceStoreReadsOffWhenMissingAndRefusesAnythingButAFlag) {
    StorageGuardMachinePreferences preferences(folder.path());
    EXPECT_FALSE(preferences.read());
    preferences.write(true);
    EXPECT_TRUE(preferences.read());
    EXPECT_EQ(wholeFile(folder.file("preferences.json")), R"({"TVMProtectStorageFiles":true})");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the next read. The number 1 is valid JSON but no boolean, so it is malformed;
    // text that does not parse at all gives preferencesUnavailable instead.
    std::ofstream(folder.file("preferences.json")) << R"({"TVMProtectStorageFiles":1})";
    EXPECT_EQ(controlFailureOf([&] { preferences.read(); }), StorageGuardControlFailure::malformedPreference);
    std::ofstream(folder.file("preferences.json")) << "not json";
    EXPECT_EQ(controlFailureOf([&] { preferences.read(); }), StorageGuardControlFailure::preferencesUnavailable);

    // The file still holds "not json", yet the failure differs from the one just above: the thread
    // is judged before the content. Declared last because it affects every read until the test
    // ends.
    testing::ScopedMainThread main;
    EXPECT_EQ(controlFailureOf([&] { preferences.read(); }), StorageGuardControlFailure::wrongExecutionContext);
}

TEST_F(GuardStateFiles, RightsAreDefinedOnceAndAForeignRuleIsNeverOverwritten) {
    defineAuthorizationRight(folder.path(), kModifyProtectionRight);
    defineAuthorizationRight(folder.path(), kPerformFileOperationRight);
    const std::string defined = wholeFile(folder.file("rights.json"));
    // Repeating the first right after the second must leave both entries byte for byte as they
    // were.
    defineAuthorizationRight(folder.path(), kModifyProtectionRight);
    EXPECT_EQ(wholeFile(folder.file("rights.json")), defined);

    // Each rule departs from the accepted one in a single point: a timeout of 300 instead of 60,
    // the group staff instead of admin, and no "shared" key.
    const std::string foreignRules[] = {
        R"({"class":"user","group":"admin","shared":false,"timeout":300,"allow-root":false})",
        R"({"class":"user","group":"staff","shared":false,"timeout":60,"allow-root":false})",
        R"({"class":"user","group":"admin","timeout":60,"allow-root":false})",
    };
    for (const auto& foreign : foreignRules) {
        const std::string text = std::string(R"({")") + kModifyProtectionRight + R"(":)" + foreign + "}";
        std::ofstream(folder.file("rights.json")) << text;
        EXPECT_EQ(controlFailureOf([&] { defineAuthorizationRight(folder.path(), kModifyProtectionRight); }),
                  StorageGuardControlFailure::authorizationUnavailable)
            << foreign;
        EXPECT_EQ(wholeFile(folder.file("rights.json")), text) << "left byte for byte";
    }
    // All five expected values match here, so the extra "created" key does not make the rule
    // foreign.
    std::ofstream(folder.file("rights.json"))
        << std::string(R"({")") + kModifyProtectionRight +
               R"(":{"class":"user","group":"admin","shared":false,"timeout":60,"allow-root":false,"created":1}})";
    EXPECT_FALSE(controlFailureOf([&] { defineAuthorizationRight(folder.path(), kModifyProtectionRight); }));
}

TEST(GuardAuthorization, OnlyAFreshFormOfThePeersProcessForThatRightCountsAndNeverRoots) {
    const StorageGuardAuthorizationPeer user{1000, 4242, 777};
    const uint64_t made = 5'000'000'000ull;
    const auto form = StorageGuardAuthorizationForm::make(kModifyProtectionRight, 4242, 777, made, 99);
    EXPECT_TRUE(checkAuthorization(form, kModifyProtectionRight, user, made + 1));
    EXPECT_TRUE(checkAuthorization(form, kModifyProtectionRight, {65534, 4242, 777}, made + 1)) << "any user";
    EXPECT_FALSE(checkAuthorization(form, kModifyProtectionRight, {0, 4242, 777}, made + 1)) << "root";
    EXPECT_FALSE(checkAuthorization(form, kPerformFileOperationRight, user, made + 1)) << "another right";
    EXPECT_FALSE(checkAuthorization(form, kModifyProtectionRight, {1000, 4243, 777}, made + 1)) << "another pid";
    EXPECT_FALSE(checkAuthorization(form, kModifyProtectionRight, {1000, 4242, 778}, made + 1)) << "another start";
    // The lifetime's end is exclusive: an age of exactly the lifetime is already too old.
    EXPECT_FALSE(checkAuthorization(form, kModifyProtectionRight, user,
                                    made + StorageGuardAuthorizationForm::kLifetimeNanoseconds))
        << "60 s old";
    EXPECT_FALSE(checkAuthorization(form, kModifyProtectionRight, user, made - 1)) << "made in the future";
    EXPECT_FALSE(checkAuthorization(StorageGuardAuthorizationForm::make("", 4242, 777, made, 99),
                                    kModifyProtectionRight, user, made + 1))
        << "a form holding no right";
    // Lengths on both sides of 32, and none at all; the bytes kept are those of the form accepted
    // above, so length alone decides.
    for (size_t length : {0, 31, 33}) {
        std::vector<uint8_t> wrong(form.begin(), form.end());
        wrong.resize(length);
        EXPECT_FALSE(checkAuthorization(wrong, kModifyProtectionRight, user, made + 1)) << length;
    }
    // The same arguments passed in the first check; on the main thread the answer is a plain
    // refusal, not an exception.
    testing::ScopedMainThread main;
    EXPECT_FALSE(checkAuthorization(form, kModifyProtectionRight, user, made + 1));
}

}  // namespace
}  // namespace tessarine
