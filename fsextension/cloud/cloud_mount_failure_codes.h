#pragma once

#include <exception>

#include "cloudcore/records/cloud_mount_records.h"

namespace tessarine {

// The failure code a cloud mount records when its reader cannot be made.
CloudMountFailureCode cloudMountFailureCode(const std::exception_ptr& error);

}  // namespace tessarine
