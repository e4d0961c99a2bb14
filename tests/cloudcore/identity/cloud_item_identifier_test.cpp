// Item identifiers as Python writes them (urlsafe_b64encode of json.dumps,
// with and without "="), the text edges of the decoder, and identifiers of
// the encoder as Python reads them.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "cloudcore/identity/cloud_file_provider_identity_codec.h"
#include "tests/cloudcore/identity/identity_oracles.h"

namespace tessarine {
namespace {

using CloudFileProviderIdentityCodec::decodeItemIdentifier;
using CloudFileProviderIdentityCodec::encodeItemIdentifier;
using Kind = CloudFileProviderItemIdentity::Kind;

// For each JSON text: the identifier with Python's padding, then without it.
constexpr const char* kPythonIdentifiers = R"(
import base64, json, sys
for text in sys.argv[1:]:
    padded = base64.urlsafe_b64encode(json.dumps(json.loads(text)).encode()).decode()
    print("tvm-item-v2." + padded)
    print("tvm-item-v2." + padded.rstrip("="))
)";

// Base object of the first two tests. Each value matches the same member of
// identifierTestIdentity(), so a row that changes nothing must decode to exactly that identity.
// Change a value here and there together, or rows that have nothing to do with that member fail as
// well.
nlohmann::json identifierTestJSON() {
    return {{"kind", "remoteItem"},     {"provider", "dropbox"},    {"accountID", "dbid:AAB"},
            {"fileID", "id:x1"},        {"folderID", "/Vaults"},    {"parentIdentifier", "tvm-item-v2.parent"},
            {"name", "Vault.tvc"},      {"isFolder", false},        {"size", 1048576},
            {"revision", "015f"},       {"metadataRevision", "m2"}, {"checksum", "abc"},
            {"modifiedAt", 725846400.5}};
}

// The initialisers are positional, so they must follow the declaration order of the struct.
// Several neighbours are plain strings, and swapping two of them would still compile; the row
// "every member" would then fail against identifierTestJSON().
CloudFileProviderItemIdentity identifierTestIdentity() {
    return {Kind::remoteItem,
            CloudProviderKind::dropbox,
            "dbid:AAB",
            "id:x1",
            "/Vaults",
            "tvm-item-v2.parent",
            "Vault.tvc",
            false,
            1048576,
            "015f",
            "m2",
            "abc",
            725846400.5};
}

// One case of the decoding table. `change` edits a fresh copy of the JSON and `expected` makes the
// matching edit to a fresh copy of the identity, so a row states only its difference from the
// base.
struct IdentifierRow {
    const char* what;
    std::function<void(nlohmann::json&)> change;
    // Empty: the identifier decodes to nothing.
    std::function<void(CloudFileProviderItemIdentity&)> expected;
    // The size's text stands in the JSON without its quotes.
    bool bareSize = false;
};

TEST(CloudItemIdentifier, IdentifiersWrittenByPythonDecodeWithAndWithoutPadding) {
    // A std::function made from nullptr is empty and tests false, which is how the loop below
    // tells a rejected row from one whose lambda leaves the identity unchanged.
    const auto none = nullptr;
    const std::vector<IdentifierRow> rows = {
        {"every member", [](nlohmann::json&) {}, [](CloudFileProviderItemIdentity&) {}},
        {"isFolder missing", [](nlohmann::json& j) { j.erase("isFolder"); }, none},
        {"isFolder a string", [](nlohmann::json& j) { j["isFolder"] = "false"; }, none},
        {"size missing", [](nlohmann::json& j) { j.erase("size"); },
         [](CloudFileProviderItemIdentity& i) { i.size.reset(); }},
        {"size null", [](nlohmann::json& j) { j["size"] = nullptr; },
         [](CloudFileProviderItemIdentity& i) { i.size.reset(); }},
        {"size 0", [](nlohmann::json& j) { j["size"] = 0; }, [](CloudFileProviderItemIdentity& i) { i.size = 0; }},
        {"size 2^64 - 1", [](nlohmann::json& j) { j["size"] = UINT64_MAX; },
         [](CloudFileProviderItemIdentity& i) { i.size = UINT64_MAX; }},
        // Python keeps the integer as written; nlohmann would write a float.
        {"size 2^64", [](nlohmann::json& j) { j["size"] = "18446744073709551616"; }, none, true},
        {"size negative", [](nlohmann::json& j) { j["size"] = -1; }, none},
        {"size fractional", [](nlohmann::json& j) { j["size"] = 1.5; }, none},
        {"extra members",
         [](nlohmann::json& j) {
             // Members the identity has no field for must not stop the decoding; the expected
             // lambda of this row is present but empty, so the base identity is still demanded.
             j["version"] = 3;
             j["nested"] = {{"a", {1, 2}}};
         },
         [](CloudFileProviderItemIdentity&) {}},
        {"kind differing in case", [](nlohmann::json& j) { j["kind"] = "ProviderRoot"; }, none},
        {"kind lower-case", [](nlohmann::json& j) { j["kind"] = "providerroot"; }, none},
        {"kind providerRoot", [](nlohmann::json& j) { j["kind"] = "providerRoot"; },
         [](CloudFileProviderItemIdentity& i) { i.kind = Kind::providerRoot; }},
        {"provider with a capital", [](nlohmann::json& j) { j["provider"] = "Dropbox"; }, none},
        {"provider yandexDisk", [](nlohmann::json& j) { j["provider"] = "yandexDisk"; },
         [](CloudFileProviderItemIdentity& i) { i.provider = CloudProviderKind::yandexDisk; }},
        {"provider missing", [](nlohmann::json& j) { j.erase("provider"); }, none},
        {"accountID a number", [](nlohmann::json& j) { j["accountID"] = 5; }, none},
        {"parentIdentifier null", [](nlohmann::json& j) { j["parentIdentifier"] = nullptr; }, none},
        {"optional texts null",
         [](nlohmann::json& j) {
             // Assigning through operator[] keeps the key and sets its value to null, which is a
             // different input from erasing it. These four must decode to empty optionals, whereas
             // a null parentIdentifier rejects the whole identifier.
             for (const char* key : {"revision", "metadataRevision", "checksum", "modifiedAt"}) j[key] = nullptr;
         },
         [](CloudFileProviderItemIdentity& i) {
             i.revision.reset();
             i.metadataRevision.reset();
             i.checksum.reset();
             i.modifiedAt.reset();
         }},
        {"revision a number", [](nlohmann::json& j) { j["revision"] = 15; }, none},
        {"modifiedAt a whole number", [](nlohmann::json& j) { j["modifiedAt"] = 100; },
         [](CloudFileProviderItemIdentity& i) { i.modifiedAt = 100; }},
        {"modifiedAt a string", [](nlohmann::json& j) { j["modifiedAt"] = "2024"; }, none},
        // json.dumps escapes these as \u00e9 and a surrogate pair.
        {"non-ASCII name", [](nlohmann::json& j) { j["name"] = "Tr\u00e9sor \U0001F512.tvc"; },
         [](CloudFileProviderItemIdentity& i) { i.name = "Tr\u00e9sor \U0001F512.tvc"; }},
        {"an array", [](nlohmann::json& j) { j = nlohmann::json::array({j}); }, none},
        {"a string", [](nlohmann::json& j) { j = "remoteItem"; }, none},
    };
    // Kept in row order, because the results are matched by position: text i gives identifiers 2 *
    // i (with padding) and 2 * i + 1 (without).
    std::vector<std::string> texts;
    for (size_t i = 0; i < rows.size(); ++i) {
        nlohmann::json json = identifierTestJSON();
        rows[i].change(json);
        std::string text = json.dump();
        // nlohmann holds integers of at most 64 bits, so 2^64 travels as a string and loses its
        // quotes only in the dumped text. The quoted form has 22 characters; substr(1, 20) leaves
        // the 20 digits. The search finds the right place because no other member contains those
        // digits.
        if (rows[i].bareSize) {
            const std::string quoted = "\"" + json["size"].get<std::string>() + "\"";
            text.replace(text.find(quoted), quoted.size(), quoted.substr(1, quoted.size() - 2));
        }
        texts.push_back(text);
    }
    // One Python run handles all rows, each text being one argument. On a failed run the result is
    // empty, so the size check that follows has to stop the test before anything is indexed.
    const std::vector<std::string> identifiers = testing::pythonLines(kPythonIdentifiers, texts);
    ASSERT_EQ(identifiers.size(), 2 * rows.size());
    size_t padded = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        // Starts as nullopt and stays so for a rejected row. The comparison below is between two
        // optionals, so a rejection and a full member-by-member match go through the same
        // EXPECT_EQ.
        std::optional<CloudFileProviderItemIdentity> expected;
        if (rows[i].expected) {
            expected = identifierTestIdentity();
            rows[i].expected(*expected);
        }
        // Adds 1 when the two forms differ. A JSON text whose length is a multiple of 3 bytes has
        // no "=" to strip, and then both identifiers are the same string.
        padded += identifiers[2 * i] != identifiers[2 * i + 1];
        for (const std::string& identifier : {identifiers[2 * i], identifiers[2 * i + 1]}) {
            SCOPED_TRACE(std::string(rows[i].what) + ": " + identifier);
            EXPECT_EQ(decodeItemIdentifier(identifier), expected);
        }
    }
    // Without this check the test could pass while both forms were equal in every row, and would
    // show nothing about missing padding.
    EXPECT_GT(padded, 0u) << "no row's identifier had padding to leave out";
}

