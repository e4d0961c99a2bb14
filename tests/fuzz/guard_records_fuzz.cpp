// What reaches the protection service and its client from the other side of
// the control socket: the frames, and every record inside them. A record
// that decodes must encode to bytes that decode to the same encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "guard/protocol/control_records.h"
#include "guard/protocol/diagnostic_records.h"
#include "guard/protocol/guard_json.h"
#include "guard/protocol/operation_records.h"
#include "platform/ipc/control_frames.h"

namespace {

using namespace tessarine;

// Input that does not decode is a normal outcome and simply returns. The first encoding is never
// compared with the input, only with the second encoding, so bytes the decoder accepts but the
// encoder would write differently still pass.
template <class Record>
void roundTrips(std::span<const uint8_t> bytes) {
    const auto record = decodeGuardRecord<Record>(bytes);
    if (!record) return;
    const auto encoded = encodeGuardRecord(*record);
    const auto again = decodeGuardRecord<Record>(encoded);
    // The empty check comes first because the right-hand side dereferences the second record.
    if (!again || encodeGuardRecord(*again) != encoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    if (auto request = decodeRequest(bytes)) {
        // Frames are also held to their length: re-encoding must give exactly as many bytes as
        // came in, so a decoder that ignored one trailing byte would abort here. Contents are not
        // compared.
        if (encodeFrame(*request).size() != size) std::abort();
        roundTrips<StorageGuardMountRequest>(request->data);
    }
    if (auto reply = decodeReply(bytes)) roundTrips<StorageGuardMountReply>(reply->data);
    if (auto hello = decodeHello(bytes); hello && encodeFrame(*hello).size() != size) std::abort();

    // No selector byte picks a type: the whole input goes to each decoder in turn, and one that
    // rejects it does not stop the next. Mount requests and replies are tried here without a frame
    // around them.
    roundTrips<StorageGuardStatus>(bytes);
    roundTrips<StorageGuardNodeID>(bytes);
    roundTrips<StorageGuardChallenge>(bytes);
    roundTrips<StorageGuardPreferenceRequest>(bytes);
    roundTrips<StorageGuardControlReply>(bytes);
    roundTrips<StorageGuardMountRequest>(bytes);
    roundTrips<StorageGuardMountReply>(bytes);
    roundTrips<StorageGuardNoticeBatch>(bytes);
    roundTrips<StorageGuardNoticeAcknowledgement>(bytes);
    roundTrips<StorageGuardNoticeAcknowledgementReply>(bytes);
    roundTrips<StorageGuardDiagnosticStatus>(bytes);
    roundTrips<StorageGuardCleanupDiagnosticReceipt>(bytes);
    roundTrips<StorageGuardSecurityProgress>(bytes);
    roundTrips<StorageGuardOperationSpec>(bytes);
    roundTrips<StorageGuardOperationRequest>(bytes);
    roundTrips<StorageGuardOperationReply>(bytes);
    roundTrips<StorageGuardOperationEnd>(bytes);
    roundTrips<StorageGuardOperationInspection>(bytes);
    roundTrips<StorageGuardCreationClaimRequest>(bytes);
    roundTrips<StorageGuardCreationClaimReply>(bytes);
    return 0;
}
