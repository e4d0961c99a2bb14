#pragma once

// The evidence file of the native lifecycle test harness: "checkpoint.json"
// directly in the work folder, one compact JSON object in one of three forms,
// for the outside test driver. A nested record is encoded as its own record
// encodes (UUIDs upper-case, dates as seconds since 2001-01-01 UTC, bytes as
// Base64) and embedded; every "/" inside a string is written "\/".

#include <cstdint>
#include <optional>
#include <string>

#include "base/values/uuid.h"
#include "engine/interface/policy/storage_url.h"
#include "guard/protocol/control_records.h"
#include "registry/hand_over_records.h"

namespace tessarine {

inline constexpr const char* kNativeP4EvidenceName = "checkpoint.json";

// Written where a run stops at its stage: the stage, the label reached
// ("actualEffect"), the request, the harness's process id and the fixture's
// path, with the registration and the transport binding's identity read for
// the request when there are any.
std::string nativeP4StageEvidence(const std::string& stage, const std::string& actualEffect, const Uuid& requestID,
                                  int32_t pid, const std::string& source,
                                  const std::optional<SectorProbeRegistration>& registration,
                                  const std::optional<SectorProbeBlockBinding>& binding);

// Written by the reservation of "source-reserved": the path reserved and the
// lease the protection service gave.
std::string nativeP4SourceReservedEvidence(const std::string& stage, int32_t pid, const std::string& source,
                                           const StorageGuardMountLease& lease);

// Written after the second eject of "source-release-reply-loss", for the
// mounted volume's id.
std::string nativeP4ReplyLossEvidence(const std::string& stage, const Uuid& requestID,
                                      const std::optional<SectorProbeRegistration>& registration,
                                      const std::optional<SectorProbeBlockBinding>& binding);

// Replaces root + "checkpoint.json" through NativeTVCJournal (its rules and
// errors hold). Blocking; EDEADLK on the main thread.
void writeNativeP4Evidence(const std::string& evidence, const StorageURL& root);

// nativeP4ReplyLossEvidence written to `root`. Blocking.
void writeNativeP4ReplyLossEvidence(const std::string& stage, const Uuid& requestID,
                                    const std::optional<SectorProbeRegistration>& registration,
                                    const std::optional<SectorProbeBlockBinding>& binding, const StorageURL& root);

}  // namespace tessarine
