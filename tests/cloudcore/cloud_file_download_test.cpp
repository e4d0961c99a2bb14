#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <variant>

#include "base/errors/cancellation_error.h"
#include "cloudcore/cloud_access_error.h"
#include "tests/support/cloud/standard_client_rig.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

using testing::FakeCloudProvider;
using testing::FakeHTTPAnswer;
using testing::FakeHTTPRequest;
using testing::StandardClientRig;
using testing::TemporaryFolder;
using DownloadFile = FakeCloudProvider::File;

constexpr CloudProviderKind kDownloadProviders[] = {CloudProviderKind::googleDrive, CloudProviderKind::oneDrive,
                                                    CloudProviderKind::box, CloudProviderKind::yandexDisk};

std::string downloadBody(size_t size) {
    std::string bytes;
    for (size_t i = 0; i < size; ++i) bytes += char('a' + (i * 7) % 26);
    return bytes;
}

std::optional<std::string> fileContents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string downloadID(CloudProviderKind provider) {
    return provider == CloudProviderKind::yandexDisk ? "disk:/Storages/a b.tvc" : "file 1/x";
}

// Every call of progress and registerTask of one download.
struct DownloadWitness {
    std::mutex lock;
    std::vector<std::pair<int64_t, int64_t>> reports;
    int tasks = 0;

    CloudProgress progress() {
        return [this](int64_t done, int64_t expected) {
            const std::lock_guard guard(lock);
            reports.emplace_back(done, expected);
        };
    }
    CloudRegisterTask registering() {
        return [this](CloudTransferTask&) {
            const std::lock_guard guard(lock);
            ++tasks;
        };
    }
};

// Nothing, the cloud error, or CancellationError's domain.
using DownloadOutcome = std::variant<std::monostate, CloudAccessError, std::string>;

DownloadOutcome downloadOutcome(StandardClientRig& rig, const std::string& id, const std::string& revision,
                                uint64_t size, const std::string& destination, DownloadWitness& witness,
                                std::stop_token stop = {}) {
    try {
        rig.client->cloudDownload(id, revision, size, destination, witness.progress(), witness.registering(), stop);
        return std::monostate();
    } catch (const CloudAccessError& error) {
        return error;
    } catch (const Error& error) {
        return error.errorDomain();
    }
}

TEST(CloudFileDownloadTest, AnEmptyFileIsWrittenWithoutARequest) {
    for (const CloudProviderKind provider :
         {CloudProviderKind::googleDrive, CloudProviderKind::oneDrive, CloudProviderKind::box,
          CloudProviderKind::yandexDisk, CloudProviderKind::dropbox}) {
        SCOPED_TRACE(cloudProviderRawValue(provider));
        StandardClientRig rig(provider);
        TemporaryFolder folder;
        std::ofstream(folder.file("out")) << "an older file";
        DownloadWitness witness;
        EXPECT_EQ(downloadOutcome(rig, "any", "whatever", 0, folder.file("out"), witness),
                  DownloadOutcome(std::monostate()));
        EXPECT_EQ(fileContents(folder.file("out")), "");
        EXPECT_EQ(witness.reports, (std::vector<std::pair<int64_t, int64_t>>{{0, 0}}));
        EXPECT_TRUE(rig.fake.requests().empty());
    }
}

TEST(CloudFileDownloadTest, AClientConfiguredForDropboxRefusesAFile) {
    StandardClientRig rig(CloudProviderKind::dropbox);
    TemporaryFolder folder;
    DownloadWitness witness;
    EXPECT_EQ(downloadOutcome(rig, "f1", "A", 100, folder.file("out"), witness),
              DownloadOutcome(CloudAccessError::invalidHTTPResponse()));
    EXPECT_TRUE(rig.fake.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(folder.file("out")));
}

