#pragma once

// True when a file system would take both paths for the same file: "/" and
// "\" are one separator, repeated and leading or trailing separators do not
// count, and unless caseSensitive, names compare under Unicode case folding
// (FAT, exFAT and NTFS names). Text that is not UTF-8 compares byte for byte.
bool storage_samePath(const char* a, const char* b, bool caseSensitive);
