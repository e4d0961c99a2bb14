// Opening at login as an XDG autostart entry, on folders of the test's own.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/settings/login_item_registration.h"
#include "platform/process/program_search.h"
#include "platform/process/run_process.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

using Status = LoginItemRegistrationStatus;

// A user folder, one system folder and a program to start, under one folder.
struct AutostartFolders {
    // All paths in `place` lie under this folder, so the tests that use it leave the user's real
    // autostart entries alone.
    testing::TemporaryFolder root;
    AutostartPlace place;

    // Only the program is created here; neither autostart folder exists yet, so a new object
    // starts without any entry. `programName` may hold spaces and quotes, but a slash in it would
    // put the program in a subfolder.
    explicit AutostartFolders(const std::string& programName = "tessarine-mount") {
        place.userFolder = root.file("config/autostart");
        place.systemFolders = {root.file("xdg/autostart")};
        place.program = root.file(programName);
        // The file has to exist before chmod can mark it executable.
        writeFile(place.program, "#!/bin/sh\nexit 0\n");
        ::chmod(place.program.c_str(), 0755);
    }

    std::filesystem::path userEntry() const { return place.userFolder / AutostartPlace::kFileName; }
    std::filesystem::path systemEntry() const { return place.systemFolders.front() / AutostartPlace::kFileName; }

