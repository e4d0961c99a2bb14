#pragma once

// Where native session records live and how they are read back. One record
// per request, "<UUID>.json" in a private folder of the user; beside it the
// session's lifecycle lock ("<UUID>.lock"), its owner's log ("<UUID>.owner.log")
// and the journal's temporaries (".<UUID>.pending"). Records are written by
// NativeTVCJournal; this side only lists, reads and removes them. A record is
// accepted only when it is the user's own regular file of 1 to 65536 bytes
// that names the request it is filed under; everything else is POSIX ESTALE.
// Every operation blocks: never on the main actor.

#include <string>
#include <utility>
#include <vector>

#include "base/values/uuid.h"
#include "engine/interface/policy/storage_url.h"
#include "registry/hand_over_records.h"
#include "sector/native/native_tvc_records.h"

namespace tessarine {

using NativeSessionSnapshot = NativeTVCSessionSnapshot<SectorProbeRegistration>;
using NativeSessionRecord = std::pair<StorageURL, NativeSessionSnapshot>;

inline constexpr const char* kNativeSessionFolder = "com.ombrix.tessarinemount/NativeTVCSessions";

// The user's data folder: XDG_DATA_HOME when it is an absolute path, else
// ~/.local/share (HOME, else the password database). Throws ENOENT when no
// home is known.
std::string applicationSupportDirectory();

// The session folder, created with every missing parent (mode 0700) when it
// is missing; an existing folder is used as it is. Throws the failing call's
// POSIX error.
StorageURL nativeSessionDirectory();

// The record of a request: "<session folder>/<UPPER-CASE UUID>.json".
StorageURL nativeSessionRecordURL(const Uuid& requestID);

// Every "*.json" entry of the session folder (hidden ones included), in
// ascending path order; nothing is read.
std::vector<StorageURL> nativeSessionRecordFiles();

// Those entries, each decoded as decodeNativeSessionRecord does. The first
// failure fails the whole listing.
std::vector<NativeSessionRecord> listNativeSessionRecords();

// One listed file: lstat must show the user's own regular file of 1 to 65536
// bytes (else ESTALE), its JSON must decode (the decoder's error), and the
// record must be consistent with its file name being "<requestID>.json".
NativeSessionRecord decodeNativeSessionRecord(const StorageURL& url);

// One record by request: opened without following a link (the open's POSIX
// error, ELOOP for a link), then checked on the descriptor: the user's own
// regular file, mode exactly 0600, one link, 1 to 65536 bytes (else ESTALE);
// EIO when the bytes read differ from the size; the decoder's error; ESTALE
// unless the record is consistent and is that request's.
NativeSessionSnapshot readNativeSessionRecord(const StorageURL& url, const Uuid& requestID);

// Whether the record shows the session finished: closed with no retired
// registration left to finalize. A missing record (ENOENT) is finished too,
// since nothing is left to own; every other error of the read is thrown.
bool nativeSessionRecordShowsClosed(const StorageURL& url, const Uuid& requestID);

// Writes the snapshot's JSON as the record at `url` through NativeTVCJournal,
// every time it is asked: an equal record is written again. Throws the
// encoder's and the journal's errors; the old record then stays.
void writeNativeSessionRecord(const NativeSessionSnapshot& snapshot, const StorageURL& url);

// Removes the file; answers whether that worked.
bool removeNativeSessionRecord(const StorageURL& url);

// The rules every decoded record must keep: ESTALE unless `requestID` is the
// record's, its source is a ".tvc" file URL (any case), each registration
// present is of the same request, not both are present, and the recovery
// intent is absent or 1.
void checkNativeSessionRecord(const NativeSessionSnapshot& snapshot, const Uuid& requestID);

}  // namespace tessarine
