/*
 * Builds the text of a CloudBackingError from its kind and the fields that kind fills.
 */
#include "fsextension/cloud/cloud_backing_error.h"

#include <cstdio>

namespace tessarine {

std::string CloudBackingError::description() const {
    char number[64];
    switch (kind_) {
        case Kind::timedOut:
            // Six decimals are printed: 30 seconds gives "30.000000 seconds".
            std::snprintf(number, sizeof number, "%lf", seconds_);
            return std::string("The cloud read timed out after ") + number + " seconds.";
        case Kind::invalidByteCount:
            return "The cloud returned " + std::to_string(actual_) + " bytes; " + std::to_string(expected_) +
                   " were required.";
        case Kind::reader:
            return message_;
        case Kind::closed:
            return "The cloud storage reader is closed.";
    }
    // Reached only if kind_ holds none of the four values above.
    return "";
}

}  // namespace tessarine
