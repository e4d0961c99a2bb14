/*
 * Notes in the current open trace and the log what one open attempt showed about the password and
 * the header. recordHeaderProfileEvidence takes the password's outcome from the progress object,
 * then asks the header whether it is damaged and whether it is valid. Only a header reported valid
 * goes on to recordDeclaredProfile, which tries out the cipher and hash it names. Each early end
 * still leaves a log line saying why no profile follows.
 */
#include "engine/interface/disk/header_evidence.h"

#include <cerrno>
#include <memory>

#include "engine/container/header/itv_header.h"
#include "engine/container/volume/helper_context.h"
#include "engine/container/volume/key_generator.h"
#include "engine/crypto/container/registered_library.h"
#include "engine/crypto/hashes/hash_registry.h"
#include "engine/interface/c/call_frame.h"
#include "engine/interface/c/open_log.h"
#include "engine/interface/c/open_trace.h"
#include "engine/interface/open/open_progress.h"

namespace tessarine::bridge {
namespace {

constexpr int32_t kCipherUnknown = 3, kModeUnsupported = 4;

const char* observedWord(OpenProgress::Observed observed) {
    switch (observed) {
        case OpenProgress::checking:
            return "checking";
        case OpenProgress::accepted:
            return "accepted";
        case OpenProgress::rejected:
            return "rejected";
        default:
            return "unobserved";
    }
}

// Finds out whether the declared cipher, mode and hash are available by trying them: a throwaway
// cipher object is initialised with the ids and the hash registry is asked for a digest size. Only
// the return codes are kept.
void recordDeclaredProfile(ITVHeader& header, OpenTrace& trace) {
    TVVolumeInfo info{};
    header.getVolumeInfo(&info);
    std::unique_ptr<CipherBase> library(cipher_new_object());
    int32_t cipherReturn = library->init(info.cipherId, info.sectorMode);
    auto hash = static_cast<int32_t>(info.hashId);
    int32_t digestSize = 0;
    // Id 0 means no hash to check and counts as success. An id that turns negative in the cast
    // gets EINVAL without a registry lookup.
    int hashReturn = hash > 0 ? hash_get_digest_size(&digestSize, hash) : hash < 0 ? EINVAL : 0;
    bool hashChecked = hash != 0;
    // Only these codes mark the profile unavailable; another nonzero return is logged but leaves
    // the flag alone.
    if (cipherReturn == kCipherUnknown || cipherReturn == kModeUnsupported || (hashChecked && hashReturn == EINVAL))
        trace.evidence.profileUnavailable = 1;
    auto number = static_cast<unsigned long long>(trace.number);
    openLog(LogLevel::info,
            "schema=2 request=%s trace=%llu stage=declared_profile_support cipher_return=%d hash_checked=%d "
            "hash_return=%d implementation_compatibility=not_proven",
            trace.request, number, cipherReturn, hashChecked, hashReturn);
    openLog(LogLevel::info,
            "schema=2 request=%s trace=%llu stage=header_profile evidence=declared keygen=%u algorithm=%u mode=%u "
            "hash=%u",
            trace.request, number, header.keyGenerator ? header.keyGenerator->id : 0u, info.cipherId, info.sectorMode,
            info.hashId);
    clearVolumeInfo(&info);
}

}  // namespace

void recordHeaderProfileEvidence(TVHelperContext& context, const OpenProgress& progress) noexcept {
    ErrnoKeeper keepErrno;
    OpenTrace& trace = currentOpenTrace();
    auto number = static_cast<unsigned long long>(trace.number);
    trace.evidence.passwordAccepted = progress.observed() == OpenProgress::accepted;
    openLog(LogLevel::info,
            "schema=2 request=%s trace=%llu stage=authentication_evidence observed=%s "
            "invalid_password_distinction=not_provable_from_sdk_return",
            trace.request, number, observedWord(progress.observed()));
    // While the observation is still checking or missing, the stage set earlier stays in place.
    if (progress.observed() == OpenProgress::rejected) setOpenStage("credential_verification");
    if (progress.observed() == OpenProgress::accepted) setOpenStage("post_authentication_decode");
    ITVHeader* header = context.header;
    if (!header) {
        openLog(LogLevel::info, "schema=2 request=%s trace=%llu stage=header_profile available=0", trace.request,
                number);
        return;
    }
    // The function is noexcept, so an exception from the header or the cipher object would end the
    // process if it got past this block.
    try {
        // Damage is asked first: a damaged header returns here and leaves headerValidityRejected
        // as it was, so that flag speaks only of headers that could be judged.
        if (header->isHeaderDamaged()) {
            openLog(
                LogLevel::info,
                "schema=2 request=%s trace=%llu stage=header_profile available=0 protected_or_unrecognized_header=1",
                trace.request, number);
            return;
        }
        bool valid = header->isHeaderValid();
        trace.evidence.headerValidityRejected = !valid;
        openLog(LogLevel::info,
                "schema=2 request=%s trace=%llu stage=header_validity sdk_valid_flag=%d integrity_proven=0",
                trace.request, number, valid);
        if (valid) recordDeclaredProfile(*header, trace);
    } catch (...) {
        openLog(LogLevel::info, "schema=2 request=%s trace=%llu stage=header_profile available=0 metadata_exception=1",
                trace.request, number);
    }
}

}  // namespace tessarine::bridge
