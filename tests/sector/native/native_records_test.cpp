/*
 * Session snapshots are encoded to JSON text and decoded again, with the owner's registration type
 * plugged in as a template argument. fullSnapshot supplies a record with hard values, and the
 * tests compare it after a round trip, let Python read it, and damage it one field at a time.
 * Decoding is all or nothing: one faulty field throws RecordDecodingError, whereas unknown keys
 * and a null for an optional field are accepted. Numbers above 2^53 run through the tests to show
 * that identifiers never pass through a double.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/values/strict_json.h"
#include "sector/native/native_tvc_records.h"
#include "tests/sector/native/native_test_folder.h"
#include "tests/support/shell_command.h"

namespace tessarine {

// A registration record as an owner would supply one.
struct RecordsTestRegistration {
    uint64_t token = 0;
    std::string name;
    friend bool operator==(const RecordsTestRegistration&, const RecordsTestRegistration&) = default;
};

// Written for any JSON type of the library, so the snapshot is free to use one that keeps its keys
// in order. Both functions are found through the record's namespace and have to stay in it.
template <class Json>
void to_json(Json& json, const RecordsTestRegistration& r) {
    json = Json{{"token", r.token}, {"name", r.name}};
}
template <class Json>
void from_json(const Json& json, RecordsTestRegistration& r) {
    // The strict readers throw when the key holds another type, such as a token given as text, so
    // a bad registration makes the whole snapshot unreadable.
    r.token = strictjson::integerField<uint64_t>(json, "token");
    r.name = strictjson::stringField(json, "name");
}

namespace {

using Snapshot = NativeTVCSessionSnapshot<RecordsTestRegistration>;
using Phase = NativeTVCSessionPhase;

// A double cannot hold this value and would round it to 9007199254740992, so a detour through
// floating point shows as a difference of one.
constexpr uint64_t kBeyondDouble = 9007199254740993ull;  // 2^53 + 1

// Only for valid literals: the result of parse is dereferenced without a check.
Uuid uuidOf(const char* text) { return *Uuid::parse(text); }

Snapshot fullSnapshot() {
    // The blank, the "#" and the non-ASCII letter all need percent encoding in a URL; a raw "#"
    // would begin a fragment and cut the path short.
    Snapshot s{uuidOf("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"), StorageURL::fileURL("/srv/My Files/c#1 é.tvc")};
    s.phase = Phase::mounted;
    s.registration = RecordsTestRegistration{kBeyondDouble, "live"};
    s.registrationIntentVersion = 1;
    // The largest 64-bit value, which a signed integer could not hold.
    s.retiredRegistration = RecordsTestRegistration{UINT64_MAX, "old"};
    s.transport = NativeTVCTransportState{NativeTVCTransportImage{"/dev/loop7", s.sourceURL, 18446744073709551615ull,
                                                                  uuidOf("00000000-0000-4000-8000-00000000000A")}};
    s.serviceURL = StorageURL::fileURL("/media/u/svc");
    s.serviceIdentity = NativeTVCServiceIdentity{kBeyondDouble, "tessarine"};
    s.image = NativeTVCImage{"/dev/loop8", StorageURL::fileURL("/media/u/svc/disk.raw"), std::nullopt, std::nullopt,
                             std::nullopt};
    // One volume has all its fields and the other leaves an optional out, so both forms are
    // covered in the same list.
    s.volumes = {NativeTVCVolume{"/dev/loop8p1", "F00D", "ext4", StorageURL::fileURL("/media/u/inner")},
                 NativeTVCVolume{"/dev/loop8p2", std::nullopt, "xfs", StorageURL::fileURL("/media/u/inner 2")}};
    return s;
}

TEST(NativeRecords, PhasesAreTheirNamesInDeclarationOrder) {
    const char* names[] = {"selected",        "registering",    "attachingTransportImage", "mountingService",
                           "attachingImage",  "attached",       "mountingNativeVolumes",   "mounted",
                           "closingImage",    "closingService", "closingTransportImage",   "retiringContext",
                           "releasingSource", "closed",         "cleanupPending"};
    // The phases are made from the numbers 0 to 14, so moving one in the enum breaks this test. A
    // new phase needs its name in the list and a higher bound here.
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(nativeTVCSessionPhaseName(Phase(i)), names[i]);
        EXPECT_EQ(nativeTVCSessionPhaseNamed(names[i]), Phase(i));
    }
    // Names are matched exactly: other case, a trailing blank or empty text give no phase rather
    // than a close one.
    for (const char* other : {"Closed", "closed ", "", "unknown"}) EXPECT_FALSE(nativeTVCSessionPhaseNamed(other));
}

TEST(NativeRecords, EveryRecordAndTheSnapshotRoundTrip) {
    const Snapshot full = fullSnapshot();
    const Snapshot back = Snapshot::decode(full.encode());
    EXPECT_EQ(back, full);
    // Comparing the text as well shows that encoding is stable, so a record that is read and
    // written back does not change.
    EXPECT_EQ(back.encode(), full.encode());
    EXPECT_EQ(back.sourceURL.path(), "/srv/My Files/c#1 é.tvc");

    // Each record alone, with its optionals present and absent.
    const NativeTVCImage images[] = {
        *full.image,
        NativeTVCImage{"d", full.sourceURL, 5, uuidOf("00000000-0000-4000-8000-000000000001"), std::nullopt},
        NativeTVCImage{"/dev/loop3", full.sourceURL, 6, std::nullopt, uuidOf("00000000-0000-4000-8000-000000000002")}};
    // Going through dump and parse makes the values pass through real text, where number types and
    // escapes could be lost, and not just through a JSON object in memory.
    for (const auto& image : images)
        EXPECT_EQ(NativeTVCImage::fromJSON(nlohmann::json::parse(image.json().dump())), image);
    const NativeTVCTransportImage transport = *full.transport->image;
    EXPECT_EQ(NativeTVCTransportImage::fromJSON(nlohmann::json::parse(transport.json().dump())), transport);
    for (const auto& state : {NativeTVCTransportState{}, *full.transport})
        EXPECT_EQ(NativeTVCTransportState::fromJSON(nlohmann::json::parse(state.json().dump())), state);
    const NativeTVCServiceMount mount{*full.serviceURL, *full.serviceIdentity};
    EXPECT_EQ(NativeTVCServiceMount::fromJSON(nlohmann::json::parse(mount.json().dump())), mount);
    for (const auto& volume : full.volumes)
        EXPECT_EQ(NativeTVCVolume::fromJSON(nlohmann::json::parse(volume.json().dump())), volume);

    // Equality sees every field.
    Snapshot changed = full;
    changed.volumes.pop_back();
    EXPECT_NE(changed, full);
    // Starts from the full record again, so the next inequality rests on the registration's name
    // alone.
    changed = full;
    changed.retiredRegistration->name = "other";
    EXPECT_NE(changed, full);
}

TEST(NativeRecords, PythonReadsTheWrittenRecord) {
    testing::NativeSessionFolder folder;
    Snapshot full = fullSnapshot();
    // An empty transport state differs from none at all: it has to appear as {} and keep its key.
    full.transport = NativeTVCTransportState{};
    std::ofstream(folder.file("record.json")) << full.encode();
    // Python reads whole numbers exactly, so an identifier written as a float would be printed
    // with a decimal point or a wrong last digit.
    const std::string script =
        "import json,sys; r=json.load(open(sys.argv[1])); "
        "print(sorted(r)); print(r['registration']['token'], r['serviceIdentity']['fileSystemID']); "
        "print(r['transport'], sorted(r['image']), r['phase'], r['requestID']); "
        "print(r['sourceURL']); print(sorted(r['volumes'][1]))";
    const std::string output = testing::run("python3 -c \"" + script + "\" " + folder.file("record.json"));
    // The request's UUID was given in lower case and comes out in upper case. In the URL, the
    // letter é becomes its two UTF-8 bytes, %C3%A9.
    EXPECT_EQ(output,
              "['image', 'phase', 'registration', 'registrationIntentVersion', 'requestID', 'retiredRegistration', "
              "'serviceIdentity', 'serviceURL', 'sourceURL', 'transport', 'volumes']\n"
              "9007199254740993 9007199254740993\n"
              "{} ['device', 'rawURL'] mounted 0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9\n"
              "file:///srv/My%20Files/c%231%20%C3%A9.tvc\n"
              "['device', 'filesystem', 'mountURL']\n");
    // This works because the blanks in the data stand only in URLs, where they are written as %20;
    // any blank found would come from formatting.
    EXPECT_EQ(full.encode().find(' '), std::string::npos) << "compact form";
}

TEST(NativeRecords, AFreshSnapshotHoldsOnlyItsIdentityPhaseAndVolumes) {
    Snapshot fresh{uuidOf("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"), StorageURL::fileURL("/a.tvc")};
    // The exact text fixes the order of the keys too. Optionals that are not set are left out
    // instead of written as null, while volumes is always there, even when empty.
    EXPECT_EQ(
        fresh.encode(),
        R"({"requestID":"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9","sourceURL":"file:///a.tvc","phase":"selected","volumes":[]})");
    fresh.registrationIntentVersion = 1;
    EXPECT_EQ(nlohmann::json::parse(fresh.encode())["registrationIntentVersion"], 1);
}

TEST(NativeRecords, AFaultyRecordIsUnreadableAsAWhole) {
    // The undamaged record decodes, as the round trip shows, so a throw below is due to the one
    // change made to the copy.
    const nlohmann::json good = nlohmann::json::parse(fullSnapshot().encode());
    struct Case {
        const char* what;
        std::function<void(nlohmann::json&)> change;
    };
    // Strictness is about type as well as presence: 5.0 is refused as an identifier although it is
    // a whole number, and a bare path is not taken for a file URL.
    const Case cases[] = {
        {"phase not one of the names", [](auto& j) { j["phase"] = "Closed"; }},
        {"float identifier", [](auto& j) { j["image"]["registryEntryID"] = 5.0; }},
        {"float file-system identifier", [](auto& j) { j["serviceIdentity"]["fileSystemID"] = 1.5; }},
        {"negative identifier", [](auto& j) { j["transport"]["image"]["registryEntryID"] = -1; }},
        {"no volumes", [](auto& j) { j.erase("volumes"); }},
        {"null volumes", [](auto& j) { j["volumes"] = nullptr; }},
        {"no requestID", [](auto& j) { j.erase("requestID"); }},
        {"no sourceURL", [](auto& j) { j.erase("sourceURL"); }},
        {"no phase", [](auto& j) { j.erase("phase"); }},
        {"transport image without identifier", [](auto& j) { j["transport"]["image"].erase("registryEntryID"); }},
        {"volume without device", [](auto& j) { j["volumes"][0].erase("device"); }},
        {"volume without mount URL", [](auto& j) { j["volumes"][1].erase("mountURL"); }},
        {"service identity without source", [](auto& j) { j["serviceIdentity"].erase("source"); }},
        {"image without raw URL", [](auto& j) { j["image"].erase("rawURL"); }},
        {"a path, not a URL", [](auto& j) { j["serviceURL"] = "/media/u/svc"; }},
        {"another scheme", [](auto& j) { j["sourceURL"] = "smb://host/a.tvc"; }},
        {"bad UUID", [](auto& j) { j["requestID"] = "0F1E2D3C"; }},
        {"registration of the wrong form", [](auto& j) { j["registration"]["token"] = "7"; }},
        {"volumes not a list", [](auto& j) { j["volumes"] = nlohmann::json::object(); }},
        {"intent as text", [](auto& j) { j["registrationIntentVersion"] = "1"; }},
    };
    for (const auto& c : cases) {
        nlohmann::json changed = good;
        c.change(changed);
        EXPECT_THROW(Snapshot::decode(changed.dump()), RecordDecodingError) << c.what;
    }
    // Text that is empty or cut off, and valid JSON that is not an object, end in the same error
    // type, so callers have a single one to handle.
    for (const char* text : {"", "[]", "{", "null"}) EXPECT_THROW(Snapshot::decode(text), RecordDecodingError) << text;
}

TEST(NativeRecords, ReadingIgnoresUnknownKeysAndNullsAndTakesAtMostTheRecordLimit) {
    nlohmann::json extended = nlohmann::json::parse(fullSnapshot().encode());
    extended["futureKey"] = {1, 2};
    extended["image"]["futureKey"] = "x";
    // A null counts as absent, so the expected record is the full one with this optional reset.
    // The required volumes list gets no such leniency.
    extended["serviceURL"] = nullptr;
    Snapshot expected = fullSnapshot();
    expected.serviceURL.reset();
    EXPECT_EQ(Snapshot::decode(extended.dump()), expected);

    // Padding with white space: the limit is on the text, not its content.
    std::string text = fullSnapshot().encode();
    // Fills up to exactly the limit, which is still read. The subtraction is unsigned, so the
    // encoded record has to be shorter than the limit.
    text.append(kNativeTVCRecordLimit - text.size(), ' ');
    EXPECT_EQ(Snapshot::decode(text), fullSnapshot());
    text.push_back(' ');
    EXPECT_THROW(Snapshot::decode(text), RecordDecodingError);
}

}  // namespace
}  // namespace tessarine
