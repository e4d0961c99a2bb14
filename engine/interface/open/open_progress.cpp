/*
 * Turns the engine's progress calls into cancellation checks and into notes about the search for a
 * matching key slot. The engine enters through the table from callbacks(), whose functions forward
 * to the methods here, and each of these ends in poll(). A stop is latched in `stopped_`, so every
 * later call tells the engine to stop as well.
 */
#include "engine/interface/open/open_progress.h"

#include <cerrno>
#include <cstring>

#include "engine/interface/c/call_frame.h"
#include "engine/interface/c/open_log.h"
#include "engine/interface/c/open_trace.h"

namespace tessarine::bridge {
namespace {

// One nanosecond short of five seconds: with the `<=` below, a gap of exactly 5000000000 ns prints
// a line.
constexpr uint64_t kCandidateLineInterval = 4999999999ull;

// "Slot (…\nAlgorithm (…\nHash (…": the engine announcing one key-slot candidate.
bool isCandidateDescription(const char* text) noexcept {
    // Looks at no more than 257 bytes; a result of 257 means the text is too long, while up to 256
    // the terminator was found and strstr can run.
    size_t length = strnlen(text, 257);
    if (length > 256 || std::strncmp(text, "Slot (", 6) != 0) return false;
    return std::strstr(text, "\nAlgorithm (") && std::strstr(text, "\nHash (");
}

}  // namespace

bool OpenProgress::poll() noexcept {
    // Once stopped, the host's callback isn't asked again, so a later answer of 0 can't revive the
    // open.
    if (!stopped_ && control_ && control_->shouldCancel && control_->shouldCancel(control_->context) != 0) {
        stopped_ = true;
        cancelled = 1;
    }
    return stopped_;
}

bool OpenProgress::step(bool) { return !poll(); }
bool OpenProgress::beginStage(const char*, uint64_t, uint64_t, uint64_t, uint64_t) { return !poll(); }
bool OpenProgress::endStage(const char*, uint64_t, uint64_t, uint64_t, uint64_t) { return !poll(); }

void OpenProgress::cancel() {
    stopped_ = true;
    cancelled = 1;
}

void OpenProgress::countCandidate() noexcept {
    ErrnoKeeper keepErrno;
    OpenTrace& trace = currentOpenTrace();
    OpenEvidence& evidence = trace.evidence;
    uint64_t now = monotonicNanoseconds();
    // The first candidate is logged at once; later ones are counted each time but logged only when
    // the interval has passed.
    bool first = evidence.candidateVisits++ == 0;
    if (!first && now - evidence.lastProgressNanoseconds <= kCandidateLineInterval) return;
    evidence.lastProgressNanoseconds = now;
    openLog(LogLevel::info,
            "schema=2 request=%s trace=%llu stage=encrypted_header_search state=running candidate_visits=%llu "
            "elapsed_ms=%llu profiles_are_candidates=1",
            trace.request, static_cast<unsigned long long>(trace.number),
            static_cast<unsigned long long>(evidence.candidateVisits),
            static_cast<unsigned long long>((now - evidence.startNanoseconds) / 1000000));
}

int32_t OpenProgress::notify(const char* text, int32_t, int32_t) {
    if (text) {
        // Without a running trace (number 0) there is no evidence to count into.
        if (currentOpenTrace().number != 0 && isCandidateDescription(text)) countCandidate();
        if (std::strcmp(text, "Verifying password") == 0) observed_ = checking;
        if (std::strcmp(text, "Password accepted") == 0) observed_ = accepted;
        if (std::strcmp(text, "Invalid password") == 0) observed_ = rejected;
    }
    // The sense is opposite to the stage callbacks: here 0 means go on, there 1 does.
    return poll() ? ECANCELED : 0;
}

// The table carries a bare pointer to this object, which must outlive the engine call that uses
// it.
StorageProgressCallbacks OpenProgress::callbacks() noexcept {
    StorageProgressCallbacks host{};
    host.userData = this;
    host.notify = [](void* self, const char* text, int32_t value, int32_t total) {
        return static_cast<OpenProgress*>(self)->notify(text, value, total);
    };
    host.beginStage = [](void* self, const char* text, uint64_t a, uint64_t b, uint64_t c, uint64_t d) -> int32_t {
        return static_cast<OpenProgress*>(self)->beginStage(text, a, b, c, d) ? 1 : 0;
    };
    host.endStage = [](void* self, const char* text, uint64_t a, uint64_t b, uint64_t c, uint64_t d) -> int32_t {
        return static_cast<OpenProgress*>(self)->endStage(text, a, b, c, d) ? 1 : 0;
    };
    return host;
}

}  // namespace tessarine::bridge
