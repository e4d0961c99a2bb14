#pragma once

// The per-thread trace of one open through the C interface: every structured
// line of the open carries its request identifier and trace number, and the
// frame below writes its begin and end lines.

#include <cerrno>
#include <cstdint>
#include <new>

#include "engine/interface/c/tvm_tvc.h"

namespace tessarine::bridge {

struct OpenEvidence {
    uint32_t passwordAccepted = 0;
    uint32_t headerValidityRejected = 0;
    uint32_t profileUnavailable = 0;
    uint64_t candidateVisits = 0;
    uint64_t startNanoseconds = 0;
    uint64_t lastProgressNanoseconds = 0;
};

struct OpenTrace {
    char request[37] = "unavailable";
    uint64_t number = 0;
    const char* stage = "arguments";  // static texts only
    OpenEvidence evidence;
};

// This thread's trace.
OpenTrace& currentOpenTrace() noexcept;
inline void setOpenStage(const char* stage) noexcept { currentOpenTrace().stage = stage; }

// The request text of a control: its diagnosticID when that is a UUID text
// (36 characters, hexadecimal digits in either case, hyphens at 8, 13, 18 and
// 23), else "unavailable".
void requestTextOf(const TVMTVCOpenControl* control, char (&out)[37]) noexcept;

// Why an open failed, refined by the trace's evidence.
const char* openFailureClass(TVMTVCResult result, const OpenTrace& trace) noexcept;

// One instrumented call: the begin line when made, the end lines in finish(),
// and the outer call's trace restored when it goes.
class InstrumentedCall {
public:
    InstrumentedCall(const char* step, const TVMTVCOpenControl* control) noexcept;
    ~InstrumentedCall();
    InstrumentedCall(const InstrumentedCall&) = delete;
    InstrumentedCall& operator=(const InstrumentedCall&) = delete;

    // Writes the end lines for `result` and hands it back.
    TVMTVCResult finish(TVMTVCResult result) noexcept;

    // Runs the open's work and finishes with its result; an exception ends the
    // open with ENOMEM or EIO and a stage that names it.
    template <class Work>
    TVMTVCResult finishWork(Work&& work) noexcept {
        TVMTVCResult result;
        try {
            result = work();
        } catch (const std::bad_alloc&) {
            setOpenStage("allocation_exception");
            result = {1, ENOMEM};
        } catch (...) {
            setOpenStage("unclassified_exception");
            result = {1, EIO};
        }
        return finish(result);
    }

private:
    const char* step_;
    OpenTrace saved_;
};

uint64_t monotonicNanoseconds() noexcept;

}  // namespace tessarine::bridge
