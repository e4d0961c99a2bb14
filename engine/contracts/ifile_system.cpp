/*
 * Builds normalised paths, sums the sizes in a directory tree, looks up single entries and counts
 * open searches and files, all on top of the virtual calls a concrete file system supplies. The
 * space walk joins a directory with "*" through makeChildPath; findOpenSave splits that path again
 * and opens the search through findOpenTracked. Each successful tracked open raises a counter that
 * the matching tracked close lowers, and unMountFSSave unmounts only when both counters are zero.
 */
#include "engine/contracts/ifile_system.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>

#include "engine/crypto/base/engine_log.h"

namespace {

// Deeper trees are not walked: a hostile volume can nest a directory inside itself.
constexpr unsigned kUsedSpaceMaxDepth = 128;

const char* appendRefreshed(cDualString& out, const char* text) {
    if (!out.appendNarrow(text, -1)) return nullptr;
    out.setFromUtf8(out.narrow());
    return out.narrow();
}

}  // namespace

// Appends to whatever out already holds, so a fresh path needs an empty out. One leading separator
// of path gives way to the backslash added here: "docs", "\docs" and "/docs" all become "\docs",
// and null or "" becomes "\".
const char* iFileSystem::makePath(cDualString& out, const char* path) {
    if (!path) path = "";
    if (!appendRefreshed(out, "\\")) return nullptr;
    if (*path == '\\' || *path == '/') ++path;
    return appendRefreshed(out, path);
}

const char* iFileSystem::makeChildPath(cDualString& out, const char* directory, const char* name) {
    if (!name) name = "";
    // An empty directory stands for the root: "" with "*" gives "\*", while "docs" with "*" gives
    // "\docs\*".
    if (!directory || !*directory) return makePath(out, name);
    if (!makePath(out, directory)) return nullptr;
    if (*name != '\\' && !appendRefreshed(out, "\\")) return nullptr;
    return appendRefreshed(out, name);
}

namespace {

// One used-space walk: the directories met so far (by identity, where the
// file system gives one) and the entries still allowed.
struct UsedSpaceWalk {
    iFileSystem& fileSystem;
    std::unordered_set<uint64_t> visited;
    // One budget for the whole tree, since the nested calls share this object.
    uint64_t entriesLeft;
    // Once set, every level breaks off its loop and getUsedSpace discards the sum.
    bool damaged = false;
};

// The shared depth-first walk: adds the sizes of every entry below directory
// (sub-directories first, then the entry itself) to *used.
void walkUsedSpace(UsedSpaceWalk& walk, uint64_t* used, const char* directory, unsigned depth) {
    iFileSystem& fileSystem = walk.fileSystem;
    cDualString patternPath;
    fileSystem.makeChildPath(patternPath, directory, "*");
    const char* pattern = patternPath.narrow() ? patternPath.narrow() : "";
    // Depths 0 to 128 are walked. A directory at depth 129 adds nothing, but the walk is not
    // marked damaged and goes on with its siblings.
    if (depth > kUsedSpaceMaxDepth) {
        engine_log_line('E', __FILE__, "getUsedSpace", __LINE__, "Directory tree too deep at '%s'", pattern);
        return;
    }
    iDirectoryObject* search = findOpenSave(&fileSystem, pattern);
    // The search opens before its first entry, so this call moves onto it and the loop below can
    // advance at its end. A directory that lists nothing also ends here and adds zero.
    if (!search || !fileSystem.findNextFile(search)) {
        if (search) fileSystem.findCloseTracked(search);
        engine_log_line('E', __FILE__, "getUsedSpace", __LINE__, "Path '%s' not found", pattern);
        return;
    }
    uint64_t total = 0;
    do {
        // Tested before the decrement, because the unsigned count would wrap at zero.
        if (walk.entriesLeft == 0) {
            engine_log_line('E', __FILE__, "getUsedSpace", __LINE__, "More entries than the volume holds at '%s'",
                            pattern);
            walk.damaged = true;
            break;
        }
        --walk.entriesLeft;
        if (search->isDirectory()) {
            const uint64_t identity = search->getEntryIdentity();
            // Identity 0 means the file system gives none; such directories are held back only by
            // the entry budget and the depth limit.
            if (identity != 0 && !walk.visited.insert(identity).second) {
                engine_log_line('E', __FILE__, "getUsedSpace", __LINE__, "Directory met twice at '%s'", pattern);
                walk.damaged = true;
                break;
            }
            cDualString child;
            if (fileSystem.makeChildPath(child, directory, search->getFileName()))
                walkUsedSpace(walk, &total, child.narrow(), depth + 1);
            // Leaves by break, not return, so that the search of this level is still closed and
            // uncounted.
            if (walk.damaged) break;
        }
        total += search->getFileSize();
    } while (fileSystem.findNextFile(search));
    fileSystem.findCloseTracked(search);
    *used += total;
}

}  // namespace

