// The snapshot both sides of the sidebar share: its rules, its bytes (Python's
// json as the oracle) and its file in a private folder of the runtime directory.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/errors/platform_error.h"
#include "findersync/volume_sidebar_store.h"
#include "tests/support/private_runtime_directory.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/shell_command.h"

namespace tessarine {
namespace {

using Storage = VolumeSidebarSnapshot::Storage;
using NativeMount = VolumeSidebarSnapshot::NativeMount;
// Leaves the device and the inner mounts unset, so a row built from it is judged by its mount
// point and its place in the list alone.
VolumeSidebarSnapshot::Storage plainStorage(const std::string& mountPoint, bool saved = false) {
    return {mountPoint, saved, std::nullopt, std::nullopt};
}

// Upper case with hyphens. The Python test stores it in lower case and still expects an equal
// snapshot, so tokens compare by value, not by spelling.
const Uuid kSidebarToken = Uuid::parse("0C2E77A1-5B4F-4D2A-9E61-2F3A4B5C6D7E").value();

// A mount root of the test's own, as TESSARINE_MOUNT_ROOT gives it.
class SidebarSnapshotTest : public ::testing::Test {
protected:
    std::string at(const std::string& tail) const { return root + tail; }
    // Leaves `version` at its default and checks no rule, so the tests can also build snapshots
    // that validate() refuses.
    VolumeSidebarSnapshot snapshotOf(std::vector<Storage> storages) const {
        VolumeSidebarSnapshot snapshot;
        snapshot.authorizationToken = kSidebarToken;
        snapshot.storages = std::move(storages);
        return snapshot;
    }
    // Joins the path and creates nothing. The folder and the file appear with the first successful
    // write.
    std::string stateFile() const {
        return runtime.tessarineDirectory() + "/" + kVolumeSidebarSuite + "/" + kVolumeSidebarStateName;
    }

