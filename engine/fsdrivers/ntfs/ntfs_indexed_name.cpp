/*
 * Builds a $FILE_NAME key by hand, has the library look it up in the directory's $I30 index, and
 * copies out the stored attribute's fixed part when the entry names the wanted record.
 */
#include "engine/fsdrivers/ntfs/ntfs_indexed_name.h"

#include <cstddef>
#include <cstring>
#include <vector>

bool ntfs_indexed_file_name(ntfs_inode* directory, const std::u16string& name, MFT_REF reference,
                            FILE_NAME_ATTR& copy) {
    if (!directory || name.empty() || name.size() > NTFS_MAX_NAME_LEN) return false;
    // The index collates by the name alone: a key needs nothing else.
    constexpr size_t kNameAt = offsetof(FILE_NAME_ATTR, file_name);
    // 66 fixed bytes plus two for each UTF-16 unit: `a.txt` gives a key of 76 bytes.
    std::vector<uint8_t> key(kNameAt + name.size() * sizeof(ntfschar), 0);
    key[offsetof(FILE_NAME_ATTR, file_name_length)] = static_cast<uint8_t>(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        const ntfschar unit = cpu_to_le16(static_cast<uint16_t>(name[i]));
        std::memcpy(key.data() + kNameAt + i * sizeof(ntfschar), &unit, sizeof unit);
    }
    ntfs_index_context* context = ntfs_index_ctx_get(directory, NTFS_INDEX_I30, 4);
    if (!context) return false;
    bool found = false;
    if (ntfs_index_lookup(key.data(), static_cast<int>(key.size()), context) == 0) {
        const INDEX_ENTRY* entry = context->entry;
        // Record numbers are compared without their sequence numbers; the length test keeps the
        // copy inside the entry's key.
        found =
            MREF_LE(entry->indexed_file) == MREF(reference) && le16_to_cpu(entry->key_length) >= sizeof(FILE_NAME_ATTR);
        if (found) std::memcpy(&copy, &entry->key.file_name, sizeof copy);
    }
    ntfs_index_ctx_put(context);
    return found;
}
