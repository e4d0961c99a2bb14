/*
 * Runs a tray item against a watcher on a private X display and session bus, then checks what the
 * watcher wrote to a report file. runTrayHost starts the processes, waits for them and returns the
 * report as lines; the test splits each line into a kind and a rest, and checks the registration,
 * tooltip, picture and event trace. Failures to start or to finish come back as lines beginning
 * with "error", so they go through the same loop as the watcher's own output. The test is skipped
 * when a required program or Python module is absent.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <QPainter>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/ui/shell/status_item_icon.h"
#include "tests/support/private_x_display.h"
#include "tests/support/shell_command.h"
#include "tests/support/temporary_folder.h"

extern char** environ;

namespace tessarine {
namespace {

// The watcher's report, on a private X display: its lines, read once it ends
// or the deadline passes (then its whole process group, the bus included, is
// killed by id; so is whatever the bus started that outlives it).
std::vector<std::string> runTrayHost(std::chrono::seconds deadline) {
    // Declared before the folder and the spawned processes, so it is destroyed last: the display
    // outlives everything that draws on it.
    testing::PrivateXDisplay display;
    if (!display.running()) return {"error no X display: " + display.failure()};
    testing::TemporaryFolder folder;
    const std::string reportPath = folder.file("report");
    const std::vector<std::string> argv = {
        "/usr/bin/dbus-run-session", "--",
        "/usr/bin/python3",          TESSARINE_SOURCE_DIR "/tests/app/ui/shell/tray/status_notifier_watcher.py",
        TESSARINE_TRAY_ITEM_PROBE,   reportPath};
    // The pointers refer to the strings in argv, which must stay unchanged until posix_spawn
    // returns. The list ends with a null pointer, as exec requires.
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child the leader of a new group whose id is its own pid. kill(-pid)
    // therefore reaches its descendants in that group but not the test runner.
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return {"error dbus-run-session did not start"};
    const auto end = std::chrono::steady_clock::now() + deadline;
    bool timedOut = false;
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child runs; both its pid and -1 end the loop.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
            timedOut = true;
            kill(-pid, SIGKILL);
            // Collects the killed child, which would otherwise stay a zombie.
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(-pid, SIGKILL);
    std::vector<std::string> lines;
    // Must be read before the folder goes out of scope. If no report was written, the result is
    // empty, which the test rejects before it calls back().
    std::ifstream report(reportPath);
    for (std::string line; std::getline(report, line);) lines.push_back(line);
    // Added last, so a timeout also breaks the check that the report ends with "done".
    if (timedOut) lines.push_back("error the tray host did not finish in time");
    return lines;
}

// Without the marker, find gives npos and the whole line is kept: "start skipped; status item
// already exists" passes unchanged.
std::string withoutState(const std::string& line) { return line.substr(0, line.find("; active=")); }

TEST(TrayStatusItem, RegistersWithADesktopTrayAndTogglesOnActivate) {
    for (const char* program : {"/usr/bin/Xvfb", "/usr/bin/dbus-run-session"}) {
        if (access(program, X_OK) != 0) GTEST_SKIP() << program << " is not installed";
    }
    int status = 0;
    testing::run("/usr/bin/python3 -c 'import dbus, dbus.mainloop.glib; from gi.repository import GLib'", &status);
    if (status != 0) GTEST_SKIP() << "python3-dbus with GLib is not installed";

    const std::vector<std::string> report = runTrayHost(std::chrono::seconds(120));
    std::string registered, tooltip, pixmap;
    std::vector<std::string> trace;
    std::ostringstream all;
    for (const std::string& line : report) {
        // Cut to 200 characters because a picture line carries thousands of hex digits.
        all << line.substr(0, 200) << "\n";
        const std::size_t space = line.find(' ');
        const std::string kind = line.substr(0, space);
        // A line without a space, such as "done", is all kind and has an empty rest.
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (kind == "registered") registered = rest;
        if (kind == "tooltip") tooltip = rest;
        // Pictures of other sizes are ignored; the prefix "18 18 " is six characters long.
        if (kind == "pixmap" && rest.starts_with("18 18 ")) pixmap = rest.substr(6);
        if (kind == "trace") trace.push_back(withoutState(rest));
        EXPECT_NE(kind, "error") << rest;
    }
    ASSERT_FALSE(report.empty());
    EXPECT_EQ(report.back(), "done") << all.str();
    EXPECT_TRUE(registered.ends_with("/StatusNotifierItem")) << registered;
    EXPECT_EQ(tooltip, "Tessarine Mount");

    // The item's 18 x 18 picture is the drawn, ringed icon (ARGB, big-endian);
    // its coverage is the same in every palette.
    ASSERT_EQ(pixmap.size(), 18u * 18u * 4u * 2u) << all.str();
    const QImage expected = trayIcon(QPalette())
                                .pixmap(QSize(kStatusItemIconSize, kStatusItemIconSize))
                                .toImage()
                                .convertToFormat(QImage::Format_ARGB32);
    int differing = 0;
    for (int pixel = 0; pixel < 18 * 18; ++pixel) {
        // A pixel takes eight hex digits, alpha first. Pixel 20 starts at digit 160 and lies at x
        // = 2, y = 1. A difference of one is accepted.
        const int alpha = std::stoi(pixmap.substr(static_cast<std::size_t>(pixel) * 8, 2), nullptr, 16);
        if (std::abs(alpha - qAlpha(expected.pixel(pixel % 18, pixel / 18))) > 1) ++differing;
    }
    EXPECT_EQ(differing, 0);

    // Whatever was traced before the first toggle is dropped; from there on the trace must match
    // to its end, eight lines for opening and six for closing.
    const auto first = std::find(trace.begin(), trace.end(), "status-item toggle");
    ASSERT_NE(first, trace.end()) << all.str();
    EXPECT_EQ(
        std::vector<std::string>(first, trace.end()),
        (std::vector<std::string>{"status-item toggle", "show requested", "start skipped; status item already exists",
                                  "calling popover.show", "delegate popoverWillShow", "delegate popoverDidShow",
                                  "outside-click monitor installed", "popover.show returned", "status-item toggle",
                                  "explicit close requested", "delegate popoverWillClose; userInfo={event=Close}",
                                  "delegate popoverDidClose; userInfo={event=Hide}", "outside-click monitor removed",
                                  "explicit close returned"}));
}

}  // namespace
}  // namespace tessarine
