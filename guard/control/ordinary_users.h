#pragma once

#include <cstdint>
#include <string>

namespace tessarine {

// The smallest ordinary user id: `loginDefs`'s UID_MIN, else 1000.
uint32_t ordinaryUserMinimum(const std::string& loginDefs = "/etc/login.defs");

// An ordinary user of this machine: UID_MIN of /etc/login.defs (read once)
// to 2147483646. System accounts and root are never one.
bool isOrdinaryUser(uint32_t uid);

}  // namespace tessarine
