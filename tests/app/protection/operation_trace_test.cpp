/*
 * Drives a StorageGuardOperationTrace through its stages and checks that three views of it agree:
 * the samples handed to the observer, the lines in the log, and the flag that says whether the
 * system call was begun. A second test fixes the text form of a Sample, its key order and stage
 * names, by encoding and decoding it. The calls in the first test must stay in the order written,
 * because a failure is reported for the stage entered last and the expected samples are compared
 * as a sequence.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "app/protection/storage_guard_operation_trace.h"
#include "base/errors/cancellation_error.h"
#include "base/errors/platform_error.h"
#include "guard/protocol/guard_json.h"
#include "guard/protocol/operation_failure.h"
#include "platform/log/unified_log.h"
#include "tests/support/unified_log_capture.h"

namespace tessarine {
namespace {

using Stage = StorageGuardOperationTrace::Stage;
using Sample = StorageGuardOperationTrace::Sample;

// A trace whose samples are collected, as the reply-loss self-test does.
struct CollectedTrace {
    // The callback captures this, so the struct must stay where it was built; the mutex already
    // rules out copying and moving it. The trace is declared last so that the members its callback
    // uses exist before it and outlast it.
    std::mutex lock;
    std::vector<Sample> samples;
    StorageGuardOperationTrace trace{[this](const Sample& sample) {
        std::lock_guard hold(lock);
        samples.push_back(sample);
    }};
};

TEST(StorageGuardOperationTrace, StagesSamplesAndTheNamespaceMark) {
    UnifiedLogCapture log;
    CollectedTrace collected;
    auto& trace = collected.trace;
    EXPECT_EQ(trace.stage(), Stage::selection);
    EXPECT_FALSE(trace.attemptedNamespaceChange());

    trace.enter(Stage::authorization);
    trace.enter(Stage::prepare);
    // No stage is passed to fail: it reports the one entered last, so this sample pairs prepare
    // with failed=true.
    trace.fail(std::make_exception_ptr(StorageGuardOperationFailure::unavailable));
    EXPECT_FALSE(trace.attemptedNamespaceChange()) << "failed before the system call";
    trace.enter(Stage::syscall);
    trace.enter(Stage::verify);
    trace.fail(std::make_exception_ptr(PlatformError::posix(EEXIST)));
    // Unlike fail, record names its own stage, so the sample says complete while the trace still
    // stands at verify.
    trace.record(Stage::complete, true, std::make_exception_ptr(CancellationError()));
    EXPECT_TRUE(trace.attemptedNamespaceChange()) << "once the system call began";
    EXPECT_EQ(trace.stage(), Stage::verify) << "recording leaves the stage";

    // The three failures show how an error becomes a domain and code: a guard failure gives its
    // case name after "operation_" with code 0, a POSIX error gives its errno, and a cancellation
    // gives "cancelled" with 0.
    EXPECT_EQ(collected.samples, (std::vector<Sample>{
                                     {Stage::authorization, false, "none", 0},
                                     {Stage::prepare, false, "none", 0},
                                     {Stage::prepare, true, "operation_unavailable", 0},
                                     {Stage::syscall, false, "none", 0},
                                     {Stage::verify, false, "none", 0},
                                     {Stage::verify, true, "NSPOSIXErrorDomain", EEXIST},
                                     {Stage::complete, true, "cancelled", 0},
                                 }));
    // One line is expected for each of the seven samples, in the same order, so lines[2] belongs
    // to the failed prepare.
    const auto lines = log.messages(kGuardManagedOperationCategory);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[2], "Managed action trace=" + trace.id().text() +
                            " stage=prepare failed=true domain=operation_unavailable code=0");
    EXPECT_FALSE(trace.id() == StorageGuardOperationTrace().id()) << "each trace its own identifier";
}

TEST(StorageGuardOperationTrace, SamplesCodeInKeyOrderAndStagesByName) {
    const Sample sample{Stage::refusalInspection, true, "NSPOSIXErrorDomain", EEXIST};
    // Comparing the raw text is what fixes the key order; decoding accepts keys in another order
    // and would not notice a change.
    EXPECT_EQ(encodeJSON(sample).dump(),
              "{\"stage\":\"refusalInspection\",\"failed\":true,\"domain\":\"NSPOSIXErrorDomain\",\"code\":" +
                  std::to_string(EEXIST) + "}");
    // The position in this list is the numeric value of the stage, for example 8 for
    // refusalInspection. A stage inserted into the enum must be inserted here at the same place,
    // and one added at the end goes untested until its name is added.
    const std::string names[] = {"selection",
                                 "resolveTrash",
                                 "capture",
                                 "inspect",
                                 "confirmation",
                                 "authorization",
                                 "challenge",
                                 "prepare",
                                 "refusalInspection",
                                 "syscall",
                                 "verify",
                                 "finishReceipt",
                                 "complete",
                                 "diagnosticCompletionSuppressed"};
    for (size_t index = 0; index < std::size(names); ++index) {
        const Sample entered{Stage(index), false, "none", 0};
        const auto text = encodeGuardRecord(entered);
        EXPECT_EQ(decodeGuardRecord<Sample>(text), entered) << names[index];
        EXPECT_EQ(rawValue(Stage(index)), names[index]);
    }
    auto decoded = [](const std::string& text) {
        return decodeGuardRecord<Sample>(std::vector<uint8_t>(text.begin(), text.end()));
    };
    // Decoding tolerates reordered and unknown keys, but a stage name must match in case and none
    // of the keys checked below may be left out.
    EXPECT_EQ(decoded("{\"code\":0,\"domain\":\"none\",\"failed\":false,\"stage\":\"verify\",\"extra\":1}"),
              (Sample{Stage::verify, false, "none", 0}));
    EXPECT_FALSE(decoded("{\"stage\":\"Verify\",\"failed\":false,\"domain\":\"none\",\"code\":0}"));
    EXPECT_FALSE(decoded("{\"stage\":\"verify\",\"failed\":false,\"domain\":\"none\"}"));
}

}  // namespace
}  // namespace tessarine
