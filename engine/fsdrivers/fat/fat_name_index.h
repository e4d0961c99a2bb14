#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// Where the names of the exFAT folders searched last lie, so that on a volume
// nothing writes to, a walk through a folder of n files scans it once instead
// of once per file. A name (up-cased) maps to the entry set a scan from the
// folder's start would find first for it. Folders are known by their first
// cluster, which cannot change while nothing is written.
class FatNameIndexes {
public:
    // A folder whose index would take more memory than this (names of up
    // to 255 units each, a hostile volume's among them) is scanned for every
    // name, as before; the indexes of all folders stay below 16 times this.
    static constexpr size_t kMaxFolderBytes = 1 << 20;
    // What a name costs the index: its units and the map's own record.
    static size_t costOf(const std::u16string& name) { return name.size() * sizeof(char16_t) + 64; }

    struct Folder {
        uint32_t firstCluster = 0;
        bool complete = false;                               // false: too large, never indexed
        std::unordered_map<std::u16string, uint32_t> names;  // to the set's entry offset
        size_t bytes = 0;                                    // the names' costOf, summed
    };

    // The folder, or null when it was not looked at yet.
    const Folder* find(uint32_t firstCluster);
    // Keeps the folder, dropping the least recently used beyond a few.
    const Folder* add(Folder folder);
    void clear() { folders_.clear(); }

private:
    static constexpr size_t kMaxFolders = 16;
    std::vector<Folder> folders_;  // the most recently used last
};
