/*
 * Runs the system adapters against real files, hard links and, in one test, a live tmpfs mount.
 * Where a function takes a mount snapshot or a statfs replacement, a test can hand one in, so the
 * answer does not hang on what the machine has mounted. Inputs on disk are built inside a Folder,
 * and most checks are tables of input and expected answer whose failure message is the input
 * itself. Calls that inspect a storage go through offMain, because the engine refuses the main
 * thread.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>

#include "app/volumes/smb_write_policy.h"
#include "app/volumes/system/system_adapters.h"
#include "engine/interface/sources/storage_source_access.h"
#include "tests/app/volumes/system/mount_test_support.h"

namespace {

using Entry = tessarine::KernelMountTable::Entry;
using system_test::Folder;

Entry entryAt(std::string point, std::string type) {
    Entry entry;
    entry.point = std::move(point);
    entry.filesystem = std::move(type);
    return entry;
}

TEST(SystemAdapters, IsMountPoint) {
    const std::vector<Entry> snapshot = {entryAt("/media/u/Vault", "tessarine"), entryAt("/media/u/Disk", "ext4")};
    // A path counts when it equals an entry's point character for character and that entry's type
    // is tessarine. So a trailing slash, a path inside the volume, its parent and an ext4 mount
    // point all give false.
    const std::pair<const char*, bool> cases[] = {
        {"/media/u/Vault", true}, {"/media/u/Vault/", false}, {"/media/u/Vault/inner", false},
        {"/media/u/Disk", false}, {"/media/u", false},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(tessarine::isMountPoint(path, snapshot), expected) << path;
}

TEST(SystemAdapters, RemoveEmptyMountDirectory) {
    Folder folder;
    const auto make = [&](const std::string& name, std::vector<std::string> files) {
        const std::string path = folder.sub(name);
        std::filesystem::create_directories(path);
        for (const auto& file : files) std::ofstream(path + "/" + file).close();
        return path;
    };
    const std::string empty = make("empty", {});
    const std::string store = make("store", {".DS_Store"});
    const std::string other = make("other", {".DS_Store", "x"});
    const std::string mounted = make("mounted", {});
    const std::string file = folder.sub("file");
    std::ofstream(file).close();
    const std::string link = folder.sub("link");
    // The link leads to a directory that could be removed, yet must be refused itself. Its case
    // runs first, while the target still exists; after the next case it would dangle and prove
    // nothing.
    std::filesystem::create_directory_symlink(empty, link);
    // On disk "mounted" is a plain empty directory, so this entry alone makes the removal refuse.
    // Its type is tmpfs: a mount of another file system protects the directory too.
    const std::vector<Entry> snapshot = {entryAt(mounted, "tmpfs")};

    const std::pair<std::string, bool> cases[] = {
        {link, false},
        {empty, true},
        {store, true},
        {other, false},
        {mounted, false},
        {file, false},
        {folder.sub("missing"), false},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(tessarine::removeEmptyMountDirectory(path, snapshot), expected) << path;
    // A directory holding nothing but .DS_Store counts as empty, and that file goes with it.
    EXPECT_FALSE(std::filesystem::exists(store));
    // The extra file x keeps this directory, and .DS_Store must survive as well: the contents have
    // to be judged before anything is deleted.
    EXPECT_TRUE(std::filesystem::exists(other + "/.DS_Store"));
    EXPECT_TRUE(std::filesystem::exists(mounted));
    EXPECT_TRUE(std::filesystem::exists(file));
}

TEST(SystemAdapters, RemoveEmptyMountDirectoryLeavesALiveMountPoint) {
    if (auto reason = system_test::rootSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    Folder folder;
    const std::string point = folder.sub("vol");
    std::filesystem::create_directories(point);
    auto mount = system_test::KernelMount::tmpfs(point);
    ASSERT_TRUE(mount.mounted());
    // No snapshot is passed here, so the function has to find the mount by itself. A fresh tmpfs
    // is empty, so a lack of files cannot be what saves it; once unmounted, the same path is
    // removed.
    EXPECT_FALSE(tessarine::removeEmptyMountDirectory(point));
    mount.unmount();
    EXPECT_TRUE(tessarine::removeEmptyMountDirectory(point));
}

TEST(SystemAdapters, ComputerName) {
    // The value follows shell quoting: an apostrophe survives inside double quotes, '' closes and
    // reopens single quotes so that It''s gives Its, and a backslash outside quotes keeps the
    // space. A missing key and an empty value both give an empty name.
    const std::pair<const char*, const char*> cases[] = {
        {"PRETTY_HOSTNAME=\"Anna's Laptop\"\nCHASSIS=laptop\n", "Anna's Laptop"},
        {"PRETTY_HOSTNAME='It''s'\n", "Its"},
        {"PRETTY_HOSTNAME=Plain\\ Name\n", "Plain Name"},
        {"CHASSIS=desktop\n", ""},
        {"PRETTY_HOSTNAME=\n", ""},
    };
    for (const auto& [text, name] : cases) EXPECT_EQ(tessarine::prettyHostNameOf(text), name) << text;

    Folder folder;
    std::ofstream(folder.sub("machine-info")) << "PRETTY_HOSTNAME=\"Büro Rechner\"\n";
    EXPECT_EQ(tessarine::computerName(folder.sub("machine-info")), "Büro Rechner");
    // gethostname may leave a cut-off name without a terminator; the zeroed buffer and the size
    // less one keep the last byte zero.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    // Without the file the name falls back to the host name.
    EXPECT_EQ(tessarine::computerName(folder.sub("missing")), host);
}

// Runs `call` off the main thread, as its callers do.
template <typename Call>
auto offMain(Call call) {
    // get() waits for the call and rethrows its error here, so lambdas may capture locals by
    // reference.
    return std::async(std::launch::async, call).get();
}

TEST(SystemAdapters, StorageMatchesPathsByPathAndByIdentity) {
    Folder folder;
    const std::string storage = folder.sub("x.tvc");
    std::ofstream(storage) << "container";
    const std::string archive = folder.sub("y.tva");
    std::ofstream(archive) << "archive";
    // Hard links share device and inode with their target, so these names can match by identity
    // though the paths differ.
    ASSERT_EQ(::link(storage.c_str(), folder.sub("hard.tvc").c_str()), 0);
    ASSERT_EQ(::link(archive.c_str(), folder.sub("hard.tva").c_str()), 0);
    ASSERT_EQ(::link(storage.c_str(), folder.sub("hard.TVC").c_str()), 0);
    ASSERT_EQ(::link(storage.c_str(), folder.sub("x.tva").c_str()), 0);

    auto container =
        offMain([&] { return tessarine::StorageSourceAccess::inspect(tessarine::StorageURL::fileURL(storage), true); });
    auto tva =
        offMain([&] { return tessarine::StorageSourceAccess::inspect(tessarine::StorageURL::fileURL(archive), true); });
    // Identity counts for names with the container suffix in either case. A differently spelt path
    // to the storage matches, a missing path does not end the search, and an empty list matches
    // nothing.
    const std::pair<std::vector<std::string>, bool> containerCases[] = {
        {{folder.sub("hard.tvc")}, true},
        {{folder.sub("hard.TVC")}, true},
        {{folder.sub("x.tva")}, false},  // the same file, but no container name
        {{folder.path() + "/./sub/../x.tvc"}, true},
        {{folder.sub("missing.tvc"), folder.sub("hard.tvc")}, true},
        {{}, false},
    };
    for (const auto& containerCase : containerCases) {
        const auto& paths = containerCase.first;
        EXPECT_EQ(offMain([&] { return tessarine::storageMatchesPaths(container, paths); }), containerCase.second)
            << (paths.empty() ? "" : paths.back());
    }
    // For the archive a hard link is not enough, even with the same suffix; its own path is.
    EXPECT_FALSE(offMain([&] { return tessarine::storageMatchesPaths(tva, {folder.sub("hard.tva")}); }));
    EXPECT_TRUE(offMain([&] { return tessarine::storageMatchesPaths(tva, {archive}); }));
    // Called directly on the test's thread, the function throws EDEADLK.
    EXPECT_EQ(system_test::posixCodeOf([&] { tessarine::storageMatchesPaths(container, {storage}); }), EDEADLK);
}

TEST(SystemAdapters, WritableSMBModuleMounts) {
    std::vector<std::string> asked;
    // The path prefix picks the result, and a failure is returned as the error number itself.
    // `asked` records which paths were looked up.
    const tessarine::StatfsOperation statfs = [&](const char* path, struct statfs* out) {
        asked.push_back(path);
        const std::string text = path;
        if (text.starts_with("/smb/"))
            out->f_type = 0xFE534D42;
        else if (text.starts_with("/gone/"))
            return ENOENT;
        else
            out->f_type = 0xEF53;
        return 0;
    };
    using tessarine::MountAccess;
    // With the last field true the mount is dismissed before any statfs call, so `asked` stays
    // empty.
    EXPECT_FALSE(tessarine::hasWritableSMBModuleMount({{"/smb/a.tvc", "/m/a", true}}, {}, statfs));
    EXPECT_TRUE(asked.empty());
    // The file URL has to be turned into the path /smb/b.tvc, or the prefix test in the fake would
    // not see it.
    EXPECT_TRUE(tessarine::hasWritableSMBModuleMount({{"file:///smb/b.tvc", "/m/b", false}}, {}, statfs));
    EXPECT_FALSE(tessarine::hasWritableSMBModuleMount({{"/local/c.tvc", "/m/c", false}}, {}, statfs));
    // The mount names a loop device; the second list leads from it to /smb/d.tvc, whose file
    // system decides.
    EXPECT_TRUE(tessarine::hasWritableSMBModuleMount({{"/dev/loop1", "/m/d", false}},
                                                     {{"/smb/d.tvc", "/dev/loop1", "/m/d", false}}, statfs));
    // A failed lookup reaches the caller with its code and is not read as "no SMB".
    EXPECT_EQ(system_test::posixCodeOf([&] {
                  tessarine::hasWritableSMBModuleMount({{"/gone/e.tvc", "/m/e", false}}, {}, statfs);
              }),
              ENOENT);
    // None of these leads to a backing file: the loop device's record has no path, and the other
    // two are neither paths nor file URLs. The answer must be an error, since false would claim
    // knowledge that is not there.
    for (const auto& source : {"/dev/loop2", "cloud://x", "not a url"}) {
        try {
            tessarine::hasWritableSMBModuleMount({{source, "/m/f", false}},
                                                 {{std::nullopt, "/dev/loop2", "/m/f", false}}, statfs);
            ADD_FAILURE() << source;
        } catch (const tessarine::SMBAccessPolicyError& error) {
            EXPECT_EQ(error.kind(), tessarine::SMBAccessPolicyError::Kind::ejectWritableStorages);
        }
    }
}

}  // namespace
