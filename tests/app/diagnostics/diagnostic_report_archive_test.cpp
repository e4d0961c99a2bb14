/*
 * Zips a report made from canned sections into a temporary folder and reads it back through unzip,
 * zipinfo, Python's zipfile and plain file calls. The fixture points TMPDIR at one temporary
 * folder and puts the destination in another, so leftovers in the work area and beside the archive
 * can be counted separately. The success tests look at entries, modes, redaction and text, while
 * the failure tests look at what is still on disk after a PlatformError. Two tests write no
 * archive: one checks the file list built in memory, the other checks names and error texts.
 */
#include "app/diagnostics/diagnostic_report_archive.h"

#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/errors/platform_error.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/scoped_time_zone.h"
#include "tests/support/scoped_tmpfs.h"
#include "tests/support/scripted_diagnostic_report_sections.h"
#include "tests/support/shell_command.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, so a comparison with non-empty content also
// fails when the file is missing.
std::string archiveFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Scripts just two sections. The unified log is not set here, and the redaction test expects its
// unavailable line in unified.log.
testing::ScriptedDiagnosticReportSections fakeArchiveSections() {
    testing::ScriptedDiagnosticReportSections sections;
    sections.fileSystemExtensionLogLead = "fs log of ";
    // There is no final line feed here, so the one that signing.txt must end in has to be added
    // while the report is built.
    sections.signing = "=== checks ===\nexit status: 0";
    return sections;
}

DiagnosticReportInput archiveInput(const std::string& home) {
    DiagnosticReportInput input;
    input.configuration.generatedAt = diagnosticTimestamp(0);
    input.configuration.state.mountedStorages = {{"tvc", "local", "read-write"}};
    // The line holds the home folder, the volume name and the user name, all of which are also in
    // redactionValues, so the tests can tell which ones get replaced.
    input.applicationLog = "[10:00:00] Mounted Vault from " + home + "/Vault.tvc\n[10:00:01] user q";
    input.fileSystemExtensionLogPath = home + "/.local/state/tessarine/TessarineFS.log";
    input.applicationBundlePath = "/opt/tessarine/bin/tessarine-mount";
    input.redactionValues = {home, "q", "host", "Vault"};
    return input;
}

// The names under `folder` that start with the work folder's prefix.
std::vector<std::string> leftWorkFolders(const std::string& folder) {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(kDiagnosticWorkFolderPrefix)) left.push_back(name);
    }
    return left;
}

// Every file of the archive as python's zipfile reads it: name, Unix mode,
// compression, then its text between markers.
std::string zipfileListing(const std::string& archive) {
    // The upper 16 bits of external_attr hold the Unix mode, including the file type: 0o100600 is
    // a regular file with mode 600, and 0o40700 is a folder with mode 700.
    return testing::run(
        "python3 -c 'import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "for i in z.infolist():\n"
        "    print(i.filename, oct(i.external_attr >> 16), i.compress_type)\n' " +
        archive);
}

class DiagnosticReportArchiveTest : public ::testing::Test {
protected:
    testing::TemporaryFolder temporary_;
    testing::TemporaryFolder destinationFolder_;
    // Built from temporary_, so it must stay declared after it. Members are destroyed in reverse
    // order, so this one also goes before the folder it names.
    testing::ScopedEnvironment environment_{"TMPDIR", temporary_.path().c_str()};
    std::string home_ = "/home/someone-unusual";
};

TEST_F(DiagnosticReportArchiveTest, ArchiveHoldsTheFolderAndSixPrivateDeflatedFiles) {
    const std::string destination = destinationFolder_.file("report.zip");
    zipDiagnosticReport(archiveInput(home_), destination, fakeArchiveSections());

    int status = 0;
    // unzip -t reads every entry and checks its CRC. A non-zero status means a damaged archive,
    // and its output becomes the failure message.
    const std::string tested = testing::run("unzip -t " + destination, &status);
    EXPECT_EQ(status, 0) << tested;
    const std::string info = testing::run("zipinfo " + destination);
    EXPECT_NE(info.find("drwx------"), std::string::npos) << info;
    const char* names[] = {"README.txt", "configuration.json", "application.log",
                           "fskit.log",  "unified.log",        "signing.txt"};
    for (const char* name : names) {
        const std::string line = std::string("TessarineMount Diagnostic Report/") + name;
        const size_t at = info.find(line);
        ASSERT_NE(at, std::string::npos) << info;
        // Steps back to the start of the listing line that holds the name. If no line feed comes
        // before it, rfind returns npos and adding 1 wraps to 0, the start of the text.
        const size_t start = info.rfind('\n', at) + 1;
        EXPECT_TRUE(info.compare(start, 10, "-rw-------") == 0) << info.substr(start, at - start);
        // The search covers just the columns before the name, so a file name cannot satisfy it by
        // containing the same letters.
        EXPECT_NE(info.substr(start, at - start).find(" def"), std::string::npos) << info.substr(start, at - start);
    }
    // The folder has an entry of its own, so six files make seven.
    EXPECT_NE(info.find("7 files"), std::string::npos) << info;

    const std::string listing = zipfileListing(destination);
    // Compression 0 is stored and 8 is deflated. The whole listing is compared, so this also fixes
    // the order, folder first and then the files as in names, and rules out extra entries.
    std::string expected = "TessarineMount Diagnostic Report/ 0o40700 0\n";
    for (const char* name : names)
        expected += std::string("TessarineMount Diagnostic Report/") + name + " 0o100600 8\n";
    EXPECT_EQ(listing, expected);

    struct stat facts {};
    ASSERT_EQ(::stat(destination.c_str(), &facts), 0);
    // The mask keeps the setuid, setgid and sticky bits along with the permissions, so a stray
    // special bit fails too.
    EXPECT_EQ(facts.st_mode & 07777, 0600u);
    EXPECT_TRUE(leftWorkFolders(temporary_.path()).empty());
}