    // The order of these three members matters: `root` is built from `runtime`, and `mountRoot`
    // from `root`. Members are initialised as declared and destroyed in reverse, so the
    // environment variable is dealt with while the runtime directory still exists.
    testing::PrivateRuntimeDirectory runtime;
    const std::string root = runtime.path() + "/media";
    testing::ScopedEnvironment mountRoot{"TESSARINE_MOUNT_ROOT", root.c_str()};
};

TEST_F(SidebarSnapshotTest, MountPointsAndDevices) {
    // A valid point is the root followed by plain components, spelled in one way. An empty
    // component, a dot component, a trailing slash or a prefix before the root makes it invalid,
    // as does the root itself or a sibling that merely begins with the same letters (`root +
    // "Data"`). The NUL is added as a one-character string, because a literal converted to
    // std::string would end there.
    const struct {
        std::string mountPoint;
        bool valid;
    } points[] = {
        {at("/Data"), true},
        {at("/Data/Sub"), true},
        {at("/"), false},
        {at("/Data/"), false},
        {at("//Data"), false},
        {at("/./Data"), false},
        {at("/../etc"), false},
        {"/private" + at("/Data"), false},
        {at("/Da") + std::string(1, '\0') + "ta", false},
        {root, false},
        {root + "Data", false},
    };
    // The root is passed as an argument here, so this check does not depend on the environment
    // variable of the fixture.
    for (const auto& row : points)
        EXPECT_EQ(isValidSidebarMountPoint(row.mountPoint, root), row.valid) << row.mountPoint;
    // The accepted names are "/dev/loop" with a number, optionally followed by "p" and one
    // partition number. A "p" without digits, a second partition suffix and a missing loop number
    // are refused.
    for (const auto& [device, valid] : std::vector<std::pair<std::string, bool>>{{"/dev/loop12p3", true},
                                                                                 {"/dev/loop12", true},
                                                                                 {"/dev/loop12p", false},
                                                                                 {"/dev/loop", false},
                                                                                 {"/dev/sda1", false},
                                                                                 {"/dev/loop1p2p3", false}})
        EXPECT_EQ(isValidSidebarDevice(device), valid) << device;
}

TEST_F(SidebarSnapshotTest, SnapshotRules) {
    const Storage plain{at("/A"), true, std::nullopt, std::nullopt};
    // The first inner mount repeats the storage's own mount point and device, which the rules
    // demand. The second one, /N2 on loop3p2, gives the rows below something to collide with.
    const Storage native{at("/N"), false, "/dev/loop3p1",
                         std::vector<NativeMount>{{at("/N"), "/dev/loop3p1"}, {at("/N2"), "/dev/loop3p2"}}};
    // The rows sit close to the limits: four storages pass and five fail. Uniqueness covers inner
    // mounts too, so /N2 or /dev/loop3p2 in another storage clashes with `native`. The two /A
    // entries differ in their password flag and still count as duplicates. An absent list of inner
    // mounts is fine, whereas an empty one is refused.
    const struct {
        const char* name;
        std::vector<Storage> storages;
        bool valid;
    } rows[] = {
        {"empty", {}, true},
        {"plain and native", {plain, native}, true},
        {"four", {plain, plainStorage(at("/B")), plainStorage(at("/C")), plainStorage(at("/D"))}, true},
        {"five",
         {plain, plainStorage(at("/B")), plainStorage(at("/C")), plainStorage(at("/D")), plainStorage(at("/E"))},
         false},
        {"a mount point twice", {plain, plainStorage(at("/A"))}, false},
        {"an inner mount point elsewhere too", {native, plainStorage(at("/N2"))}, false},
        {"a device twice", {native, Storage{at("/M"), false, "/dev/loop3p2", std::nullopt}}, false},
        {"first inner volume elsewhere",
         {Storage{at("/N"), false, std::nullopt, std::vector<NativeMount>{{at("/X"), "/dev/loop4"}}}},
         false},
        {"first device differs",
         {Storage{at("/N"), false, "/dev/loop5", std::vector<NativeMount>{{at("/N"), "/dev/loop4"}}}},
         false},
        {"no inner volumes", {Storage{at("/N"), false, std::nullopt, std::vector<NativeMount>{}}}, false},
        {"a device that is no loop device", {Storage{at("/N"), false, "/dev/sda1", std::nullopt}}, false},
        {"an inner mount point outside the root",
         {Storage{at("/N"), false, std::nullopt,
                  std::vector<NativeMount>{{at("/N"), "/dev/loop4"}, {"/mnt/x", "/dev/loop5"}}}},
         false},
    };
    for (const auto& row : rows) EXPECT_EQ(snapshotOf(row.storages).validate(), row.valid) << row.name;
    // No storages at all is valid, as the first row shows, so the version is the sole reason for
    // this refusal.
    VolumeSidebarSnapshot wrongVersion = snapshotOf({});
    wrongVersion.version = 2;
    EXPECT_FALSE(wrongVersion.validate());

    const auto both = snapshotOf({plain, native});
    // An inner mount point finds the storage around it: asking for /N2 returns the whole of
    // `native`, whose own mount point is /N.
    EXPECT_EQ(both.storage(at("/N2")), native);
    EXPECT_EQ(both.storage(at("/A")), plain);
    EXPECT_EQ(both.storage(at("/N3")), std::nullopt);
    // A snapshot that breaks the rules answers no lookup, even for a mount point it contains.
    EXPECT_EQ(snapshotOf({plain, plainStorage(at("/A"))}).storage(at("/A")), std::nullopt);
}

TEST_F(SidebarSnapshotTest, BytesAreThoseOfPythonsJsonWithEscapedSolidi) {
    // The "é" shows that text outside ASCII is written as raw UTF-8, and the pair of storages
    // covers optional keys both left out and filled in.
    const auto snapshot =
        snapshotOf({Storage{at("/Daten é"), true, std::nullopt, std::nullopt},
                    Storage{at("/N"), false, "/dev/loop3p1", std::vector<NativeMount>{{at("/N"), "/dev/loop3p1"}}}});
    // The program sits inside single quotes for the shell, so it must not contain one itself.
    // After C++ unescaping, Python sees "\\/" in the replace call, which is a backslash and a
    // slash. The order of keys in the dictionary is irrelevant because sort_keys orders them, and
    // sys.stdout.write adds no newline that would spoil the comparison.
    const std::string python =
        "python3 -c 'import json,sys; d={\"version\":1,\"authorizationToken\":\"" + kSidebarToken.text() +
        "\",\"storages\":[{\"mountPoint\":\"" + at("/Daten é") + "\",\"hasSavedPassword\":True},{\"mountPoint\":\"" +
        at("/N") +
        "\",\"hasSavedPassword\":False,\"nativeDevice\":\"/dev/loop3p1\",\"nativeMounts\":[{\"mountPoint\":\"" +
        at("/N") +
        "\",\"device\":\"/dev/loop3p1\"}]}]}; "
        "sys.stdout.write(json.dumps(d,sort_keys=True,separators=(\",\",\":\"),ensure_ascii=False).replace(\"/"
        "\",\"\\\\/\"))'";
    const std::string encoded = snapshot.encode();
    EXPECT_EQ(encoded, testing::run(python));
    // Equal first and last positions mean a single occurrence.
    EXPECT_EQ(encoded.find("nativeDevice"), encoded.rfind("nativeDevice"));  // only the native storage has one
    EXPECT_TRUE(encoded.starts_with("{\"authorizationToken\":")) << encoded;
    EXPECT_EQ(VolumeSidebarSnapshot::decode(encoded), snapshot);

    // In turn: an array at the top, a version written as 1.0 instead of an integer, a token
    // without hyphens, a storage lacking hasSavedPassword, and text that is no JSON. Each gives
    // nullopt instead of an exception.
    for (const std::string& bad :
         {std::string("[]"),
          std::string("{\"version\":1.0,\"authorizationToken\":\"") + kSidebarToken.text() + "\",\"storages\":[]}",
          std::string("{\"version\":1,\"authorizationToken\":\"0C2E77A15B4F4D2A9E612F3A4B5C6D7E\",\"storages\":[]}"),
          std::string("{\"version\":1,\"authorizationToken\":\"") + kSidebarToken.text() +
              "\",\"storages\":[{\"mountPoint\":\"x\"}]}",
          std::string("not json")})
        EXPECT_EQ(VolumeSidebarSnapshot::decode(bad), std::nullopt) << bad;
}

// Documents another writer stored: Python's json.dump, with its own key order,
// indentation, \u escapes, a lower-case token, nulls and a key of its own,
// reads back equal; five storages, well-formed as they are, read as none.
TEST_F(SidebarSnapshotTest, DocumentsPythonStoredAreReadByTheSameRules) {
    writeVolumeSidebarSnapshot(snapshotOf({}));  // makes the private folder
    // `storages` is spliced in as a Python expression, so it may use `root` and comprehensions but
    // no single quote. Opening with "w" truncates the existing file in place, which keeps the
    // permissions the first write gave it.
    const auto storeFromPython = [&](const std::string& storages) {
        testing::mustRun("python3 -c 'import json,sys; root=sys.argv[2]; doc={\"storages\":" + storages +
                         ",\"authorizationToken\":sys.argv[3].lower(),\"version\":1,\"extra\":[None]}; "
                         "f=open(sys.argv[1],\"w\"); json.dump(doc,f,indent=4); f.close()' '" +
                         stateFile() + "' '" + root + "' " + kSidebarToken.text());
        std::ifstream in(stateFile());
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };

    const std::string stored = storeFromPython(
        "[{\"nativeMounts\":None,\"hasSavedPassword\":True,\"nativeDevice\":None,"
        "\"mountPoint\":root+\"/Daten \\u00e9\"},"
        "{\"nativeDevice\":\"/dev/loop3p1\",\"mountPoint\":root+\"/N\",\"hasSavedPassword\":False,"
        "\"nativeMounts\":[{\"device\":\"/dev/loop3p1\",\"mountPoint\":root+\"/N\"}]}]");
    // These three checks make sure the file really has the foreign layout, the escape and the
    // lower-case token. Without them the read below could pass without testing any of that.
    EXPECT_TRUE(stored.starts_with("{\n    \"storages\": [")) << stored;
    EXPECT_NE(stored.find("\\u00e9"), std::string::npos) << stored;
    std::string lowerToken = kSidebarToken.text();
    for (char& c : lowerToken) c = char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(stored.find("\"" + lowerToken + "\""), std::string::npos) << stored;
    const auto expected =
        snapshotOf({Storage{at("/Daten é"), true, std::nullopt, std::nullopt},
                    Storage{at("/N"), false, "/dev/loop3p1", std::vector<NativeMount>{{at("/N"), "/dev/loop3p1"}}}});
    // The None values count as absent, and the unknown "extra" key is ignored.
    EXPECT_EQ(readVolumeSidebarSnapshot(), expected);

    const std::string five =
        storeFromPython("[{\"mountPoint\":root+\"/\"+name,\"hasSavedPassword\":False} for name in \"ABCDE\"]");
    // decode() parses without applying the limit of four storages; readVolumeSidebarSnapshot()
    // applies it as well. Hence the same bytes give a snapshot here and nullopt below.
    const auto decoded = VolumeSidebarSnapshot::decode(five);
    ASSERT_TRUE(decoded) << five;  // a document the rules refuse, not one that does not parse
    EXPECT_EQ(decoded->storages.size(), 5u);
    EXPECT_EQ(readVolumeSidebarSnapshot(), std::nullopt);
}

TEST_F(SidebarSnapshotTest, TheFileIsReplacedWholeOrNotAtAll) {
    // With no folder and no file yet, reading gives nullopt and does not throw.
    EXPECT_EQ(readVolumeSidebarSnapshot(), std::nullopt);
    const auto empty = snapshotOf({});
    writeVolumeSidebarSnapshot(empty);
    EXPECT_EQ(readVolumeSidebarSnapshot(), empty);
    struct stat folder {};
    ASSERT_EQ(::stat((runtime.tessarineDirectory() + "/" + kVolumeSidebarSuite).c_str(), &folder), 0);
    // The mask drops the file type and keeps the set-ID and sticky bits, so a stray one of those
    // would fail the check too.
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    struct stat before {};
    ASSERT_EQ(::stat(stateFile().c_str(), &before), 0);
    EXPECT_EQ(before.st_mode & 07777, 0600u);
    std::ifstream in(stateFile());
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, "{\"authorizationToken\":\"" + kSidebarToken.text() + "\",\"storages\":[],\"version\":1}");

