/*
 * Checks the conversion of OIDs between dotted text and content octets, and the table of named
 * OIDs, with OpenSSL as the second encoder. The encode helper wraps the size query and the fill
 * call, and the table walk sends each entry through encode, the reverse conversion and lookup. The
 * remaining tests pin names, algorithm tags and path matching to fixed cases.
 */
#include <gtest/gtest.h>
#include <openssl/objects.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/crypto/asn1/asn1.h"
#include "engine/crypto/asn1/oid_table.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The first call has no output, so it stores the size in capacity and returns -1; 0 means the text
// is empty. Malformed text also gives -1 but leaves capacity at 0, so the second call then fails
// its expectation instead of passing as an empty encoding.
Bytes encode(const std::string& text) {
    size_t capacity = 0;
    const int needed = asn1_oid_from_text(nullptr, &capacity, text.c_str());
    if (needed == 0) return {};
    EXPECT_EQ(needed, -1);
    Bytes out(capacity);
    EXPECT_EQ(asn1_oid_from_text(out.data(), &capacity, text.c_str()), static_cast<int>(out.size()));
    return out;
}

// OpenSSL's content octets of the dotted OID, the oracle for our encoding.
Bytes opensslContent(const std::string& text) {
    // The 1 restricts OBJ_txt2obj to dotted numbers, so a text is never taken as an object name.
    ASN1_OBJECT* object = OBJ_txt2obj(text.c_str(), 1);
    if (!object) return {};
    const unsigned char* data = OBJ_get0_data(object);
    // The octets are copied before the object is freed, because OBJ_get0_data points into it.
    Bytes content(data, data + OBJ_length(object));
    ASN1_OBJECT_free(object);
    return content;
}

TEST(Oid, TextConversions) {
    const Bytes rsadsi = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D};
    char text[kAsn1OidTextCapacity];
    ASSERT_NE(asn1_oid_to_text(text, rsadsi.data(), rsadsi.size()), nullptr);
    EXPECT_STREQ(text, "1.2.840.113549");
    EXPECT_EQ(encode("1.2.840.113549"), rsadsi);
    // Arcs are written in base 128 with the top bit set on all but the last byte. 128 gives 81 00,
    // 16384 = 128 * 128 gives 81 80 00, and the first two arcs share one byte: 1 * 40 + 2 = 0x2A.
    EXPECT_EQ(encode("1.2.128"), (Bytes{0x2A, 0x81, 0x00}));
    EXPECT_EQ(encode("1.2.16384"), (Bytes{0x2A, 0x81, 0x80, 0x00}));
    // Under first arc 2 the second arc may pass 39: 2 * 40 + 999 = 1079 no longer fits in one
    // base-128 byte.
    EXPECT_EQ(encode("2.999.3"), opensslContent("2.999.3"));
    EXPECT_EQ(encode(""), Bytes{});
    EXPECT_EQ(asn1_oid_from_text(nullptr, nullptr, ""), 0);

    // The first arc stops at 2, and the second stays below 40 under arcs 0 and 1. 268435456 is 2
    // to the 28th, one more than four base-128 bytes can hold.
    for (const char* bad : {"1", "1.", ".1.2", "1..2", "3.1", "1.40", "1.2.x", "1.2.268435456", "1.2.-3"}) {
        // A size query returns -1 as well, so a caller tells bad text by the capacity of 0.
        // Starting from 99 shows that the call really resets it.
        size_t capacity = 99;
        EXPECT_EQ(asn1_oid_from_text(nullptr, &capacity, bad), -1) << bad;
        EXPECT_EQ(capacity, 0u) << bad;
    }
    // An OID whose content would pass 256 bytes is refused.
    std::string longText = "1.2";
    // Each of these arcs is the largest accepted one and takes four bytes: 1 + 70 * 4 = 281.
    for (int i = 0; i < 70; ++i) longText += ".268435455";
    EXPECT_EQ(asn1_oid_from_text(nullptr, nullptr, longText.c_str()), -1);

    // Cut-off arcs and texts that grow past 245 characters give none.
    const Bytes cut = {0x2A, 0x86};
    // 0x86 has its top bit set, which promises another byte that never comes.
    EXPECT_EQ(asn1_oid_to_text(text, cut.data(), cut.size()), nullptr);
    Bytes manyArcs = {0x2A};
    // Each group is the arc 113549, seven characters with its dot, so 60 of them make 420.
    for (int i = 0; i < 60; ++i) manyArcs.insert(manyArcs.end(), {0x86, 0xF7, 0x0D});
    EXPECT_EQ(asn1_oid_to_text(text, manyArcs.data(), manyArcs.size()), nullptr);
    EXPECT_EQ(asn1_oid_to_text(text, rsadsi.data(), 0), nullptr);
}

// Visits a parent before its children and passes the full dotted text down as the prefix, which is
// empty only for the top level. An entry with no children ends the recursion because its
// child_count is 0.
void walk(const oid_entry* table, size_t count, const std::string& prefix,
          const std::function<void(const oid_entry*, const std::string&)>& visit) {
    for (size_t i = 0; i < count; ++i) {
        const std::string text = prefix.empty() ? table[i].arc : prefix + "." + table[i].arc;
        visit(&table[i], text);
        walk(table[i].children, table[i].child_count, text, visit);
    }
}

