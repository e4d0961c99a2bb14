#pragma once

// Result codes of the OpenPGP layer (0 is success).
enum PgpResult : int {
    pgpOk = 0,
    pgpTooSmall = 1,          // output too small; the needed size was stored
    pgpEmptyInput = 29,       // also old format asked together with partial length
    pgpPrivateOpFailed = 30,  // also no capacity argument for a PKESK
    pgpNoRandom = 35,         // the random pool could not supply the salt
    pgpNotPacket = 36,        // bad first octet, old-format overrun, tag above 63, bad partial length
    pgpBadVersion = 37,
    pgpTruncated = 38,  // input too short, or a packet past the end of its buffer
    pgpBadBlock = 39,   // malformed PKCS #1 block or session-key checksum mismatch
    pgpBadS2k = 40,
    pgpUnsupported = 48,   // public-key, hash or cipher algorithm
    pgpMalformedKey = 50,  // MPIs do not fit
    pgpBadPassphrase = 51,
    pgpZeroKeyLength = 52,
    pgpNoObject = 53,  // object or secure buffer could not be created
    pgpKeyNotFound = 55,
    pgpDataTooLong = 56,
    pgpCancelled = 125,  // the thread's derivation stop check ended a string-to-key
};
