/*
 * Finds a key or a decrypted SafeContents inside a PFX and checks the MAC if one is present.
 * pkcs12_walk_pfx unwraps the outer ContentInfo and hands its octets to pkcs12_walk_safe, which
 * passes each SEQUENCE element to walkElement. That either opens a shrouded key bag, recurses into
 * plain data, or decrypts EncryptedData into the item. Result codes steer the walk: pkcs12NotFound
 * means carry on, and pkcs12EncryptedData means the octets still need decrypting. The MAC is
 * verified after the walk, over the same octets that were walked.
 */
#include "engine/crypto/asn1/oid_table.h"
#include "engine/crypto/pkcs12/pkcs12.h"
#include "engine/crypto/pkcs12/pkcs12_internal.h"

namespace {

// SafeContents may hold further ContentInfos; real files nest one level.
constexpr int kMaxSafeDepth = 8;

const char* const kPkcs7[] = {"pkcs", "7", nullptr};
const char* const kPkcs7Data[] = {"pkcs", "7", "data", nullptr};
const char* const kPkcs7EncryptedData[] = {"pkcs", "7", "encryptedData", nullptr};
const char* const kShroudedKeyBag[] = {"pkcs", "12", "bagType", "PKCS8ShroudedKeyBag", nullptr};

bool isPkcs7(const char* oid) { return oid_path_matches(oid, kPkcs7, 2) == 0; }

// An element with its OID record, freed on every path.
class OidHolder {
public:
    // Initialising here lets the destructor run even if the OID was never decoded.
    OidHolder() { asn1_pair_init(&oid_); }
    ~OidHolder() { asn1_element_free(&oid_); }
    asn1_oid* get() { return &oid_; }
    const char* text() const { return oid_.text; }

private:
    asn1_oid oid_;
};

// Yields the octets of a [0]-wrapped OCTET STRING. A primitive one (0x04) is returned as a view
// into the input, while a constructed one (0x24) is joined in out->joined, so out must outlive
// every use of out->data.
int dataOctets(const uint8_t* data, size_t length, pkcs7_octets* out) {
    asn1_element wrapper;
    int rc = asn1_parse_element(&wrapper, data, length, nullptr, nullptr, -1);
    if (rc) return rc;
    if (wrapper.tag != 0xA0) return pkcs12BadStructure;
    asn1_element octets;
    if ((rc = asn1_parse_element(&octets, wrapper.content, wrapper.length, nullptr, nullptr, 4)) != 0) return rc;
    if (octets.tag == 0x04) {
        out->data = octets.content;
        out->length = octets.length;
        return 0;
    }
    if (octets.tag != 0x24) return pkcs12BadStructure;
    // Chunked: the inner OCTET STRINGs are joined; an end-of-contents may close them.
    const uint8_t* cursor = octets.content;
    size_t left = octets.length;
    out->joined.clear();
    while (left > 0) {
        asn1_element chunk;
        if ((rc = asn1_parse_element(&chunk, cursor, left, &cursor, &left, -1)) != 0) return rc;
        if (chunk.tag == 0x00 && chunk.length == 0 && left == 0) break;
        if (chunk.tag != 0x04) return pkcs12BadChunk;
        // A zero from append is taken as failure, so empty chunks are skipped rather than
        // appended.
        if (chunk.length > 0 && out->joined.append(chunk.content, static_cast<int32_t>(chunk.length)) == 0)
            return pkcs12NoMemory;
    }
    out->data = out->joined.data();
    out->length = static_cast<size_t>(out->joined.length());
    return 0;
}

int encryptedDataOctets(const uint8_t* data, size_t length, pkcs7_octets* out) {
    asn1_element wrapper;
    int rc = asn1_parse_element(&wrapper, data, length, nullptr, nullptr, -1);
    if (rc) return rc;
    if (wrapper.tag != 0xA0) return pkcs12BadStructure;
    asn1_element encryptedData;
    if ((rc = asn1_parse_element(&encryptedData, wrapper.content, wrapper.length, nullptr, nullptr, 16)) != 0)
        return rc;
    const uint8_t* cursor = encryptedData.content;
    size_t left = encryptedData.length;
    asn1_element version;
    if ((rc = asn1_decode_integer(&version, cursor, left, &cursor, &left)) != 0) return rc;
    // EncryptedData without unprotected attributes carries version 0, unlike the PFX itself, which
    // carries 3.
    if (asn1_integer_compare(&version, 0) != 0) return pkcs12BadVersion;
    asn1_element info;
    if ((rc = asn1_parse_element(&info, cursor, left, nullptr, &left, 16)) != 0) return rc;
    if (left != 0) return pkcs12BadStructure;
    asn1_element contentType;
    if ((rc = asn1_parse_element(&contentType, info.content, info.length, &cursor, &left, 6)) != 0) return rc;
    // What follows the content type is the encryption algorithm and then the ciphertext, the pair
    // that pkcs12_decrypt_content reads.
    out->data = cursor;
    out->length = left;
    // This nonzero code is the normal outcome: it tells the caller that out holds ciphertext, not
    // plain octets.
    return pkcs12EncryptedData;
}

// Borrowed pointers, handed unchanged through every level of the recursion, so nested levels write
// to the same outputs.
struct WalkContext {
    const cPassword* password;
    cSecureBytes* item;
    cSecureBytes* attributes;
};

// Declared ahead because walkElement and this function call each other.
int pkcs12_walk_safe(const uint8_t* data, size_t length, size_t index, const WalkContext& context, int depth);

// One element of an AuthenticatedSafe or SafeContents at or after the index:
// 0 when it took an item (ends set when that ends the walk), 16 when it took
// nothing, else its code. A failed decryption does not end the walk: its code
// goes to kept.
int walkElement(const asn1_element& element, const WalkContext& context, int depth, int* kept, bool* ends) {
    OidHolder oid;
    const uint8_t* rest = nullptr;
    size_t left = 0;
    int rc = asn1_decode_oid(oid.get(), element.content, element.length, &rest, &left);
    if (rc) return rc;
    if (oid_path_matches(oid.text(), kShroudedKeyBag, 0) == 0)
        return pkcs12_shrouded_key_bag(&element, context.password, context.item, context.attributes);
    if (!isPkcs7(oid.text())) return pkcs12Unsupported;
    pkcs7_octets octets;
    rc = pkcs7_content_octets(oid.text(), rest, left, &octets);
    if (rc == 0) {
        // The index applies to the outermost sequence only, so nested contents are walked from
        // their first element. A nested success ends the whole walk, while a nested pkcs12NotFound
        // lets the outer loop go on.
        rc = pkcs12_walk_safe(octets.data, octets.length, 0, context, depth + 1);
        *ends = rc == 0;
        return rc;
    }
    if (rc != pkcs12EncryptedData) return rc;
    // The decrypted SafeContents is delivered whole in the item and is not walked further. The
    // attributes are not touched on this path.
    rc = pkcs12_decrypt_content(octets.data, octets.length, context.password, context.item);
    if (rc == 0) {
        *ends = true;
        return 0;
    }
    *kept = rc;
    return pkcs12NotFound;
}

// A later shrouded key of the same SafeContents replaces an earlier one.
int pkcs12_walk_safe(const uint8_t* data, size_t length, size_t index, const WalkContext& context, int depth) {
    // The outermost sequence has depth 0, so depths 0 to 8 are accepted and depth 9 is refused.
    // This bounds the recursion on nested input.
    if (depth > kMaxSafeDepth) return pkcs12BadStructure;
    asn1_element sequence;
    size_t after = 0;
    int rc = asn1_parse_element(&sequence, data, length, nullptr, &after, 16);
    if (rc) return rc;
    if (after != 0) return pkcs12TrailingData;
    const uint8_t* cursor = sequence.content;
    size_t left = sequence.length;
    // Stays so for an empty sequence or an index past the end.
    int last = pkcs12NotFound;
    for (size_t position = 0; left > 0; ++position) {
        asn1_element element;
        if ((rc = asn1_parse_element(&element, cursor, left, &cursor, &left, 16)) != 0) return rc;
        // Skipped elements are still parsed, because that is what moves the cursor. With index 2,
        // positions 0 and 1 are passed over and position 2 is the first examined.
        if (position < index) continue;
        int kept = 0;
        bool ends = false;
        rc = walkElement(element, context, depth, &kept, &ends);
        // Remembers a decryption error while the walk goes on. If the first element fails to
        // decrypt and the rest hold nothing, the caller gets that error instead of pkcs12NotFound.
        if (kept != 0) last = kept;
        if (rc == pkcs12NotFound) continue;
        if (rc != 0 || ends) return rc;
        last = 0;
    }
    return last;
}

}  // namespace