    // A refused snapshot moves nothing into the folder.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch has to be in place before the refused write. It reports a temporary file being
    // created as well as one being renamed into the folder.
    ASSERT_GE(::inotify_add_watch(watch, (runtime.tessarineDirectory() + "/" + kVolumeSidebarSuite).c_str(),
                                  IN_MOVED_TO | IN_CREATE),
              0);
    const auto five = snapshotOf({plainStorage(at("/A")), plainStorage(at("/B")), plainStorage(at("/C")),
                                  plainStorage(at("/D")), plainStorage(at("/E"))});
    try {
        writeVolumeSidebarSnapshot(five);
        // Reached when no exception came; a plain failure lets the checks after the block still
        // run.
        ADD_FAILURE() << "five storages were written";
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.errorDomain(), kCocoaErrorDomain);
        EXPECT_EQ(error.errorCode(), 513);
    }
    char events[4096];
    // The descriptor is non-blocking, so with no event queued read() returns -1 at once. An event
    // would make the result positive.
    EXPECT_LT(::read(watch, events, sizeof events), 0);
    ::close(watch);
    struct stat after {};
    ASSERT_EQ(::stat(stateFile().c_str(), &after), 0);
    // An unchanged inode shows that the old file is still in place and was not replaced by one of
    // equal content.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(readVolumeSidebarSnapshot(), empty);

