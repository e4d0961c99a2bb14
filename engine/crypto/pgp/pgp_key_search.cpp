/*
 * Searches a keyring for an 8-byte key id with two subclasses of cPacket, whose parse calls their
 * onPacket. cFindKeys steers parse by changing the filters as it goes and notes a few packet
 * positions. cFindKeysEx builds an owned record and starts it afresh at each primary key until
 * something matches. In both, the walk goes on after a match so that the packets following it are
 * still collected.
 */
#include <cstring>
#include <new>

#include "engine/crypto/pgp/pgp_key_node.h"
#include "engine/crypto/pgp/pgp_keys.h"

namespace {

bool idMatches(const uint8_t* body, int32_t length, const uint8_t* wanted, int* error) {
    // An id that cannot be computed counts as no match, and error tells the two cases apart.
    // cFindKeys passes no error and walks on past such a key, while cFindKeysEx ends the search
    // with it.
    uint8_t id[8];
    const int rc = pgp_public_key_id(body, length, id);
    if (error) *error = rc;
    return rc == 0 && std::memcmp(id, wanted, 8) == 0;
}

// The walker of pgp_FindKeyByID: filter 1 secret keys, filter 3 secret
// subkeys (until one matched), filter 2 follows the packets of the key.
class cFindKeys final : public cPacket {
public:
    cFindKeys(const uint8_t* wanted, pgp_found_key* out) : wantedId(wanted), found_(out) {
        filter1 = pgpTagSecretKey;
        filter3 = pgpTagSecretSubkey;
    }
    ~cFindKeys() override {}

    int onPacket() override {
        switch (tag) {
            case pgpTagSecretKey:
                // A matched primary key keeps its own packets.
                if (found && found_->subkey.body == nullptr) {
                    stop = 1;
                    return 0;
                }
                if (idMatches(body, bodyLength, wantedId, nullptr)) {
                    remember(&found_->primary);
                    filter2 = pgpTagUserId;
                    found = 1;
                } else if (filter3 != 0) {
                    // One of this key's subkeys may still match, so it is kept as the possible
                    // owner until the next secret key replaces it.
                    remember(&found_->primary);
                    filter2 = pgpTagUserId;
                } else {
                    // A subkey has matched already, so its recorded owner must stay and this key's
                    // packets are not wanted.
                    filter2 = 0;
                }
                return 0;
            case pgpTagSecretSubkey:
                if (idMatches(body, bodyLength, wantedId, nullptr)) {
                    remember(&found_->subkey);
                    filter2 = pgpTagSignature;
                    // Keeps later subkeys out, and tells the secret-key case above that the owner
                    // is settled.
                    filter3 = 0;
                    found = 1;
                } else {
                    filter2 = 0;
                }
                return 0;
            case pgpTagUserId:
                remember(&found_->userId);
                filter2 = pgpTagSignature;
                return 0;
            case pgpTagSignature:
                remember(&found_->signature);
                // With a matched subkey, its signature has just replaced the one noted after a
                // user id, and nothing more is wanted.
                filter2 = found_->subkey.body ? 0 : pgpTagUserAttribute;
                return 0;
            case pgpTagUserAttribute:
                remember(&found_->userAttribute);
                filter2 = 0;
                return 0;
            default:
                return 0;
        }
    }

private:
    void remember(pgp_found_key::packet* slot) const {
        slot->body = body;
        slot->length = bodyLength;
    }

    const uint8_t* wantedId;
    pgp_found_key* found_;
};

// The walker of pgp_find_key_node: every packet, building the key record.
class cFindKeysEx final : public cPacket {
public:
    cFindKeysEx(const uint8_t* wanted, pgp_key_node* node, int secret, pgp_key_node** subkeyOut)
        : wantedId(wanted), node_(node), secret_(secret), subkeyOut_(subkeyOut) {}
    ~cFindKeysEx() override {}

