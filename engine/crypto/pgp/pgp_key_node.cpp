/*
 * Clears and frees key records and their packet lists. Freeing follows the record's pointers, so
 * the record must have been through pgp_key_node_init before; afterwards it is cleared again and
 * can be reused.
 */
#include "engine/crypto/pgp/pgp_key_node.h"

#include <cstring>

void pgp_key_node_init(pgp_key_node* node) { std::memset(node, 0, sizeof(*node)); }

void pgp_packet_ref_chain_free(pgp_packet_ref* first) {
    if (!first) return;
    // Unlinking from the front frees the same nodes without recursion.
    pgp_packet_ref* node = first->next;
    first->next = nullptr;
    while (node) {
        pgp_packet_ref* next = node->next;
        delete node;
        node = next;
    }
}

namespace {

void freeList(pgp_packet_ref** list) {
    pgp_packet_ref_chain_free(*list);
    delete *list;
    *list = nullptr;
}

}  // namespace

void pgp_key_node_free(pgp_key_node* node) {
    if (!node) return;
    pgp_key_node* subkey = node->next;
    while (subkey) {
        pgp_key_node* next = subkey->next;
        // Cut the link first, or the recursive call would free the subkeys this loop still has to
        // visit.
        subkey->next = nullptr;
        pgp_key_node_free(subkey);
        delete subkey;
        subkey = next;
    }
    freeList(&node->userIds);
    freeList(&node->signatures);
    freeList(&node->userAttributes);
    pgp_key_node_init(node);
}
