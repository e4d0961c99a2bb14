// The three cloud mount records: their bytes against Python's json module,
// the readers' validity rules over a tmpfs store, and the descriptor sweep.

#include <gtest/gtest.h>

#include "cloudcore/records/cloud_mount_records.h"
#include "platform/keychain/keychain_json.h"
#include "platform/random/random_uuid.h"
#include "tests/cloudcore/records/records_test_support.h"

namespace tessarine {
namespace {

using testing::bytesOfText;
using testing::pythonOutput;
using testing::textOf;

const char* const kMountRecordsPython =
    "import json, datetime, sys\n"
    "utc = datetime.timezone.utc\n"
    "at = (datetime.datetime(2001, 1, 1, 0, 0, 10, 500000, tzinfo=utc) - datetime.datetime(2001, 1, 1, "
    "tzinfo=utc)).total_seconds()\n"
    "print(json.dumps(%s, sort_keys=True, separators=(\",\", \":\")), end=\"\")\n";

std::string mountRecordsOracle(const std::string& pythonValue) {
    char program[2048];
    std::snprintf(program, sizeof program, kMountRecordsPython, pythonValue.c_str());
    return pythonOutput(program);
}

TEST(CloudMountRecords, WrittenBytesEqualPythonsSortedCompactJSON) {
    testing::TmpfsRecordsKeychain keychain;
    const Uuid mountID = randomUuid();
    CloudMountDescriptor descriptor{1, mountID,
                                    CloudObjectLocator{CloudProviderKind::dropbox, "dbid:AAH", "id:a/b/c.tvc",
                                                       "Vault \"2\".tvc", 1234567890123, std::string("rev/1")},
                                    10.5};
    storeCloudMountDescriptor(descriptor);
    const std::string id = mountID.text();
    EXPECT_EQ(
        textOf(keychain.items().read(std::string(kCloudMountService), id).value()),
        mountRecordsOracle("{\"version\": 1, \"mountID\": \"" + id +
                           "\", \"createdAt\": at, \"locator\": {\"provider\": \"dropbox\", \"accountID\": "
                           "\"dbid:AAH\", \"fileID\": \"id:a/b/c.tvc\", \"displayName\": \"Vault \\\"2\\\".tvc\", "
                           "\"size\": 1234567890123, \"revision\": \"rev/1\"}}"));
    EXPECT_EQ(loadCloudMountDescriptor(mountID), descriptor);

    // No revision: no key, and it reads back without one.
    descriptor.locator.revision = std::nullopt;
    storeCloudMountDescriptor(descriptor);
    const std::string bare = textOf(keychain.items().read(std::string(kCloudMountService), id).value());
    EXPECT_EQ(bare.find("revision"), std::string::npos) << bare;
    EXPECT_EQ(loadCloudMountDescriptor(mountID), descriptor);

    const CloudMountFailureRecord failure{1, mountID, CloudMountFailureCode::remoteObjectChanged, "changed / gone",
                                          10.5};
    storeCloudMountFailureRecord(failure);
    EXPECT_EQ(textOf(keychain.items().read(std::string(kCloudMountFailureService), id).value()),
              mountRecordsOracle("{\"version\": 1, \"mountID\": \"" + id +
                                 "\", \"code\": \"remoteObjectChanged\", \"message\": \"changed / gone\", "
                                 "\"createdAt\": at}"));
    EXPECT_EQ(loadCloudMountFailureRecord(mountID), failure);

    // The namespace descriptor is never written by the system; its form is the
    // one readers accept.
    const CloudNamespaceDescriptor space{1, mountID, CloudProviderKind::yandexDisk, "y/1", "Disk"};
    EXPECT_EQ(
        textOf(keychainJSONBytes(cloudNamespaceDescriptorJSON(space))),
        mountRecordsOracle("{\"version\": 1, \"volumeID\": \"" + id +
                           "\", \"provider\": \"yandexDisk\", \"accountID\": \"y/1\", \"displayName\": \"Disk\"}"));
}

TEST(CloudMountRecords, ReadersAnswerOnlyValidRecordsAndKeepWhatTheyRefuse) {
    testing::TmpfsRecordsKeychain keychain;
    const Uuid a = randomUuid(), b = randomUuid();
    const std::string accountA = a.text();
    std::string lowerA = accountA;
    for (char& c : lowerA) c = char(std::tolower(static_cast<unsigned char>(c)));
    auto descriptorWith = [&](const std::string& version, const std::string& mountID, const std::string& size,
                              const std::string& extra) {
        return "{\"createdAt\":1.5,\"locator\":{\"accountID\":\"x\",\"displayName\":\"d\",\"fileID\":\"f\","
               "\"provider\":\"box\",\"revision\":null,\"size\":" +
               size + "},\"mountID\":\"" + mountID + "\",\"version\":" + version + extra + "}";
    };
    auto failureWith = [&](const std::string& code, const std::string& extra) {
        return "{\"code\":\"" + code + "\",\"createdAt\":2,\"message\":\"m\",\"mountID\":\"" + accountA +
               "\",\"version\":1" + extra + "}";
    };
    struct Row {
        const char* what;
        std::string_view service;
        std::string json;
        bool decodes;
    };
    const Row rows[] = {
        {"descriptor", kCloudMountService, descriptorWith("1", accountA, "7", ""), true},
        {"lower-case mount ID", kCloudMountService, descriptorWith("1", lowerA, "7", ""), true},
        {"unknown key", kCloudMountService, descriptorWith("1", accountA, "7", ",\"later\":[1]"), true},
        {"version 2", kCloudMountService, descriptorWith("2", accountA, "7", ""), false},
        {"version as text", kCloudMountService, descriptorWith("\"1\"", accountA, "7", ""), false},
        {"version 1.0", kCloudMountService, descriptorWith("1.0", accountA, "7", ""), false},
        {"another mount ID", kCloudMountService, descriptorWith("1", b.text(), "7", ""), false},
        {"size 1.5", kCloudMountService, descriptorWith("1", accountA, "1.5", ""), false},
        {"negative size", kCloudMountService, descriptorWith("1", accountA, "-1", ""), false},
        {"not JSON", kCloudMountService, "{\"version\":1", false},
        {"failure record", kCloudMountFailureService, failureWith("notAContainer", ""), true},
        {"failure with unknown key", kCloudMountFailureService, failureWith("cancelled", ",\"x\":null"), true},
        {"failure code foo", kCloudMountFailureService, failureWith("foo", ""), false},
        {"failure code in another case", kCloudMountFailureService, failureWith("Provider", ""), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        keychain.items().write(std::string(row.service), accountA, bytesOfText(row.json));
        const bool decoded = row.service == kCloudMountService ? loadCloudMountDescriptor(a).has_value()
                                                               : loadCloudMountFailureRecord(a).has_value();
        EXPECT_EQ(decoded, row.decodes);
        // A refused record stays where it is.
        EXPECT_TRUE(keychain.items().exists(std::string(row.service), accountA).value());
    }
    EXPECT_EQ(loadCloudMountDescriptor(b), std::nullopt);  // absent
    EXPECT_EQ(loadCloudNamespaceDescriptor(a), std::nullopt);

    keychain.items().write(std::string(kCloudVolumeService), accountA,
                           bytesOfText("{\"accountID\":\"u\",\"displayName\":\"D\",\"provider\":\"oneDrive\","
                                       "\"version\":1,\"volumeID\":\"" +
                                       lowerA + "\"}"));
    EXPECT_EQ(loadCloudNamespaceDescriptor(a), (CloudNamespaceDescriptor{1, a, CloudProviderKind::oneDrive, "u", "D"}));
    keychain.items().write(std::string(kCloudVolumeService), accountA,
                           bytesOfText("{\"accountID\":\"u\",\"displayName\":\"D\",\"provider\":\"icloud\","
                                       "\"version\":1,\"volumeID\":\"" +
                                       accountA + "\"}"));
    EXPECT_EQ(loadCloudNamespaceDescriptor(a), std::nullopt);

    // Records equal but for the message differ.
    const CloudMountFailureRecord one{1, a, CloudMountFailureCode::provider, "x", 1};
    CloudMountFailureRecord two = one;
    two.message = "y";
    EXPECT_NE(one, two);
}

TEST(CloudMountRecords, TheSweepKeepsOnlyTheKeptMountIDs) {
    testing::TmpfsRecordsKeychain keychain;
    const std::string service(kCloudMountService);
    const Uuid kept = randomUuid(), dropped = randomUuid();
    std::string lowerKept = kept.text();
    for (char& c : lowerKept) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& account : {kept.text(), dropped.text(), std::string("not a mount id")})
        keychain.items().write(service, account, bytesOfText("{}"));
    keychain.items().write(std::string(kCloudMountFailureService), dropped.text(), bytesOfText("{}"));

    removeCloudMountDescriptors({kept});
    EXPECT_EQ(keychain.items().accounts(service), std::vector<std::string>{kept.text()});
    // Other services are not the sweep's.
    EXPECT_EQ(keychain.items().count(std::string(kCloudMountFailureService)), 1);

    removeCloudMountDescriptors({});
    EXPECT_EQ(keychain.items().count(service), 0);
}

}  // namespace
}  // namespace tessarine