    int onPacket() override {
        const int primaryTag = secret_ ? pgpTagSecretKey : pgpTagPublicKey;
        const int subkeyTag = secret_ ? pgpTagSecretSubkey : pgpTagPublicSubkey;
        if (tag == primaryTag) return onPrimary();
        if (tag == subkeyTag) return onSubkey();
        switch (tag) {
            case pgpTagUserId:
                return push(&current()->userIds);
            case pgpTagSignature:
                return push(&current()->signatures);
            case pgpTagUserAttribute:
                return push(&current()->userAttributes);
            default:
                return 0;
        }
    }

    bool sawPrimary = false;

private:
    int onPrimary() {
        if (found) {
            stop = 1;
            return 0;
        }
        // Drops the previous key, which did not match. This runs for the first primary key too, so
        // the caller must have initialised the node. The node count restarts with it.
        pgp_key_node_free(node_);
        nodes_ = 0;
        sawPrimary = true;
        int error = 0;
        if (idMatches(body, bodyLength, wantedId, &error)) found = 1;
        if (error) return error;
        pgp_public_key_id(body, bodyLength, node_->keyId);
        node_->body = body;
        node_->length = bodyLength;
        return 0;
    }

    int onSubkey() {
        if (!allocate()) return pgpNoObject;
        auto* subkey = new (std::nothrow) pgp_key_node{};
        if (!subkey) return pgpNoObject;
        // Linked before the id is checked, so that on an error the record already owns the subkey
        // and pgp_key_node_free releases it.
        subkey->next = node_->next;
        node_->next = subkey;
        int error = 0;
        const bool matched = idMatches(body, bodyLength, wantedId, &error);
        if (error) return error;
        pgp_public_key_id(body, bodyLength, subkey->keyId);
        if (matched) {
            found = 1;
            // Points into the record's own chain, so it must not be freed separately and is gone
            // once the record is freed.
            if (subkeyOut_) *subkeyOut_ = subkey;
        }
        subkey->body = body;
        subkey->length = bodyLength;
        return 0;
    }

    // The newest subkey is at node_->next, so packets after a subkey go to that subkey and packets
    // before the first one go to the primary key.
    pgp_key_node* current() const { return node_->next ? node_->next : node_; }

    int push(pgp_packet_ref** list) {
        if (!allocate()) return pgpNoObject;
        // New entries go to the front, so each list runs from the last packet to the first.
        auto* ref = new (std::nothrow) pgp_packet_ref{body, bodyLength, *list};
        if (!ref) return pgpNoObject;
        *list = ref;
        return 0;
    }

    // Counts before the allocation: node 65536 is still granted and the next one refused.
    bool allocate() { return ++nodes_ <= kPgpMaxSearchNodes; }

    const uint8_t* wantedId;
    pgp_key_node* node_;
    int secret_;
    pgp_key_node** subkeyOut_;
    int32_t nodes_ = 0;
};

}  // namespace

int pgp_FindKeyByID(pgp_found_key* found, const uint8_t* wantedId, const uint8_t* keyring, int32_t length) {
    // The walker reads a null subkey.body as no subkey matched yet, so this must come before
    // parse.
    std::memset(found, 0, sizeof(*found));
    cFindKeys walker(wantedId, found);
    const int rc = walker.parse(keyring, length);
    if (rc) return rc;
    return walker.found ? pgpOk : pgpKeyNotFound;
}

// Whatever the result, node may hold the last key read, so the caller has to free it in failure
// cases too.
int pgp_find_key_node(pgp_key_node* node, const uint8_t* wantedId, const uint8_t* keyring, int32_t length, int secret,
                      pgp_key_node** subkey) {
    if (subkey) *subkey = nullptr;
    cFindKeysEx walker(wantedId, node, secret, subkey);
    const int rc = walker.parse(keyring, length);
    if (rc == 0) return walker.found ? pgpOk : pgpKeyNotFound;
    // Bytes that are no packet count as the end of the keyring once a primary key was seen; before
    // that the error is passed on.
    if (rc == pgpNotPacket && !walker.found && walker.sawPrimary) return pgpKeyNotFound;
    return rc;
}