int32_t iFileSystem::getUsedSpace(uint64_t* used, const char* directory) {
    if (!used || !directory) return ENGINE_ERROR(-1);
    UsedSpaceWalk walk{*this, {}, walkEntryBound()};
    // Sums go into a local first, which keeps a partial result out of *used when the walk fails.
    uint64_t total = 0;
    try {
        walkUsedSpace(walk, &total, directory, 0);
    } catch (const std::bad_alloc&) {
        return ENGINE_ERROR(kFileSystemDiskError);
    }
    if (walk.damaged) return kFileSystemDiskError;
    *used += total;
    return 0;
}

uint64_t iFileSystem::walkEntryBound() {
    uint64_t freeBytes = 0, totalBytes = 0;
    // A zero bound makes getUsedSpace fail on the first entry it meets; a tree without entries
    // still succeeds.
    if (getSpace(&freeBytes, &totalBytes) != 0) return 0;
    return totalBytes / 32;
}

iDirectoryObject* iFileSystem::findEntry(const char* path) {
    const std::string whole = path ? path : "";
    // Either separator counts, whichever comes last: "a/b\c" splits into "a/b" and "c", and a bare
    // "c" is looked up in "".
    const size_t separator = whole.find_last_of("/\\");
    const std::string directory = separator == std::string::npos ? "" : whole.substr(0, separator);
    const std::string name = separator == std::string::npos ? whole : whole.substr(separator + 1);
    if (name.empty()) return nullptr;
    // Names compare byte for byte: a search lists every entry and none is a pattern here.
    iDirectoryObject* search = findOpenTracked(directory.c_str(), "*");
    if (!search) return nullptr;
    while (findNextFile(search)) {
        const char* listed = search->getFileName();
        // The search is returned open and still counted, so the caller must end it with
        // findCloseTracked.
        if (listed && name == listed) return search;
    }
    findCloseTracked(search);
    return nullptr;
}

int32_t iFileSystem::unMountFSSave() {
    uint32_t open = openDirectoryCount + openFileCount;
    if (open == 0) return unMountFS();
    ENGINE_LOG_ERROR("There are opened objects, directories %d, files %d.", static_cast<int>(openDirectoryCount),
                     static_cast<int>(openFileCount));
    return kUnmountRefusedOpenObjects;
}

iDirectoryObject* iFileSystem::findOpenTracked(const char* directory, const char* pattern) {
    iDirectoryObject* search = findOpen(directory, pattern);
    if (search) ++openDirectoryCount;
    return search;
}

void iFileSystem::findCloseTracked(iDirectoryObject* search) {
    // Call once per search from findOpenTracked: an extra call at zero wraps the unsigned count,
    // and unMountFSSave then refuses.
    --openDirectoryCount;
    findClose(search);
}

iFileObject* iFileSystem::openFileTracked(const char* path, uint32_t flags) {
    iFileObject* file = openFile(path, flags);
    if (file) ++openFileCount;
    return file;
}

iFileObject* iFileSystem::openFoundFileTracked(iDirectoryObject* search, uint32_t flags) {
    iFileObject* file = openFoundFile(search, flags);
    if (file) ++openFileCount;
    return file;
}

int32_t iFileSystem::closeFileTracked(iFileObject* file) {
    int32_t result = closeFile(file);
    // The count falls even when closeFile reports an error, so a failed close does not hold up
    // unMountFSSave.
    --openFileCount;
    return result;
}

iDirectoryObject* findOpenSave(iFileSystem* fileSystem, const char* path) {
    // The split below writes a terminator over the separator, hence a private copy.
    char* copy = path ? strdup(path) : nullptr;
    if (!copy || !fileSystem) {
        std::free(copy);
        engine_log_line('E', __FILE__, "findOpenSave", __LINE__, "Buffer is NULL");
        return nullptr;
    }
    const char* directory = "";
    const char* pattern = copy;
    char* separator = std::strrchr(copy, '\\');
    char* slash = std::strrchr(copy, '/');
    if (!separator || (slash && slash > separator)) separator = slash;
    if (separator) {
        *separator = 0;
        directory = copy;
        pattern = separator + 1;
    }
    // "docs\" searches "docs" for "*", but a wholly empty path keeps its empty pattern.
    if (!*pattern && *path) pattern = "*";
    iDirectoryObject* search = fileSystem->findOpenTracked(directory, pattern);
    // Directory and pattern point into this copy, so findOpen must not keep either pointer.
    std::free(copy);
    return search;
}
