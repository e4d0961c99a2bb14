/*
 * Feeds real files, shell commands and small scripts to the log readers and command collectors and
 * compares the text they return. Text over kDiagnosticLogLimit keeps its end, and a character cut
 * at that point turns into replacement characters; command output also gets a marker in front,
 * while the log tail does not. Two tests work out the expected text a second way, through Python
 * or by limiting the full output of the same command. The last tests fix which installed files are
 * checked, in what order, and which sidebar paths belong to an installation.
 */
#include "app/diagnostics/diagnostic_sections.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/diagnostics/installation_checks.h"
#include "platform/process/run_process.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

using namespace std::chrono_literals;

std::string wholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string numberedLines(size_t size) {
    std::string text;
    for (size_t n = 0; text.size() < size; ++n) text += "line " + std::to_string(n) + "\n";
    text.resize(size);
    return text;
}

TEST(FileSystemLogTail, KeepsTheLastTwoMebibytesWithoutAMarker) {
    testing::TemporaryFolder folder;
    const std::string path = folder.file("TessarineFS.log");
    const std::string exact = numberedLines(kDiagnosticLogLimit);
    writeFile(path, exact);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 2 MiB strings.
    EXPECT_TRUE(readFileSystemExtensionLogTail(path) == exact);
    // One byte over the limit: just the "#" is dropped, with no marker and no skipping to the next
    // line start.
    writeFile(path, "#" + exact);
    EXPECT_TRUE(readFileSystemExtensionLogTail(path) == exact);
    writeFile(path, "");
    EXPECT_EQ(readFileSystemExtensionLogTail(path), "");
}

