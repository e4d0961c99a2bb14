#pragma once

// Results of the hash objects, the registry and the derivations built on them.
enum HashResult : int {
    hashOk = 0,
    hashNoMemory = 1,      // a state or expander block could not be allocated
    hashUnknownId = 22,    // no registry row for the id; also a negative length
    hashNotProvided = 23,  // a slot of the abstract base
    hashNoOutput = 29,     // hash_compute without an output buffer
};
