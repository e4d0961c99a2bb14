#pragma once

#include <cstdint>
#include <string>

#include "engine/archive/cluster_block.h"

class cTVArchiveStorage;

// A directory block image with a walk position: the records of one cluster
// of a directory chain, packed from offset 0.
class cDirectoryBlock : public cClusterBlock {
public:
    static constexpr uint32_t kBeforeFirst = 0xFFFFFFFF;

    cDirectoryBlock() { number = 0xFFFFFFFF; }
    virtual ~cDirectoryBlock() = default;
    cDirectoryBlock(const cDirectoryBlock&) = delete;
    cDirectoryBlock& operator=(const cDirectoryBlock&) = delete;

    // Called by a walk for every unit that matches; non-zero stops it there.
    virtual int onUnitFound(uint8_t* unit, void* argument);
    // Called when a walk leaves the block.
    virtual int onBlockDone();

    uint32_t length() const { return static_cast<uint32_t>(data.length()); }
    // The first record whose name equals name exactly (a damaged record ends
    // the scan); none when there is none.
    uint8_t* findUnit(const std::u16string& name) const;
    // Appends a copy of the unit, under newName when given: 0x20008 when a
    // record has the name already, 0x2000B when the block would pass one
    // cluster, 0x20006 when memory is short.
    int addUnit(const uint8_t* unit, uint8_t** placed, const std::u16string* newName);
    // Cuts out every deleted record; true when any was cut.
    bool purgeDeleted();
    void release();

    uint32_t currentUnit = kBeforeFirst;
    std::u16string path;
    cTVArchiveStorage* archive = nullptr;
    uint64_t clustersVisited = 0;  // bounds a walk over a looping chain
};

// The record length of unit placed under newName (or its own name).
uint64_t placedUnitLength(const uint8_t* unit, const std::u16string* newName);
// An embedded body that starts behind the name and ends with the record.
bool embeddedBodyIsSound(const uint8_t* unit);
