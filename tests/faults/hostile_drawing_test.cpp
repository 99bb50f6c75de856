// Hostile drawing calls in every test run: a seeded batch of random inputs through the fuzz target's decoder, and
// the inputs that the fuzzing found to fault, each kept as the bytes that showed it.
#include "faults/hostile_drawing.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

TEST(HostileDrawing, RandomCallsEndInAPageOrAnErrorAndGiveEverythingBack) {
    std::mt19937 random(2026);
    for (int run = 0; run < 300; ++run) {
        std::vector<uint8_t> bytes(4 + random() % 600);
        for (uint8_t& b : bytes) b = uint8_t(random());
        ASSERT_TRUE(faults::run_hostile_drawing(bytes.data(), bytes.size())) << "run " << run << " kept memory";
    }
}

// What the fuzzing found, each as the bytes that showed it.
struct Finding {
    const char* what;
    std::vector<uint8_t> bytes;
};

const Finding kFindings[] = {
    {"a face of no width, rendered", {0x02, 0x08}},
    {"stroked text through a font without the fixed-format call",
     {0x0a, 0x26, 0xfa, 0xff, 0x93, 0x93, 0x6c, 0x6c, 0x6c, 0x6c, 0x6c,
      0x6c, 0x6c, 0x2f, 0x6c, 0x6c, 0x6c, 0x6c, 0x6c, 0x01, 0x26}},
    {"an image placed beyond 32 bits of lines",
     {0x00, 0x00, 0x02, 0x04, 0x40, 0x35, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0xfc, 0xff, 0xc3, 0xc4, 0x84, 0x5b, 0x0a, 0x0a, 0x27, 0x27, 0x16, 0x00}},
    {"an image whose rescaling would take its matrix past every finite number",
     {0x05, 0x00, 0x01, 0x01, 0xeb, 0x60, 0x00, 0xfd, 0xeb, 0x60, 0x10, 0xef, 0x00, 0xd8, 0x3b, 0x00, 0x00, 0xc4,
      0x84, 0x5b, 0xc7, 0xc4, 0x07, 0xd5, 0x3b, 0x3b, 0xbf, 0x7e, 0x00, 0xd8, 0x3b, 0x00, 0x00, 0xcc, 0xc4}},
};

TEST(HostileDrawing, WhatFuzzingFoundEndsInAPageOrAnError) {
    for (const Finding& finding : kFindings)
        EXPECT_TRUE(faults::run_hostile_drawing(finding.bytes.data(), finding.bytes.size())) << finding.what;
}

}  // namespace
