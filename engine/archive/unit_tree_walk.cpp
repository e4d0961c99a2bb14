#include "engine/archive/unit_tree_walk.h"

#include "engine/archive/archive_storage.h"
#include "engine/archive/tva_file_system.h"
#include "engine/archive/tva_result.h"
#include "engine/archive/unit_record.h"
#include "engine/crypto/base/engine_log.h"

std::string joinUnitPath(const std::string& directory, const std::string& name) {
    if (!directory.empty() && directory.back() == '\\') return directory + name;
    return directory + "\\" + name;
}

bool unitHasChain(const uint8_t* unit) {
    uint32_t body = unitBody(unit);
    return unitType(unit) != tva_unit::kEmbedded && body != tva_unit::kNoBody && body != 0 && !unitHasNoBody(unit);
}

cUnitTreeWalk::cUnitTreeWalk(cTVArchiveStorage& store) : store_(store) {}

cUnitTreeWalk::~cUnitTreeWalk() {
    while (!stack_.empty()) {
        close(stack_.back());
        stack_.pop_back();
    }
}

uint8_t* cUnitTreeWalk::unit() const {
    cFindFileBlock& find = search();
    return find.getCurrentUnit() ? find.data.data() + find.currentUnit : nullptr;
}

std::string cUnitTreeWalk::fullPath() const {
    const char* name = search().getFileName();
    return joinUnitPath(directory(), name ? name : "");
}

void cUnitTreeWalk::open(uint32_t cluster, std::string path) {
    std::u16string wide;
    if (!toUnitText(path.c_str(), wide)) wide.clear();
    if (cluster < walked_.size()) walked_[cluster] = 1;
    stack_.push_back({new cFindFileBlock(path.c_str(), std::move(wide), u"*", cluster, store_), std::move(path)});
}

void cUnitTreeWalk::close(Level& level) {
    // Leaving a block stores the units deleted in it.
    if (!store_.archive.readOnly) store_.flushDirectoryBlock(*level.search);
    delete level.search;
}

bool cUnitTreeWalk::next() {
    const COTTable& table = store_.archive.table;
    if (!started_) {
        started_ = true;
        walked_.assign(table.size(), 0);
        open(0, "");
    } else if (descend_) {
        descend_ = false;
        uint32_t body = unitBody(unit());
        // A directory whose chain was walked already (the tree loops back) or
        // that lies outside the table is not entered again.
        if (body < walked_.size() && !walked_[body]) open(body, fullPath());
    }
    while (!stack_.empty()) {
        Level& level = stack_.back();
        int rc = store_.globalWalkDirectory(*level.search, u"*", nullptr);
        if (rc == TVA_UNIT_FOUND) {
            const uint8_t* found = unit();
            if (!found) {
                status_ = ENGINE_ERROR(TVA_BAD_STATE);
                return false;
            }
            sawUnit_ = true;
            descend_ = isDirectoryUnit(found) && unitHasChain(found);
            return true;
        }
        if (rc != TVA_OK) {
            status_ = rc;
            return false;
        }
        close(level);
        stack_.pop_back();
    }
    status_ = sawUnit_ ? TVA_OK : TVA_NOT_FOUND;
    return false;
}
