#pragma once

// A loopback stand-in for the change routes of one standard provider: a small
// drive of items (id, name, parent, folder flag, bytes, version, app
// properties, trashed) whose MD5 and SHA-1 OpenSSL computes, behind the
// provider's routes for looking items up, creating folders and uploading.
// Google Drive: the files list with a "q" of parent, trashed, app-property and
// name clauses, folder creation, the resumable session and its PUT. OneDrive:
// children with "$filter", folder creation that fails on a namesake, the
// simple PUT, upload sessions whose URL takes chunks strictly in order and
// without a token, and the item PATCH (it echoes "fileSystemInfo"). Box:
// folder items, folder creation, the multipart upload (read by cpp-httplib's
// parser) and upload sessions that check each part's range and "Digest" and
// the commit's parts and whole-file digest. Yandex Disk: resources GET and PUT, the
// upload link and its PUT target. Copies: Google Drive, Box and Yandex Disk
// files at once, Yandex Disk folders through an operation that reports
// success, OneDrive through a monitor on monitor(). Moves and deletes:
// Google Drive's item read and PATCH (parents, name, trashed), OneDrive's and
// Box's with "If-Match" (412 for another version), Yandex Disk's files at
// once and folders through an operation. API routes answer 401 without an
// Authorization header; the session, chunk and link targets need none. Scripts on
// server() take precedence.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloudcore/cloud_service_settings.h"
#include "tests/support/cloud/fake_http_server.h"

namespace tessarine::testing {

// The part size of the Box upload sessions.
inline constexpr uint64_t kFakeBoxPartSize = 8388608;

struct FakeDriveItem {
    std::string id{};  // given by the drive when empty; Yandex Disk: the path
    std::string name{};
    std::string parent{};  // the parent's id
    bool isFolder = false;
    std::string bytes{};
    std::string version = "1";
    std::map<std::string, std::string> appProperties{};
    bool trashed = false;
};

class FakeCloudDrive {
public:
    explicit FakeCloudDrive(CloudProviderKind provider);
    FakeCloudDrive(const FakeCloudDrive&) = delete;
    FakeCloudDrive& operator=(const FakeCloudDrive&) = delete;

    FakeHTTPServer& server() noexcept { return server_; }
    // OneDrive: the TLS server of the copy monitors ("completed" unless scripted).
    FakeHTTPServer& monitor() noexcept { return *monitor_; }
    // The authority a client must trust to reach monitor(); none but for OneDrive.
    std::optional<std::string> monitorAuthority() const;
    std::vector<FakeHTTPRequest> requests() const { return server_.requests(); }
    // Every base on this fake.
    CloudServiceSettings settings() const;

    // The root's id: "root", "0" or "disk:/".
    std::string rootID() const;
    // The item's id (Yandex Disk: the parent's path and the name).
    std::string add(FakeDriveItem item);
    std::optional<FakeDriveItem> item(const std::string& id) const;
    std::vector<FakeDriveItem> items() const;
    // The item as the provider describes it.
    nlohmann::json describe(const FakeDriveItem& item) const;

private:
    std::optional<FakeHTTPAnswer> answer(const FakeHTTPRequest& request);
    std::optional<FakeHTTPAnswer> google(const FakeHTTPRequest& request);
    std::optional<FakeHTTPAnswer> oneDrive(const FakeHTTPRequest& request);
    std::optional<FakeHTTPAnswer> box(const FakeHTTPRequest& request);
    std::optional<FakeHTTPAnswer> yandex(const FakeHTTPRequest& request);
    // Under the lock.
    std::string insert(FakeDriveItem item);
    const FakeDriveItem* childNamed(const std::string& parent, const std::string& name) const;
    const FakeDriveItem& stored(const std::string& id) const;
    const FakeDriveItem* find(const std::string& id) const;
    FakeDriveItem* findMutable(const std::string& id);
    void erase(const std::string& id);
    // The id of the namesake an upload replaces, or none.
    std::string oneDriveReplaced(const std::string& parent, const std::string& name) const;
    std::optional<FakeHTTPAnswer> oneDriveChunk(const FakeHTTPRequest& request);
    std::optional<FakeHTTPAnswer> boxSession(const FakeHTTPRequest& request);

    const CloudProviderKind provider_;
    FakeHTTPServer server_;
    std::unique_ptr<FakeHTTPServer> monitor_;
    mutable std::mutex lock_;
    std::vector<FakeDriveItem> items_;
    // Upload sessions and links by their number: metadata or destination path.
    std::map<std::string, nlohmann::json> sessions_;
    // What the OneDrive and Box upload sessions took so far.
    std::map<std::string, std::string> received_;
    int issued_ = 0;
};

}  // namespace tessarine::testing
