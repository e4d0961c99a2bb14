// One hand-over record decoder: any text either fails with the decoding error
// or decodes to a record whose encoding decodes to an equal record and
// encodes to the same text again. Validation must answer without crashing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/errors/platform_error.h"
#include "registry/hand_over_records.h"

namespace fuzz_records {

template <class Record, class Check>
int decodeAndEncode(const uint8_t* data, size_t size, Check check) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Record record;
    try {
        record = Record::decode(text);
    } catch (const tessarine::RecordDecodingError&) {
        return 0;
    }
    const std::string encoded = record.encode();
    const Record again = Record::decode(encoded);
    if (!(again == record) || again.encode() != encoded) abort();
    try {
        check(record);
    } catch (const tessarine::PlatformError&) {
    }
    return 0;
}

}  // namespace fuzz_records
