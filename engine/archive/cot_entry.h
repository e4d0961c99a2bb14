#pragma once

#include <cstdint>
#include <vector>

// One entry of the cluster offset table; stored as 16 little-endian bytes.
struct COTEntry {
    static constexpr uint32_t kStoredSize = 16;
    static constexpr uint32_t kFree = 0;
    static constexpr uint32_t kLast = 0xFFFFFFFF;

    uint32_t next = kFree;  // 0 free, 0xFFFFFFFF last of its chain, else the following cluster
    uint64_t offset = 0;    // of the stored block, relative to the data start
    uint32_t length = 0;    // of the stored block; 0: in use without stored data

    bool inUse() const { return next != kFree; }
    bool operator==(const COTEntry&) const = default;
};

using COTTable = std::vector<COTEntry>;

void storeCOTEntry(uint8_t* out, const COTEntry& entry);
COTEntry loadCOTEntry(const uint8_t* in);

// Makes the table hold index (growing by 64 spare entries); false when the
// index cannot be held or memory runs out.
bool growCOTTable(COTTable& table, uint32_t index);
