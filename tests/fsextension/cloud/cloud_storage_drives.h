#pragma once

// A storage file kept on a loopback provider fake, behind one face for the
// mount tests: Dropbox (by revision) or Google Drive (by version, checked
// around every ranged read), with the account's credential stored as the
// application stores it. The fake can replace the object and tells which
// byte ranges of it were asked for.

#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloudcore/records/cloud_credential_records.h"
#include "cloudcore/records/cloud_mount_records.h"
#include "tests/support/cloud/fake_cloud_provider.h"
#include "tests/support/cloud/fake_dropbox.h"

namespace fsextension_test {

class CloudStorageDrive {
public:
    virtual ~CloudStorageDrive() = default;
    virtual tessarine::CloudServiceSettings settings() const = 0;
    // Stores the file and the account's credential; answers where the file is.
    virtual tessarine::CloudObjectLocator put(const std::string& name, std::string bytes) = 0;
    // The file gets other bytes under a new revision.
    virtual void replace() = 0;
    // The "Range" values of the requests for the file's bytes, in order.
    virtual std::vector<std::string> contentRanges() const = 0;

    static std::unique_ptr<CloudStorageDrive> make(tessarine::CloudProviderKind provider);
};

namespace cloud_storage_drives_detail {

// A revision no other drive of this process gives: the bootstrap cache keeps
// a process's blocks by mount, file and revision, and the tests reuse mount IDs.
inline std::string freshRevision() {
    static std::atomic<int> issued{0};
    return std::to_string(100 * ::getpid() + ++issued);
}

inline std::vector<std::string> rangesOf(const std::vector<tessarine::testing::FakeHTTPRequest>& requests,
                                         const std::string& path) {
    std::vector<std::string> ranges;
    for (const auto& request : requests) {
        if (request.path != path) continue;
        if (const auto range = request.header("Range")) ranges.push_back(*range);
    }
    return ranges;
}

class DropboxStorageDrive final : public CloudStorageDrive {
public:
    tessarine::CloudServiceSettings settings() const override { return fake_.settings(); }
    tessarine::CloudObjectLocator put(const std::string& name, std::string bytes) override {
        using tessarine::testing::FakeDropbox;
        fake_.addAccessToken("OLD");
        const uint64_t size = bytes.size();
        revision_ = "rev" + freshRevision();
        const nlohmann::json entry = fake_.addFile(name, revision_, std::move(bytes));
        tessarine::storeCloudCredential(tessarine::CloudProviderKind::dropbox, FakeDropbox::kAccountID,
                                        {"OLD", "r1", std::nullopt});
        return {tessarine::CloudProviderKind::dropbox,
                FakeDropbox::kAccountID,
                entry["id"].get<std::string>(),
                name,
                size,
                revision_};
    }
    void replace() override { fake_.replaceRevision(revision_, revision_ + "b"); }
    std::vector<std::string> contentRanges() const override {
        return rangesOf(const_cast<tessarine::testing::FakeDropbox&>(fake_).content().requests(), "/2/files/download");
    }
    tessarine::testing::FakeDropbox& fake() { return fake_; }

private:
    tessarine::testing::FakeDropbox fake_;
    std::string revision_;
};

class GoogleDriveStorageDrive final : public CloudStorageDrive {
public:
    tessarine::CloudServiceSettings settings() const override { return fake_.settings(); }
    tessarine::CloudObjectLocator put(const std::string& name, std::string bytes) override {
        fake_.addAccessToken("OLD");
        const uint64_t size = bytes.size();
        bytes_ = bytes;
        version_ = freshRevision();
        fake_.addFile(kFileID, {std::move(bytes), version_});
        tessarine::storeCloudCredential(tessarine::CloudProviderKind::googleDrive, kAccount,
                                        {"OLD", "r1", std::nullopt});
        return {tessarine::CloudProviderKind::googleDrive, kAccount, kFileID, name, size, version_};
    }
    void replace() override {
        std::string other = bytes_;
        other[other.size() / 2] ^= 1;
        fake_.addFile(kFileID, {std::move(other), version_ + "1"});
    }
    std::vector<std::string> contentRanges() const override {
        return rangesOf(fake_.requests(), std::string("/drive/v3/files/") + kFileID);
    }

private:
    static constexpr const char* kFileID = "f1";
    static constexpr const char* kAccount = "acct";
    tessarine::testing::FakeCloudProvider fake_{tessarine::CloudProviderKind::googleDrive};
    std::string bytes_;
    std::string version_;
};

}  // namespace cloud_storage_drives_detail

inline std::unique_ptr<CloudStorageDrive> CloudStorageDrive::make(tessarine::CloudProviderKind provider) {
    if (provider == tessarine::CloudProviderKind::dropbox)
        return std::make_unique<cloud_storage_drives_detail::DropboxStorageDrive>();
    return std::make_unique<cloud_storage_drives_detail::GoogleDriveStorageDrive>();
}

}  // namespace fsextension_test
