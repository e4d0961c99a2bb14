/*
 * Runs two native container checks for the command line and turns each into an exit status. The
 * audit reads a session snapshot from a descriptor, verifies that it belongs to the request and
 * asks the given audit which items exist; the P4 mode reads a password line and hands it to the
 * given diagnostic. Reading, auditing and printing run on the blocking-work pool, and a failure
 * caught from the audit or the diagnostic becomes one printed line.
 */
#include "app/shell/native_container_modes.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/runtime/blocking_work.h"
#include "app/volumes/native/native_session_store.h"
#include "base/errors/platform_error.h"
#include "platform/files/system_files.h"

namespace tessarine {
namespace {

[[noreturn]] void failNativeMode(int code) { throw PlatformError::posix(code); }

std::string readAuditInput(int fd) {
    std::string collected;
    if (!readToEnd(fd, collected, kNativeAuditInputLimit)) failNativeMode(errno);
    return collected;
}

QCoro::Task<void> printOnPool(const std::function<void(std::string_view)>& print, std::string text) {
    // print is a reference, so the closure takes a copy and does not depend on the caller's object
    // while it runs on the pool.
    auto printing = [print, text = std::move(text)] { print(text); };
    auto work = runBlockingWork(WorkPriority::userInitiated, std::move(printing));
    co_await std::move(work);
}

}  // namespace

std::map<std::string, bool> auditNativeSessionJob(int fd, const Uuid& requestID, const NativeSessionItemsAudit& audit) {
    const NativeSessionSnapshot snapshot = NativeSessionSnapshot::decode(readAuditInput(fd));
    if (snapshot.requestID != requestID) failNativeMode(ESTALE);
    // The retired registration is used only when there is no current one. The id must match on the
    // snapshot and again on the registration chosen here; having neither registration also ends in
    // ESTALE.
    const std::optional<SectorProbeRegistration>& registration =
        snapshot.registration ? snapshot.registration : snapshot.retiredRegistration;
    if (!registration || registration->requestID != requestID) failNativeMode(ESTALE);

    std::optional<SectorProbeBlockIdentity> identity;
    // With no transport the audit gets no identity. With one, an image and its boot session are
    // required, else EAGAIN. "/dev/sda" gives "sda"; a text under five characters gives an empty
    // name, as substr(5) would throw on it.
    if (snapshot.transport) {
        const std::optional<NativeTVCTransportImage>& image = snapshot.transport->image;
        if (!image || !image->bootSessionUUID) failNativeMode(EAGAIN);
        // The device text without its "/dev/" prefix.
        identity = SectorProbeBlockIdentity{image->device.size() < 5 ? std::string() : image->device.substr(5),
                                            image->registryEntryID, *image->bootSessionUUID};
    }
    return audit(*registration, identity);
}

std::string nativeSessionAuditText(const std::map<std::string, bool>& result) {
    // std::map keeps its keys sorted, and so does the object made of it.
    return nlohmann::json(result).dump();
}

std::string nativeAuditFailureLine(const std::exception_ptr& error) {
    return "Audit unavailable: " + errorDomainAndCode(error);
}

std::string nativeP4FailureLine(const std::exception_ptr& error) {
    return "P4 diagnostic: " + errorDomainAndCode(error);
}

QCoro::Task<int> runNativeSessionAudit(Uuid requestID, NativeSessionItemsAudit audit,
                                       std::function<void(std::string_view)> print, int fd) {
    std::exception_ptr failure;
    // 2 stands until the result has been printed, so a failure in the audit or in its printing
    // ends with 2. After that, 0 means no item exists and 1 that at least one does.
    int status = 2;
    try {
        auto job = [fd, requestID, audit = std::move(audit)] { return auditNativeSessionJob(fd, requestID, audit); };
        auto auditing = runBlockingWork(WorkPriority::userInitiated, std::move(job));
        const std::map<std::string, bool> result = co_await std::move(auditing);
        auto printing = printOnPool(print, nativeSessionAuditText(result));
        co_await std::move(printing);
        status = 0;
        for (const auto& [name, exists] : result)
            if (exists) status = 1;
    } catch (...) {
        failure = std::current_exception();
    }
    // A catch block cannot co_await, so the saved failure is printed here.
    if (failure) {
        auto printing = printOnPool(print, nativeAuditFailureLine(failure));
        co_await std::move(printing);
    }
    co_return status;
}

QCoro::Task<int> runNativeP4Mode(NativeP4Diagnostic diagnostic, std::string root, std::string stage, bool block,
                                 std::function<void(std::string_view)> print, int fd) {
    auto read = [fd] { return readPasswordLine(fd); };
    auto reading = runBlockingWork(WorkPriority::userInitiated, std::move(read));
    CommandLinePassword password = co_await std::move(reading);
    // A relative root is put under the working directory: in /home/u, "vol" becomes "/home/u/vol".
    // getcwd allocates the text itself when given null, hence the free.
    if (root.empty() || root.front() != '/') {
        char* folder = ::getcwd(nullptr, 0);
        root = std::string(folder ? folder : "") + "/" + root;
        std::free(folder);
    }
    std::exception_ptr failure;
    try {
        auto running = diagnostic(std::move(root), std::move(stage), std::move(password), block);
        co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return 0;
    auto printing = printOnPool(print, nativeP4FailureLine(failure));
    co_await std::move(printing);
    co_return 1;
}

}  // namespace tessarine