TEST(CloudFileDownloadTest, WhatEachProviderSends) {
    for (const size_t size : {size_t(1), size_t(100), size_t(300000)}) {
        for (const CloudProviderKind provider : kDownloadProviders) {
            SCOPED_TRACE(std::string(cloudProviderRawValue(provider)) + ", " + std::to_string(size) + " bytes");
            StandardClientRig rig(provider);
            const std::string id = downloadID(provider);
            rig.fake.addFile(id, DownloadFile{downloadBody(size), "r9"});
            TemporaryFolder folder;
            DownloadWitness witness;
            EXPECT_EQ(downloadOutcome(rig, id, "r9", size, folder.file("out"), witness),
                      DownloadOutcome(std::monostate()));
            EXPECT_EQ(fileContents(folder.file("out")), downloadBody(size));
            EXPECT_EQ(witness.tasks, 1);
            ASSERT_FALSE(witness.reports.empty());
            EXPECT_EQ(witness.reports.back().first, int64_t(size));
            // The ranged transfer and, but for Box, a metadata look-up on each side
            // of it; Box's transfer is redirected to its download host.
            std::vector<std::string> kinds;
            for (const FakeHTTPRequest& request : rig.fake.requests()) {
                if (request.header("Range")) {
                    kinds.push_back("transfer");
                    EXPECT_EQ(request.header("Range"), "bytes=0-" + std::to_string(size - 1));
                    EXPECT_EQ(request.header("Accept-Encoding"), "identity");
                    const bool temporary = request.path.starts_with("/download/");
                    EXPECT_EQ(request.header("Authorization").has_value(), !temporary);
                    if (provider == CloudProviderKind::box && !temporary) {
                        EXPECT_EQ(request.target.substr(request.target.find('?')), "?version=r9");
                    }
                } else {
                    const bool link = request.path.ends_with("/download") || request.target.ends_with("downloadUrl");
                    kinds.push_back(link ? "link" : "metadata");
                }
            }
            const std::vector<std::string> expected =
                provider == CloudProviderKind::box ? std::vector<std::string>{"transfer", "transfer"}
                : provider == CloudProviderKind::googleDrive
                    ? std::vector<std::string>{"metadata", "transfer", "metadata"}
                    : std::vector<std::string>{"metadata", "link", "transfer", "metadata"};
            EXPECT_EQ(kinds, expected);
        }
    }
}

TEST(CloudFileDownloadTest, AFailedDownloadLeavesNoFile) {
    const std::string body = downloadBody(100);
    FakeHTTPAnswer shortBody(206, {{"Content-Range", "bytes 0-99/100"}}, body.substr(0, 90));
    FakeHTTPAnswer rangeless(206, {}, body);
    rangeless.chunked = true;  // so that the server library adds no range of its own
    const struct {
        const char* name;
        std::optional<FakeHTTPAnswer> answer;  // of the transfer; none: the fake's own
        bool changesAfter;
        DownloadOutcome outcome;
    } rows[] = {
        {"the whole file with 200", FakeHTTPAnswer(200, {}, body), false, CloudAccessError::httpStatus(200)},
        {"fewer bytes than the size", shortBody, false, CloudAccessError::invalidContentRange("bytes 0-99/100")},
        {"no Content-Range", rangeless, false, CloudAccessError::invalidContentRange(std::nullopt)},
        {"a total of 101", FakeHTTPAnswer(206, {{"Content-Range", "bytes 0-99/101"}}, body), false,
         CloudAccessError::invalidContentRange("bytes 0-99/101")},
        {"500", FakeHTTPAnswer(500), false, CloudAccessError::httpStatus(500)},
        {"410", FakeHTTPAnswer(410), false, CloudAccessError::httpStatus(410)},
        {"another revision after", std::nullopt, true, CloudAccessError::remoteObjectChanged()},
    };
    for (const CloudProviderKind provider : {CloudProviderKind::box, CloudProviderKind::oneDrive}) {
        for (const auto& row : rows) {
            if (row.changesAfter && provider == CloudProviderKind::box) continue;  // Box is pinned by its version
            SCOPED_TRACE(std::string(cloudProviderRawValue(provider)) + ": " + row.name);
            StandardClientRig rig(provider);
            rig.fake.addFile("f1", DownloadFile{body, "A"});
            if (row.changesAfter) rig.fake.changeFileAfterMetadata("f1", DownloadFile{body, "B"});
            if (row.answer)
                rig.fake.server().script(
                    "GET", provider == CloudProviderKind::box ? "/2.0/files/f1/content" : rig.fake.downloadPath("f1"),
                    {*row.answer});
            TemporaryFolder folder;
            std::ofstream(folder.file("out")) << "an older file";
            DownloadWitness witness;
            EXPECT_EQ(downloadOutcome(rig, "f1", "A", 100, folder.file("out"), witness), row.outcome);
            EXPECT_FALSE(std::filesystem::exists(folder.file("out")));
            EXPECT_EQ(std::vector<std::filesystem::path>(std::filesystem::directory_iterator(folder.path()), {}),
                      std::vector<std::filesystem::path>());
        }
    }
}

