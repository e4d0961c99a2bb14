#pragma once

#include <cstdint>

#include "engine/container/api/handle_tab.h"

class iDirectoryObject;
class iFileObject;
class iStorage;

struct cAppleStorageTabObject {
    uint32_t handle;
    iStorage* storage;
};

struct cAppleDirectoryTabObject {
    uint32_t handle;
    iStorage* storage;
    iDirectoryObject* search;
};

struct cAppleFileTabObject {
    uint32_t handle;
    iStorage* storage;
    iFileObject* file;
    char* path;  // owned copy of the path the file was opened with, or none
};

// Storage numbers are 23 bits; the two bits above them are flags of the open
// that every lookup ignores.
constexpr uint32_t kStorageHandleMax = 0x7FFFFF;
constexpr uint32_t kStorageHandleMask = 0xFE7FFFFF;
constexpr uint32_t kStorageHandleHidden = 1u << 24;
constexpr uint32_t kStorageHandleShortFile = 1u << 23;
constexpr uint32_t kObjectHandleMax = 0xFFFFFF;

// Clearing an entry unmounts and destroys the storage with its channels; the
// unmount's result (its final save) stays in lastClose.
class cAppleStorageTab : public cTab<cAppleStorageTabObject> {
public:
    cAppleStorageTab() : cTab(10, kStorageHandleMax) {}
    bool isFree(const cAppleStorageTabObject& entry) const override { return !entry.storage; }
    void clear(cAppleStorageTabObject& entry) override;

    int32_t lastClose = 0;
};

// Clearing an entry closes the search in its storage's file system.
class cAppleDirectoryTab : public cTab<cAppleDirectoryTabObject> {
public:
    cAppleDirectoryTab() : cTab(100, kObjectHandleMax) {}
    bool isFree(const cAppleDirectoryTabObject& entry) const override { return !entry.search; }
    void clear(cAppleDirectoryTabObject& entry) override;
};

// Clearing an entry stamps the file's access time and closes it; the entry
// is released even when the close fails, whose result stays in lastClose.
class cAppleFileTab : public cTab<cAppleFileTabObject> {
public:
    cAppleFileTab() : cTab(100, kObjectHandleMax) {}
    bool isFree(const cAppleFileTabObject& entry) const override { return !entry.file; }
    void clear(cAppleFileTabObject& entry) override;

    int32_t lastClose = 0;
};

// The process-wide tables, made on first use.
cAppleStorageTab& storageTable();
cAppleDirectoryTab& directoryTable();
cAppleFileTab& fileTable();
