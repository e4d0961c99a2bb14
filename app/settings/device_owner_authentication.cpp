/*
 * Runs pkcheck for this process and turns its exit status into a plain return or an exception.
 * authenticate() hands authenticateBlocking() to the worker pool; that gathers the program's path,
 * the process subject and a memory file for error text before it launches anything, and lacking
 * one of them throws the unavailable error. Only exit status 0 returns normally.
 * isAuthenticationCancellation() then tells a dismissed prompt from a real failure.
 */
#include "app/settings/device_owner_authentication.h"

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "app/runtime/blocking_work.h"
#include "app/volumes/volume_texts.h"
#include "base/errors/cancellation_error.h"
#include "base/errors/platform_error.h"
#include "platform/files/system_files.h"
#include "platform/files/unique_fd.h"
#include "platform/process/program_search.h"
#include "platform/process/run_process.h"

namespace tessarine {
namespace {

constexpr std::chrono::minutes kLongestAuthentication{5};
constexpr size_t kKeptErrorBytes = 64 * 1024;

// pkcheck's exit statuses.
constexpr int kAuthorized = 0;
constexpr int kNotAuthorized = 1;
constexpr int kNoAgent = 2;
constexpr int kDismissed = 3;
constexpr int kCheckFailed = 127;

// "<pid>,<start time>,<uid>": the start time keeps a reused process number
// from standing for this process.
std::optional<std::string> ownProcessSubject() {
    const std::optional<std::string> stat = readSystemFile("/proc/self/stat", 4096);
    if (!stat) return std::nullopt;
    // The process name stands in parentheses and may itself hold spaces or ")", so only the last
    // ")" marks its end. In "42 (a) b) S 1 ..." the fields after the name start at "S".
    const size_t nameEnd = stat->rfind(')');
    if (nameEnd == std::string::npos) return std::nullopt;
    // After the name come the state (field 3) and so on; the start time is field 22.
    size_t position = nameEnd + 1;
    std::string field;
    for (int index = 3; index <= 22; ++index) {
        while (position < stat->size() && (*stat)[position] == ' ') ++position;
        const size_t end = stat->find(' ', position);
        // The text may run out only at field 22 itself; earlier, the start time is not there.
        if (end == std::string::npos && index < 22) return std::nullopt;
        field = stat->substr(position, end - position);
        position = end;
    }
    // The value becomes one part of a comma-separated subject, so anything but plain digits is
    // refused.
    if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::to_string(::getpid()) + "," + field + "," + std::to_string(::getuid());
}

std::optional<std::string> firstLine(int fd) {
    std::string text;
    // Rewinds first, because writing leaves the file offset at the end of the text.
    if (::lseek(fd, 0, SEEK_SET) != 0 || !readToEnd(fd, text, kKeptErrorBytes)) return std::nullopt;
    // Without a newline, end is npos and substr takes the whole text. A blank first line gives
    // none, even when more text follows.
    const size_t end = text.find('\n');
    std::string line = trimUnicodeWhitespace(text.substr(0, end));
    if (line.empty()) return std::nullopt;
    return line;
}

}  // namespace

std::string DeviceOwnerAuthenticationError::description() const {
    if (message_) return *message_;
    return std::string(localizedVolumeText(kind_ == Kind::unavailable ? "macOS user authentication is unavailable."
                                                                      : "macOS could not verify the current user."));
}

void authenticateBlocking(const std::string& reason) {
    const std::optional<std::string> pkcheck = programOnPath("pkcheck");
    if (!pkcheck) throw DeviceOwnerAuthenticationError::unavailable(std::nullopt);
    const std::optional<std::string> subject = ownProcessSubject();
    if (!subject) throw DeviceOwnerAuthenticationError::unavailable(std::nullopt);
    // An anonymous memory file, so the error text can be read back after pkcheck ends without a
    // file on disk.
    const UniqueFd errors(::memfd_create("pkcheck-errors", MFD_CLOEXEC));
    if (errors.get() < 0) throw DeviceOwnerAuthenticationError::unavailable(std::nullopt);
    const std::vector<std::string> arguments = {"--action-id",
                                                kRemoveSavedPasswordAction,
                                                "--process",
                                                *subject,
                                                "--allow-user-interaction",
                                                "--detail",
                                                "reason",
                                                reason};
    const ProcessResult result =
        runProcess(*pkcheck, arguments, std::chrono::duration<double>(kLongestAuthentication), errors.get());
    // Tested before `exited`, so a failed launch is reported as unavailable and not as a refusal.
    // Past both tests the status is an exit status, which the switch relies on.
    if (result.status == ProcessResult::kLaunchFailed) throw DeviceOwnerAuthenticationError::unavailable(std::nullopt);
    if (!result.exited) throw DeviceOwnerAuthenticationError::rejected();
    switch (result.status) {
        case kAuthorized:
            return;
        // Thrown with the domain and code that isAuthenticationCancellation() looks for; a
        // rejected error here would make it answer false.
        case kDismissed:
            throw PlatformError(kLocalAuthenticationErrorDomain, kAuthenticationUserCancel,
                                "Authentication was canceled by the user.");
        case kNoAgent:
        case kCheckFailed:
            // Without a usable line the message stays empty, and description() falls back to the
            // fixed text of the kind.
            throw DeviceOwnerAuthenticationError::unavailable(firstLine(errors.get()));
        case kNotAuthorized:
        // A status that is not listed counts as a refusal, so only kAuthorized lets the caller go
        // on.
        default:
            throw DeviceOwnerAuthenticationError::rejected();
    }
}

QCoro::Task<void> authenticate(std::string reason) {
    // The lambda owns the text, so the work on the pool does not depend on the caller's string.
    auto check = [reason = std::move(reason)] { authenticateBlocking(reason); };
    co_await runBlockingWork(WorkPriority::userInitiated, check);
}

bool isAuthenticationCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (const Error& platform) {
        // The codes count only within this domain: -2 here is a dismissed prompt, while -2 from
        // another domain is an ordinary failure.
        if (platform.errorDomain() != kLocalAuthenticationErrorDomain) return false;
        const int code = platform.errorCode();
        return code == kAuthenticationUserCancel || code == kAuthenticationSystemCancel ||
               code == kAuthenticationAppCancel;
    } catch (...) {
        return false;
    }
}

}  // namespace tessarine
