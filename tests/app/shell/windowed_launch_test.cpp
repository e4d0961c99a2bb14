// The windowed application's arguments: files, URLs, the launcher's and the
// file manager's actions and the notice launch.

#include <gtest/gtest.h>

#include "app/shell/windowed_launch.h"

namespace tessarine {
namespace {

TEST(WindowedLaunchTest, FilesBecomeAbsoluteFileURLsAndURLsStayAsTyped) {
    const auto parsed =
        parseWindowedArguments({"a b.tvc", "/srv/x/../c.TVA", "tessarinemount://volume-sidebar-action?x=1",
                                "file:///srv/d.tvc", kStorageGuardNoticeOption},
                               "/home/u");
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->storageGuardNotice);
    EXPECT_EQ(parsed->urls,
              (std::vector<std::string>{"file:///home/u/a%20b.tvc", "file:///srv/c.TVA",
                                        "tessarinemount://volume-sidebar-action?x=1", "file:///srv/d.tvc"}));
    EXPECT_FALSE(parsed->service);
    EXPECT_EQ(parseWindowedArguments({}, "/"), WindowedLaunchRequest{});
}

TEST(WindowedLaunchTest, ServicesNameASelectorOptionalUserDataAndFilesAfterTheSeparator) {
    const auto withData = parseWindowedArguments(
        {"--service", kStorageFileOperationServiceSelector, "rename", "--", "a.tvc", "--odd name.tvc"}, "/w");
    ASSERT_TRUE(withData);
    EXPECT_EQ(withData->service,
              (ServiceRequest{kStorageFileOperationServiceSelector, "rename", {"/w/a.tvc", "/w/--odd name.tvc"}}));
    const auto without = parseWindowedArguments({"--service", kMountServiceSelector, "--"}, "/w");
    ASSERT_TRUE(without);
    EXPECT_EQ(without->service, (ServiceRequest{kMountServiceSelector, "", {}}));
    for (const std::vector<std::string>& wrong :
         std::vector<std::vector<std::string>>{{"--service"},
                                               {"--service", "openTerminal", "--", "a.tvc"},
                                               {"--service", kMountServiceSelector, "a.tvc"},
                                               {"--service", kMountServiceSelector, "x", "y", "--", "a.tvc"},
                                               {"--bogus"},
                                               {"a.tvc", "-x"}}) {
        std::string typed;
        for (const std::string& argument : wrong) typed += argument + " ";
        SCOPED_TRACE(typed);
        EXPECT_FALSE(parseWindowedArguments(wrong, "/w"));
    }
}

TEST(WindowedLaunchTest, TheLauncherActionsStandAlone) {
    const auto open = parseWindowedArguments({kOpenStorageOption}, "/w");
    ASSERT_TRUE(open);
    EXPECT_EQ(open->command, LauncherCommand::openStorage);
    EXPECT_TRUE(open->urls.empty());
    EXPECT_FALSE(open->service);
    EXPECT_FALSE(open->storageGuardNotice);
    const auto library = parseWindowedArguments({kStorageLibraryOption}, "/w");
    ASSERT_TRUE(library);
    EXPECT_EQ(library->command, LauncherCommand::storageLibrary);
    EXPECT_EQ(parseWindowedArguments({"a.tvc"}, "/w")->command, std::nullopt);
    // Beside anything else they are not understood; after "--" they are file names.
    for (const std::vector<std::string>& wrong :
         std::vector<std::vector<std::string>>{{kOpenStorageOption, kStorageLibraryOption},
                                               {kOpenStorageOption, kOpenStorageOption},
                                               {kStorageLibraryOption, "a.tvc"},
                                               {"a.tvc", kOpenStorageOption},
                                               {kStorageGuardNoticeOption, kStorageLibraryOption},
                                               {"--open-storage=x"}}) {
        SCOPED_TRACE(wrong.front() + " " + (wrong.size() > 1 ? wrong[1] : ""));
        EXPECT_FALSE(parseWindowedArguments(wrong, "/w"));
    }
    const auto named = parseWindowedArguments({"--service", kMountServiceSelector, "--", kOpenStorageOption}, "/w");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->command, std::nullopt);
    EXPECT_EQ(named->service->paths, std::vector<std::string>{"/w/--open-storage"});
}

}  // namespace
}  // namespace tessarine
