#pragma once

#include <cstdint>
#include <cstdlib>

#include "engine/crypto/base/engine_log.h"

// A fixed table of handle entries. Handles count up from 1 and wrap after
// maxHandle; a number still held by any entry (free or not) is skipped. An
// entry's handle is 0 before first use and 0xFFFFFFFF after its removal.
// Entries are plain records with a uint32_t handle; the table class says when
// one is free and how its object is released. No lock: callers serialise.
template <typename T>
class cTab {
public:
    static constexpr uint32_t kRemoved = 0xFFFFFFFF;

    cTab(int32_t entryCount, uint32_t maxHandle) : maxHandle_(maxHandle) {
        entries_ = static_cast<T*>(std::calloc(size_t(entryCount), sizeof(T)));
        if (entries_) capacity = entryCount;
    }
    // Frees the entries only; objects still registered are not released.
    virtual ~cTab() { std::free(entries_); }
    cTab(const cTab&) = delete;
    cTab& operator=(const cTab&) = delete;

    virtual bool isFree(const T& entry) const = 0;
    virtual void clear(T& entry) = 0;

    // The first free entry with a new handle number, or none when full.
    T* attach() {
        T* entry = nullptr;
        for (int32_t i = 0; i < capacity && !entry; ++i)
            if (isFree(entries_[i])) entry = &entries_[i];
        if (!entry) return nullptr;
        uint32_t n = next(lastHandle);
        while (inUse(n)) n = next(n);
        lastHandle = n;
        entry->handle = n;
        return entry;
    }

    // The entry holding handle with an object, or none.
    T* find(uint32_t handle) const {
        for (int32_t i = 0; i < capacity; ++i)
            if (entries_[i].handle == handle) return isFree(entries_[i]) ? nullptr : &entries_[i];
        return nullptr;
    }

    // Releases the entry's object and retires its handle.
    void dettach(uint32_t handle) {
        for (int32_t i = 0; i < capacity; ++i) {
            if (entries_[i].handle == handle) {
                clear(entries_[i]);
                entries_[i].handle = kRemoved;
                return;
            }
        }
        engine_log_line('E', "cTab", "dettach", __LINE__, "Assertion! Handle %x is not found, i %d", handle, -1);
    }

    // Visits every entry in index order.
    template <typename Visit>
    void forEach(Visit visit) const {
        for (int32_t i = 0; i < capacity; ++i) visit(entries_[i]);
    }

    int32_t capacity = 0;
    uint32_t lastHandle = 0;

private:
    uint32_t next(uint32_t n) const { return n >= maxHandle_ ? 0 : n + 1; }
    bool inUse(uint32_t n) const {
        for (int32_t i = 0; i < capacity; ++i)
            if (entries_[i].handle == n) return true;
        return false;
    }

    T* entries_ = nullptr;
    uint32_t maxHandle_;
};
