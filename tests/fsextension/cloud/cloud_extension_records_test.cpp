// The cloud resource URLs, the proxy bytes and records the extension reads,
// the failure codes and failure records it writes, over a keychain of the
// test's own with Python's json module as the oracle of written bytes.

#include <gtest/gtest.h>

#include "base/errors/cancellation_error.h"
#include "cloudcore/cloud_access_error.h"
#include "cloudcore/cloud_proxy_header.h"
#include "fsextension/cloud/cloud_mount_failure_codes.h"
#include "fsextension/cloud/cloud_resource_url.h"
#include "tests/cloudcore/records/records_test_support.h"

namespace tessarine {
namespace {

const std::string kRecordsUpperID = "0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0";
const std::string kRecordsLowerID = "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0";

TEST(CloudResourceURL, ParserTable) {
    const Uuid id = *Uuid::parse(kRecordsUpperID);
    const std::string m = "tessarine-cloud://mount/";
    const std::string v = "tessarine-cloud-volume://mount/";
    const std::vector<std::pair<std::string, std::string>> accepted = {
        {"mount URL", m + kRecordsUpperID},
        {"upper-case scheme and host", "TESSARINE-CLOUD://MOUNT/" + kRecordsUpperID},
        {"lower-case ID", m + kRecordsLowerID},
        {"trailing slash", m + kRecordsUpperID + "/"},
    };
    for (const auto& [what, url] : accepted) {
        SCOPED_TRACE(what);
        EXPECT_EQ(cloudMountID(url), id);
        EXPECT_EQ(cloudVolumeID(url), std::nullopt) << "a mount URL given to the volume parser";
    }
    for (const std::string& url : {v + kRecordsLowerID, "Tessarine-Cloud-Volume://Mount/" + kRecordsUpperID + "/"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(cloudVolumeID(url), id);
        EXPECT_EQ(cloudMountID(url), std::nullopt) << "a volume URL given to the mount parser";
    }
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"a port", "tessarine-cloud://mount:8080/" + kRecordsUpperID},
        {"the default port", "tessarine-cloud://mount:443/" + kRecordsUpperID},
        {"a port of 0", "tessarine-cloud://mount:0/" + kRecordsUpperID},
        {"a user", "tessarine-cloud://me@mount/" + kRecordsUpperID},
        {"a user and a password", "tessarine-cloud://me:secret@mount/" + kRecordsUpperID},
        {"an empty password", "tessarine-cloud://me:@mount/" + kRecordsUpperID},
        {"a query", m + kRecordsUpperID + "?x=1"},
        {"an empty query", m + kRecordsUpperID + "?"},
        {"a fragment", m + kRecordsUpperID + "#f"},
        {"no path", "tessarine-cloud://mount"},
        {"the root path", "tessarine-cloud://mount/"},
        {"a second component", m + kRecordsUpperID + "/x"},
        {"a component before the ID", "tessarine-cloud://mount/x/" + kRecordsUpperID},
        {"another host", "tessarine-cloud://volume/" + kRecordsUpperID},
        {"another scheme", "https://mount/" + kRecordsUpperID},
        {"no UUID", m + "not-a-uuid"},
        {"a UUID without hyphens", m + "0F1E2D3C4B5A49788796A5B4C3D2E1F0"},
        {"no URL", kRecordsUpperID},
        {"empty", ""},
        {"an encoded slash in the ID", m + kRecordsUpperID.substr(0, 8) + "%2F" + kRecordsUpperID.substr(9)},
    };
    for (const auto& [what, url] : refused) {
        SCOPED_TRACE(what);
        EXPECT_EQ(cloudMountID(url), std::nullopt);
        EXPECT_EQ(cloudVolumeID(url), std::nullopt);
    }
}

TEST(CloudResourceURL, ALowerCaseIDReadsTheRecordKeyedByTheUpperCaseOne) {
    testing::TmpfsRecordsKeychain keychain;
    CloudMountDescriptor descriptor;
    descriptor.mountID = *Uuid::parse(kRecordsUpperID);
    descriptor.locator = {CloudProviderKind::box, "acct", "f1", "Vault.tvc", 4096, "3"};
    storeCloudMountDescriptor(descriptor);
    EXPECT_EQ(keychain.items().accounts(std::string(kCloudMountService)), std::vector<std::string>{kRecordsUpperID});
    const std::optional<Uuid> id = cloudMountID("tessarine-cloud://mount/" + kRecordsLowerID);
    ASSERT_TRUE(id);
    EXPECT_EQ(loadCloudMountDescriptor(*id), descriptor);
}

TEST(CloudExtensionRecords, ProxyBytesAndDescriptorVersions) {
    const std::string line = "TessarineCloudProxy/1\n";
    const struct {
        const char* what;
        std::string bytes;
        std::optional<Uuid> mountID;
    } proxies[] = {
        {"58 bytes, no final newline", line + kRecordsUpperID, std::nullopt},
        {"59 bytes with a lower-case ID", line + kRecordsLowerID + "\n", Uuid::parse(kRecordsUpperID)},
        {"a space for the final newline", line + kRecordsLowerID + " ", std::nullopt},
    };
    for (const auto& proxy : proxies) {
        SCOPED_TRACE(proxy.what);
        const std::vector<uint8_t> bytes = testing::bytesOfText(proxy.bytes);
        EXPECT_TRUE(hasCloudProxyHeader(bytes));
        EXPECT_EQ(readCloudProxyMountID(bytes), proxy.mountID);
    }

    testing::TmpfsRecordsKeychain keychain;
    CloudMountDescriptor descriptor;
    descriptor.mountID = *Uuid::parse(kRecordsUpperID);
    descriptor.locator = {CloudProviderKind::googleDrive, "acct", "f1", "Vault.tvc", 4096, "3"};
    nlohmann::json version2 = cloudMountDescriptorJSON(descriptor);
    version2["version"] = 2;
    keychain.items().write(std::string(kCloudMountService), kRecordsUpperID, testing::bytesOfText(version2.dump()));
    EXPECT_EQ(loadCloudMountDescriptor(descriptor.mountID), std::nullopt);
    storeCloudMountDescriptor(descriptor);
    EXPECT_EQ(loadCloudMountDescriptor(descriptor.mountID), descriptor);
}

TEST(CloudExtensionRecords, ReaderCreationErrorsToFailureCodes) {
    using Code = CloudMountFailureCode;
    const std::pair<std::exception_ptr, Code> rows[] = {
        {std::make_exception_ptr(CloudAccessError::closed()), Code::cancelled},
        {std::make_exception_ptr(CloudAccessError::notAuthenticated()), Code::notAuthenticated},
        {std::make_exception_ptr(CloudAccessError::invalidTokenResponse()), Code::notAuthenticated},
        {std::make_exception_ptr(CloudAccessError::invalidHTTPResponse()), Code::provider},
        {std::make_exception_ptr(CloudAccessError::invalidRange()), Code::invalidRange},
        {std::make_exception_ptr(CloudAccessError::remoteObjectChanged()), Code::remoteObjectChanged},
        {std::make_exception_ptr(CloudAccessError::noSuchItem()), Code::provider},
        {std::make_exception_ptr(CloudAccessError::filenameCollision()), Code::provider},
        {std::make_exception_ptr(CloudAccessError::permissionDenied()), Code::provider},
        {std::make_exception_ptr(CloudAccessError::httpStatus(503)), Code::provider},
        {std::make_exception_ptr(CloudAccessError::invalidContentRange(std::nullopt)), Code::invalidRange},
        {std::make_exception_ptr(CloudAccessError::invalidContentRange("bytes */9")), Code::invalidRange},
        {std::make_exception_ptr(CloudAccessError::operationFailed("x")), Code::provider},
        {std::make_exception_ptr(CancellationError()), Code::provider},
        {std::make_exception_ptr(std::runtime_error("x")), Code::provider},
    };
    for (const auto& [error, code] : rows) {
        SCOPED_TRACE(std::string(cloudMountFailureCodeRawValue(code)));
        EXPECT_EQ(cloudMountFailureCode(error), code);
    }
}

TEST(CloudExtensionRecords, FailureRecordsAreSortedJSONAndTheLaterReplacesTheEarlier) {
    testing::TmpfsRecordsKeychain keychain;
    CloudMountFailureRecord first;
    first.mountID = *Uuid::parse(kRecordsUpperID);
    first.code = CloudMountFailureCode::notAuthenticated;
    first.message = CloudAccessError::notAuthenticated().description();
    first.createdAt = 1000;
    CloudMountFailureRecord second = first;
    second.code = CloudMountFailureCode::notAContainer;
    second.message = "The selected object is not a Tessarine container.";
    second.createdAt = 2000;
    storeCloudMountFailureRecord(first);
    storeCloudMountFailureRecord(second);
    EXPECT_EQ(keychain.items().accounts(std::string(kCloudMountFailureService)),
              std::vector<std::string>{kRecordsUpperID});
    const std::string written =
        testing::textOf(keychain.items().read(std::string(kCloudMountFailureService), kRecordsUpperID).value());
    // Python re-sorts the keys; the bytes must already be in that order.
    const std::string sorted = testing::pythonOutput(
        "import json,sys; d=json.loads(sys.argv[1]); print(json.dumps(d, sort_keys=True, separators=(\",\",\":\"), "
        "ensure_ascii=False), end=\"\")' '" +
        written);
    EXPECT_EQ(written, sorted);
    EXPECT_EQ(loadCloudMountFailureRecord(first.mountID), second);
}

}  // namespace
}  // namespace tessarine
