#pragma once

// The audit of a mounted inner volume of a native container: proof that the
// volume is mounted where the pipeline says, from the expected device and in
// the expected mode, and that its files read. One line of text:
// "type=… node=… readOnly=… rootEntries=… sampledFiles=… previewBytes=… files=[…]".

#include <QCoro/QCoroTask>

#include <string>

namespace tessarine {

// Blocking. Throws PlatformError: EIO when the mount point's file system
// cannot be queried or an entry among the first 64 cannot be examined,
// ESTALE when the mount at the path is not the one at `mountPoint` from
// `node` in the `readOnly` mode, the listing's errno, a sampled file's open,
// read or close errno. An audit that fails gives no line.
std::string auditMountedNativeVolume(const std::string& mountPoint, const std::string& node, bool readOnly);

// The same on a pool thread at user-initiated priority; resumes on the
// caller's thread with the line or the audit's error.
QCoro::Task<std::string> auditNativeVolume(std::string mountPoint, std::string node, bool readOnly);

}  // namespace tessarine
