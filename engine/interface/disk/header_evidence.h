#pragma once

struct TVHelperContext;

namespace tessarine::bridge {

class OpenProgress;

// Notes in the trace's evidence and in the log what the decode showed of the
// password and the header's declared profile. Logs only; never fails.
void recordHeaderProfileEvidence(TVHelperContext& context, const OpenProgress& progress) noexcept;

}  // namespace tessarine::bridge