int pkcs7_content_octets(const char* content_type, const uint8_t* data, size_t length, pkcs7_octets* out) {
    if (oid_path_matches(content_type, kPkcs7Data, 0) == 0) return dataOctets(data, length, out);
    if (oid_path_matches(content_type, kPkcs7EncryptedData, 0) == 0) return encryptedDataOctets(data, length, out);
    return pkcs12Unsupported;
}

int pkcs12_shrouded_key_bag(const asn1_element* bag, const cPassword* password, cSecureBytes* item,
                            cSecureBytes* attributes) {
    if (bag->tag != 0x30) return pkcs12WrongBag;
    OidHolder oid;
    const uint8_t* cursor = nullptr;
    size_t left = 0;
    int rc = asn1_decode_oid(oid.get(), bag->content, bag->length, &cursor, &left);
    if (rc) return rc;
    if (oid_path_matches(oid.text(), kShroudedKeyBag, 0) != 0) return pkcs12WrongBag;
    asn1_element value;
    if ((rc = asn1_parse_element(&value, cursor, left, &cursor, &left, -1)) != 0) return rc;
    if (value.tag != 0xA0) return pkcs12BadStructure;
    // Emptied before the optional set is read, so a bag without attributes does not keep those of
    // an earlier bag.
    attributes->wipeAndEmpty();
    if (left > 0) {
        asn1_element set;
        if ((rc = asn1_parse_element(&set, cursor, left, nullptr, &left, -1)) != 0) return rc;
        if (set.tag != 0x31 || left != 0) return pkcs12BadStructure;
        // Copies the set with its tag and length, so the caller receives a complete DER element.
        if (attributes->append(set.start, static_cast<int32_t>(set.total)) == 0) return pkcs12NoMemory;
    }
    asn1_element encryptedKeyInfo;
    size_t after = 0;
    if ((rc = asn1_parse_element(&encryptedKeyInfo, value.content, value.length, nullptr, &after, 16)) != 0) return rc;
    if (after != 0) return pkcs12TrailingData;
    // The content of EncryptedPrivateKeyInfo is an algorithm followed by ciphertext, the same
    // layout as in EncryptedData, so one routine serves both. The attributes are already filled if
    // this fails.
    return pkcs12_decrypt_content(encryptedKeyInfo.content, encryptedKeyInfo.length, password, item);
}

