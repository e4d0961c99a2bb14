#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

namespace tessarine {

struct FileReplacement {
    // The new file's mode, exactly (the umask takes nothing from it).
    mode_t mode = 0600;
    // Whether the folder is synced after the rename, so that the new name
    // itself survives a crash, not only the bytes behind it.
    bool syncFolder = false;
    // The temporary's name in the folder; empty for `.<name>.<pid>.<n>.tmp`.
    std::string temporary = {};
    // Called once the temporary is synced, before the rename (a test's pause).
    std::function<void()> beforeRename = {};
};

// Replaces `name` in the folder open as `folder` with a file of `bytes`, so
// that readers see the old file or the new one whole, never a part: a
// temporary of the same folder (O_EXCL, no link followed; a leftover of an
// earlier crash under its name goes first) is written, synced and renamed
// over `name`. 0, or the error number of the first step that failed; the
// temporary's name is gone either way.
int replaceFileAt(int folder, const std::string& name, std::string_view bytes, const FileReplacement& how = {});

// The same for a path, in the folder above it.
int replaceFile(const std::string& path, std::string_view bytes, const FileReplacement& how = {});

}  // namespace tessarine
