/*
 * Reads the lowest ordinary uid from the login settings and tests uids against it.
 */
#include "guard/control/ordinary_users.h"

#include <fstream>
#include <sstream>

namespace tessarine {

uint32_t ordinaryUserMinimum(const std::string& loginDefs) {
    std::ifstream file(loginDefs);
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string key;
        uint64_t value = 0;
        // A commented, non-numeric or too large entry is passed over and the search goes on; "-5"
        // wraps to a huge unsigned value and fails the limit.
        if (fields >> key && key == "UID_MIN" && fields >> value && value <= 2147483646u)
            return static_cast<uint32_t>(value);
    }
    return 1000;
}

bool isOrdinaryUser(uint32_t uid) {
    static const uint32_t minimum = ordinaryUserMinimum();
    return uid >= minimum && uid <= 2147483646u;
}

}  // namespace tessarine