TEST(FileSystemLogTail, CutCharacterDecodesAsPythonDoes) {
    testing::TemporaryFolder folder;
    // The text below is one byte over the limit: 3 for the euro sign, the limit less 11, then 4 +
    // 2 + 3 bytes at the end. The cut therefore removes E2 and leaves 82 AC at the front.
    const std::string path = folder.file("TessarineFS.log");
    // A euro sign cut after its first byte, then ill-formed bytes and a
    // four-byte character.
    writeFile(path, "\xE2\x82\xAC" + numberedLines(kDiagnosticLogLimit - 11) + "\xF0\x9F\x98\x80\xC3(\xED\xA0\x80");
    // The script spells out the limit as 2097152, so it must change together with
    // kDiagnosticLogLimit.
    const std::string script =
        "import sys; data = open(sys.argv[1], 'rb').read()[-2097152:]; "
        "open(sys.argv[2], 'w', encoding='utf-8', newline='').write(data.decode('utf-8', 'replace'))";
    ProcessResult run = runProcess("/usr/bin/python3", {"-c", script, path, folder.file("expected")});
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string tail = readFileSystemExtensionLogTail(path);
    // The stray bytes 82 and AC each become a three-byte replacement character, six bytes in all.
    EXPECT_EQ(tail.substr(0, 6), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_TRUE(tail == wholeFile(folder.file("expected")));
}

TEST(FileSystemLogTail, AnythingButARegularFileIsUnavailableAtOnce) {
    testing::TemporaryFolder folder;
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a plain
    // blocking open would hang.
    ASSERT_EQ(mkfifo(folder.file("fifo").c_str(), 0600), 0);
    writeFile(folder.file("real.log"), "secret lines\n");
    // The target is a readable regular file with text in it, so an empty result shows that the
    // link itself is refused.
    ASSERT_EQ(symlink(folder.file("real.log").c_str(), folder.file("link").c_str()), 0);
    for (const char* name : {"fifo", "link", "missing", ""}) {
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(readFileSystemExtensionLogTail(folder.file(name)), "") << name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << name;
    }
}

TEST(UnifiedLog, StatusLineThenLimitedOutput) {
    // Standard error is collected after the standard output written before it, and the last line
    // feed is dropped. With no output at all, as in the next check, the line feed after the status
    // stays.
    EXPECT_EQ(collectUnifiedLog({"/bin/sh", {"-c", "echo first; echo second >&2; exit 3"}, 30s}),
              "exit status: 3\nfirst\nsecond");
    EXPECT_EQ(collectUnifiedLog({"/bin/sh", {"-c", "exit 0"}, 30s}), "exit status: 0\n");
    // exec lets sleep take over the shell's process, so ending that one process ends the sleep.
    // Status -2 marks the time limit, and the output gathered until then is kept.
    EXPECT_EQ(collectUnifiedLog({"/bin/sh", {"-c", "echo started; exec sleep 30"}, 0.3s}),
              "exit status: -2\nstarted\n(sh timed out)");
    // The journal itself, or its tool's own answer where there is none.
    EXPECT_EQ(unifiedLogCommand().timeLimit, 30s);
    // rfind from position 0 tests for a prefix. The rest depends on the machine's journal, so
    // nothing more is compared.
    EXPECT_EQ(collectUnifiedLog().rfind("exit status: ", 0), 0u);
    EXPECT_EQ(collectUnifiedLog({"/nonexistent/journalctl", {}, 30s}),
              "exit status: -1\ncannot launch /nonexistent/journalctl: No such file or directory");
}

TEST(UnifiedLog, FloodKeepsTheTailAsTheWholeOutputWould) {
    // Over 3 MiB of numbered lines, each with a three-byte character.
    const DiagnosticCommand flood{
        "/bin/sh", {"-c", "i=0; while [ $i -lt 4 ]; do seq -f '%g \xE2\x82\xAC' 1 100000; i=$((i+1)); done"}, 60s};
    const std::string limited = collectUnifiedLog(flood);
    ASSERT_EQ(limited.substr(0, kEarlierOutputOmitted.size()), kEarlierOutputOmitted);
    // Up to two stray bytes of a cut character grow into replacement characters.
    EXPECT_LE(limited.size(), kEarlierOutputOmitted.size() + kDiagnosticLogLimit + 4);
    // The status line stands at the very front, so keeping the tail drops it. The comparison below
    // therefore puts it back before applying the limit.
    EXPECT_EQ(limited.find("exit status:"), std::string::npos);
    // The command prints the same bytes on each run, so a second run can supply the full text.
    ProcessResult whole = runProcess(flood.path, flood.arguments, flood.timeLimit);
    // One pass of seq gives 988,895 bytes, so four give about 3.96 million, against 3 << 20 =
    // 3,145,728.
    ASSERT_GT(whole.output.size(), 3u << 20);
    EXPECT_TRUE(limited == limitDiagnosticOutput("exit status: 0\n" + whole.output));
}

TEST(DiagnosticLimit, CutCharacterIsRepairedAfterTheMarker) {
    // This makes 3 + limit - 2 bytes, one too many, so the cut falls after the first byte of the
    // euro sign.
    const std::string text = "\xE2\x82\xAC" + std::string(kDiagnosticLogLimit - 2, 'x');
    // Each stray continuation byte is one replacement character.
    EXPECT_TRUE(limitDiagnosticOutput(text) == std::string(kEarlierOutputOmitted) + "\xEF\xBF\xBD\xEF\xBF\xBD" +
                                                   std::string(kDiagnosticLogLimit - 2, 'x'));
    // Exactly at the limit nothing is cut: the text comes back without a marker, and even its
    // stray leading bytes stay unrepaired.
    EXPECT_TRUE(limitDiagnosticOutput(text.substr(1)) == text.substr(1));
}

TEST(DiagnosticSection, TitleStatusAndOutput) {
    struct Case {
        std::string path;
        std::vector<std::string> arguments;
        std::string expected;
    };
    // A status of -1 means the program could not be launched and -2 that it ran out of time;
    // otherwise it is the command's own exit status. The timeout note stands in parentheses after
    // output but alone when there was none, and an ordinary silent command gets "(no output)".
    const Case cases[] = {
        {"/bin/sh", {"-c", "echo ok; echo warn >&2"}, "=== T ===\nexit status: 0\nok\nwarn"},
        {"/bin/sh", {"-c", "exit 4"}, "=== T ===\nexit status: 4\n(no output)"},
        {"/bin/sh", {"-c", "echo waiting; exec sleep 30"}, "=== T ===\nexit status: -2\nwaiting\n(sh timed out)"},
        {"/bin/sh", {"-c", "exec sleep 30"}, "=== T ===\nexit status: -2\nsh timed out"},
        {"/nonexistent/codesign",
         {},
         "=== T ===\nexit status: -1\ncannot launch /nonexistent/codesign: No such file "
         "or directory"},
    };
    for (const Case& c : cases) EXPECT_EQ(runDiagnosticCommandSection("T", c.path, c.arguments, 0.5s), c.expected);
}

TEST(InstallationChecks, SectionsInOrderOneEmptyLineApart) {
    testing::TemporaryFolder folder;
    auto script = [&](const std::string& name, const std::string& body) {
        writeFile(folder.file(name), "#!/bin/sh\n" + body + "\n");
        // A file made by ofstream has no execute permission, so it must be added before the script
        // can run. A failed ASSERT here leaves the lambda only, not the test.
        ASSERT_EQ(chmod(folder.file(name).c_str(), 0755), 0);
    };
    // Written before tessarine-a, although the report must list a first. Echoing the arguments
    // shows in the report how each script was called.
    script("tessarine-b", "echo b \"$@\"");
    script("tessarine-a", "echo a \"$@\"");
    // This script and "other" must not be run; if either is, "never" shows up in the report and a
    // check below fails.
    script("TESSARINE-X", "echo never");
    script("tessarinefs", "echo tessarinefs 1.0");
    script("other", "echo never");
    // The folder and the link match the name prefix but are not regular files, so neither may get
    // a section of its own.
    ASSERT_EQ(mkdir(folder.file("tessarine-dir").c_str(), 0755), 0);
    ASSERT_EQ(symlink(folder.file("tessarine-a").c_str(), folder.file("tessarine-link").c_str()), 0);
    writeFile(folder.file("module.so"), "");

    InstallationPlaces places{
        "tessarine-no-such-package", folder.file("tessarine-a"), folder.path(), {folder.file("module.so")}};
    const std::string report = collectSigningChecks(places, 10s);
    const char* titles[] = {"Verify application package",
                            "Display application identity",
                            "Package ownership",
                            "Verify executable: tessarine-a",
                            "Verify executable: tessarine-b",
                            "Verify executable: tessarinefs",
                            "Extension registration: com.ombrix.tessarinemount.fs",
                            "Extension registration: com.ombrix.tessarinemount.volume-finder-sync"};
    size_t at = 0, count = 0;
    // After the first heading, a heading counts only when an empty line stands before it. A
    // missing empty line therefore makes the count fall short of the titles.
    for (size_t found = report.find("=== "); found != std::string::npos; found = report.find("\n\n=== ", found + 1)) {
        ++count;
    }
    EXPECT_EQ(count, std::size(titles)) << report;
    for (const char* title : titles) {
        size_t found = report.find(std::string("=== ") + title + " ===\n", at);
        ASSERT_NE(found, std::string::npos) << title << "\n" << report;
        // The next search starts past this title, so titles in the wrong order are not found.
        at = found + 1;
    }
    // The two tessarine scripts echo "--version", which shows the argument they were given. The
    // tessarinefs output appears a second time, under the extension registration.
    EXPECT_NE(report.find("=== Verify executable: tessarine-a ===\nexit status: 0\na --version\n\n"
                          "=== Verify executable: tessarine-b ===\nexit status: 0\nb --version\n\n"
                          "=== Verify executable: tessarinefs ===\nexit status: 0\ntessarinefs 1.0\n\n"
                          "=== Extension registration: com.ombrix.tessarinemount.fs ===\nexit status: 0\n"
                          "tessarinefs 1.0\n\n"),
              std::string::npos)
        << report;
    EXPECT_EQ(report.find("never"), std::string::npos);
    // The test creates module.so itself, so this owner and mode need a run as root with a umask of
    // 022.
    EXPECT_NE(report.find(folder.file("module.so") + " root:root 644"), std::string::npos) << report;
    // The final character is the last digit of mode 644, so the report ends without a line feed.
    EXPECT_EQ(report.substr(report.size() - 1), "4");
}

TEST(InstallationChecks, TheSidebarFilesAreTheOnesTheBuildMakes) {
    std::vector<std::string> generated;
    for (const auto& entry : std::filesystem::directory_iterator(TESSARINE_SIDEBAR_SERVICE_DIR))
        generated.push_back(entry.path().filename().string());
    // generated[0] is used below, so the folder must hold exactly one file; a second service file
    // made by the build fails here.
    ASSERT_EQ(generated.size(), 1u);
    const std::string module = std::filesystem::path(TESSARINE_SIDEBAR_NAUTILUS_MODULE).filename().string();
    const std::vector<std::string> expected = {
        "/opt/t/" TESSARINE_TEST_INSTALL_LIBDIR "/nautilus/extensions-4/" + module,
        "/opt/t/share/dbus-1/services/" + generated[0]};
    // Both spellings of the folder must give the same paths under /opt/t, two levels up, so a
    // trailing slash must not count as a level.
    for (const char* folder : {"/opt/t/libexec/tessarine", "/opt/t/libexec/tessarine/"})
        EXPECT_EQ(installedSidebarFiles(folder), expected) << folder;
}

}  // namespace
}  // namespace tessarine
