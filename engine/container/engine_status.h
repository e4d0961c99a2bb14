#pragma once

// Results shared by the container layers (getters, channels, key material,
// headers, volumes, the container object). 0 is success; every other value
// names one failure.
enum TVStatus : int {
    TV_OK = 0,
    TV_NOT_RECOGNISED = 11,      // not recognised, or no header readable
    TV_MISSING_ARGUMENT = 12,    // a required argument or object is missing
    TV_CIPHER_UNAVAILABLE = 13,  // the cipher or mode is not available
    TV_WRONG_PASSWORD = 14,      // also a getter's answer when it has no further password
    TV_DIGEST_MISMATCH = 15,     // digest mismatch or damaged record
    TV_NO_SLOT_ROOM = 16,        // no room for key slots
    TV_LAST_PASSWORD = 17,       // the last password may not be removed
    TV_CHANNEL_ERROR = 18,       // a channel could not be opened, read or written
    TV_NO_MEMORY = 19,
    TV_UNSUPPORTED_MODE = 20,
    TV_CANCELLED = 21,  // cancelled by the progress actor, or the seed pool is short
    TV_INVALID = 22,    // invalid state or data, no header or no getter
    TV_PK_USER_NOT_FOUND = 23,
    TV_PK_USER_PRESENT = 24,
};