// Starts from an identifier that is known to decode and damages it in one place per row, so a
// rejection can be put down to that damage and not to the JSON inside.
TEST(CloudItemIdentifier, TextThatIsNotThePrefixAndBase64urlDecodesToNothing) {
    // Names of three lengths in a row: the JSON of one of them is no multiple
    // of 3 bytes, so its base64 needs padding.
    std::vector<std::string> texts;
    // The names have 5, 6 and 7 bytes and all else is equal, so the three JSON lengths are
    // consecutive and exactly one of them is a multiple of 3.
    for (const char* name : {"a.tvc", "ab.tvc", "abc.tvc"}) {
        nlohmann::json json = identifierTestJSON();
        json["name"] = name;
        texts.push_back(json.dump());
    }
    const std::vector<std::string> candidates = testing::pythonLines(kPythonIdentifiers, texts);
    ASSERT_EQ(candidates.size(), 6u);
    // An index here, not a count as in the test above: it stops at the first name whose padded and
    // stripped identifiers differ. At most one name has equal forms, so it ends at 0 or 1.
    size_t padded = 0;
    while (padded < 3 && candidates[2 * padded] == candidates[2 * padded + 1]) ++padded;
    ASSERT_LT(padded, 3u);
    // made[0] carries its "=" and made[1] does not. The rows about text after the padding need the
    // first; the payload used by the others comes from the second.
    const std::string made[] = {candidates[2 * padded], candidates[2 * padded + 1]};
    CloudFileProviderItemIdentity identity = identifierTestIdentity();
    // The name is read back from the chosen text, since which of the three was picked is known
    // only at run time.
    identity.name = nlohmann::json::parse(texts[padded])["name"];
    // The control for the table: the undamaged identifier decodes. If it did not, every row below
    // would pass for the wrong reason.
    ASSERT_EQ(decodeItemIdentifier(made[1]), identity);
    const std::string prefix = "tvm-item-v2.";
    const std::string payload = made[1].substr(prefix.size());
    // Cuts at 8 and 76 are multiples of 4, so an inserted character falls between whole base64
    // groups. The "*" row skips one character and keeps the length. For "length 1 modulo 4", a
    // payload of 402 characters is cut to 402 / 4 * 4 + 1 = 401; the single left-over character
    // holds 6 bits, too few for a byte. The payload needed padding, so its length modulo 4 is 2 or
    // 3 and the cut always fits.
    const struct {
        const char* what;
        std::string identifier;
    } rows[] = {
        {"prefix in upper case", "TVM-ITEM-V2." + payload},
        {"prefix capitalised", "Tvm-item-v2." + payload},
        {"version 1", "tvm-item-v1." + payload},
        {"version 3", "tvm-item-v3." + payload},
        {"no dot", "tvm-item-v2" + payload},
        {"no prefix", payload},
        {"line break inside", prefix + payload.substr(0, 8) + "\n" + payload.substr(8)},
        {"line break at the end", made[0] + "\n"},
        {"carriage return and line feed", prefix + payload.substr(0, 76) + "\r\n" + payload.substr(76)},
        {"blank in front", prefix + " " + payload},
        {"length 1 modulo 4", prefix + payload.substr(0, payload.size() / 4 * 4 + 1)},
        {"padding and one more \"=\"", made[0] + "="},
        {"\"=\" inside", prefix + payload.substr(0, 8) + "=" + payload.substr(8)},
        {"a character outside the alphabet", prefix + payload.substr(0, 8) + "*" + payload.substr(9)},
        {"the prefix alone", prefix},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(decodeItemIdentifier(row.identifier), std::nullopt);
    }
}

