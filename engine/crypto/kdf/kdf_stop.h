#pragma once

#include <cstdint>

// Cancelling long key derivations. An iteration count read from a file can ask
// for hours of work (up to 2^31 rounds of a slow hash), so the operation that
// runs derivations installs a stop check for its thread, and every derivation
// polls it while it runs. Without a check installed nothing ever stops.
class KdfStopScope {
public:
    // check answers true once the work is to stop; it is asked about once a
    // millisecond of derivation work, on this thread. Scopes nest: the
    // previous check is back when this scope ends.
    KdfStopScope(bool (*check)(void* context), void* context) noexcept;
    ~KdfStopScope();
    KdfStopScope(const KdfStopScope&) = delete;
    KdfStopScope& operator=(const KdfStopScope&) = delete;

private:
    bool (*previousCheck_)(void*);
    void* previousContext_;
    uint64_t previousAsked_;
    bool previousStopped_;
};

// Polled by the derivations every few rounds: true once the thread's check
// said stop (and from then on, within its scope).
bool kdf_should_stop() noexcept;

// Rounds of a derivation between two polls: a small fraction of a millisecond
// even for the slowest hash.
inline constexpr uint32_t kKdfPollRounds = 32;
