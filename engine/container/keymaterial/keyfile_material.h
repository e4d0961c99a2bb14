#pragma once

#include <cstdint>

class cSecureBytes;
class iChannel;

// Key-file material: the digest (hashId) of the first 1 MiB of every key file,
// the digests sorted in ascending byte order so that the order of the files
// does not matter, followed by the tail bytes (the header's salt). An empty key
// file contributes a digest-sized block of zeros. False for no key files, an
// unknown hash, a key file that cannot be opened or read, or no memory.
bool keyfile_material(cSecureBytes* out, iChannel* const* keyFiles, uint32_t count, int32_t hashId, const uint8_t* tail,
                      uint32_t tailLength);