    // Makes missing parent folders and replaces a file that is already there. The stream is a
    // temporary, so it is closed at the end of the statement and the text can be read back by the
    // next call.
    static void writeFile(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    // A missing file reads as an empty string, so a search for a key in it fails as an expectation
    // instead of throwing.
    static std::string readFile(const std::filesystem::path& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

// `extra` lands in the [Desktop Entry] group after Exec, so it must be whole lines with their own
// line ends. The program is written without quotes, which suits only paths that need none.
// Name=Other tells this entry from one written by setLoginItemEnabled, which says Name=Tessarine
// Mount.
std::string entryFor(const std::string& program, const std::string& extra = "") {
    return "[Desktop Entry]\nType=Application\nName=Other\nExec=" + program + " --flag\n" + extra;
}

TEST(LoginItemRegistrationTest, OnWritesAValidEntryAndOffRemovesIt) {
    AutostartFolders folders;
    EXPECT_EQ(loginItemStatus(folders.place), Status::notRegistered);
    EXPECT_EQ(setLoginItemEnabled(true, folders.place), Status::enabled);
    const std::string text = AutostartFolders::readFile(folders.userEntry());
    EXPECT_NE(text.find("Name=Tessarine Mount\n"), std::string::npos);
    EXPECT_NE(text.find("X-GNOME-Autostart-enabled=true\n"), std::string::npos);
    // The validator is optional: without it on PATH the rest of the test still runs.
    if (const auto validator = programOnPath("desktop-file-validate")) {
        const ProcessResult validated = runProcess(*validator, {folders.userEntry().string()});
        EXPECT_EQ(validated.status, 0) << validated.output;
        // The validator can print warnings and still exit with 0, so silence is asked for as well.
        EXPECT_EQ(validated.output, "");
    }
    EXPECT_EQ(setLoginItemEnabled(false, folders.place), Status::notRegistered);
    // With no system entry to hide, off leaves no file behind at all.
    EXPECT_FALSE(std::filesystem::exists(folders.userEntry()));
}

TEST(LoginItemRegistrationTest, AProgramPathWithQuotesAndSignsStillStarts) {
    // In a quoted Exec argument the double quote, dollar sign, backtick and backslash need
    // escapes, and a percent sign must be doubled because it starts a field code. The spaces force
    // the quoting itself.
    AutostartFolders folders("odd \"name\" $HOME `x` 100% \\ here");
    EXPECT_EQ(setLoginItemEnabled(true, folders.place), Status::enabled);
    if (const auto validator = programOnPath("desktop-file-validate")) {
        const ProcessResult validated = runProcess(*validator, {folders.userEntry().string()});
        EXPECT_EQ(validated.status, 0) << validated.output;
    }
    // Its program gone, the entry no longer finds it.
    std::filesystem::remove(folders.place.program);
    // Enabled before the removal and notFound after it: together they show that the escaped path
    // leads back to this very file.
    EXPECT_EQ(loginItemStatus(folders.place), Status::notFound);
}

TEST(LoginItemRegistrationTest, AMissingProgramReadsAsNotFoundAndOffLeavesIt) {
    AutostartFolders folders;
    ASSERT_EQ(setLoginItemEnabled(true, folders.place), Status::enabled);
    std::filesystem::remove(folders.place.program);
    EXPECT_EQ(loginItemStatus(folders.place), Status::notFound);
    // Off acts on an entry that counts as registered. This one reads as notFound, so it is neither
    // deleted nor hidden, and the status stays what it was.
    EXPECT_EQ(setLoginItemEnabled(false, folders.place), Status::notFound);
    EXPECT_TRUE(std::filesystem::exists(folders.userEntry()));
}

TEST(LoginItemRegistrationTest, OffHidesASystemEntry) {
    AutostartFolders folders;
    // The user folder does not exist at this point, so the enabled status below comes from the
    // system entry alone.
    AutostartFolders::writeFile(folders.systemEntry(), entryFor(folders.place.program));
    EXPECT_EQ(loginItemStatus(folders.place), Status::enabled);
    EXPECT_EQ(setLoginItemEnabled(false, folders.place), Status::notRegistered);
    // A user entry overrides a system entry of the same file name, so Hidden=true here switches it
    // off without touching the system folder. Deleting the user entry instead would bring the
    // system one back.
    EXPECT_NE(AutostartFolders::readFile(folders.userEntry()).find("Hidden=true\n"), std::string::npos);
    EXPECT_NE(AutostartFolders::readFile(folders.systemEntry()).find("Name=Other"), std::string::npos);
    // On again replaces the hiding entry.
    EXPECT_EQ(setLoginItemEnabled(true, folders.place), Status::enabled);
}

TEST(LoginItemRegistrationTest, EntriesReadAsTheirKeysSay) {
    // The second field is either extra lines for an otherwise good entry or a whole file. The two
    // PATH cases differ by the slash: `sh` is looked up on PATH, while `bin/true` is relative and
    // is not. The noise row gives its length because the zero byte inside would otherwise end the
    // string early.
    const std::vector<std::tuple<const char*, std::string, Status>> rows = {
        {"ours", "", Status::enabled},
        {"hidden", "Hidden=true\n", Status::notRegistered},
        {"switched off", "X-GNOME-Autostart-enabled=false\n", Status::notRegistered},
        {"not hidden", "Hidden=false\n", Status::enabled},
        {"not an application", "[Desktop Entry]\nType=Link\nURL=https://example.com\n", Status::notFound},
        {"no main group", "[Other Group]\nType=Application\nExec=/bin/true\n", Status::notFound},
        {"no Exec", "[Desktop Entry]\nType=Application\nName=x\n", Status::notFound},
        {"a relative program with a slash", "[Desktop Entry]\nType=Application\nExec=bin/true\n", Status::notFound},
        {"a program found on PATH", "[Desktop Entry]\nType=Application\nExec=sh -c true\n", Status::enabled},
        {"binary noise", std::string("\x01\xff\xfe\x00garbage", 12), Status::notFound},
    };
    for (const auto& [name, text, expected] : rows) {
        SCOPED_TRACE(name);
        // New folders for each row, so no row sees the entry of the one before.
        AutostartFolders folders;
        // Text that starts with "[" or holds the byte 1 is taken as the whole file. So
        // "Hidden=true\n" is appended to a good entry, while "[Other Group]..." is written as it
        // stands. A new row with a whole file must meet one of the two conditions.
        const bool wholeFile = text.rfind("[", 0) == 0 || text.find('\x01') != std::string::npos;
        AutostartFolders::writeFile(folders.userEntry(), wholeFile ? text : entryFor(folders.place.program, text));
        EXPECT_EQ(loginItemStatus(folders.place), expected);
    }
}

TEST(LoginItemRegistrationTest, AnEntryThatIsNotOursIsReplacedOnlyByTurningItOn) {
    AutostartFolders folders;
    const std::string foreign = "[Desktop Entry]\nType=Link\nURL=https://example.com\n";
    AutostartFolders::writeFile(folders.userEntry(), foreign);
    EXPECT_EQ(setLoginItemEnabled(false, folders.place), Status::notFound);
    // The text must be unchanged to the byte: off may not rewrite or hide an entry that reads as
    // notFound.
    EXPECT_EQ(AutostartFolders::readFile(folders.userEntry()), foreign);
    EXPECT_EQ(setLoginItemEnabled(true, folders.place), Status::enabled);
}

TEST(LoginItemRegistrationTest, AnUnreadableEntryReadsAsNotFound) {
    AutostartFolders folders;
    // A folder in place of the file cannot be read as a file even by root, whom permission bits
    // would not stop.
    std::filesystem::create_directories(folders.userEntry());
    EXPECT_EQ(loginItemStatus(folders.place), Status::notFound);
}

TEST(LoginItemRegistrationTest, AFolderThatCannotBeMadeFailsWithItsPath) {
    AutostartFolders folders;
    // With a plain file called `config`, the folder `config/autostart` cannot be created below it.
    AutostartFolders::writeFile(folders.root.file("config"), "a file where the folder goes");
    try {
        setLoginItemEnabled(true, folders.place);
        FAIL() << "no error";
    } catch (const std::exception& error) {
        // The message may name the folder or anything below it, since the path of `config` is the
        // beginning of both.
        EXPECT_NE(std::string(error.what()).find(folders.root.file("config")), std::string::npos) << error.what();
    }
    // A path that leads through a plain file counts as no entry, hence notRegistered and not the
    // notFound of an entry that exists but cannot be read.
    EXPECT_EQ(loginItemStatus(folders.place), Status::notRegistered);
}

TEST(LoginItemRegistrationTest, ThePlaceFollowsTheXdgVariables) {
    testing::TemporaryFolder root;
    const std::string configHome = root.file("home-config");
    ::setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root.file("one") + ":relative:" + root.file("two")).c_str(), 1);
    // The variables are read during this call and the result keeps its own paths, so they can be
    // unset before the checks.
    const AutostartPlace place = AutostartPlace::current();
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_CONFIG_DIRS");
    EXPECT_EQ(place.userFolder, std::filesystem::path(configHome) / "autostart");
    // The relative part between the colons is dropped, as the XDG rules ask, and the other two
    // keep their order.
    EXPECT_EQ(place.systemFolders,
              (std::vector<std::filesystem::path>{root.file("one") + "/autostart", root.file("two") + "/autostart"}));
    EXPECT_EQ(place.program.front(), '/');
}

}  // namespace
}  // namespace tessarine
