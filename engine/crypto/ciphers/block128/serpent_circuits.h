#pragma once

// The Serpent S-boxes as bitsliced circuits: each box a short sequence of
// Boolean gates on whole words. The gate lists came from a randomised greedy
// search over the box tables; the compiler checks every one against its
// table, so a wrong gate cannot build.

#include <cstddef>
#include <cstdint>

namespace {
namespace serpent_lanes {

// The eight 4-bit S-boxes.
constexpr uint8_t kBoxes[8][16] = {
    {3, 8, 15, 1, 10, 6, 5, 11, 14, 13, 4, 2, 7, 0, 9, 12}, {15, 12, 2, 7, 9, 0, 5, 10, 1, 11, 14, 8, 6, 13, 3, 4},
    {8, 6, 7, 9, 3, 12, 10, 15, 13, 1, 14, 4, 0, 11, 5, 2}, {0, 15, 11, 8, 12, 9, 6, 3, 13, 1, 2, 4, 10, 7, 5, 14},
    {1, 15, 8, 3, 12, 0, 11, 6, 2, 5, 4, 10, 9, 14, 7, 13}, {15, 5, 2, 11, 4, 10, 9, 12, 0, 3, 14, 8, 13, 6, 7, 1},
    {7, 2, 12, 5, 8, 4, 6, 11, 14, 9, 1, 15, 13, 3, 10, 0}, {1, 13, 15, 0, 14, 8, 2, 11, 7, 4, 12, 10, 9, 3, 5, 6},
};

// Gates of the instructions every vector unit has (kAndNot: ~a & b, one
// instruction; kNot: ~a, an XOR with all ones).
enum : uint8_t { kAnd, kOr, kXor, kAndNot, kNot };

struct SerpentGate {
    uint8_t op, a, b;
};

// Signals 0-3 are the input words (0 the least significant bit of each
// nibble); gate g makes signal 4 + g from two earlier ones; out names the
// signals that are the output words.
struct SerpentCircuit {
    size_t size;
    SerpentGate gates[24];
    uint8_t out[4];
};

// Boxes 0-7, then their inverses as 8-15.
constexpr SerpentCircuit kSerpentCircuits[16] = {
    // clang-format off
    {17,  // box 0
     {{kOr, 0, 3}, {kXor, 2, 4}, {kXor, 1, 5}, {kNot, 1, 1}, {kXor, 3, 6}, {kXor, 0, 8},
      {kAndNot, 9, 7}, {kXor, 3, 10}, {kAndNot, 9, 6}, {kXor, 6, 11}, {kOr, 12, 13}, {kXor, 5, 14},
      {kAndNot, 6, 9}, {kAndNot, 11, 5}, {kXor, 9, 17}, {kAndNot, 15, 16}, {kXor, 13, 19}},
     {15, 20, 18, 6}},
    {17,  // box 1
     {{kOr, 0, 1}, {kXor, 1, 2}, {kXor, 0, 1}, {kXor, 0, 2}, {kNot, 3, 3}, {kXor, 7, 8},
      {kXor, 4, 9}, {kAndNot, 3, 6}, {kXor, 1, 11}, {kAndNot, 5, 12}, {kXor, 9, 12}, {kXor, 13, 14},
      {kXor, 7, 13}, {kXor, 10, 16}, {kAndNot, 17, 15}, {kXor, 12, 18}, {kNot, 19, 19}},
     {20, 15, 10, 17}},
    {15,  // box 2
     {{kAndNot, 0, 2}, {kXor, 1, 4}, {kXor, 3, 5}, {kXor, 0, 6}, {kOr, 0, 3}, {kAndNot, 6, 8},
      {kAnd, 1, 7}, {kXor, 9, 10}, {kXor, 2, 11}, {kXor, 1, 8}, {kAndNot, 12, 13}, {kXor, 7, 14},
      {kNot, 15, 15}, {kXor, 12, 15}, {kXor, 13, 17}},
     {6, 12, 18, 16}},
    {16,  // box 3
     {{kXor, 0, 1}, {kAnd, 1, 3}, {kXor, 2, 3}, {kOr, 0, 5}, {kOr, 2, 4}, {kXor, 1, 8},
      {kAndNot, 9, 6}, {kXor, 4, 10}, {kAnd, 7, 8}, {kXor, 6, 12}, {kXor, 0, 13}, {kAndNot, 10, 14},
      {kAndNot, 15, 8}, {kAnd, 3, 4}, {kXor, 14, 17}, {kXor, 16, 18}},
     {11, 16, 13, 19}},
    {15,  // box 4
     {{kAnd, 0, 3}, {kXor, 2, 4}, {kXor, 0, 5}, {kXor, 3, 5}, {kAndNot, 7, 1}, {kXor, 6, 8},
      {kAnd, 1, 9}, {kXor, 7, 10}, {kNot, 11, 11}, {kOr, 7, 9}, {kAndNot, 5, 13}, {kXor, 1, 14},
      {kAndNot, 15, 11}, {kXor, 0, 16}, {kXor, 8, 17}},
     {12, 15, 18, 9}},
    {16,  // box 5
     {{kXor, 0, 3}, {kNot, 1, 1}, {kXor, 4, 5}, {kAnd, 0, 5}, {kAndNot, 3, 6}, {kXor, 2, 7},
      {kXor, 8, 9}, {kXor, 1, 8}, {kAndNot, 11, 10}, {kXor, 6, 12}, {kAndNot, 3, 9}, {kXor, 0, 14},
      {kXor, 11, 15}, {kAnd, 6, 13}, {kXor, 9, 17}, {kXor, 0, 18}},
     {10, 16, 13, 19}},
    {16,  // box 6
     {{kNot, 1, 1}, {kAnd, 0, 3}, {kXor, 2, 5}, {kXor, 4, 6}, {kXor, 0, 3}, {kAndNot, 8, 7},
      {kOr, 1, 5}, {kXor, 0, 9}, {kAndNot, 11, 6}, {kAndNot, 6, 11}, {kXor, 8, 12}, {kXor, 4, 14},
      {kXor, 1, 13}, {kXor, 8, 16}, {kAndNot, 15, 17}, {kXor, 6, 18}},
     {15, 7, 17, 19}},
    {17,  // box 7
     {{kXor, 1, 2}, {kOr, 2, 3}, {kXor, 0, 4}, {kAnd, 0, 6}, {kAndNot, 1, 2}, {kXor, 3, 8},
      {kXor, 0, 9}, {kAnd, 0, 10}, {kXor, 4, 11}, {kXor, 5, 6}, {kAnd, 12, 13}, {kXor, 9, 14},
      {kAndNot, 7, 10}, {kXor, 1, 16}, {kNot, 16, 16}, {kAndNot, 15, 18}, {kXor, 13, 19}},
     {20, 17, 15, 12}},
    {16,  // box 0, inverse
     {{kAndNot, 3, 0}, {kAnd, 1, 2}, {kNot, 5, 5}, {kXor, 0, 1}, {kXor, 0, 6}, {kAndNot, 1, 8},
      {kXor, 2, 9}, {kXor, 3, 10}, {kAndNot, 7, 11}, {kAndNot, 12, 3}, {kXor, 8, 13}, {kOr, 7, 13},
      {kXor, 5, 11}, {kXor, 15, 16}, {kOr, 14, 17}, {kXor, 10, 18}},
     {17, 19, 11, 14}},
    {16,  // box 1, inverse
     {{kAndNot, 1, 3}, {kXor, 0, 4}, {kXor, 2, 5}, {kNot, 5, 5}, {kAnd, 0, 2}, {kXor, 3, 8},
      {kXor, 1, 8}, {kXor, 2, 9}, {kAndNot, 11, 10}, {kXor, 7, 12}, {kAndNot, 1, 13}, {kXor, 9, 14},
      {kAndNot, 12, 15}, {kXor, 0, 11}, {kAnd, 15, 17}, {kOr, 12, 18}},
     {16, 19, 13, 6}},
    {16,  // box 2, inverse
     {{kAnd, 2, 3}, {kXor, 1, 2}, {kOr, 0, 4}, {kOr, 1, 3}, {kAnd, 6, 7}, {kXor, 5, 8},
      {kAndNot, 1, 2}, {kXor, 0, 7}, {kXor, 10, 11}, {kXor, 3, 12}, {kXor, 9, 11}, {kXor, 4, 14},
      {kNot, 15, 15}, {kAndNot, 13, 16}, {kXor, 9, 17}, {kXor, 0, 18}},
     {13, 9, 16, 19}},
    {15,  // box 3, inverse
     {{kXor, 1, 3}, {kXor, 1, 2}, {kAnd, 4, 5}, {kXor, 0, 6}, {kOr, 3, 5}, {kOr, 3, 7},
      {kXor, 5, 9}, {kAndNot, 1, 10}, {kOr, 7, 11}, {kXor, 3, 12}, {kAndNot, 13, 4}, {kOr, 10, 14},
      {kXor, 7, 15}, {kAnd, 7, 8}, {kXor, 1, 17}},
     {10, 16, 18, 13}},
    {15,  // box 4, inverse
     {{kOr, 0, 1}, {kXor, 2, 4}, {kAnd, 0, 5}, {kXor, 3, 5}, {kAndNot, 6, 7}, {kXor, 1, 8},
      {kAnd, 3, 9}, {kXor, 0, 10}, {kXor, 7, 11}, {kAnd, 9, 11}, {kNot, 13, 13}, {kXor, 5, 14},
      {kNot, 12, 12}, {kOr, 15, 16}, {kXor, 11, 17}},
     {15, 9, 18, 12}},
    {16,  // box 5, inverse
     {{kAndNot, 1, 2}, {kXor, 0, 3}, {kXor, 4, 5}, {kAnd, 1, 3}, {kOr, 6, 7}, {kXor, 2, 8},
      {kAndNot, 6, 0}, {kXor, 1, 10}, {kXor, 9, 11}, {kOr, 0, 12}, {kXor, 6, 13}, {kNot, 14, 14},
      {kAndNot, 11, 13}, {kAndNot, 10, 2}, {kXor, 16, 17}, {kXor, 3, 18}},
     {9, 12, 19, 15}},
    {16,  // box 6, inverse
     {{kAndNot, 2, 3}, {kOr, 0, 1}, {kAndNot, 0, 2}, {kXor, 3, 6}, {kXor, 1, 7}, {kNot, 8, 8},
      {kOr, 1, 9}, {kAndNot, 7, 5}, {kXor, 2, 11}, {kAndNot, 12, 10}, {kXor, 0, 13}, {kAnd, 7, 14},
      {kXor, 9, 12}, {kXor, 15, 16}, {kAnd, 14, 17}, {kXor, 7, 18}},
     {17, 9, 19, 14}},
    {17,  // box 7, inverse
     {{kNot, 0, 0}, {kAndNot, 3, 4}, {kXor, 2, 5}, {kOr, 2, 3}, {kAndNot, 2, 5}, {kAnd, 1, 7},
      {kAnd, 0, 3}, {kXor, 7, 10}, {kAndNot, 10, 6}, {kXor, 9, 12}, {kOr, 1, 11}, {kXor, 6, 14},
      {kAndNot, 11, 15}, {kXor, 3, 16}, {kXor, 13, 17}, {kAndNot, 13, 17}, {kXor, 11, 19}},
     {15, 13, 18, 20}},
    // clang-format on
};

// Runs every circuit on the truth tables of its inputs (bit v of word i is bit
// i of input v) and compares each output with the box table's.
constexpr bool circuitsComputeTheBoxes() {
    for (int box = 0; box < 16; ++box) {
        uint8_t table[16]{};
        for (int v = 0; v < 16; ++v) {
            if (box < 8)
                table[v] = kBoxes[box][v];
            else
                table[kBoxes[box - 8][v]] = uint8_t(v);
        }
        const SerpentCircuit& c = kSerpentCircuits[box];
        uint16_t s[4 + 24] = {0xAAAA, 0xCCCC, 0xF0F0, 0xFF00};
        for (size_t g = 0; g < c.size; ++g) {
            const SerpentGate& gate = c.gates[g];
            if (gate.a >= 4 + g || gate.b >= 4 + g) return false;
            const uint16_t a = s[gate.a], b = s[gate.b];
            s[4 + g] = gate.op == kAnd      ? a & b
                       : gate.op == kOr     ? a | b
                       : gate.op == kXor    ? a ^ b
                       : gate.op == kAndNot ? uint16_t(~a & b)
                                            : uint16_t(~a);
        }
        for (int bit = 0; bit < 4; ++bit) {
            if (c.out[bit] >= 4 + c.size) return false;
            for (int v = 0; v < 16; ++v)
                if (((s[c.out[bit]] >> v) & 1) != ((table[v] >> bit) & 1)) return false;
        }
    }
    return true;
}

static_assert(circuitsComputeTheBoxes(), "a circuit differs from its S-box");

}  // namespace serpent_lanes
}  // namespace