TEST_F(DiagnosticReportArchiveTest, FilesEndInOneLineFeedAndAreRedactedButTheReadme) {
    const std::string destination = destinationFolder_.file("report.zip");
    zipDiagnosticReport(archiveInput(home_), destination, fakeArchiveSections());
    const std::string out = destinationFolder_.file("out");
    testing::mustRun("unzip -q " + destination + " -d " + out);
    const std::string folder = out + "/TessarineMount Diagnostic Report/";
    std::map<std::string, std::string> files;
    for (const char* name :
         {"README.txt", "configuration.json", "application.log", "fskit.log", "unified.log", "signing.txt"}) {
        files[name] = archiveFileText(folder + name);
        ASSERT_TRUE(files[name].ends_with("\n")) << name;
        EXPECT_FALSE(files[name].ends_with("\n\n")) << name;
        EXPECT_EQ(files[name].find(home_), std::string::npos) << name;
    }
    // Compared in full, so a change to the README wording must be repeated here.
    EXPECT_EQ(files["README.txt"],
              "Tessarine Mount Diagnostic Report\n\n"
              "This archive contains application and operating system versions, anonymous settings\n"
              "and runtime counts, relevant sanitized logs, extension registration output,\n"
              "and package verification results.\n\n"
              "It does not contain passwords, encryption keys, keyring records, storage\n"
              "contents, bookmarks, or copies of the user's settings. User and storage\n"
              "paths are replaced in every text file before the archive is written.\n");
    EXPECT_EQ(files["unified.log"], "Unified log is unavailable.\n");
    // The volume name is hidden; a one-letter user name is not.
    EXPECT_EQ(files["application.log"].find("Vault"), std::string::npos) << files["application.log"];
    EXPECT_NE(files["application.log"].find("user q"), std::string::npos) << files["application.log"];
    EXPECT_NE(files["fskit.log"].find("fs log of "), std::string::npos);
    // The redacted JSON must still decode: one mounted storage went in, and one must come out.
    EXPECT_EQ(decodeDiagnosticConfiguration(files["configuration.json"]).state.mountedStorages.size(), 1u);
}

TEST_F(DiagnosticReportArchiveTest, AnEmptyActivityLogIsTheUnavailableLine) {
    DiagnosticReportInput input = archiveInput(home_);
    input.applicationLog.clear();
    // The three section texts are empty as well. The checks below go by index, so they also depend
    // on the order of the files: 2 is the application log, 3 the fskit log and 5 the signing
    // checks.
    const std::vector<DiagnosticReportFile> files = diagnosticReportFiles(input, "", "", "");
    ASSERT_EQ(files.size(), 6u);
    EXPECT_EQ(files[2].name, "application.log");
    EXPECT_EQ(files[2].data, "Application log is unavailable.\n");
    EXPECT_EQ(files[3].data, "FSKit log is unavailable.\n");
    EXPECT_EQ(files[5].data, "Signing checks is unavailable.\n");
}

TEST_F(DiagnosticReportArchiveTest, AnExistingFileIsReplaced) {
    const std::string destination = destinationFolder_.file("report.zip");
    // The temporary stream closes at the end of the statement, so the old bytes are in the file
    // before the archive is written.
    std::ofstream(destination) << "old";
    zipDiagnosticReport(archiveInput(home_), destination, fakeArchiveSections());
    // Zip data begins with the letters PK, so the old text is gone from the start of the file.
    EXPECT_TRUE(archiveFileText(destination).starts_with("PK"));
    // Only the archive is left in the destination's folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(destinationFolder_.path()), fs::directory_iterator()), 1);
}

