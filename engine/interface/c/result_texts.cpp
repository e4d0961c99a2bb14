#include <cerrno>

#include "engine/interface/c/tvm_tvc.h"

namespace {

const char* posixFailureClass(int32_t code) {
    switch (code) {
        case EPERM:
        case EACCES:
            return "permission_denied";
        case EIO:
            return "io_failure";
        case EBADF:
        case EINVAL:
            return "invalid_input_or_descriptor";
        case ENOMEM:
            return "allocation_failed";
        case EBUSY:
        case EAGAIN:
            return "resource_busy";
        case EROFS:
            return "read_only_source";
        case ENOTSUP:
            return "unsupported";
        case ESTALE:
            return "source_or_factor_changed";
        case ECANCELED:
            return "cancelled";
        default:
            return "posix_error_unclassified";
    }
}

const char* engineFailureClass(int32_t code) {
    switch (code) {
        case 11:
            return "header_format_unrecognized";
        case 13:
            return "unsupported_crypto_profile";
        case 14:
            return "authentication_unconfirmed";
        case 15:
            return "container_damage_reported";
        case 18:
            return "sdk_io_failure";
        case 19:
            return "allocation_failed";
        case 20:
            return "unsupported";
        case 21:
            return "cancelled";
        default:
            return "sdk_error_unclassified";
    }
}

}  // namespace

const char* tvm_tvc_diagnostic_failure_class(TVMTVCResult result) {
    switch (result.domain) {
        case 0:
            return "none";
        case 1:
            return posixFailureClass(result.code);
        case 2:
            return engineFailureClass(result.code);
        case 3:
            return "handler_capability";
        case 4:
            return "decoded_geometry_or_target_rejected";
        case 5:
            return "header_rollback_incomplete";
        case 6:
            return "filesystem";
        default:
            return "unknown_result_domain";
    }
}

int tvm_tvc_probe_invalid_password(TVMTVCResult result) { return result.domain == 2 && result.code == 14; }

const char* tvm_tvc_probe_container_description(int32_t engineCode) {
    static const char* const texts[] = {
        "Unknown container format",
        "Invalid argument",
        "Invalid encryption algorithm",
        "Invalid password",
        "Damaged container file",
        "No space for new password",
        "Last key block left for volume",
        "Container file IO error",
        "No memory",
        "Operation not supported",
        "Canceled",
        "Internal system failure",
        "Object not found",
        "Object already exists",
    };
    if (engineCode < 11 || engineCode > 24) return "Unknown error";
    return texts[engineCode - 11];
}
