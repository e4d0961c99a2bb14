/*
 * Feeds prepared bytes through a pipe to readPasswordLine and checks both the password returned
 * and the bytes left for a later reader. It then checks that moving or wiping a
 * CommandLinePassword empties it, and that volumeManagerMountRequest puts the text into a string
 * whose buffer survives a move.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/shell/command_line_password.h"
#include "app/shell/volume_manager_command_line.h"

namespace tessarine {
namespace {

struct LineRow {
    std::string input;
    std::string password;
    std::string rest;  // what stays unread
};

// One "\n" or "\r\n" is dropped and nothing more: "two\r\r\nx" keeps its first return, and a
// return before the end of input stays. A NUL byte is part of the password.
TEST(CommandLinePasswordLine, OneLineWithoutItsEnd) {
    const LineRow rows[] = {
        {"pw\r\nsecond", "pw", "second"},
        {"pw\nsecond\n", "pw", "second\n"},
        {"", "", ""},
        {"\n", "", ""},
        {"\r\n\r\n", "", "\r\n"},
        {"no end", "no end", ""},
        {"a\rb\n", "a\rb", ""},
        {"ends in return\r", "ends in return\r", ""},
        {"two\r\r\nx", "two\r", "x"},
        {std::string("nul\0byte\n", 9), std::string("nul\0byte", 8), ""},
        {"p\xc3\xa4ss \xe2\x80\x9cw\xe2\x80\x9d\n", "p\xc3\xa4ss \xe2\x80\x9cw\xe2\x80\x9d", ""},
    };
    for (const auto& row : rows) {
        int pipe[2];
        ASSERT_EQ(::pipe(pipe), 0);
        // The rows are small enough for the pipe's buffer, so writing before anyone reads does not
        // block.
        ASSERT_EQ(::write(pipe[1], row.input.data(), row.input.size()), ssize_t(row.input.size()));
        ::close(pipe[1]);
        const CommandLinePassword password = readPasswordLine(pipe[0]);
        EXPECT_EQ(std::string(password.text()), row.password);
        std::string rest(256, '\0');
        // Reading the same pipe again shows whether the line reader took bytes beyond the line
        // end.
        const ssize_t got = ::read(pipe[0], rest.data(), rest.size());
        rest.resize(size_t(std::max<ssize_t>(got, 0)));
        EXPECT_EQ(rest, row.rest);
        ::close(pipe[0]);
    }
}

TEST(CommandLinePasswordLine, MovesLeaveNothingBehind) {
    CommandLinePassword first;
    ASSERT_TRUE(first.append("secret"));
    CommandLinePassword second = std::move(first);
    EXPECT_EQ(second.text(), "secret");
    EXPECT_EQ(first.text(), "");
    second.wipe();
    EXPECT_EQ(second.text(), "");
}

// The password leaves secure memory once, for the volume manager's request,
// into a buffer of its own: the move into the manager takes that buffer and
// leaves no byte inside the string object it came from (a short password kept
// inside the object would stay there, unwiped).
TEST(CommandLinePasswordLine, TheVolumeManagersRequestHandsThePasswordOnWithoutACopy) {
    // Fifteen characters is the longest text libstdc++ keeps inside the string object.
    const std::string passwords[] = {"", "hunter2", "fifteen-chars!!", std::string(100, 'k')};
    for (const std::string& text : passwords) {
        SCOPED_TRACE(text.size());
        CommandLinePassword password;
        ASSERT_TRUE(password.append(text));
        LocalMountRequest local = volumeManagerMountRequest({"/s/a.tvc", password.text(), true, false, {}, {}});
        EXPECT_EQ(local.password, text);
        EXPECT_EQ(local.path, "/s/a.tvc");
        EXPECT_TRUE(local.readOnly);
        EXPECT_EQ(local.reveal, std::optional<bool>(false));
        const char* buffer = local.password.data();
        const LocalMountRequest taken = std::move(local);
        EXPECT_EQ(taken.password.data(), buffer);
        EXPECT_EQ(taken.password, text);
        // An empty search text is found everywhere, so the byte check below would fail.
        if (text.empty()) continue;
        char left[sizeof local.password];
        std::memcpy(left, static_cast<const void*>(&local.password), sizeof left);
        EXPECT_EQ(std::string_view(left, sizeof left).find(text.substr(0, 4)), std::string_view::npos);
    }
}

}  // namespace
}  // namespace tessarine
