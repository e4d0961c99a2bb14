/*
 * Runs password_prompt_pty.py on the scripted executable with a fresh temporary folder; exit
 * status 0 is the pass, and the script's output is shown when it fails.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/process/run_process.h"

namespace tessarine {
namespace {

TEST(CommandLinePasswordPrompt, TerminalPromptHidesTheTypingAndRestoresEcho) {
    char name[] = "/tmp/tessarine-pty-XXXXXX";
    const std::string folder = ::mkdtemp(name);
    const ProcessResult result = runProcess(
        "/usr/bin/python3", {TESSARINE_SHELL_TEST_DIR "/password_prompt_pty.py", TESSARINE_MOUNT_SCRIPTED_EXE, folder});
    std::filesystem::remove_all(folder);
    EXPECT_EQ(result.status, 0) << result.output;
}

}  // namespace
}  // namespace tessarine
