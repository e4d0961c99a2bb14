#include <cstdlib>
#include <cstring>

#include "engine/crypto/x509/x509.h"

void asn1_list_free(x509_name_node** list) {
    while (*list) {
        x509_name_node* node = *list;
        *list = node->next;
        std::free(node->oid);
        std::free(node->value);
        std::free(node);
    }
}

void x509_name_init(x509_name* name) {
    asn1_element_init(&name->element);
    name->nodes = nullptr;
}

void x509_name_free(x509_name* name) { asn1_list_free(&name->nodes); }

namespace {

bool isTextTag(uint8_t tag) { return tag == 12 || tag == 19 || tag == 20 || tag == 21 || tag == 22; }

// The first AttributeTypeAndValue of one RDN SET, pushed in front of the list.
int decodeAttribute(x509_name* name, const asn1_element& set) {
    asn1_element attribute;
    int rc = asn1_parse_element(&attribute, set.content, set.length, nullptr, nullptr, 16);
    if (rc) return rc;
    asn1_oid oid;
    asn1_pair_init(&oid);
    const uint8_t* rest = nullptr;
    size_t restLength = 0;
    rc = asn1_decode_oid(&oid, attribute.content, attribute.length, &rest, &restLength);
    if (rc) return rc == 8 ? 7 : rc;
    asn1_element value;
    rc = asn1_parse_element(&value, rest, restLength, nullptr, nullptr, -1);
    if (rc == 0 && !isTextTag(value.tag)) rc = 11;
    if (rc) {
        asn1_element_free(&oid);
        return rc;
    }
    auto* node = static_cast<x509_name_node*>(std::calloc(1, sizeof(x509_name_node)));
    char* text = static_cast<char*>(std::malloc(size_t{value.length} + 1));
    if (!node || !text) {
        std::free(node);
        std::free(text);
        asn1_element_free(&oid);
        return 7;
    }
    if (value.length) std::memcpy(text, value.content, value.length);
    text[value.length] = '\0';
    node->oid = oid.text;  // ownership moves to the node
    node->value = text;
    node->tag = value.tag;
    node->next = name->nodes;
    name->nodes = node;
    return 0;
}

}  // namespace

int x509_decode_name(x509_name* name, const uint8_t* data, size_t length, const uint8_t** next, size_t* remaining) {
    asn1_list_free(&name->nodes);
    int rc = asn1_parse_element(&name->element, data, length, next, remaining, 16);
    if (rc) return rc;
    const uint8_t* cursor = name->element.content;
    size_t left = name->element.length;
    while (left > 0) {
        asn1_element set;
        rc = asn1_parse_element(&set, cursor, left, &cursor, &left, 17);
        if (rc) return rc;
        rc = decodeAttribute(name, set);
        if (rc) return rc;
    }
    return 0;
}
