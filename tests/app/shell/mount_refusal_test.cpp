/*
 * Checks three steps of the command line against mount tables built by hand: whether a path may be
 * mounted, which mounts a typed path means for ejecting, and the sentences shown to the user. The
 * files are real ones in a temporary folder, because links, folders and missing paths have to be
 * told apart on disk. The mount table is plain data handed to each function, so nothing is mounted
 * and no special rights are needed. The sentences are compared whole, so a change of wording has
 * to be made here too.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/command_line_volumes.h"
#include "app/shell/eject_texts.h"
#include "app/shell/mount_refusal.h"
#include "tests/support/temporary_folder.h"

// What the command line finds for a path before it mounts or ejects, and the
// words it says when it finds nothing to do.

namespace tessarine {
namespace {

// Throws when the folder could not be made, so that no test goes on to create files under an empty
// path.
class RefusalFolder : public testing::TemporaryFolder {
public:
    RefusalFolder() : TemporaryFolder("/tmp/tessarine-refusal-XXXXXX") {
        if (path().empty()) throw std::runtime_error("mkdtemp");
    }
    // Gives the file one byte and closes it before returning its full path. The name's parent
    // folder has to exist already.
    std::string made(const std::string& name) const {
        std::ofstream(file(name)) << "x";
        return file(name);
    }
};

// The type "fuse.tessarine" marks an entry as one of this program's mounts; fields not set here
// keep their defaults.
MountEntry moduleMount(const std::string& point, const std::string& source) {
    MountEntry entry;
    entry.mountPoint = point;
    entry.source = source;
    entry.fileSystemType = "fuse.tessarine";
    return entry;
}

TEST(CommandLineMountRefusal, NamesThePathAndWhatIsWrong) {
    RefusalFolder folder;
    // The archive's ending is in capitals on purpose: it has to be accepted like .tva.
    const std::string storage = folder.made("S.tvc"), archive = folder.made("A.TVA"), text = folder.made("notes.txt");
    const std::string mounted = folder.made("M.tvc"), link = folder.file("link.tvc"), named = folder.file("named.txt");
    // Both names lead to one file. The table holds link.tvc while the row asks for M.tvc, so
    // comparing paths would miss the mount; only the identity of the file shows it.
    std::filesystem::create_hard_link(mounted, link);
    // The target comes first, then the link. Judged by its own name, named.txt would be refused
    // for its ending.
    std::filesystem::create_symlink(storage, named);
    // The ending is right, so only a check of the kind of file can refuse this one.
    std::filesystem::create_directory(folder.file("Folder.tvc"));
    // The table writes the mounted file under its other name.
    const std::vector<MountEntry> table = {moduleMount("/media/u/M", link)};
    const auto q = [](const std::string& path) { return "\u201C" + path + "\u201D"; };
    // An empty refusal means the path may be mounted. In notes.txt/x.tvc the parent is a regular
    // file, which the system reports with a different error than a missing name, yet the answer is
    // the same sentence.
    struct Row {
        std::string path;
        std::optional<std::string> refusal;
    } rows[] = {
        {storage, std::nullopt},
        {archive, std::nullopt},
        // A link is judged by the storage it leads to.
        {named, std::nullopt},
        {folder.file("missing.tvc"), q(folder.file("missing.tvc")) + " does not exist."},
        {folder.file("notes.txt/x.tvc"), q(folder.file("notes.txt/x.tvc")) + " does not exist."},
        {folder.file("Folder.tvc"), q(folder.file("Folder.tvc")) + " is a folder, not a Tessarine storage."},
        {text, q(text) + " is not a Tessarine storage: storages are files named .tvc (containers) or .tva (archives)."},
        {"/dev/null",
         q("/dev/null") +
             " is not a Tessarine storage: storages are files named .tvc (containers) or .tva (archives)."},
        {mounted, q(mounted) + " is already mounted at /media/u/M."},
    };
    for (const auto& row : rows) EXPECT_EQ(commandLineMountRefusal(row.path, table), row.refusal) << row.path;
}

TEST(CommandLineEjectCandidates, MountPointsFilesAndFilesMovedSinceTheMount) {
    RefusalFolder folder;
    const std::string one = folder.made("one.tvc"), twice = folder.made("twice.tvc");
    std::filesystem::create_directory(folder.file("point"));
    // Neither this file nor its folder is ever made, so it can be found only by its path as text.
    // The row with "before/../before" therefore needs the path tidied without help from the disk.
    const std::string moved = folder.file("before/moved.tvc");
    const std::vector<MountEntry> table = {moduleMount(folder.file("point"), one), moduleMount("/media/u/moved", moved),
                                           moduleMount("/media/u/twice", twice),
                                           moduleMount("/media/u/twice 1", twice)};
    // A mount is found by its mount point or by its source, and the answer is the mount point
    // either way. A file mounted twice gives both points in the table's order, and an unknown path
    // gives an empty list.
    struct Row {
        std::string typed;
        std::vector<std::string> points;
    } rows[] = {
        {folder.file("point"), {folder.file("point")}},
        {folder.file("./point"), {folder.file("point")}},
        {one, {folder.file("point")}},
        // The table still names the file where it was when it was mounted.
        {moved, {"/media/u/moved"}},
        {folder.file("before/../before/moved.tvc"), {"/media/u/moved"}},
        {twice, {"/media/u/twice", "/media/u/twice 1"}},
        {folder.file("other.tvc"), {}},
        {"/media/u/gone", {}},
    };
    for (const auto& row : rows) {
        std::vector<std::string> points;
        for (const auto& mount : ejectCandidates(row.typed, table)) points.push_back(mount.mountPoint);
        EXPECT_EQ(points, row.points) << row.typed;
    }
}

// With an empty table the sentence ends after the search; otherwise it goes on to list each mount
// with its source, related to the typed path or not. The quotes keep a mount point such as "/m/x
// 1" readable despite its space.
TEST(CommandLineEjectTexts, SayWhereTheyLookedAndWhatIsMounted) {
    EXPECT_EQ(nothingMountedText("/s/x.tvc", {}),
              "Nothing is mounted at or from \u201C/s/x.tvc\u201D: the mount table (/proc/self/mountinfo) lists no "
              "Tessarine volume at that path or from that file.");
    EXPECT_EQ(nothingMountedText("/s/x.tvc", {moduleMount("/m/A", "/old/A.tvc"), moduleMount("/m/B", "/s/B.tva")}),
              "Nothing is mounted at or from \u201C/s/x.tvc\u201D: the mount table (/proc/self/mountinfo) lists no "
              "Tessarine volume at that path or from that file. Mounted now: \u201C/m/A\u201D from "
              "\u201C/old/A.tvc\u201D, \u201C/m/B\u201D from \u201C/s/B.tva\u201D.");
    EXPECT_EQ(mountedMoreThanOnceText("/s/x.tvc", {moduleMount("/m/x", "/s/x.tvc"), moduleMount("/m/x 1", "/s/x.tvc")}),
              "\u201C/s/x.tvc\u201D is mounted more than once (at \u201C/m/x\u201D, \u201C/m/x 1\u201D): eject each by "
              "its mount point.");
    EXPECT_EQ(ejectFailedText("/m/x", "Device or resource busy"),
              "\u201C/m/x\u201D could not be ejected: Device or resource busy");
}

}  // namespace
}  // namespace tessarine
