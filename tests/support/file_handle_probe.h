#pragma once

// Whether a file in a folder can be opened again through its file handle in
// this process: the file system must hand out handles, and opening one needs
// CAP_DAC_READ_SEARCH, which root in a container often lacks.

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tessarine::testing {

inline bool fileHandlesReopenIn(const std::string& folder) {
    std::vector<char> storage(sizeof(file_handle) + MAX_HANDLE_SZ);
    auto* handle = reinterpret_cast<file_handle*>(storage.data());
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mountID = -1;
    if (::name_to_handle_at(AT_FDCWD, folder.c_str(), handle, &mountID, 0) != 0) return false;
    const int anchor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (anchor < 0) return false;
    const int reopened = ::open_by_handle_at(anchor, handle, O_RDONLY | O_CLOEXEC);
    ::close(anchor);
    if (reopened < 0) return false;
    ::close(reopened);
    return true;
}

}  // namespace tessarine::testing
