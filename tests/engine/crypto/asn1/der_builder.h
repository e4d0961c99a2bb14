#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

// Hand-built DER for the structures the reference tools do not write.
namespace der_test {

using Bytes = std::vector<uint8_t>;

// One element: tag, definite length (short form, or two bytes), content.
inline Bytes tlv(uint8_t tag, const Bytes& content) {
    Bytes out = {tag};
    const size_t n = content.size();
    if (n < 128) {
        out.push_back(static_cast<uint8_t>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace der_test
