#pragma once

#include <cstdint>

#include "engine/crypto/pgp/pgp_packet.h"

// One packet of a key, pointing into the caller's keyring buffer.
struct pgp_packet_ref {
    const uint8_t* body;
    int32_t length;
    pgp_packet_ref* next;
};

// A key with the packets that belong to it. Bodies point into the keyring,
// which must outlive the record; nodes are owned by the record.
struct pgp_key_node {
    uint8_t keyId[8];
    const uint8_t* body;
    int32_t length;
    pgp_packet_ref* userIds;
    pgp_packet_ref* signatures;
    pgp_packet_ref* userAttributes;
    pgp_key_node* next;  // subkey chain, newest first
};

void pgp_key_node_init(pgp_key_node* node);
// Frees the subkey chain (each with its own lists and subkeys) and the three
// lists, then clears the record.
void pgp_key_node_free(pgp_key_node* node);
// Frees every node behind first, the last first; first itself stays.
void pgp_packet_ref_chain_free(pgp_packet_ref* first);

// A search allocates at most this many nodes; larger keyrings give 53.
inline constexpr int32_t kPgpMaxSearchNodes = 1 << 16;

// Fills node with the key (secret keys when secret is non-zero, else public
// keys) that holds the wanted key id as its primary key or as a subkey. The
// matched subkey goes to *subkey (null when the primary matched). 55 when no
// key matches.
int pgp_find_key_node(pgp_key_node* node, const uint8_t* wantedId, const uint8_t* keyring, int32_t length, int secret,
                      pgp_key_node** subkey);

// What a search for a secret key by id remembers: the primary key (the match,
// or the owner of a matching subkey), its first user id, signature and user
// attribute, and the matching secret subkey.
struct pgp_found_key {
    struct packet {
        const uint8_t* body;
        int32_t length;
    };
    packet primary, signature, userId, userAttribute, subkey;
};

int pgp_FindKeyByID(pgp_found_key* found, const uint8_t* wantedId, const uint8_t* keyring, int32_t length);