    // A stored document the rules refuse reads as none.
    std::ofstream(stateFile()) << "{\"authorizationToken\":\"" << kSidebarToken.text()
                               << "\",\"storages\":[],\"version\":2}";
    // The temporary stream is destroyed at the end of its statement, so the document is on file
    // before this read. Apart from version 2 it matches the empty snapshot accepted above.
    EXPECT_EQ(readVolumeSidebarSnapshot(), std::nullopt);

    // The next write goes to disk as a new file; the new state is read back.
    const auto one = snapshotOf({plainStorage(at("/A"), true)});
    // The refused document left on file does not stop a new write.
    writeVolumeSidebarSnapshot(one);
    EXPECT_EQ(readVolumeSidebarSnapshot(), one);
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(runtime.tessarineDirectory() + "/" + kVolumeSidebarSuite))
        ++files;
    EXPECT_EQ(files, 1u);  // no temporary left
}

TEST_F(SidebarSnapshotTest, AFolderThatIsNotPrivatelyOursIsNeverUsed) {
    const std::string suite = runtime.tessarineDirectory() + "/" + kVolumeSidebarSuite;
    // Expects both directions to refuse the folder in its present state: reading yields nullopt,
    // while writing throws.
    const auto refused = [&](const char* why) {
        EXPECT_EQ(readVolumeSidebarSnapshot(), std::nullopt) << why;
        try {
            writeVolumeSidebarSnapshot(snapshotOf({}));
            ADD_FAILURE() << why << ": written";
        } catch (const PlatformError& error) {
            EXPECT_EQ(error.errorCode(), 513) << why;
        }
    };
    // The parent is made private first, so the refusals below come from the suite folder itself.
    std::filesystem::create_directories(runtime.tessarineDirectory());
    ::chmod(runtime.tessarineDirectory().c_str(), 0700);

    // mkdir() is subject to the umask, so the chmod after it makes sure the mode really is 0755.
    ASSERT_EQ(::mkdir(suite.c_str(), 0755), 0);
    ::chmod(suite.c_str(), 0755);
    refused("mode 0755");
    EXPECT_FALSE(std::filesystem::exists(suite + "/" + kVolumeSidebarStateName));
    // rmdir() succeeds on an empty folder alone, so this also shows that no temporary file was
    // left behind.
    ASSERT_EQ(::rmdir(suite.c_str()), 0);

    // The link's target is itself a folder of ours with mode 0700. What gets refused is therefore
    // the link, not what it leads to.
    const std::string elsewhere = runtime.path() + "/elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), suite.c_str()), 0);
    refused("a symbolic link");
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    // Removes the link and leaves its target, freeing the name for the next case.
    ASSERT_EQ(::unlink(suite.c_str()), 0);

    // Giving a folder to another owner takes root, so other users skip this case. Root could write
    // there regardless of the mode, so the refusal has to come from a check of the owner, not from
    // the kernel.
    if (::geteuid() == 0) {
        ASSERT_EQ(::mkdir(suite.c_str(), 0700), 0);
        ASSERT_EQ(::chown(suite.c_str(), 65534, 65534), 0);
        refused("another owner");
        EXPECT_TRUE(std::filesystem::is_empty(suite));
    }
}

}  // namespace
}  // namespace tessarine
