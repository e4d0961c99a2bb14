#pragma once

// The two closing alerts of a diagnostic report export.

#include <exception>

#include "app/runtime/alert_content.h"

namespace tessarine {

// "Send to Ombrix Support…" (with a mail service only), "Show in File
// Manager", "Done".
AlertContent diagnosticExportSuccessAlert(bool withMail);
// The fixed message; the error's description (and its suggestion) below it.
AlertContent diagnosticExportFailureAlert(const std::exception& error);

}  // namespace tessarine
