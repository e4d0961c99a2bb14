/*
 * Writes restore snapshots as JSON into an in-memory keychain and checks what
 * RestoreSnapshotStore::load makes of them. The builders return valid JSON, the table rows alter
 * it, storeSnapshot puts it under the store's own service and account, and loadedPaths turns the
 * loaded records into strings to compare. Two outcomes are told apart: a record that can be
 * decoded but breaks a rule is dropped alone, while one that cannot be decoded empties the whole
 * result.
 */
#include "app/records/restore_snapshot.h"
#include "platform/keychain/keychain_json.h"
#include "records_test_support.h"

namespace tessarine {
namespace {

using namespace recordstest;
using nlohmann::json;

// The hex letters must be upper case: the round-trip test compares this string byte for byte with
// the text written from the parsed Uuid.
const std::string kPasswordID = "00000000-0000-4000-8000-0000000000AA";

json localRecord(const std::string& path) {
    return {{"version", 1},
            {"kind", "local"},
            {"passwordIdentifier", kPasswordID},
            {"readOnly", false},
            {"localPath", path}};
}

json locator() {
    return {{"provider", "dropbox"}, {"accountID", "acc"}, {"fileID", "f1"}, {"displayName", "v.tvc"}, {"size", 1024}};
}

json cloudRecord() {
    return {{"version", 1},     {"kind", "cloud"},           {"passwordIdentifier", kPasswordID},
            {"readOnly", true}, {"cloudLocator", locator()}, {"cloudItemIdentifier", "item-1"}};
}

// A record with a path gives that path, another one "cloud:" and its file ID, so cloudRecord()
// becomes "cloud:f1". The locator is dereferenced unchecked, which relies on load() dropping cloud
// records without one.
std::vector<std::string> loadedPaths() {
    std::vector<std::string> paths;
    for (const auto& record : RestoreSnapshotStore::load())
        paths.push_back(record.localPath ? *record.localPath : "cloud:" + record.cloudLocator->fileID);
    return paths;
}

void storeSnapshot(const json& value) {
    writeKeychainJSON(RestoreSnapshotStore::service, RestoreSnapshotStore::account, value);
}

TEST(RestoreSnapshotStoreTest, FilterTable) {
    ScopedRecordsStore store(StoreKind::memory);
    EXPECT_TRUE(RestoreSnapshotStore::load().empty());

    // Both helpers take the record by value and return the changed copy, so calls can be nested to
    // alter two fields.
    const auto with = [](json record, const char* key, json value) {
        record[key] = std::move(value);
        return record;
    };
    const auto without = [](json record, const char* key) {
        record.erase(key);
        return record;
    };
    struct Case {
        const char* name;
        json snapshot;
        std::vector<std::string> kept;
    };
    // An empty localPath counts as present and drops a cloud record, while null counts as absent
    // and keeps it. The rows that empty everything put a good "/ok" record first, to show that it
    // is lost too.
    const std::vector<Case> cases = {
        {"valid records in stored order",
         json::array({localRecord("/b.tvc"), cloudRecord(), localRecord("/a.tvc")}),
         {"/b.tvc", "cloud:f1", "/a.tvc"}},
        {"version 2 dropped", json::array({with(localRecord("/v2"), "version", 2), localRecord("/ok")}), {"/ok"}},
        {"empty local path dropped", json::array({localRecord(""), localRecord("/ok")}), {"/ok"}},
        {"local with locator dropped", json::array({with(localRecord("/x"), "cloudLocator", locator())}), {}},
        {"cloud with a path dropped", json::array({with(cloudRecord(), "localPath", "/x")}), {}},
        {"cloud with an empty path dropped", json::array({with(cloudRecord(), "localPath", "")}), {}},
        {"cloud without locator dropped", json::array({without(cloudRecord(), "cloudLocator")}), {}},
        {"null optionals are absent",
         json::array({with(with(cloudRecord(), "localPath", nullptr), "revision", nullptr)}),
         {"cloud:f1"}},
        {"unknown kind empties all", json::array({localRecord("/ok"), with(localRecord("/x"), "kind", "smb")}), {}},
        {"malformed identifier empties all",
         json::array({localRecord("/ok"), with(localRecord("/x"), "passwordIdentifier", "nope")}),
         {}},
        {"missing readOnly empties all", json::array({localRecord("/ok"), without(localRecord("/x"), "readOnly")}), {}},
        {"malformed locator empties all",
         json::array({localRecord("/ok"), with(cloudRecord(), "cloudLocator", with(locator(), "provider", "ftp"))}),
         {}},
        {"one object is no snapshot", localRecord("/ok"), {}},
    };
    // The rows share one store; each write replaces the snapshot of the row before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storeSnapshot(c.snapshot);
        EXPECT_EQ(loadedPaths(), c.kept);
    }
    // Written as raw bytes, because storeSnapshot takes a json value and so cannot produce
    // malformed text.
    store.items().write(RestoreSnapshotStore::service, RestoreSnapshotStore::account, bytesOf("[not json"));
    EXPECT_TRUE(RestoreSnapshotStore::load().empty());
}

TEST(RestoreSnapshotStoreTest, RecordsRoundTripWithSortedKeys) {
    ScopedRecordsStore store(StoreKind::memory);
    MountedStorageRestoreRecord cloud;
    cloud.kind = MountedStorageRestoreRecord::Kind::cloud;
    cloud.passwordIdentifier = *Uuid::parse(kPasswordID);
    cloud.readOnly = true;
    cloud.cloudLocator = RestoreCloudLocator{"box", "a", "f", "n", 7, "r3"};
    cloud.cloudItemIdentifier = "item";
    storeSnapshot(json::array({json(cloud)}));
    const auto raw = store.items().read(RestoreSnapshotStore::service, RestoreSnapshotStore::account).value();
    // Comparing the bytes pins the stored form: sorted keys, no spaces, and no localPath key,
    // since that field is unset here.
    EXPECT_EQ(std::string(raw.begin(), raw.end()),
              R"([{"cloudItemIdentifier":"item","cloudLocator":{"accountID":"a","displayName":"n","fileID":"f",)"
              R"("provider":"box","revision":"r3","size":7},"kind":"cloud","passwordIdentifier":")" +
                  kPasswordID + R"(","readOnly":true,"version":1}])");
    EXPECT_EQ(RestoreSnapshotStore::load(), std::vector<MountedStorageRestoreRecord>{cloud});
}

}  // namespace
}  // namespace tessarine
