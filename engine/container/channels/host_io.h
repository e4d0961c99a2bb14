#pragma once

#include <cstdint>

// Host input/output callbacks for the callback and SMB channels. userData is
// passed first to every call. read and write answer the bytes transferred
// (an answer above the length asked, or below 0, is a failure); size answers
// the storage length; truncate answers 0 on success.
using HostReadFunc = int64_t (*)(void* userData, void* buffer, uint64_t length, uint64_t offset);
using HostWriteFunc = int64_t (*)(void* userData, const void* buffer, uint64_t length, uint64_t offset);
using HostSizeFunc = uint64_t (*)(void* userData);
using HostFlushFunc = void (*)(void* userData);
using HostTruncateFunc = int (*)(void* userData, uint64_t newSize);

// A position after setPosition on a channel of the given size: mode 0 from the
// start, 1 from the current position, 2 from the end, clamped to the size.
// -1 (with an engine log line) for another mode or a target before the start.
int64_t host_channel_seek(uint64_t size, uint64_t position, int64_t offset, int mode);
