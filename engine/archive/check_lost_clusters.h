#pragma once

#include <cstdint>
#include <string>

class cTVArchiveStorage;

// Walks the directory tree, follows every unit's chain and repairs what it
// finds (chains past the table, vanished bodies, crosslinks, lost chains),
// each repair only after the user agreed to it through the archive's user
// query. Without a real answer it reports and changes nothing.
int checkLostClusters(cTVArchiveStorage& store);

// A byte count as "100 B", "1.50 KB", "20.5 KB", "1 MB".
std::string formatSizeText(uint64_t bytes);
