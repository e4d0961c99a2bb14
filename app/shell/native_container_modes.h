#pragma once

// The front ends of the native container diagnostics: "--audit-native-tvc"
// (the hand-over item audit of one session, from its record on standard
// input) and "--tvc-lifecycle-p4" (the lifecycle test harness). Each gathers
// its input, calls the body and turns the outcome into its output and exit
// status; the caller ends the process with that status.

#include <QCoro/QCoroTask>

#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/command_line_password.h"
#include "base/values/uuid.h"
#include "registry/hand_over_records.h"

namespace tessarine {

inline constexpr std::size_t kNativeAuditInputLimit = 65536;

// Which hand-over items of a session exist, by name
// (SectorProbeRegistry::auditItems). Blocking.
using NativeSessionItemsAudit = std::function<std::map<std::string, bool>(
    const SectorProbeRegistration& registration, const std::optional<SectorProbeBlockIdentity>& identity)>;

// The harness's body: work folder, stage, password, block transport.
using NativeP4Diagnostic =
    std::function<QCoro::Task<void>(std::string root, std::string stage, CommandLinePassword password, bool block)>;

// Reads the session record from `fd` to its end (pieces of at most 4096
// bytes, at most 65536 in all, else POSIX EFBIG), decodes it, and audits the
// registration it names (the retired one when no other is left) with the
// block identity of its transport image. Throws ESTALE for a record or
// registration of another request or no registration, EAGAIN for a
// transport without an image or boot id, the read's, decoder's and audit's
// errors. Blocking; never on the main thread.
std::map<std::string, bool> auditNativeSessionJob(int fd, const Uuid& requestID, const NativeSessionItemsAudit& audit);

// The result as one JSON object, keys sorted, compact.
std::string nativeSessionAuditText(const std::map<std::string, bool>& result);

// "Audit unavailable: domain=<domain> code=<code>" and
// "P4 diagnostic: domain=<domain> code=<code>" for the error a mode ended with.
std::string nativeAuditFailureLine(const std::exception_ptr& error);
std::string nativeP4FailureLine(const std::exception_ptr& error);

// "--audit-native-tvc": prints the result and answers 1 when an item
// exists, else 0; prints the failure line and answers 2 when the job fails.
// Output goes through `print` on a pool thread.
QCoro::Task<int> runNativeSessionAudit(Uuid requestID, NativeSessionItemsAudit audit,
                                       std::function<void(std::string_view)> print, int fd);

// "--tvc-lifecycle-p4": reads the password line from `fd`, runs the harness
// with the root made absolute against the working folder (not normalised:
// the harness refuses a root that is not in standard form); answers 0 when
// it returns, else prints its failure line and answers 1.
QCoro::Task<int> runNativeP4Mode(NativeP4Diagnostic diagnostic, std::string root, std::string stage, bool block,
                                 std::function<void(std::string_view)> print, int fd);

}  // namespace tessarine
