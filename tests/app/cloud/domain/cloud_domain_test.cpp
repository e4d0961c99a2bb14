// The cloud domain's operations over a scripted system: which files count as
// cloud items, which names a user-visible path may be built from, the error
// each operation answers and in which order, and what a sync mounts.

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/cloud/domain/cloud_domain.h"
#include "app/runtime/cloud_domain_folder.h"
#include "base/errors/platform_error.h"
#include "cloudcore/identity/cloud_file_provider_identity_codec.h"
#include "tests/support/scripted_cloud_domain_platform.h"
#include "tests/support/thrown_error_code.h"

namespace tessarine {
namespace {

using Identity = CloudFileProviderItemIdentity;
using CloudFileProviderIdentityCodec::encodeItemIdentifier;

const std::string kDomainRoot = "/run/u/Tessarine Clouds";
const std::string kDropboxPoint = kDomainRoot + "/Dropbox";
const Uuid kDropboxVolume = *Uuid::parse("0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9");

Identity domainRootItem(CloudProviderKind provider, const std::string& account) {
    Identity root;
    root.kind = Identity::Kind::providerRoot;
    root.provider = provider;
    root.accountID = account;
    root.fileID = "/";
    root.folderID = "/";
    root.name = std::string(cloudProviderDisplayName(provider));
    root.isFolder = true;
    return root;
}

Identity domainChildItem(const Identity& parent, const std::string& name, bool isFolder,
                         std::optional<uint64_t> size = std::nullopt,
                         std::optional<std::string> revision = std::nullopt) {
    Identity child;
    child.kind = Identity::Kind::remoteItem;
    child.provider = parent.provider;
    child.accountID = parent.accountID;
    child.fileID = "id:" + name;
    child.folderID = parent.fileID;
    child.parentIdentifier = encodeItemIdentifier(parent);
    child.name = name;
    child.isFolder = isFolder;
    child.size = size;
    child.revision = std::move(revision);
    return child;
}

// The system the domain sees: mounts, descriptors, attributes and accounts of
// the test's making, and a record of what the domain asked of it.
struct ScriptedDomainSystem {
    ScriptedDomainSystem() {
        mounts = {{kDropboxVolume, kDropboxPoint}};
        descriptors[kDropboxVolume.text()] = {1, kDropboxVolume, CloudProviderKind::dropbox, "dbid:1", "Dropbox"};
    }

    std::shared_ptr<const CloudDomainPlatform> platform() {
        testing::CloudDomainScripts platform;
        platform.installed = installed;
        platform.namespaceMounts = [this] {
            calls.push_back("namespaceMounts");
            return mounts;
        };
        platform.loadDescriptor = [this](const Uuid& id) -> std::optional<CloudNamespaceDescriptor> {
            auto found = descriptors.find(id.text());
            if (found == descriptors.end()) return std::nullopt;
            return found->second;
        };
        platform.storeDescriptor = [this](const CloudNamespaceDescriptor& descriptor) {
            calls.push_back("store " + descriptor.displayName);
            descriptors[descriptor.volumeID.text()] = descriptor;
        };
        platform.removeDescriptor = [this](const Uuid& id) {
            calls.push_back("remove " + descriptors.at(id.text()).displayName);
            descriptors.erase(id.text());
        };
        platform.connectedAccounts = [this] { return accounts; };
        platform.newVolumeID = [this] {
            return *Uuid::parse("00000000-0000-4000-8000-00000000000" + std::to_string(++volumesMade));
        };
        platform.mount = [this](const std::string& url, const std::string& name) -> std::string {
            calls.push_back("mount " + url + " " + name);
            if (name == failingMount) throw PlatformError::posix(EIO);
            const std::string point = kDomainRoot + "/" + name;
            mounts.push_back({*Uuid::parse(url.substr(url.rfind('/') + 1)), point});
            return point;
        };
        platform.itemIdentifier = [this](const std::string& path) -> std::optional<std::string> {
            auto found = attributes.find(path);
            if (found == attributes.end()) return std::nullopt;
            return found->second;
        };
        platform.evict = [this](const std::string& path) {
            calls.push_back("evict " + path);
            if (evictFails) throw PlatformError::posix(EIO);
        };
        platform.show = [this](const std::string& path) { calls.push_back("show " + path); };
        return std::make_shared<testing::ScriptedCloudDomainPlatform>(std::move(platform));
    }