// Python reads the encoder's identifiers and prints their JSON with sorted keys.
TEST(CloudItemIdentifier, PythonReadsTheEncodersIdentifiersBack) {
    // Size, revision and the other trailing optionals are left out and stay empty. The expected
    // JSON has no such keys at all, so the encoder must omit an empty optional and not write null.
    CloudFileProviderItemIdentity bare{Kind::providerRoot, CloudProviderKind::box, "7", "0", "0", "root", "Box", true};
    CloudFileProviderItemIdentity full = identifierTestIdentity();
    full.name = "Tr\u00e9sor \U0001F512.tvc";
    const struct {
        CloudFileProviderItemIdentity identity;
        const char* json;
    } rows[] = {
        {bare, R"({"accountID": "7", "fileID": "0", "folderID": "0", "isFolder": true, "kind": "providerRoot", )"
               R"("name": "Box", "parentIdentifier": "root", "provider": "box"})"},
        {full,
         R"({"accountID": "dbid:AAB", "checksum": "abc", "fileID": "id:x1", "folderID": "/Vaults", )"
         R"("isFolder": false, "kind": "remoteItem", "metadataRevision": "m2", "modifiedAt": 725846400.5, )"
         R"("name": "Tr\u00e9sor \ud83d\udd12.tvc", "parentIdentifier": "tvm-item-v2.parent", "provider": "dropbox", )"
         R"("revision": "015f", "size": 1048576})"},
    };
    std::vector<std::string> identifiers;
    for (const auto& row : rows) identifiers.push_back(encodeItemIdentifier(row.identity));
    // The script puts back the padding that the encoder leaves out: for 402 characters, -402 % 4
    // is 2 in Python, so two "=" are added. A wrong prefix or a "=" trips the assert, the run
    // fails and no lines come back. Sorted keys make the comparison independent of the order in
    // which the encoder writes members.
    const std::vector<std::string> printed = testing::pythonLines(R"(
import base64, json, sys
for identifier in sys.argv[1:]:
    prefix, _, text = identifier.partition(".")
    assert prefix == "tvm-item-v2" and "=" not in text, identifier
    print(json.dumps(json.loads(base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))), sort_keys=True))
)",
                                                                  identifiers);
    ASSERT_EQ(printed.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(printed[i], rows[i].json);
        // Checks the reverse direction on the same identifiers, including that the omitted members
        // come back as empty optionals.
        EXPECT_EQ(decodeItemIdentifier(identifiers[i]), rows[i].identity);
    }
}

TEST(CloudItemIdentifier, BytesThatAreNotUTF8AreWrittenAsReplacementCharacters) {
    CloudFileProviderItemIdentity identity = identifierTestIdentity();
    // The literal is split because a hex escape takes every hex digit that follows: "\xc3b" would
    // be read as one escape. Byte 0xff occurs nowhere in UTF-8, and 0xc3 opens a two-byte sequence
    // that "b" cannot continue.
    identity.name =
        "a\xff\xc3"
        "b.tvc";
    // No full round trip is possible here, as the original bytes are lost on encoding; only the
    // replaced name is compared.
    const std::optional<CloudFileProviderItemIdentity> decoded = decodeItemIdentifier(encodeItemIdentifier(identity));
    ASSERT_TRUE(decoded);
    // Each of the two bad bytes becomes its own U+FFFD, and the "b" after 0xc3 survives instead of
    // being swallowed as part of a broken sequence.
    EXPECT_EQ(decoded->name,
              "a\uFFFD\uFFFD"
              "b.tvc");
}

}  // namespace
}  // namespace tessarine
