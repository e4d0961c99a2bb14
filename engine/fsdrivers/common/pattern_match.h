#pragma once

// Search patterns of the file-system drivers' directory listings.

// Case-sensitive byte-wise match: "*" any run (also empty), "%" one byte.
bool fs_pattern_match(const char* name, const char* pattern);
