// Which entries of the mount table are the cloud domain's drives.

#include <gtest/gtest.h>

#include "app/cloud/domain/cloud_domain_live.h"

namespace tessarine {
namespace {

TEST(CloudNamespaceMountsOf, OnlyThisUsersNamespaceVolumesInTheDomainFolder) {
    const std::string folder = "/media/u/Tessarine Clouds";
    const std::string id = "5A6B7C8D-9E0F-4A1B-8C2D-3E4F5A6B7C8D";
    const std::string url = "tessarine-cloud-volume://mount/" + id;
    struct Case {
        const char* what;
        KernelMountTable::Entry entry;
        bool listed;
    };
    auto entry = [](std::string point, std::string source, std::string type, uint32_t owner) {
        KernelMountTable::Entry made;
        made.point = std::move(point);
        made.source = std::move(source);
        made.filesystem = std::move(type);
        made.owner = owner;
        return made;
    };
    const std::vector<Case> cases = {
        {"a drive", entry(folder + "/Dropbox", url, "tessarine", 1000), true},
        {"another user's", entry(folder + "/Dropbox", url, "tessarine", 1001), false},
        {"another file system", entry(folder + "/Dropbox", url, "fuse.sshfs", 1000), false},
        {"outside the folder", entry("/media/u/Dropbox", url, "tessarine", 1000), false},
        {"a sibling of the folder", entry("/media/u/Tessarine Clouds 2/Dropbox", url, "tessarine", 1000), false},
        {"the folder itself", entry(folder, url, "tessarine", 1000), false},
        {"a storage", entry(folder + "/Vault", "/home/u/Vault.tvc", "tessarine", 1000), false},
        {"a cloud object", entry(folder + "/Vault", "tessarine-cloud://mount/" + id, "tessarine", 1000), false},
        {"no UUID", entry(folder + "/Box", "tessarine-cloud-volume://mount/box", "tessarine", 1000), false},
        {"a UUID and more", entry(folder + "/Box", url + "/x", "tessarine", 1000), false},
    };
    for (const Case& c : cases) {
        const std::vector<LegacyCloudNamespaceMount> mounts = cloudNamespaceMountsOf({c.entry}, folder, 1000);
        if (c.listed) {
            EXPECT_EQ(mounts, (std::vector<LegacyCloudNamespaceMount>{{*Uuid::parse(id), c.entry.point}})) << c.what;
        } else {
            EXPECT_TRUE(mounts.empty()) << c.what;
        }
    }
}

}  // namespace
}  // namespace tessarine
