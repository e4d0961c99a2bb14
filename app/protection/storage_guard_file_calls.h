#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

#include <functional>

namespace tessarine {

// The file calls that change names in a guarded operation, with the
// system's meaning: -1 and errno on failure. Tests route them through the
// protection's rules.
struct StorageGuardFileCalls {
    std::function<int(int dirfd, const char* path, int flags)> unlinkat = ::unlinkat;
    std::function<int(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned flags)> renameat2 =
        ::renameat2;
    std::function<int(int dirfd, const char* path, int flags, mode_t mode)> openat =
        [](int dirfd, const char* path, int flags, mode_t mode) { return ::openat(dirfd, path, flags, mode); };
};

}  // namespace tessarine
