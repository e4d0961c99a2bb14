#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/interface/policy/storage_url.h"

namespace tessarine {

// Replaces one small file in a private folder so that it holds either its old
// content or all of the new bytes, durably once the call has returned: the
// bytes go to "." + a UUID no other write uses + ".pending" beside the
// target, which is flushed, renamed over the target and the folder flushed.
// The journal never lists the folder nor removes any other file.
namespace NativeTVCJournal {

inline constexpr std::size_t kMaximumLength = 65536;

// Throws PlatformError (POSIX): EDEADLK on the main thread, EINVAL for a
// target that is not a file URL or more than kMaximumLength bytes, EACCES
// for a folder not owned by the real user or open to group or others, else
// the failing call's error number. On failure the target is unchanged and no
// temporary file remains.
void write(std::span<const uint8_t> data, const StorageURL& target);
void write(std::string_view data, const StorageURL& target);

}  // namespace NativeTVCJournal

}  // namespace tessarine
