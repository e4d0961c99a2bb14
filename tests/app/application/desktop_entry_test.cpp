// The desktop entry and the storage file types, checked by the desktop's
// own tools.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/shell_command.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

const std::string kDesktopEntry = std::string(TESSARINE_SOURCE_DIR) + "/data/tessarine-mount.desktop";
const std::string kMimeTypes = std::string(TESSARINE_SOURCE_DIR) + "/data/tessarine-mount.xml";

std::string fileText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(DesktopEntryTest, ValidatesAndOpensStoragesURLsAndActions) {
    if (!std::filesystem::exists("/usr/bin/desktop-file-validate")) GTEST_SKIP() << "desktop-file-validate missing";
    int status = -1;
    const std::string validated = testing::run("desktop-file-validate '" + kDesktopEntry + "'", &status);
    EXPECT_EQ(status, 0) << validated;
    EXPECT_EQ(validated.find("error"), std::string::npos) << validated;
    const std::string entry = fileText(kDesktopEntry);
    for (const char* line :
         {"Exec=tessarine-mount %U\n",
          "MimeType=application/x-tessarine-tvc;application/x-tessarine-tva;x-scheme-handler/tessarinemount;\n",
          "Exec=tessarine-mount --service mountWithTessarine -- %F\n",
          "Exec=tessarine-mount --service addToSavedStorages -- %F\n",
          "Exec=tessarine-mount --service changePasswordWithTessarine -- %F\n",
          "Exec=tessarine-mount --service storageFileOperationWithTessarine trash -- %F\n",
          "Exec=tessarine-mount --service storageFileOperationWithTessarine delete -- %F\n",
          "Exec=tessarine-mount --service storageFileOperationWithTessarine rename -- %F\n",
          "Exec=tessarine-mount --service storageFileOperationWithTessarine replace -- %F\n"})
        EXPECT_NE(entry.find(line), std::string::npos) << line;
}

TEST(DesktopEntryTest, StorageGlobsMatchInAnyCase) {
    if (!std::filesystem::exists("/usr/bin/update-mime-database")) GTEST_SKIP() << "update-mime-database missing";
    testing::TemporaryFolder folder;
    std::filesystem::create_directories(folder.file("packages"));
    std::filesystem::copy_file(kMimeTypes, folder.file("packages/tessarine-mount.xml"));
    testing::mustRun("update-mime-database '" + folder.path() + "'");
    const std::string globs = fileText(folder.file("globs2"));
    // weight:type:glob, with ":cs" only for a case-sensitive glob.
    EXPECT_NE(globs.find("50:application/x-tessarine-tvc:*.tvc\n"), std::string::npos) << globs;
    EXPECT_NE(globs.find("50:application/x-tessarine-tva:*.tva\n"), std::string::npos) << globs;
}

}  // namespace
}  // namespace tessarine
