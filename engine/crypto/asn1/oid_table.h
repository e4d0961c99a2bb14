#pragma once

#include <cstddef>
#include <cstdint>

// Algorithm tag octets of an OID table entry; 0xFF where not applicable.
inline constexpr uint8_t kOidNoAlgorithm = 0xFF;
enum oid_block_mode : uint8_t { kOidModeCbc = 0, kOidModeCfb = 1, kOidModeEcb = 2, kOidModeOfb = 3 };

struct oid_algorithm_tag {
    uint8_t hash_id;
    uint8_t cipher_id;
    uint8_t public_key_id;
    uint8_t block_mode;
};

// One node of the built-in OID tree. arc holds one or more arcs relative to the
// parent ("1.2.840.113549.1" at the top, "10.1" inside a branch).
struct oid_entry {
    const oid_entry* children;
    uint32_t child_count;
    const char* arc;
    const char* short_name;
    const char* long_name;
    oid_algorithm_tag algorithm;
};

// The short name, else the long name (null when the entry has neither).
const char* oid_entry_name(const oid_entry* entry);

// The entry whose full path equals the dotted text, or null.
const oid_entry* oid_table_lookup(const char* dotted_text);

// Compares the names along the OID's path in the table with names (null-ended).
// With count n it succeeds once n names matched; with 0 the list must end where
// the OID ends. 0 on a match, 13 on another name or path, 8 when the list ends early.
int oid_path_matches(const char* dotted_text, const char* const* names, size_t count);

// The top-level table, for walks over every entry.
const oid_entry* oid_table_top(size_t* count);