// Every entry of the table encodes as OpenSSL does, decodes back to its text
// and is found again by lookup.
TEST(Oid, WholeTableRoundTrips) {
    size_t topCount = 0;
    const oid_entry* top = oid_table_top(&topCount);
    EXPECT_EQ(topCount, 15u);
    // Counts visits, not distinct entries: a child shared by fourteen parents is visited fourteen
    // times, which adds 13 to the 256 entries.
    size_t entries = 0;
    walk(top, topCount, "", [&](const oid_entry* entry, const std::string& text) {
        ++entries;
        // A failed ASSERT returns from this lambda only, so the walk goes on with the next entry.
        ASSERT_NE(oid_entry_name(entry), nullptr) << text;
        const Bytes content = encode(text);
        EXPECT_EQ(content, opensslContent(text)) << text;
        char back[kAsn1OidTextCapacity];
        ASSERT_NE(asn1_oid_to_text(back, content.data(), content.size()), nullptr) << text;
        EXPECT_EQ(std::string(back), text);
        // Compares addresses, so lookup must reach the very same entry. For the shared child that
        // holds under each of its parents.
        EXPECT_EQ(oid_table_lookup(text.c_str()), entry) << text;
    });
    // The shared "collective" child is reached from fourteen attribute types.
    EXPECT_EQ(entries, 256u + 13u);
}

TEST(Oid, LookupsAndAlgorithmTags) {
    struct Case {
        const char* text;
        const char* name;
        oid_algorithm_tag tag;
    };
    // Entries such as subjectKeyIdentifier carry 0xFF in all four tag fields, while algorithm
    // entries set only some: sha256WithRSAEncryption has two other values and aes256-OFB has two.
    const Case cases[] = {
        {"2.5.29.14", "subjectKeyIdentifier", {0xFF, 0xFF, 0xFF, 0xFF}},
        {"1.2.840.113549.1.12.10.1.2", "PKCS8ShroudedKeyBag", {0xFF, 0xFF, 0xFF, 0xFF}},
        {"1.2.840.113549.1.12.1.3", "pbeWithSHAAnd3-KeyTripleDES-CBC", {2, 2, 0xFF, 0}},
        {"1.2.840.113549.1.12.1.1", "pbeWithSHAAnd128BitRC4", {2, 0xFD, 0xFF, 0}},
        {"1.2.840.113549.1.1.11", "sha256WithRSAEncryption", {8, 0xFF, 1, 0xFF}},
        {"1.2.840.10040.4.3", "id-dsa-with-sha1", {2, 0xFF, 17, 0xFF}},
        {"1.2.840.10045.2.1", "ecPublicKey", {0xFF, 0xFF, 22, 0xFF}},
        {"2.16.840.1.101.3.4.1.43", "aes256-OFB", {0xFF, 9, 0xFF, 3}},
        {"2.16.840.1.101.3.4.2.4", "SHA-224", {11, 0xFF, 0xFF, 0xFF}},
        {"1.3.14.3.2.9", "desCFB", {0xFF, 6, 0xFF, 1}},
        {"1.2.392.200011.61.1.1.1.3", "camellia192-cbc", {0xFF, 12, 0xFF, 0}},
        {"2.5.4.25.1", "(c)", {0xFF, 0xFF, 0xFF, 0xFF}},
        {"1.3.6.1.4.1.311.10.3.3", "msSGC", {0xFF, 0xFF, 0xFF, 0xFF}},
        {"1.2.840.113549.1.9.7", "challenge rassword", {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        const oid_entry* entry = oid_table_lookup(c.text);
        ASSERT_NE(entry, nullptr) << c.text;
        EXPECT_STREQ(oid_entry_name(entry), c.name);
        // The fields are compared one at a time so that a failure shows which part of the tag
        // differs.
        EXPECT_EQ(entry->algorithm.hash_id, c.tag.hash_id) << c.text;
        EXPECT_EQ(entry->algorithm.cipher_id, c.tag.cipher_id) << c.text;
        EXPECT_EQ(entry->algorithm.public_key_id, c.tag.public_key_id) << c.text;
        EXPECT_EQ(entry->algorithm.block_mode, c.tag.block_mode) << c.text;
    }
    // Lookup wants the whole OID of an entry. 1.2.840.113549.1.12.10 is a prefix of the
    // PKCS8ShroudedKeyBag OID above and still gives null, as does 1.2.
    for (const char* missing : {"1.2.840.113549.1.1.99", "1.2.840.113549.1.12.10", "2.5.4.3.1", "1.2", "", "9"})
        EXPECT_EQ(oid_table_lookup(missing), nullptr) << missing;
}

TEST(Oid, PathMatches) {
    const char* pbe[] = {"pkcs", "12", "pbe", nullptr};
    const char* pkcs7[] = {"pkcs", "7", nullptr};
    const char* localKeyId[] = {"pkcs", "9", "localKeyId", nullptr};
    const char* sha1[] = {"secSIG", "SHA1", nullptr};
    EXPECT_EQ(oid_path_matches("1.2.840.113549.1.12.1.3", pbe, 3), 0);
    EXPECT_EQ(oid_path_matches("1.2.840.113549.1.12.1.3", pbe, 0), 8);
    EXPECT_EQ(oid_path_matches("1.2.840.113549.1.7.6", pkcs7, 2), 0);
    EXPECT_EQ(oid_path_matches("1.2.840.113549.1.9.21", localKeyId, 0), 0);
    EXPECT_EQ(oid_path_matches("1.2.840.113549.1.9.20", localKeyId, 0), 13);
    EXPECT_EQ(oid_path_matches("1.3.14.3.2.26", sha1, 0), 0);
    // This OID is the parent of the one matched just before, so the path asks for one step more
    // than the OID has.
    EXPECT_EQ(oid_path_matches("1.3.14.3.2", sha1, 0), 13);
    EXPECT_EQ(oid_path_matches("1.2.840.113549.1.5.13", pkcs7, 2), 13);
    EXPECT_EQ(oid_path_matches("1.9.9", pkcs7, 2), 13);
}

}  // namespace