TEST(CloudFileDownloadTest, AChangeSeenBeforeTheTransferSendsNoTransfer) {
    for (const CloudProviderKind provider :
         {CloudProviderKind::googleDrive, CloudProviderKind::oneDrive, CloudProviderKind::yandexDisk}) {
        SCOPED_TRACE(cloudProviderRawValue(provider));
        StandardClientRig rig(provider);
        rig.fake.addFile("f1", DownloadFile{downloadBody(100), "B"});
        TemporaryFolder folder;
        DownloadWitness witness;
        EXPECT_EQ(downloadOutcome(rig, "f1", "A", 100, folder.file("out"), witness),
                  DownloadOutcome(CloudAccessError::remoteObjectChanged()));
        EXPECT_EQ(rig.fake.requests().size(), 1u);
        EXPECT_EQ(witness.tasks, 0);
    }
}

TEST(CloudFileDownloadTest, OneMoreTransferAfterARefusal) {
    const std::string body = downloadBody(100);
    const FakeHTTPAnswer whole(206, {{"Content-Range", "bytes 0-99/100"}}, body);
    const struct {
        const char* name;
        CloudProviderKind provider;
        bool expiredToken;                    // the fake refuses "OLD" (it takes "NEW")
        std::vector<FakeHTTPAnswer> answers;  // of the transfer route; none: the fake's own
        bool expireLinks;
        DownloadOutcome outcome;
        int tasks;
        // Box's transfers are two hops: its content route, with the token, and
        // the download host it redirects to, which gets none.
        std::vector<std::string> transferAuthorizations;
    } rows[] = {
        {"Google: 401 then 206",
         CloudProviderKind::googleDrive,
         true,
         {},
         false,
         std::monostate(),
         2,
         {"Bearer OLD", "Bearer NEW"}},
        {"Box: 401 then 206",
         CloudProviderKind::box,
         false,
         {FakeHTTPAnswer(401), whole},
         false,
         std::monostate(),
         2,
         {"Bearer OLD", "", "Bearer NEW", ""}},
        {"Box: 401 twice",
         CloudProviderKind::box,
         false,
         {FakeHTTPAnswer(401), FakeHTTPAnswer(401)},
         false,
         CloudAccessError::httpStatus(401),
         2,
         {"Bearer OLD", "", "Bearer NEW", ""}},
        {"Box: 403 is final",
         CloudProviderKind::box,
         false,
         {FakeHTTPAnswer(403)},
         false,
         CloudAccessError::httpStatus(403),
         1,
         {"Bearer OLD", ""}},
        {"OneDrive: 404 from the cached link, then 206",
         CloudProviderKind::oneDrive,
         false,
         {FakeHTTPAnswer(404), whole},
         false,
         std::monostate(),
         2,
         {"", ""}},
        {"OneDrive: an expired link", CloudProviderKind::oneDrive, false, {}, true, std::monostate(), 2, {"", ""}},
        {"Yandex Disk: 401 twice",
         CloudProviderKind::yandexDisk,
         false,
         {FakeHTTPAnswer(401), FakeHTTPAnswer(401)},
         false,
         CloudAccessError::httpStatus(401),
         2,
         {"", ""}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StandardClientRig rig(row.provider);
        rig.fake.addAccessToken("NEW");
        if (row.expiredToken) rig.fake.expireAccessToken("OLD");
        const std::string id = row.provider == CloudProviderKind::yandexDisk ? "disk:/f1" : "f1";
        rig.fake.addFile(id, DownloadFile{body, "A"});
        TemporaryFolder folder;
        const bool temporary =
            row.provider == CloudProviderKind::oneDrive || row.provider == CloudProviderKind::yandexDisk;
        if (temporary) {
            // A read caches the first link.
            ASSERT_EQ(rig.client->cloudRead(id, "A", 100, 0, 1, {}).size(), 1u);
            if (row.expireLinks) rig.fake.expireDownloadLinks();
        }
        if (!row.answers.empty()) rig.fake.scriptContent(id, row.answers);
        const size_t from = rig.fake.requests().size();
        DownloadWitness witness;
        EXPECT_EQ(downloadOutcome(rig, id, "A", 100, folder.file("out"), witness), row.outcome);
        EXPECT_EQ(witness.tasks, row.tasks);
        EXPECT_EQ(fileContents(folder.file("out")), std::holds_alternative<std::monostate>(row.outcome)
                                                        ? std::optional<std::string>(body)
                                                        : std::nullopt);
        std::vector<std::string> authorizations;
        const std::vector<FakeHTTPRequest> all = rig.fake.requests();
        for (size_t i = from; i < all.size(); ++i) {
            if (all[i].header("Range")) authorizations.push_back(all[i].header("Authorization").value_or(""));
        }
        EXPECT_EQ(authorizations, row.transferAuthorizations);
        if (!temporary || !std::holds_alternative<std::monostate>(row.outcome)) continue;
        // The new link stays cached: the next read fetches none.
        const size_t before = rig.fake.requests().size();
        EXPECT_EQ(rig.client->cloudRead(id, "A", 100, 0, 1, {}).size(), 1u);
        EXPECT_EQ(rig.fake.requests().size() - before, 3u);
        EXPECT_TRUE(rig.fake.requests()[before + 1].target.ends_with("sig=sig-2"));
    }
}

TEST(CloudFileDownloadTest, AStopDuringTheTransferLeavesNoFile) {
    StandardClientRig rig(CloudProviderKind::box);
    const std::string body = downloadBody(200000);
    FakeHTTPAnswer slow(206, {{"Content-Range", "bytes 0-199999/200000"}}, body);
    slow.chunkBytes = 1000;
    slow.pause = std::chrono::milliseconds(5);
    rig.fake.addFile("f1", DownloadFile{body, "A"});
    rig.fake.server().script("GET", "/2.0/files/f1/content", {slow});
    TemporaryFolder folder;
    std::stop_source stop;
    int reports = 0;
    int tasks = 0;
    bool raised = false;
    try {
        rig.client->cloudDownload(
            "f1", "A", 200000, folder.file("out"),
            [&](int64_t done, int64_t) {
                ++reports;
                if (done > 0) stop.request_stop();
            },
            [&tasks](CloudTransferTask&) { ++tasks; }, stop.get_token());
    } catch (const CancellationError&) {
        raised = true;
    }
    EXPECT_TRUE(raised);
    EXPECT_GT(reports, 0);
    EXPECT_EQ(tasks, 1);
    EXPECT_FALSE(std::filesystem::exists(folder.file("out")));
}

}  // namespace
}  // namespace tessarine
