/*
 * Builds the harness's JSON evidence in its three forms and writes it to the work folder. The
 * builders only make text: each fills an ordered object and passes it through evidenceText, and
 * two of them share addEvidenceRecords for the optional records. Disk is touched only in
 * writeNativeP4Evidence, which blocks, so it belongs on a pool thread.
 */
#include "app/volumes/system/native_p4_evidence.h"

#include <nlohmann/json.hpp>

#include "platform/files/path_names.h"
#include "sector/native/native_tvc_journal.h"

namespace tessarine {
namespace {

using EvidenceObject = nlohmann::ordered_json;

void addEvidenceRecords(EvidenceObject& object, const std::optional<SectorProbeRegistration>& registration,
                        const std::optional<SectorProbeBlockBinding>& binding) {
    // Parsing the record's own encoding embeds it as an object, not as one quoted string. A
    // missing record leaves its key out instead of writing null.
    if (registration) object["registration"] = EvidenceObject::parse(registration->encode());
    if (binding) object["transportIdentity"] = EvidenceObject::parse(binding->identity.encode());
}

// Compact text with every solidus escaped; outside strings JSON has none.
std::string evidenceText(const EvidenceObject& object) {
    const std::string compact = object.dump();
    std::string text;
    text.reserve(compact.size());
    for (const char c : compact) {
        // dump() leaves a solidus as it is, so none is escaped twice: "/var/tmp" comes out as
        // "\/var\/tmp", which a JSON parser reads back unchanged.
        if (c == '/') text += '\\';
        text += c;
    }
    return text;
}

}  // namespace

std::string nativeP4StageEvidence(const std::string& stage, const std::string& actualEffect, const Uuid& requestID,
                                  int32_t pid, const std::string& source,
                                  const std::optional<SectorProbeRegistration>& registration,
                                  const std::optional<SectorProbeBlockBinding>& binding) {
    // A list made up only of pairs that start with a string becomes an object; any other element
    // would turn the whole into an array. Keys keep this order in the text.
    EvidenceObject object{{"stage", stage},
                          {"actualEffect", actualEffect},
                          {"requestID", requestID.text()},
                          {"pid", pid},
                          {"source", source}};
    addEvidenceRecords(object, registration, binding);
    return evidenceText(object);
}

std::string nativeP4SourceReservedEvidence(const std::string& stage, int32_t pid, const std::string& source,
                                           const StorageGuardMountLease& lease) {
    return evidenceText(
        EvidenceObject{{"stage", stage}, {"pid", pid}, {"source", source}, {"lease", encodeJSON(lease)}});
}

std::string nativeP4ReplyLossEvidence(const std::string& stage, const Uuid& requestID,
                                      const std::optional<SectorProbeRegistration>& registration,
                                      const std::optional<SectorProbeBlockBinding>& binding) {
    EvidenceObject object{{"stage", stage}, {"requestID", requestID.text()}};
    addEvidenceRecords(object, registration, binding);
    return evidenceText(object);
}

void writeNativeP4Evidence(const std::string& evidence, const StorageURL& root) {
    NativeTVCJournal::write(evidence,
                            StorageURL::fileURL(withoutTrailingSlashes(root.path()) + "/" + kNativeP4EvidenceName));
}

void writeNativeP4ReplyLossEvidence(const std::string& stage, const Uuid& requestID,
                                    const std::optional<SectorProbeRegistration>& registration,
                                    const std::optional<SectorProbeBlockBinding>& binding, const StorageURL& root) {
    // The text is complete before the write starts, so a failed encoding leaves an earlier file in
    // place.
    writeNativeP4Evidence(nativeP4ReplyLossEvidence(stage, requestID, registration, binding), root);
}

}  // namespace tessarine