int pkcs12_walk_pfx(const uint8_t* pfx, size_t length, size_t index, const cPassword* password, cSecureBytes* item,
                    cSecureBytes* attributes) {
    asn1_element outer;
    int rc = asn1_parse_element(&outer, pfx, length, nullptr, nullptr, 16);
    if (rc) return rc;
    const uint8_t* cursor = outer.content;
    size_t left = outer.length;
    asn1_element version;
    if ((rc = asn1_decode_integer(&version, cursor, left, &cursor, &left)) != 0) return rc;
    if (asn1_integer_compare(&version, 3) != 0) return pkcs12BadVersion;
    asn1_element authSafe;
    if ((rc = asn1_parse_element(&authSafe, cursor, left, &cursor, &left, 16)) != 0) return rc;

    OidHolder contentType;
    const uint8_t* content = nullptr;
    size_t contentLength = 0;
    if ((rc = asn1_decode_oid(contentType.get(), authSafe.content, authSafe.length, &content, &contentLength)) != 0)
        return rc;
    if (!isPkcs7(contentType.text())) return pkcs12Unsupported;
    pkcs7_octets octets;
    // pkcs12EncryptedData is nonzero too and returns here, so the outer content has to be plain
    // data.
    if ((rc = pkcs7_content_octets(contentType.text(), content, contentLength, &octets)) != 0) return rc;

    const WalkContext context{password, item, attributes};
    rc = pkcs12_walk_safe(octets.data, octets.length, index, context, 0);
    if (left == 0) return rc;  // without MacData nothing is checked
    // The item was filled before this check, so callers must go by the result code and not by
    // whether the item holds bytes.
    if (rc == 0) return pkcs12_verify_mac(cursor, left, octets.data, octets.length, password);
    // A failed walk whose MAC disagrees too is blamed on the password: a wrong
    // password can leave padding that merely looks malformed.
    if (rc != pkcs12NotFound &&
        pkcs12_verify_mac(cursor, left, octets.data, octets.length, password) == pkcs12WrongPassword)
        return pkcs12WrongPassword;
    return rc;
}