TEST_F(DiagnosticReportArchiveTest, AFailedDestinationKeepsTheOldContentAndLeavesNoWorkFolder) {
    // A non-empty folder at the destination.
    const std::string folder = destinationFolder_.file("taken.zip");
    fs::create_directories(folder);
    // The file inside keeps the folder non-empty and shows afterwards that its content was not
    // touched.
    std::ofstream(folder + "/inside") << "keep me";
    EXPECT_THROW(zipDiagnosticReport(archiveInput(home_), folder, fakeArchiveSections()), PlatformError);
    EXPECT_EQ(archiveFileText(folder + "/inside"), "keep me");
    // A missing folder.
    EXPECT_THROW(zipDiagnosticReport(archiveInput(home_), destinationFolder_.file("none/r.zip"), fakeArchiveSections()),
                 PlatformError);
    EXPECT_TRUE(leftWorkFolders(temporary_.path()).empty());
    // The one entry is taken.zip itself, so neither failed call left a partial file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(destinationFolder_.path()), fs::directory_iterator()), 1);
}

TEST_F(DiagnosticReportArchiveTest, AReadOnlyFolderKeepsTheOldFileByteForByte) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    testing::ScopedTmpfs tmpfs(destinationFolder_.file("ro"), "size=1m,mode=0755");
    if (!tmpfs.mounted()) GTEST_SKIP() << "tmpfs could not be mounted";
    const std::string destination = tmpfs.point() + "/report.zip";
    std::ofstream(destination) << "old bytes\x01\x02";
    // The old file has to be written before this remount. A read-only mount refuses writes even
    // from root, whereas root would pass ordinary permission bits.
    ASSERT_EQ(::mount(nullptr, tmpfs.point().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    EXPECT_THROW(zipDiagnosticReport(archiveInput(home_), destination, fakeArchiveSections()), PlatformError);
    EXPECT_EQ(archiveFileText(destination), "old bytes\x01\x02");
    EXPECT_TRUE(leftWorkFolders(temporary_.path()).empty());
}

TEST_F(DiagnosticReportArchiveTest, EveryNameTheDestinationFolderSeesIsPrivate) {
    // With IN_NONBLOCK, read returns -1 when no event is waiting, which lets the watcher loop look
    // at done again instead of hanging.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch is in place before the archive is written. IN_CREATE reports names made in the
    // folder and IN_MOVED_TO reports names renamed into it, so both ways of placing a file are
    // seen.
    ASSERT_GE(::inotify_add_watch(watch, destinationFolder_.path().c_str(), IN_CREATE | IN_MOVED_TO), 0);
    std::atomic<bool> done = false;
    // Filled by the watcher thread and read here after join, so it needs no lock.
    std::set<unsigned> modes;
    std::thread watcher([&] {
        // Events are read in place through a cast pointer, so the buffer needs the alignment of
        // inotify_event.
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            // Loaded before the read on purpose. If done was already set and the read then finds
            // nothing, no event is left. Loading it after the read could miss events that arrived
            // in between.
            const bool last = done.load();
            const ssize_t got = ::read(watch, buffer, sizeof buffer);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                struct stat facts {};
                // A name may already have been renamed away when stat runs; such an event is
                // skipped.
                if (event->len && ::stat((destinationFolder_.path() + "/" + event->name).c_str(), &facts) == 0)
                    modes.insert(facts.st_mode & 07777);
                // Events vary in length: a fixed header followed by len bytes of padded name.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            if (got <= 0 && last) return;
            if (got <= 0) std::this_thread::yield();
        }
    });
    zipDiagnosticReport(archiveInput(home_), destinationFolder_.file("report.zip"), fakeArchiveSections());
    done = true;
    watcher.join();
    ::close(watch);
    // Guards the next check by showing that at least one name was caught while it existed.
    EXPECT_FALSE(modes.empty());
    EXPECT_EQ(modes, std::set<unsigned>{0600u});
}

TEST(DiagnosticReportNames, ArchiveNameIsTheLocalTimeStampAndTheErrorNamesTheCommand) {
    // The stamp is in local time, so the zone is pinned: 1700000000 is 2023-11-14 22:13:20 in UTC.
    testing::ScopedTimeZone zone("UTC");
    EXPECT_EQ(diagnosticReportArchiveName(1700000000), "TessarineMount-Diagnostic-Report-20231114-221320.zip");
    EXPECT_EQ(DiagnosticReportError("zip", "No space").description(),
              "zip could not create the diagnostic archive: No space");
    // Without a detail text, the colon gives way to a full stop.
    EXPECT_EQ(DiagnosticReportError("zip", "").description(), "zip could not create the diagnostic archive.");
}

}  // namespace
}  // namespace tessarine
