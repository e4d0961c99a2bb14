#pragma once

// The JSON values of hand-over records: the shared strict readers, and the
// dates the records carry.

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/values/strict_json.h"
#include "registry/reference_date.h"

namespace tessarine::recordjson {

using namespace strictjson;

template <class Json>
ReferenceDate dateField(const Json& object, const char* key) {
    const Json& value = require(object, key);
    if (!value.is_number()) fail(key, "is not a number");
    const double seconds = value.template get<double>();
    if (!std::isfinite(seconds)) fail(key, "is not a finite number");
    return {seconds};
}

}  // namespace tessarine::recordjson
