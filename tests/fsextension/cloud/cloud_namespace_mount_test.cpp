// Cloud namespace volumes mounted through FUSE over the loopback Google Drive
// and Dropbox fakes, with the descriptor and the credential planted in a
// keychain of the test's own; the kernel's answers are checked with
// coreutils, cmp and findmnt.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "cloudcore/identity/cloud_file_provider_identity_codec.h"
#include "cloudcore/records/cloud_credential_records.h"
#include "platform/keychain/keychain_json.h"
#include "tests/cloudcore/records/records_test_support.h"
#include "tests/fsextension/cloud/mounted_cloud_namespace.h"
#include "tests/support/cloud/fake_cloud_provider.h"
#include "tests/support/cloud/fake_dropbox.h"
#include "tests/support/private_runtime_directory.h"
#include "tests/support/shell_command.h"

namespace tessarine {
namespace {

using fsextension::CloudNamespaceVolume;
using fsextension_test::MountedCloudNamespace;
using testing::FakeCloudProvider;
using testing::FakeDropbox;
using testing::run;

const Uuid kNamespaceVolumeID = *Uuid::parse("5A6B7C8D-9E0F-4A1B-8C2D-3E4F5A6B7C8D");

std::string namespaceURL() { return "tessarine-cloud-volume://mount/" + kNamespaceVolumeID.text(); }

// The keychain and runtime folder of the mount, with the volume's descriptor
// planted as the application writes it.
struct NamespaceMountScene {
    explicit NamespaceMountScene(CloudProviderKind provider, const std::string& accountID) {
        CloudNamespaceDescriptor descriptor{1, kNamespaceVolumeID, provider, accountID, "My Drive"};
        writeKeychainJSON(kCloudVolumeService, kNamespaceVolumeID.text(), cloudNamespaceDescriptorJSON(descriptor));
        storeCloudCredential(provider, accountID, {"OLD", "r1", std::nullopt});
    }
    testing::TmpfsRecordsKeychain keychain;
    testing::PrivateRuntimeDirectory runtime;
};

std::string namespaceBytes(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    uint32_t state = seed;
    for (char& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = char(state >> 24);
    }
    return bytes;
}

// A Google Drive child as the metadata fields list it, with size and version.
nlohmann::json driveFile(const std::string& id, const std::string& name, size_t size, const std::string& version) {
    return {{"id", id},
            {"name", name},
            {"mimeType", "application/octet-stream"},
            {"size", std::to_string(size)},
            {"version", version}};
}
nlohmann::json driveFolder(const std::string& id, const std::string& name) {
    return {{"id", id}, {"name", name}, {"mimeType", "application/vnd.google-apps.folder"}};
}

// The names an unsorted long listing shows, without "." and "..".
std::vector<std::string> listedNames(const std::string& directory) {
    int status = 0;
    const std::string output = run("ls -laU --time-style=+%s '" + directory + "'", &status);
    EXPECT_EQ(status, 0) << output;
    std::vector<std::string> names;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("total", 0) == 0) continue;
        std::istringstream fields(line);
        std::string field, name;
        for (int i = 0; i < 6 && fields >> field; ++i) {
        }
        std::getline(fields >> std::ws, name);
        if (name != "." && name != "..") names.push_back(name);
    }
    return names;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int errnoOf(int result) { return result == 0 ? 0 : errno; }

TEST(CloudNamespaceMount, GoogleDriveFolderServedReadOnlyThroughFUSE) {
    if (const std::string reason = fsextension_test::mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    FakeCloudProvider fake(CloudProviderKind::googleDrive);
    fake.addAccessToken("OLD");
    const std::string big = namespaceBytes(5 << 20, 7);
    fake.addFile("big", {big, "7"});
    fake.addFile("readme-1", {"first readme\n", "1"});
    fake.addFile("readme-2", {"SECOND README\n", "1"});
    fake.addChildren("root",
                     {driveFile("big", "big.bin", big.size(), "7"), driveFolder("many", "Many"),
                      driveFile("readme-1", "Readme", 13, "1"), driveFile("readme-2", "README", 14, "1"),
                      driveFolder("docs", "Docs"), driveFile("bad", "..", 1, "1"), driveFile("slash", "a/b", 1, "1")});
    std::vector<nlohmann::json> many;
    std::vector<std::string> manyNames;
    for (int i = 999; i >= 0; --i) many.push_back(driveFile("m" + std::to_string(i), "f" + std::to_string(i), 1, "1"));
    for (int i = 0; i < 1000; ++i) manyNames.push_back("f" + std::to_string(i));
    fake.addChildren("many", many);
    fake.addChildren("docs", {driveFile("d1", "note.txt", 1, "1")});
    NamespaceMountScene scene(CloudProviderKind::googleDrive, "acct");
    const auto before = time(nullptr);
    MountedCloudNamespace mount(namespaceURL(), fake.settings());
    const auto after = time(nullptr);
    ASSERT_TRUE(mount.mounted()) << mount.readyLine();

    // Folders first, then files, each in natural order; hostile names left out.
    EXPECT_EQ(listedNames(mount.mountPoint()),
              (std::vector<std::string>{"Docs", "Many", "big.bin", "Readme", "README"}));
    EXPECT_EQ(listedNames(mount.path("Many")), manyNames);
    size_t manyPages = 0;
    for (const auto& request : fake.requests())
        for (const auto& [name, value] : request.query) manyPages += name == "q" && value.find("'many'") == 0;
    EXPECT_EQ(manyPages, 5u) << "1,000 items in pages of 200, fetched once";

    const std::string stats = run("stat -c '%a %h %Y' '" + mount.mountPoint() + "' '" + mount.path("big.bin") + "'");
    std::istringstream fields(stats);
    std::string rootMode, fileMode;
    int rootLinks = 0, fileLinks = 0;
    long rootTime = 0, fileTime = 0;
    fields >> rootMode >> rootLinks >> rootTime >> fileMode >> fileLinks >> fileTime;
    EXPECT_EQ(rootMode, "555");
    EXPECT_EQ(fileMode, "444");
    EXPECT_EQ(rootLinks, 1);
    EXPECT_EQ(fileLinks, 1);
    EXPECT_GE(fileTime, long(before));
    EXPECT_LE(fileTime, long(after));
    EXPECT_EQ(rootTime, fileTime);

    testing::TemporaryFolder expected("/tmp/tessarine-cloudns-expected-XXXXXX");
    std::ofstream(expected.file("big.bin"), std::ios::binary) << big;
    int status = 0;
    const std::string compared = run("cmp '" + expected.file("big.bin") + "' '" + mount.path("big.bin") + "'", &status);
    EXPECT_EQ(status, 0) << compared;

    EXPECT_EQ(fileText(mount.path("Readme")), "first readme\n");
    EXPECT_EQ(fileText(mount.path("README")), "SECOND README\n");
    EXPECT_EQ(fileText(mount.path("readme")), "first readme\n") << "no exact name: the first match";

    const struct {
        const char* what;
        int result;
    } changes[] = {
        {"touch", errnoOf(::open(mount.path("new.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644) >= 0 ? 0 : -1)},
        {"mkdir", errnoOf(::mkdir(mount.path("NewFolder").c_str(), 0755))},
        {"rm", errnoOf(::unlink(mount.path("big.bin").c_str()))},
        {"mv", errnoOf(::rename(mount.path("Readme").c_str(), mount.path("Renamed").c_str()))},
        {"write", errnoOf(::open(mount.path("big.bin").c_str(), O_WRONLY | O_CLOEXEC) >= 0 ? 0 : -1)},
    };
    for (const auto& change : changes) EXPECT_EQ(change.result, EROFS) << change.what;

    const std::string table = run("findmnt -J -o SOURCE,FSTYPE,OPTIONS --mountpoint '" + mount.mountPoint() + "'");
    const nlohmann::json found = nlohmann::json::parse(table, nullptr, false);
    ASSERT_TRUE(found.contains("filesystems")) << table;
    const nlohmann::json& entry = found["filesystems"][0];
    EXPECT_EQ(entry["fstype"], "fuse.tessarine");
    EXPECT_EQ(entry["source"], namespaceURL());
    EXPECT_EQ(("," + entry["options"].get<std::string>() + ",").find(",ro,") != std::string::npos, true) << table;

    // The file changes on the server after it was listed.
    fake.addFile("big", {namespaceBytes(5 << 20, 8), "8"});
    const int fd = ::open(mount.path("big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char byte = 0;
    EXPECT_EQ(::pread(fd, &byte, 1, 4096), -1);
    EXPECT_EQ(errno, ESTALE);
    ::close(fd);

    // The token is refused and the refresh token revoked: folders not yet
    // listed cannot be.
    fake.expireAccessToken("OLD");
    EXPECT_EQ(errnoOf(::access(mount.path("Docs/note.txt").c_str(), F_OK)), EACCES);

    mount.unmount();
    const size_t seen = fake.requests().size();
    std::this_thread::yield();
    EXPECT_EQ(fake.requests().size(), seen);
}

TEST(CloudNamespaceMount, DropboxFolderServedThroughFUSE) {
    if (const std::string reason = fsextension_test::mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    FakeDropbox fake;
    fake.addAccessToken("OLD");
    const std::string bytes = namespaceBytes(300000, 3);
    fake.addFile("Vault.tvc", "r1", bytes);
    NamespaceMountScene scene(CloudProviderKind::dropbox, FakeDropbox::kAccountID);
    MountedCloudNamespace mount(namespaceURL(), fake.settings());
    ASSERT_TRUE(mount.mounted()) << mount.readyLine();
    EXPECT_EQ(listedNames(mount.mountPoint()), std::vector<std::string>{"Vault.tvc"});
    EXPECT_EQ(fileText(mount.path("Vault.tvc")), bytes);
    EXPECT_EQ(run("stat -c '%a %h' '" + mount.path("Vault.tvc") + "'"), "444 1\n");
    fake.replaceRevision("r1", "r2");
    const int fd = ::open(mount.path("Vault.tvc").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char byte = 0;
    EXPECT_EQ(::pread(fd, &byte, 1, 0), -1);
    EXPECT_EQ(errno, ESTALE);
    ::close(fd);
}

TEST(CloudNamespaceMount, AFileReplacedOnTheServerShowsItsNewSizeWithinOneLifetime) {
    if (const std::string reason = fsextension_test::mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    FakeCloudProvider fake(CloudProviderKind::googleDrive);
    fake.addAccessToken("OLD");
    fake.addFile("v", {"old", "1"});
    fake.addChildren("root", {driveFile("v", "Vault.tvc", 3, "1")});
    NamespaceMountScene scene(CloudProviderKind::googleDrive, "acct");
    MountedCloudNamespace mount(namespaceURL(), fake.settings());
    ASSERT_TRUE(mount.mounted()) << mount.readyLine();
    struct stat info {};
    ASSERT_EQ(::stat(mount.path("Vault.tvc").c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 3);
    EXPECT_EQ(fileText(mount.path("Vault.tvc")), "old");
    const int before = ::open(mount.path("Vault.tvc").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(before, 0);

    fake.addFile("v", {"newer bytes", "2"});
    fake.replaceChildren("root", {driveFile("v", "Vault.tvc", 11, "2")});
    // Once the listing has expired, neither it nor anything the kernel kept is served.
    std::this_thread::sleep_for(std::chrono::duration<double>(CloudNamespaceService::kListingLifetime + 1));
    ASSERT_EQ(::stat(mount.path("Vault.tvc").c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 11);
    EXPECT_EQ(fileText(mount.path("Vault.tvc")), "newer bytes");
    // A file opened on the old revision never mixes in the new one's bytes.
    char byte = 0;
    EXPECT_EQ(::pread(before, &byte, 1, 0), -1);
    EXPECT_EQ(errno, ESTALE);
    ::close(before);
}

// getfattr's answer for one attribute: its value, or the error it printed.
std::string attributeValue(const std::string& path, int* status) {
    return run("getfattr --absolute-names --only-values -n " +
                   std::string(CloudNamespaceVolume::kItemIdentifierAttribute) + " '" + path + "'",
               status);
}

// The identity an item identifier carries, as Python's base64 and json read it.
nlohmann::json identityOf(const std::string& identifier) {
    // An identifier is the prefix and base64url: nothing the shell would take apart.
    int status = 0;
    const std::string decoded =
        run("python3 -c 'import base64, json, sys\n"
            "text = sys.argv[1]\n"
            "assert text.startswith(\"tvm-item-v2.\")\n"
            "body = text[12:].replace(\"-\", \"+\").replace(\"_\", \"/\")\n"
            "print(json.dumps(json.loads(base64.b64decode(body + \"=\" * (-len(body) % 4), validate=True))))' " +
                identifier,
            &status);
    EXPECT_EQ(status, 0) << decoded;
    return nlohmann::json::parse(decoded, nullptr, false);
}

TEST(CloudNamespaceMount, EveryItemCarriesItsIdentifierInAnExtendedAttribute) {
    if (const std::string reason = fsextension_test::mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    FakeCloudProvider fake(CloudProviderKind::googleDrive);
    fake.addAccessToken("OLD");
    fake.addChildren("root", {driveFolder("docs", "Docs"), driveFile("top", "top.bin", 3, "4")});
    fake.addChildren("docs", {driveFile("d1", "note.txt", 5, "3")});
    NamespaceMountScene scene(CloudProviderKind::googleDrive, "acct");
    MountedCloudNamespace mount(namespaceURL(), fake.settings(), CloudFileProviderIdentityCodec::encodeItemIdentifier);
    ASSERT_TRUE(mount.mounted()) << mount.readyLine();

    std::map<std::string, std::string> values;
    for (const char* relative : {"", "Docs", "Docs/note.txt", "top.bin"}) {
        int status = 0;
        values[relative] = attributeValue(mount.path(relative), &status);
        EXPECT_EQ(status, 0) << relative << ": " << values[relative];
    }
    const nlohmann::json common = {{"provider", "googleDrive"}, {"accountID", "acct"}};
    nlohmann::json root = common, docs = common, note = common, top = common;
    root.update({{"kind", "providerRoot"},
                 {"fileID", "/"},
                 {"folderID", "/"},
                 {"parentIdentifier", ""},
                 {"name", "My Drive"},
                 {"isFolder", true}});
    docs.update({{"kind", "remoteItem"},
                 {"fileID", "docs"},
                 {"folderID", "/"},
                 {"parentIdentifier", values[""]},
                 {"name", "Docs"},
                 {"isFolder", true}});
    note.update({{"kind", "remoteItem"},
                 {"fileID", "d1"},
                 {"folderID", "docs"},
                 {"parentIdentifier", values["Docs"]},
                 {"name", "note.txt"},
                 {"isFolder", false},
                 {"size", 5},
                 {"revision", "3"}});
    top.update({{"kind", "remoteItem"},
                {"fileID", "top"},
                {"folderID", "/"},
                {"parentIdentifier", values[""]},
                {"name", "top.bin"},
                {"isFolder", false},
                {"size", 3},
                {"revision", "4"}});
    EXPECT_EQ(identityOf(values[""]), root);
    EXPECT_EQ(identityOf(values["Docs"]), docs);
    EXPECT_EQ(identityOf(values["Docs/note.txt"]), note);
    EXPECT_EQ(identityOf(values["top.bin"]), top);

    // That one name and no other; nothing may be set or removed.
    const std::string names = run("getfattr --absolute-names -m - '" + mount.path("Docs/note.txt") + "'");
    EXPECT_EQ(names, "# file: " + mount.path("Docs/note.txt") + "\n" + CloudNamespaceVolume::kItemIdentifierAttribute +
                         "\n\n");
    int status = 0;
    const std::string set = run("setfattr -n " + std::string(CloudNamespaceVolume::kItemIdentifierAttribute) +
                                    " -v x '" + mount.path("top.bin") + "'",
                                &status);
    EXPECT_NE(status, 0) << set;
    const std::string file = mount.path("top.bin");
    const auto failure = [](ssize_t result) { return result == -1 ? errno : 0; };
    char buffer[16];
    // The kernel refuses changes on the read-only mount before asking the volume.
    const struct {
        const char* what;
        int error;
        int expected;
    } refusals[] = {
        {"another name", failure(::getxattr(file.c_str(), "user.other", buffer, sizeof buffer)), ENODATA},
        {"a buffer too small",
         failure(::getxattr(file.c_str(), CloudNamespaceVolume::kItemIdentifierAttribute, buffer, sizeof buffer)),
         ERANGE},
        {"set", failure(::setxattr(file.c_str(), "user.other", "x", 1, 0)), EROFS},
        {"remove", failure(::removexattr(file.c_str(), CloudNamespaceVolume::kItemIdentifierAttribute)), EROFS},
    };
    for (const auto& refusal : refusals)
        EXPECT_EQ(refusal.error, refusal.expected) << refusal.what << ": " << std::strerror(refusal.error);
}

TEST(CloudNamespaceMount, AnIdentifierTooLongForLinuxIsE2BIG) {
    if (const std::string reason = fsextension_test::mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    FakeCloudProvider fake(CloudProviderKind::googleDrive);
    fake.addAccessToken("OLD");
    fake.addChildren("root", {driveFolder("a", "a")});
    fake.addChildren("a", {driveFolder("b", "b")});
    fake.addChildren("b", {driveFolder("c", "c")});
    fake.addChildren("c", {driveFile("d", "d.txt", 1, "1")});
    NamespaceMountScene scene(CloudProviderKind::googleDrive, "acct");
    // Each identifier 16 KiB longer than its parent's, so that the fourth
    // level is exactly as long as Linux passes.
    MountedCloudNamespace mount(namespaceURL(), fake.settings(), [](const CloudFileProviderItemIdentity& identity) {
        return identity.parentIdentifier + std::string(16384, 'x');
    });
    ASSERT_TRUE(mount.mounted()) << mount.readyLine();
    const struct {
        const char* path;
        ssize_t size;  // -1: E2BIG
    } rows[] = {{"", 16384}, {"a", 32768}, {"a/b", 49152}, {"a/b/c", 65536}, {"a/b/c/d.txt", -1}};
    for (const auto& row : rows) {
        const ssize_t size =
            ::getxattr(mount.path(row.path).c_str(), CloudNamespaceVolume::kItemIdentifierAttribute, nullptr, 0);
        EXPECT_EQ(size, row.size) << row.path;
        if (row.size < 0) {
            EXPECT_EQ(errno, E2BIG) << row.path;
        }
    }
    int status = 0;
    EXPECT_TRUE(attributeValue(mount.path("a/b/c"), &status) == std::string(65536, 'x'));
    EXPECT_EQ(status, 0);
    const std::string refused = attributeValue(mount.path("a/b/c/d.txt"), &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(refused.find(std::strerror(E2BIG)), std::string::npos) << refused.substr(0, 200);
}

}  // namespace
}  // namespace tessarine