    bool asked(const std::string& call) const { return std::find(calls.begin(), calls.end(), call) != calls.end(); }

    bool installed = true;
    std::vector<LegacyCloudNamespaceMount> mounts;
    std::map<std::string, CloudNamespaceDescriptor> descriptors;
    std::map<std::string, std::string> attributes;
    std::vector<CloudAccountRecord> accounts;
    std::string failingMount;
    bool evictFails = false;
    int volumesMade = 0;
    std::vector<std::string> calls;
};

// A Dropbox tree as its volume shows it: "a/b/x.tvc" (size and revision),
// "a/y.txt", "a/n.tvc" without revision; every path carries its identifier.
struct DropboxTree {
    explicit DropboxTree(ScriptedDomainSystem& system) {
        root = domainRootItem(CloudProviderKind::dropbox, "dbid:1");
        a = domainChildItem(root, "a", true);
        b = domainChildItem(a, "b", true);
        x = domainChildItem(b, "x.tvc", false, 4096, "rev-7");
        y = domainChildItem(a, "y.txt", false, 5, "rev-2");
        n = domainChildItem(a, "n.tvc", false, 4096);
        for (const auto& [path, item] : std::vector<std::pair<std::string, Identity*>>{
                 {"", &root}, {"/a", &a}, {"/a/b", &b}, {"/a/b/x.tvc", &x}, {"/a/y.txt", &y}, {"/a/n.tvc", &n}})
            system.attributes[kDropboxPoint + path] = encodeItemIdentifier(*item);
    }
    Identity root, a, b, x, y, n;
};

std::optional<CloudObjectLocator> storageIdentityOf(CloudDomain& domain, const std::string& url) {
    return QCoro::waitFor(domain.cloudStorageIdentity(*StorageURL::parse(url)));
}

// The code a task ends with, taken inside a coroutine: waiting on a task
// that threw before it first suspended would never return.
QCoro::Task<int> domainErrorCodeOf(QCoro::Task<> task) {
    std::exception_ptr failure;
    try {
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return testing::errorCodeOf(failure);
}

int revealCode(CloudDomain& domain, const std::string& identifier) {
    return QCoro::waitFor(domainErrorCodeOf(domain.revealItem(identifier)));
}

int evictCode(CloudDomain& domain, const std::string& identifier, const std::string& domainIdentifier) {
    return QCoro::waitFor(domainErrorCodeOf(domain.evict(identifier, domainIdentifier)));
}

std::string fileURL(const std::string& path) { return StorageURL::fileURL(path).absoluteString(); }

TEST(CloudDomainStorageIdentity, OnlyAStorageFileOfTheDomainGivesALocatorAfterItsEviction) {
    struct Case {
        const char* what;
        std::string url;
        bool locator;
    };
    const std::vector<Case> cases = {
        {"a storage file with size and revision", fileURL(kDropboxPoint + "/a/b/x.tvc"), true},
        {"the same through dot steps", fileURL(kDropboxPoint + "/a/./b/../b//x.tvc"), true},
        {"a file of another extension", fileURL(kDropboxPoint + "/a/y.txt"), false},
        {"a storage file without revision", fileURL(kDropboxPoint + "/a/n.tvc"), false},
        {"a folder", fileURL(kDropboxPoint + "/a/b"), false},
        {"the provider root", fileURL(kDropboxPoint), false},
        {"a path that leaves the volume", fileURL(kDropboxPoint + "/../x.tvc"), false},
        {"a file of the volume without the attribute", fileURL(kDropboxPoint + "/a/z.tvc"), false},
    };
    for (const Case& c : cases) {
        ScriptedDomainSystem system;
        DropboxTree tree(system);
        system.attributes["/local/x.tvc"] = system.attributes[kDropboxPoint + "/a/b/x.tvc"];
        CloudDomain domain(system.platform());
        const std::optional<CloudObjectLocator> locator = storageIdentityOf(domain, c.url);
        if (c.locator) {
            EXPECT_EQ(locator,
                      (CloudObjectLocator{CloudProviderKind::dropbox, "dbid:1", "id:x.tvc", "x.tvc", 4096, "rev-7"}))
                << c.what;
            EXPECT_TRUE(system.asked("evict " + kDropboxPoint + "/a/b/x.tvc")) << c.what;
        } else {
            EXPECT_EQ(locator, std::nullopt) << c.what;
            for (const std::string& call : system.calls) EXPECT_FALSE(call.starts_with("evict")) << c.what;
        }
    }
}

TEST(CloudDomainStorageIdentity, LocalFilesOtherURLsAndAFailedEviction) {
    ScriptedDomainSystem system;
    DropboxTree tree(system);
    // A local file carrying a copied attribute is still a local file.
    system.attributes["/local/x.tvc"] = system.attributes[kDropboxPoint + "/a/b/x.tvc"];
    CloudDomain domain(system.platform());
    EXPECT_EQ(storageIdentityOf(domain, fileURL("/local/x.tvc")), std::nullopt);
    system.calls.clear();
    EXPECT_EQ(storageIdentityOf(domain, "https://example.com/a/b/x.tvc"), std::nullopt);
    EXPECT_TRUE(system.calls.empty()) << "a URL that is no file URL reads no mount table";

    system.evictFails = true;
    EXPECT_TRUE(storageIdentityOf(domain, fileURL(kDropboxPoint + "/a/b/x.tvc")).has_value());
}

TEST(CloudDomainReveal, ErrorsComeInTheirOrderAndNothingIsShownForABadChain) {
    struct Case {
        const char* what;
        std::function<std::string(ScriptedDomainSystem&, DropboxTree&)> identifier;
        int code;
    };
    auto childNamed = [](std::string name) {
        return [name](ScriptedDomainSystem& system, DropboxTree& tree) {
            const std::string identifier = encodeItemIdentifier(domainChildItem(tree.a, name, false, 1, "r"));
            // Even a file that would carry it must not be reached.
            system.attributes[kDropboxPoint + "/a/" + name] = identifier;
            return identifier;
        };
    };
    const std::vector<Case> cases = {
        {"a file of the tree", [](auto&, DropboxTree& tree) { return encodeItemIdentifier(tree.x); }, 0},
        {"the provider root", [](auto&, DropboxTree& tree) { return encodeItemIdentifier(tree.root); }, 0},
        {"no identifier", [](auto&, auto&) { return std::string("tvm-item-v2.!!"); }, kCocoaFileReadCorruptFile},
        {"another prefix",
         [](auto&, DropboxTree& tree) { return "tvm-item-v1." + encodeItemIdentifier(tree.x).substr(12); },
         kCocoaFileReadCorruptFile},
        {"an empty name", childNamed(""), kCocoaFileNoSuchFile},
        {"a dot", childNamed("."), kCocoaFileNoSuchFile},
        {"two dots", childNamed(".."), kCocoaFileNoSuchFile},
        {"a slash", childNamed("b/x.tvc"), kCocoaFileNoSuchFile},
        {"a NUL", childNamed(std::string("x\0.tvc", 6)), kCocoaFileNoSuchFile},
        {"a file the server no longer has",
         [](auto&, DropboxTree& tree) {
             return encodeItemIdentifier(domainChildItem(tree.b, "gone.tvc", false, 1, "r"));
         },
         kCocoaFileNoSuchFile},
        {"a file whose attribute differs",
         [](auto&, DropboxTree& tree) {
             Identity older = tree.x;
             older.revision = "rev-6";
             return encodeItemIdentifier(older);
         },
         kCocoaFileNoSuchFile},
        {"an account without a volume",
         [](auto&, auto&) {
             const Identity root = domainRootItem(CloudProviderKind::dropbox, "dbid:2");
             return encodeItemIdentifier(domainChildItem(root, "x.tvc", false, 1, "r"));
         },
         kCocoaFileNoSuchFile},
        {"a parent of another account",
         [](ScriptedDomainSystem& system, DropboxTree& tree) {
             Identity stray = domainChildItem(domainRootItem(CloudProviderKind::dropbox, "dbid:2"), "a", true);
             Identity child = domainChildItem(stray, "y.txt", false, 5, "rev-2");
             child.accountID = tree.root.accountID;
             const std::string identifier = encodeItemIdentifier(child);
             system.attributes[kDropboxPoint + "/a/y.txt"] = identifier;
             return identifier;
         },
         kCocoaFileNoSuchFile},
        {"a parent that does not decode",
         [](auto&, DropboxTree& tree) {
             Identity child = tree.y;
             child.parentIdentifier = "tvm-item-v2.@";
             return encodeItemIdentifier(child);
         },
         kCocoaFileNoSuchFile},
    };
    for (const Case& c : cases) {
        ScriptedDomainSystem system;
        DropboxTree tree(system);
        const std::string identifier = c.identifier(system, tree);
        CloudDomain domain(system.platform());
        system.calls.clear();
        EXPECT_EQ(revealCode(domain, identifier), c.code) << c.what;
        std::vector<std::string> shows;
        for (const std::string& call : system.calls)
            if (call.starts_with("show ")) shows.push_back(call);
        if (c.code == 0) {
            EXPECT_EQ(shows.size(), 1u) << c.what;
        } else {
            EXPECT_TRUE(shows.empty()) << c.what;
        }
        if (c.code == kCocoaFileReadCorruptFile) {
            EXPECT_TRUE(system.calls.empty()) << c.what;
        }
    }
}

TEST(CloudDomainReveal, ShowsTheFileAtItsJoinedPath) {
    ScriptedDomainSystem system;
    DropboxTree tree(system);
    CloudDomain domain(system.platform());
    EXPECT_EQ(revealCode(domain, encodeItemIdentifier(tree.x)), 0);
    EXPECT_TRUE(system.asked("show " + kDropboxPoint + "/a/b/x.tvc"));
}

TEST(CloudDomainEvict, TheDomainFirstThenTheIdentifierThenTheItem) {
    struct Case {
        const char* what;
        std::string identifier;
        std::string domain;
        int code;
        bool evicted;
    };
    ScriptedDomainSystem seed;
    DropboxTree tree(seed);
    const std::string x = encodeItemIdentifier(tree.x);
    const std::vector<Case> cases = {
        {"the file", x, "tvm-clouds-v2", 0, true},
        {"another domain", x, "tvm-clouds-v1", kCocoaFeatureUnsupported, false},
        {"the domain in another case", x, "TVM-CLOUDS-V2", kCocoaFeatureUnsupported, false},
        {"no identifier", "garbage", "tvm-clouds-v2", kCocoaFileReadCorruptFile, false},
        {"no such item", encodeItemIdentifier(domainChildItem(tree.a, "q.tvc", false, 1, "r")), "tvm-clouds-v2",
         kCocoaFileNoSuchFile, false},
    };
    for (const Case& c : cases) {
        ScriptedDomainSystem system;
        DropboxTree shown(system);
        CloudDomain domain(system.platform());
        EXPECT_EQ(evictCode(domain, c.identifier, c.domain), c.code) << c.what;
        EXPECT_EQ(system.asked("evict " + kDropboxPoint + "/a/b/x.tvc"), c.evicted) << c.what;
        if (c.code == kCocoaFeatureUnsupported) {
            EXPECT_TRUE(system.calls.empty()) << c.what;
        }
    }
}

TEST(CloudDomainIdentity, OnlyFilesInsideAVolumeOfTheDomainHaveOne) {
    ScriptedDomainSystem system;
    DropboxTree tree(system);
    system.attributes["/elsewhere/x.tvc"] = encodeItemIdentifier(tree.x);
    system.attributes[kDomainRoot + "/Dropboxes/x.tvc"] = encodeItemIdentifier(tree.x);
    CloudDomain domain(system.platform());
    const CloudDomainItem found = QCoro::waitFor(domain.identity(StorageURL::fileURL(kDropboxPoint + "/a/y.txt")));
    EXPECT_EQ(found, (CloudDomainItem{encodeItemIdentifier(tree.y), "tvm-clouds-v2"}));
    for (const std::string& path : {std::string("/elsewhere/x.tvc"), kDomainRoot + "/Dropboxes/x.tvc",
                                    kDropboxPoint + "/a/none", std::string("relative/x.tvc")}) {
        QCoro::Task<> identifying = [](CloudDomain& domain, std::string path) -> QCoro::Task<> {
            QCoro::Task<CloudDomainItem> asking = domain.identity(StorageURL::fileURL(std::move(path)));
            co_await std::move(asking);
        }(domain, path);
        EXPECT_EQ(QCoro::waitFor(domainErrorCodeOf(std::move(identifying))), kCocoaFileNoSuchFile) << path;
        // The file operations' provider test asks the same question without the error.
        EXPECT_EQ(domain.domainOfFile(StorageURL::fileURL(path)), std::nullopt) << path;
    }
    EXPECT_EQ(domain.domainOfFile(StorageURL::fileURL(kDropboxPoint + "/a/y.txt")), "tvm-clouds-v2");
}

TEST(CloudDomainLocalReader, NoDomainNoRevealNoStorage) {
    ScriptedDomainSystem system;
    DropboxTree tree(system);
    system.installed = false;
    system.accounts = {{CloudProviderKind::box, "box-1", "Box User", std::nullopt}};
    CloudDomain domain(system.platform());
    EXPECT_TRUE(QCoro::waitFor(domain.installedDomains()).empty());
    EXPECT_EQ(revealCode(domain, encodeItemIdentifier(tree.x)), kCocoaFeatureUnsupported);
    EXPECT_EQ(revealCode(domain, "tvm-item-v2."), kCocoaFileReadCorruptFile);
    EXPECT_EQ(storageIdentityOf(domain, fileURL(kDropboxPoint + "/a/b/x.tvc")), std::nullopt);
    QCoro::waitFor(domain.sync());
    EXPECT_TRUE(system.calls.empty());
}

TEST(CloudDomainSync, MountsEachConnectedAccountOnceWithItsOwnDescriptor) {
    ScriptedDomainSystem system;
    system.mounts.clear();
    system.descriptors.clear();
    system.accounts = {{CloudProviderKind::dropbox, "dbid:1", "D User", std::nullopt},
                       {CloudProviderKind::yandexDisk, "y-1", "Y User", std::nullopt},
                       {CloudProviderKind::box, "box-1", "Box User", std::nullopt}};
    system.failingMount = "Box";
    CloudDomain domain(system.platform());
    QCoro::waitFor(domain.sync());
    const std::string url = "tessarine-cloud-volume://mount/00000000-0000-4000-8000-00000000000";
    EXPECT_EQ(system.calls, (std::vector<std::string>{"namespaceMounts", "store Dropbox", "mount " + url + "1 Dropbox",
                                                      "store Yandex Disk", "mount " + url + "2 Yandex Disk",
                                                      "store Box", "mount " + url + "3 Box", "remove Box"}));
    EXPECT_EQ(system.descriptors.size(), 2u);
    EXPECT_EQ(system.descriptors.at("00000000-0000-4000-8000-000000000002"),
              (CloudNamespaceDescriptor{1, *Uuid::parse("00000000-0000-4000-8000-000000000002"),
                                        CloudProviderKind::yandexDisk, "y-1", "Yandex Disk"}));

    // Mounted ones stay; another account of a mounted provider gets its own.
    system.calls.clear();
    system.failingMount.clear();
    system.accounts[0].accountID = "dbid:2";
    QCoro::waitFor(domain.sync());
    EXPECT_EQ(system.calls, (std::vector<std::string>{"namespaceMounts", "store Dropbox", "mount " + url + "4 Dropbox",
                                                      "store Box", "mount " + url + "5 Box"}));
    system.calls.clear();
    QCoro::waitFor(domain.sync());
    EXPECT_EQ(system.calls, (std::vector<std::string>{"namespaceMounts"}));
}

}  // namespace
}  // namespace tessarine
