#pragma once

#include <string>

#include "engine/fsdrivers/ntfs/ntfs_headers.h"

// A directory's index keeps a copy of each name's $FILE_NAME attribute
// (times, sizes, attributes): what can still be said of an item whose own
// record cannot be read.

// The copy kept for `name` when the index holds that exact spelling for the
// item `reference` names; false otherwise.
bool ntfs_indexed_file_name(ntfs_inode* directory, const std::u16string& name, MFT_REF reference, FILE_NAME_ATTR& copy);
