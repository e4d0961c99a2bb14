// The front ends of the native container diagnostics: what the audit reads
// from its session record and hands to the item audit, how results and
// failures become output and statuses, the harness's password line and
// failure line, and the audit mode of the entry linked with the full edition.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include <filesystem>
#include <fstream>

#include "app/shell/native_container_modes.h"
#include "app/volumes/native/native_session_store.h"
#include "base/errors/platform_error.h"
#include "platform/random/random_uuid.h"
#include "tests/app/shell/child_process.h"
#include "tests/support/temporary_folder.h"

namespace tessarine::testing {
namespace {

// Builds a registration owned by the user running the test. Its request id is the caller's while
// its identifier is random, so the two differ and a check on one cannot pass by reading the other.
SectorProbeRegistration auditedRegistration(const Uuid& request) {
    SectorProbeRegistration registration;
    registration.version = 3;
    registration.requestID = request;
    registration.identifier = randomUuid();
    registration.owner = uint32_t(::getuid());
    registration.sourceLength = 1 << 20;
    registration.headerDigest = std::vector<uint8_t>(32, 7);
    // The two bytes spell an empty JSON object.
    registration.geometry = {'{', '}'};
    registration.logicalSize = 512;
    registration.readOnly = true;
    // The start lies 1 before now and the end 300 after the start, so the present moment falls
    // inside the interval, 299 before its end. Both dates follow from one clock reading, which
    // keeps the length exact.
    registration.createdAt = ReferenceDate::now().adding(-1);
    registration.expiresAt = registration.createdAt.adding(300);
    return registration;
}

// The baseline record: the snapshot and the registration inside it name the same request, and no
// transport is set. The tests derive their other records from it by changing one aspect at a time.
NativeSessionSnapshot auditedSnapshot(const Uuid& request) {
    NativeSessionSnapshot snapshot(request, StorageURL::fileURL("/data/c.tvc"));
    snapshot.registration = auditedRegistration(request);
    return snapshot;
}

// The descriptor of a file holding `text` (a pipe would fill up first).
struct AuditInputFile {
    // The destructor body closes the descriptor before this member is destroyed, so the file is no
    // longer held open here when the folder goes.
    TemporaryFolder folder;
    int fd = -1;
    explicit AuditInputFile(const std::string& text) {
        // The stream is a temporary that ends with this statement, so the text is flushed and the
        // file closed before the open below reads it.
        std::ofstream(folder.file("input"), std::ios::binary) << text;
        fd = ::open(folder.file("input").c_str(), O_RDONLY | O_CLOEXEC);
    }
    ~AuditInputFile() { ::close(fd); }
};

// The registration and identity the item audit was given.
struct AuditCall {
    Uuid registration;
    // Empty when the audit was called without a block identity, which differs from an identity
    // whose device name is empty.
    std::optional<SectorProbeBlockIdentity> identity;
};

// What one job led to: the arguments of the item audit if it was reached, and the error if one was
// thrown.
struct JobOutcome {
    std::optional<AuditCall> call;
    std::string error;  // "domain code", empty when none
};

// Runs the job on a file holding the input, with an item audit that notes its arguments and
// reports no items. Only Error is turned into text; another exception type leaves this function
// and fails the test.
JobOutcome runAuditJob(const std::string& input, const Uuid& request) {
    JobOutcome outcome;
    const AuditInputFile file(input);
    try {
        auditNativeSessionJob(
            file.fd, request,
            [&](const SectorProbeRegistration& registration, const std::optional<SectorProbeBlockIdentity>& identity) {
                // The field keeps the registration's request id, not its identifier, because that
                // is what the rows compare with the request asked for.
                outcome.call = AuditCall{registration.requestID, identity};
                return std::map<std::string, bool>{};
            });
    } catch (const Error& error) {
        outcome.error = error.errorDomain() + " " + std::to_string(error.errorCode());
    }
    return outcome;
}

// Yields the same "domain code" form as runAuditJob, so an expected POSIX failure can be compared
// as plain text.
std::string posixErrorFields(int code) { return std::string(kPOSIXErrorDomain) + " " + std::to_string(code); }

TEST(NativeSessionAuditJob, WhatTheRecordHandsToTheItemAudit) {
    const Uuid request = randomUuid();
    const Uuid boot = randomUuid();
    const NativeSessionSnapshot plain = auditedSnapshot(request);
    NativeSessionSnapshot retired = plain;
    // The registration is copied to the retired place before the original is reset; the other
    // order would copy an empty value and make this the same case as a record without a
    // registration.
    retired.retiredRegistration = retired.registration;
    retired.registration.reset();
    NativeSessionSnapshot none = plain;
    none.registration.reset();
    NativeSessionSnapshot foreignRegistration = plain;
    // Only the registration inside names another request here; the snapshot around it still names
    // the right one. The row with a record of another request covers the case where both are
    // foreign.
    foreignRegistration.registration = auditedRegistration(randomUuid());
    NativeSessionSnapshot transported = plain;
    transported.transport =
        NativeTVCTransportState{NativeTVCTransportImage{"/dev/loop7", StorageURL::fileURL("/data/c.tvc"), 42, boot}};
    NativeSessionSnapshot shortDevice = transported;
    // Five characters are dropped from the device text: "/dev/loop7" gives "loop7". "/dev" has
    // only four, and its row expects an empty name rather than a failure.
    shortDevice.transport->image->device = "/dev";
    NativeSessionSnapshot bootless = transported;
    bootless.transport->image->bootSessionUUID.reset();
    NativeSessionSnapshot imageless = plain;
    // A transport that is present but has no image is refused with EAGAIN, while a record with no
    // transport at all is audited without an identity.
    imageless.transport = NativeTVCTransportState{};

    // The padded rows add spaces to this text up to the limit and one byte past it. The text must
    // itself be shorter than the limit, or the unsigned subtraction would wrap to a huge length.
    const std::string encoded = plain.encode();
    // An empty error means that the item audit must be reached; the identity is compared only in
    // those rows.
    struct Row {
        const char* name;
        std::string input;
        std::string error;
        std::optional<SectorProbeBlockIdentity> identity;
    } rows[] = {
        {"the registration, no transport", encoded, "", std::nullopt},
        {"65,536 bytes", encoded + std::string(kNativeAuditInputLimit - encoded.size(), ' '), "", std::nullopt},
        {"65,537 bytes", encoded + std::string(kNativeAuditInputLimit + 1 - encoded.size(), ' '),
         posixErrorFields(EFBIG), std::nullopt},
        {"nothing", "", "NSCocoaErrorDomain 4864", std::nullopt},
        {"the retired registration", retired.encode(), "", std::nullopt},
        {"no registration", none.encode(), posixErrorFields(ESTALE), std::nullopt},
        {"a record of another request", auditedSnapshot(randomUuid()).encode(), posixErrorFields(ESTALE), std::nullopt},
        {"a registration of another request", foreignRegistration.encode(), posixErrorFields(ESTALE), std::nullopt},
        {"a transport image", transported.encode(), "", SectorProbeBlockIdentity{"loop7", 42, boot}},
        {"a device text of four characters", shortDevice.encode(), "", SectorProbeBlockIdentity{"", 42, boot}},
        {"a transport image without boot id", bootless.encode(), posixErrorFields(EAGAIN), std::nullopt},
        {"a transport without image", imageless.encode(), posixErrorFields(EAGAIN), std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const JobOutcome outcome = runAuditJob(row.input, request);
        EXPECT_EQ(outcome.error, row.error);
        // Exactly one of the two must have happened: a refused record may not reach the item
        // audit, and an accepted one must. The assertion ends the whole test, not just the row.
        ASSERT_EQ(outcome.call.has_value(), row.error.empty());
        if (!outcome.call) continue;
        // Holds for the retired registration too, which is handed over in place of the missing
        // current one.
        EXPECT_EQ(outcome.call->registration, request);
        EXPECT_EQ(outcome.call->identity, row.identity);
    }
}

struct ModeRun {
    int status = -1;
    std::vector<std::string> printed;
};

// The input serves only as a switch: empty stays empty, and other text is replaced by a record
// made for the random request used in this run, since a fixed record could not match it.
ModeRun runAuditMode(const std::string& input, std::function<std::map<std::string, bool>()> answer) {
    const Uuid request = randomUuid();
    const AuditInputFile file(input.empty() ? input : auditedSnapshot(request).encode());
    // Shared ownership keeps the list valid for each copy of the print callback, however long the
    // mode keeps it.
    auto printed = std::make_shared<std::vector<std::string>>();
    auto print = [printed](std::string_view line) { printed->emplace_back(line); };
    auto audit = [answer](const SectorProbeRegistration&, const std::optional<SectorProbeBlockIdentity>&) {
        return answer();
    };
    ModeRun run;
    // Blocks until the coroutine has finished, so the input file and the callbacks outlive their
    // use.
    run.status = QCoro::waitFor(runNativeSessionAudit(request, audit, print, file.fd));
    run.printed = *printed;
    return run;
}

// The status is 0 when each item is false, 1 when one is still true, and 2 when no result could be
// obtained. The keys come out in the sorted order of std::map, not in the order the row lists
// them.
TEST(NativeSessionAuditMode, ResultsFailuresAndStatuses) {
    struct Row {
        const char* name;
        std::string input;  // "" for empty input, else the record is made
        std::function<std::map<std::string, bool>()> answer;
        std::string printed;
        int status;
    } rows[] = {
        {"every item gone", "record",
         [] {
             return std::map<std::string, bool>{{"workerReceipt", false}, {"blockBinding", false}, {"intent", false}};
         },
         R"({"blockBinding":false,"intent":false,"workerReceipt":false})", 0},
        {"one item left", "record",
         [] {
             return std::map<std::string, bool>{{"metadata", false}, {"closeReceipt", true}};
         },
         R"({"closeReceipt":true,"metadata":false})", 1},
        {"no record on standard input", "", [] { return std::map<std::string, bool>{}; },
         "Audit unavailable: domain=NSCocoaErrorDomain code=4864", 2},
        {"the item audit fails", "record", []() -> std::map<std::string, bool> { throw PlatformError::posix(EDEADLK); },
         "Audit unavailable: domain=NSPOSIXErrorDomain code=" + std::to_string(EDEADLK), 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ModeRun run = runAuditMode(row.input, row.answer);
        // Comparing whole lists also proves that a single line was printed, and that the text
        // passed to print carries no line break.
        EXPECT_EQ(run.printed, std::vector<std::string>{row.printed});
        EXPECT_EQ(run.status, row.status);
    }
}

struct HarnessCall {
    std::string root, stage, password;
    bool block = false;
};

// The password is the first line without its end, so "secret\r\nrest" gives "secret" and closed
// input gives an empty one. A relative root is put behind the current folder as it stands:
// "work/./x" keeps its "./".
TEST(NativeP4Mode, PasswordLineRootAndFailureLine) {
    struct Row {
        const char* name;
        std::string input;
        std::string root;
        bool block;
        // Null stands for a run that returns normally.
        std::exception_ptr failure;
        HarnessCall expected;
        std::vector<std::string> printed;
        int status;
    } rows[] = {
        {"a run that returns",
         "secret\r\nrest",
         "/var/tmp/TVM-TVC-P4-a",
         true,
         nullptr,
         {"/var/tmp/TVM-TVC-P4-a", "late-cancel", "secret", true},
         {},
         0},
        {"a relative root, input closed",
         "",
         "work/./x",
         false,
         nullptr,
         {std::filesystem::current_path().string() + "/work/./x", "late-cancel", "", false},
         {},
         0},
        {"a run that fails",
         "pw\n",
         "/var/tmp/TVM-TVC-P4-b",
         false,
         std::make_exception_ptr(PlatformError::posix(EPROTO)),
         {"/var/tmp/TVM-TVC-P4-b", "late-cancel", "pw", false},
         {"P4 diagnostic: domain=NSPOSIXErrorDomain code=" + std::to_string(EPROTO)},
         1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const AuditInputFile file(row.input);
        auto call = std::make_shared<HarnessCall>();
        auto printed = std::make_shared<std::vector<std::string>>();
        std::exception_ptr failure = row.failure;
        // A coroutine lambda finds its captures in the closure, not in its own frame, so the
        // closure has to last until the task ends.
        NativeP4Diagnostic diagnostic = [call, failure](std::string root, std::string stage,
                                                        CommandLinePassword password, bool block) -> QCoro::Task<void> {
            *call = {root, stage, std::string(password.text()), block};
            // Thrown after the arguments are noted, so the failing row checks them as well.
            if (failure) std::rethrow_exception(failure);
            co_return;
        };
        const int status = QCoro::waitFor(runNativeP4Mode(
            diagnostic, row.root, "late-cancel", row.block,
            [printed](std::string_view line) { printed->emplace_back(line); }, file.fd));
        // The call starts out with an empty root, so a diagnostic that was not run shows up here.
        EXPECT_EQ(call->root, row.expected.root);
        EXPECT_EQ(call->stage, row.expected.stage);
        EXPECT_EQ(call->password, row.expected.password);
        EXPECT_EQ(call->block, row.expected.block);
        EXPECT_EQ(*printed, row.printed);
        EXPECT_EQ(status, row.status);
    }
}

TEST(NativeSessionAuditMode, FullEditionEntryAuditsTheHandOverStore) {
    // An empty runtime folder for the child keeps sessions of the user running the test out of the
    // result.
    TemporaryFolder runtime;
    ChildOptions options;
    options.environment["XDG_RUNTIME_DIR"] = runtime.path();
    const Uuid request = randomUuid();

    options.standardInput = "";
    const ChildRun empty = runChild(TESSARINE_MOUNT_FULL_EXE, {"--audit-native-tvc", request.text()}, options);
    EXPECT_EQ(empty.standardOutput, "Audit unavailable: domain=NSCocoaErrorDomain code=4864\n");
    EXPECT_EQ(empty.status, 2);

    // A store of the test's own holds nothing of the session.
    options.standardInput = auditedSnapshot(request).encode();
    // The request on the command line and the one in the record must agree, or the audit ends with
    // ESTALE instead of a result.
    const ChildRun audited = runChild(TESSARINE_MOUNT_FULL_EXE, {"--audit-native-tvc", request.text()}, options);
    EXPECT_EQ(audited.standardOutput,
              R"({"blockBinding":false,"closeReceipt":false,"intent":false,"metadata":false,"passwordItem":false,)"
              R"("transportReceipt":false,"workerReceipt":false,"writeFailure":false})"
              "\n")
        << audited.standardError;
    // All eight items are false, which is the case that gives status 0.
    EXPECT_EQ(audited.status, 0);
}

}  // namespace
}  // namespace tessarine::testing
