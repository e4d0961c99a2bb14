#include "engine/fsdrivers/fat/fat_name_index.h"

#include <algorithm>
#include <utility>

const FatNameIndexes::Folder* FatNameIndexes::find(uint32_t firstCluster) {
    auto found =
        std::find_if(folders_.begin(), folders_.end(), [&](const Folder& f) { return f.firstCluster == firstCluster; });
    if (found == folders_.end()) return nullptr;
    std::rotate(found, found + 1, folders_.end());
    return &folders_.back();
}

const FatNameIndexes::Folder* FatNameIndexes::add(Folder folder) {
    if (folders_.size() >= kMaxFolders) folders_.erase(folders_.begin());
    folders_.push_back(std::move(folder));
    return &folders_.back();
}
