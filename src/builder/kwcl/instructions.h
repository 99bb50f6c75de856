// The instruction words of the raster hardware's command list: 32-bit little-endian words, each instruction a first
// word that carries its opcode in the low bits and the words that follow it. Everything here is a wire format, so
// every field is a shift and a mask of its own, and the tests read jobs back with the same layouts.
#pragma once

#include <cstdint>

namespace velk::cl {

enum Opcode : uint32_t {
    kNoop = 1,
    kSetReg = 2,
    kLoadData = 3,
    kLoadFill = 4,
    kDecompress = 5,
    kLear = 6,
    kRenderStyle = 10,
    kGoto = 11,
    kCompress = 13,
    kEndJob = 15,
    kFrame = 0x18,
};

// A continuation piece of a LEAR: the first part of a node's edge records that fills a block.
inline constexpr uint32_t kLearContinuation = 0x80;
inline constexpr uint32_t kLearMaxLines = 0xFFFFFF;

inline constexpr uint32_t kSetRegWords = 3;
inline constexpr uint32_t kLoadDataWords = 3;
inline constexpr uint32_t kLearWords = 2;
inline constexpr uint32_t kRenderStyleWords = 4;
inline constexpr uint32_t kGotoWords = 2;
inline constexpr uint32_t kFrameWords = 2;

// Decompression and compression data begin on a 4-word (16-byte) boundary.
inline constexpr uint32_t kDataAlignmentWords = 4;

// SET_REG: bits 0-3 the opcode, 4-19 the register, 31 the flag; then the value and the mask.
constexpr uint32_t set_reg(uint32_t register_number, uint32_t flag) {
    return kSetReg | (register_number & 0xFFFF) << 4 | (flag & 1) << 31;
}
constexpr uint32_t set_reg_register(uint32_t w0) {
    return w0 >> 4 & 0xFFFF;
}
constexpr uint32_t set_reg_flag(uint32_t w0) {
    return w0 >> 31;
}

// LOAD_DATA: bits 4-7 the type, 8-31 the id; then two data words.
constexpr uint32_t load_data(uint32_t type, uint32_t id) {
    return kLoadData | (type & 0xF) << 4 | (id & 0xFFFFFF) << 8;
}

// LOAD_FILL: bits 4-11 the length in bytes, 12-31 the id; then the fill bytes.
constexpr uint32_t load_fill(uint32_t length, uint32_t id) {
    return kLoadFill | (length & 0xFF) << 4 | (id & 0xFFFFF) << 12;
}

// DECOMPRESS: bits 4-15 the data length in bytes, 16-30 the id, 31 set when data follow.
constexpr uint32_t decompress(uint32_t length, uint32_t id, bool with_data) {
    return kDecompress | (length & 0xFFF) << 4 | (id & 0x7FFF) << 16 | uint32_t{with_data} << 31;
}
constexpr uint32_t decompress_length(uint32_t w0) {
    return w0 >> 4 & 0xFFF;
}
constexpr uint32_t decompress_id(uint32_t w0) {
    return w0 >> 16 & 0x7FFF;
}

// COMPRESS: bits 4-15 the data length in bytes.
constexpr uint32_t compress(uint32_t length) {
    return kCompress | (length & 0xFFF) << 4;
}

// LEAR: bits 0-7 the opcode (with the continuation bit), 8-31 the scanline count; then the byte count of the edge
// records that follow.
constexpr uint32_t lear(uint32_t lines, bool continuation) {
    return (kLear | (continuation ? kLearContinuation : 0)) | (lines & kLearMaxLines) << 8;
}
constexpr uint32_t lear_lines(uint32_t w0) {
    return w0 >> 8;
}

// RENDER_STYLE's last two words: the page width split over both, then the height.
constexpr uint32_t render_style_w2(uint32_t width) {
    return (width & 0xFFFF) << 16;
}
constexpr uint32_t render_style_w3(uint32_t width, uint32_t height) {
    return (width >> 16 & 0xF) | (height & 0xFFFFF) << 8;
}

// FRAME's first word.
struct FrameFields {
    bool first_argument;
    bool first_of_job;  // the first FRAME of a job or joblet
    bool end_frame;
    uint32_t attribute_setting;  // the list's copy of the configuration's attribute setting
    uint32_t render_mode;        // 0 to 11
    uint32_t background;         // 4 bits
    bool layer;                  // a later layer's page, outside the recovery joblet
};

constexpr uint32_t frame(const FrameFields& f) {
    return kFrame | uint32_t{f.first_argument} << 8 | uint32_t{f.first_of_job} << 9 | uint32_t{f.end_frame} << 10 |
           uint32_t{f.first_of_job} << 11 | (f.attribute_setting & 7) << 12 | (f.render_mode & 0xF) << 16 | 1u << 20 |
           (f.background & 0xF) << 22 | uint32_t{f.layer} << 26 | 1u << 28;
}

// The background code: white of the render space, or transparent.
constexpr uint32_t frame_background(bool subtractive, bool transparent) {
    if (transparent) return subtractive ? 0x0 : 0x5;
    return subtractive ? 0xA : 0xF;
}

static_assert(set_reg(0x5008, 1) == 0x80050082);
static_assert(lear(5, false) == 0x506 && lear(1, true) == 0x186);
static_assert(decompress(32, 1, true) == 0x80010205);
static_assert(frame({true, true, false, 0, 0, 0xF, false}) == 0x13D00B18);

// Registers of the job.
enum Register : uint32_t {
    kRegLevelStates = 0x28FD,
    kRegLevelFills = 0x2E7C,
    kRegLevelList = 0x28FC,
    kRegFills = 0x37FC,
    kRegLevelCount = 0x28F8,
    kRegLevelCountAgain = 0x2DFC,
    kRegCommandListFactor = 0x2DFD,
    kRegSummary1 = 0x28F9,
    kRegSummary2 = 0x28FA,
    kRegMicrocode = 0x5B7C,
    kRegRecovery = 0x3000,
    kRegFrameConfiguration = 0x5008,
    kRegGreyRed = 0x6008,
    kRegGreyGreen = 0x6009,
    kRegGreyBlue = 0x600A,
};

// The weights with which the hardware makes one channel of three; they sum to 65,535.
inline constexpr uint32_t kGreyWeights[3] = {13'989, 46'796, 4'750};
static_assert(kGreyWeights[0] + kGreyWeights[1] + kGreyWeights[2] == 65'535);
inline constexpr uint32_t kGreyWeightMask = 0x1FFFF;
inline constexpr uint32_t kRecoveryRegisterMask = 0x2000;

// Render modes whose output space has one channel.
constexpr bool render_mode_one_channel(uint32_t mode) {
    return mode == 0 || mode == 1 || mode == 3 || mode == 9 || mode == 11;
}

// The data of the DECOMPRESS that restores the page in a recovery joblet.
struct Tcb {
    uint32_t words[8];
};
static_assert(sizeof(Tcb) == 32, "a TCB is eight words");

constexpr Tcb recovery_tcb(uint32_t table_size, uint32_t table_address) {
    return {{0x8E, 0, table_size & 0xFFFF, table_address, 0, 0, 0x88543210, 0x76}};
}

// The data of the job's COMPRESS: twelve words.
inline constexpr uint32_t kCompressDataWords = 12;

inline constexpr uint32_t kSummaryTableBytes = 2048;
inline constexpr uint32_t kRecoveryTableBytes = 2048;
inline constexpr uint32_t kRecoveryTableSize = 256;
inline constexpr uint32_t kSummaryLevelsPerTable = 8192;

// The second summary table's size in bytes for a list of `levels` levels; 0 where it is not written.
constexpr uint32_t summary_table_2_bytes(uint32_t levels) {
    if (levels <= kSummaryLevelsPerTable) return 0;
    const uint64_t bytes = uint64_t{256} * ((levels - 1) / 1024 + 1);
    return static_cast<uint32_t>(bytes > 262'144 ? 262'144 : bytes);
}
static_assert(summary_table_2_bytes(8192) == 0 && summary_table_2_bytes(8193) == 2304);

}  // namespace velk::cl
