#pragma once

#include <cstdint>
#include <string>
#include <vector>

class cTVArchiveStorage;
class cFindFileBlock;

// A depth-first walk over every unit of an archive's directory tree: a
// directory's units follow the directory itself. Iterative, and each
// directory chain is walked at most once, so a damaged tree that loops back
// on itself still ends.
class cUnitTreeWalk {
public:
    explicit cUnitTreeWalk(cTVArchiveStorage& store);
    ~cUnitTreeWalk();
    cUnitTreeWalk(const cUnitTreeWalk&) = delete;
    cUnitTreeWalk& operator=(const cUnitTreeWalk&) = delete;

    // Steps to the next unit; false at the end of the tree or on a failure
    // (status() tells which).
    bool next();
    // Keeps the walk out of the current unit's directory chain.
    void skipChildren() { descend_ = false; }
    // 0 at the end of a whole tree; 0x20007 when the root holds no unit;
    // else the failure that ended the walk.
    int status() const { return status_; }

    cFindFileBlock& search() const { return *stack_.back().search; }
    uint8_t* unit() const;
    // The current unit's directory path ("" for the root) and its full path.
    const std::string& directory() const { return stack_.back().path; }
    std::string fullPath() const;

private:
    struct Level {
        cFindFileBlock* search;
        std::string path;
    };
    void open(uint32_t cluster, std::string path);
    void close(Level& level);

    cTVArchiveStorage& store_;
    std::vector<Level> stack_;
    std::vector<uint8_t> walked_;  // directory chains already walked, by first cluster
    bool descend_ = false;
    bool started_ = false;
    bool sawUnit_ = false;
    int status_ = 0;
};

// The full path of a unit named name in the directory path: "\" between
// them, left out when the directory already ends with one.
std::string joinUnitPath(const std::string& directory, const std::string& name);
// Whether the unit has a body chain in the table: not embedded, a body
// cluster other than none and the root's 0.
bool unitHasChain(const uint8_t* unit);
