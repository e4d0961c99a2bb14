/*
 * Checks how an open attempt is traced: nested InstrumentedCall objects, the failure class derived
 * from a result, and the request identifier copied from the control. A call makes its own trace
 * current, and the outer one is current again once the inner call is gone. The class depends on
 * the result together with the stage and evidence gathered in the trace, so the same result can be
 * named differently as evidence grows.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "engine/interface/c/open_trace.h"
#include "platform/log/unified_log.h"
#include "tests/support/unified_log_capture.h"

namespace tessarine::bridge {
namespace {

// The inner call starts with a higher number, the stage arguments and no request, inheriting
// nothing from the outer one. Five lines result: two begins, the inner end, then a reason line and
// the outer end, both from the outer finish.
TEST(OpenTrace, NestedCallsKeepTheOuterTrace) {
    UnifiedLogCapture capture;
    TVMTVCOpenControl outerControl{nullptr, nullptr, "11111111-2222-3333-4444-555555555555", 0, nullptr};
    InstrumentedCall outer("outerStep", &outerControl);
    setOpenStage("key_file_capture");
    uint64_t outerNumber = currentOpenTrace().number;
    {
        InstrumentedCall inner("innerStep", nullptr);
        EXPECT_STREQ(currentOpenTrace().request, "unavailable");
        EXPECT_STREQ(currentOpenTrace().stage, "arguments");
        EXPECT_GT(currentOpenTrace().number, outerNumber);
        inner.finish({0, 0});
    }
    EXPECT_EQ(currentOpenTrace().number, outerNumber);
    EXPECT_STREQ(currentOpenTrace().request, "11111111-2222-3333-4444-555555555555");
    // A failure while capturing a selected factor is blamed on that input.
    outer.finish({1, EIO});
    auto lines = capture.messages();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[1].find("request=unavailable"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("step=innerStep result_domain=0 result_code=0 failure_class=none"), std::string::npos)
        << lines[2];
    EXPECT_NE(lines[3].find("reason=selected_factor_input_failure"), std::string::npos) << lines[3];
    EXPECT_NE(lines[4].find("stage=key_file_capture event=end step=outerStep result_domain=1"), std::string::npos)
        << lines[4];
    EXPECT_NE(lines[4].find("failure_class=io_failure"), std::string::npos);
}

// Evidence is added step by step and never reset, so the order shows precedence. The result {2,
// 14} moves from an unresolved credential to a rejected header, then an unavailable profile, then
// a failure after authentication. An accepted password does not hide the I/O result {2, 18}.
TEST(OpenTrace, FailureClassUsesTheEvidence) {
    OpenTrace trace;
    EXPECT_STREQ(openFailureClass({0, 0}, trace), "none");
    EXPECT_STREQ(openFailureClass({1, ECANCELED}, trace), "cancelled");
    EXPECT_STREQ(openFailureClass({1, ENOMEM}, trace), "allocation_failed");
    EXPECT_STREQ(openFailureClass({2, 14}, trace), "credential_or_protected_header_unresolved");
    EXPECT_STREQ(openFailureClass({2, 15}, trace), "sdk_reported_container_damage");
    EXPECT_STREQ(openFailureClass({2, 12}, trace), "sdk_error_unclassified");
    trace.evidence.headerValidityRejected = 1;
    EXPECT_STREQ(openFailureClass({2, 14}, trace), "sdk_header_validity_rejected");
    trace.evidence.profileUnavailable = 1;
    EXPECT_STREQ(openFailureClass({2, 14}, trace), "declared_profile_unavailable");
    trace.evidence.passwordAccepted = 1;
    EXPECT_STREQ(openFailureClass({2, 14}, trace), "post_authentication_failure");
    EXPECT_STREQ(openFailureClass({2, 18}, trace), "sdk_io_failure");
    // In a capture stage a domain 1 error is blamed on the selected input, but cancellation still
    // wins.
    trace.stage = "backup_capture";
    EXPECT_STREQ(openFailureClass({1, EROFS}, trace), "selected_factor_input_failure");
    EXPECT_STREQ(openFailureClass({1, ECANCELED}, trace), "cancelled");
}

TEST(OpenTrace, RequestTextNeedsAUuid) {
    // Room for the 36 characters of a UUID and the terminating NUL.
    char out[37];
    const char* texts[] = {"0a1b2c3d-4E5F-6789-abcd-ef0123456789", "0a1b2c3d-4E5F-6789-abcd-ef012345678",
                           "0a1b2c3d-4E5F-6789-abcd-ef01234567890", "0a1b2c3d_4E5F-6789-abcd-ef0123456789",
                           "0a1b2c3d-4E5F-6789-abcd-ef012345678g"};
    // The rejected texts are one character short, one too long, with an underscore for a hyphen,
    // and with the non-hex letter g. The accepted text keeps its mixed case. The bound 5 must
    // follow the size of the array.
    for (int i = 0; i < 5; ++i) {
        TVMTVCOpenControl control{nullptr, nullptr, texts[i], 0, nullptr};
        requestTextOf(&control, out);
        EXPECT_STREQ(out, i == 0 ? texts[0] : "unavailable") << texts[i];
    }
    requestTextOf(nullptr, out);
    EXPECT_STREQ(out, "unavailable");
}

}  // namespace
}  // namespace tessarine::bridge
