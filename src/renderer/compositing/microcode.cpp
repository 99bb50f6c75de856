// The microcode interpreter of microcode levels, whose programs the display list carries (the hardware runs the
// same ones). Each pixel runs its program from the start; the working registers are locals of the pixel, so
// nothing the program does can fail or touch another node.
#include <algorithm>
#include <array>
#include <cstring>

#include "display_list/levels.h"
#include "renderer/compositing/channel_math.h"
#include "renderer/compositing/span_compositor.h"
#include "revorav/support/numeric.h"

namespace velk::compositing {
namespace {

// A level's operation number times this is the first byte of its program, so operation 4 starts at
// offset 128. It also bounds the run: an instruction is fetched only while its offset is below the
// start plus 32.
constexpr uint32_t kProgramBytes = 32;
constexpr uint32_t kBlockBytes = sizeof(SOCO_GpcMicrocode);

// The low three bits of an instruction word. Values 4 to 7 are the branches: on zero, on carry, on
// borrow, and unconditional.
enum Opcode : uint32_t { kAlu = 0, kTable = 1, kImmediate = 2, kChannelMap = 3 };
enum AluOp : uint32_t {
    kAdd = 0,
    kSubtract = 1,
    kShiftRight = 2,
    kMultiply = 3,
    kAnd = 4,
    kOr = 5,
    kNot = 6,
    kLookup = 7
};
constexpr uint32_t kZero = 1, kCarry = 2, kBorrow = 4;  // the flags

using Pixel = std::array<uint8_t, 8>;

// The state that lasts for the whole call, across pixels.
struct Machine {
    const uint8_t* block;
    uint32_t pixel_bytes;  // 4 or 8
    uint32_t alpha;        // 3 or 7
    uint32_t channels;     // colour channels a destination has
    // Gives the stored byte that each channel is read from. Only register reads go through it;
    // destinations are written at their own index.
    std::array<uint8_t, 8> map{0, 1, 2, 3, 4, 5, 6, 7};
    Pixel constant{};
    uint32_t flags = 0;
    int32_t counter = 0;
    int64_t table = -1;  // offset of the lookup table in the block; none until a table instruction

    // Assembles the word low byte first on any host. Bytes past the block read as zero, and a zero
    // word decodes as zero plus zero into the result, so such a fetch clears the pixel's channels
    // and ends it.
    uint32_t word_at(uint32_t offset) const {
        uint8_t bytes[4] = {0, 0, 0, 0};
        for (uint32_t i = 0; i < 4 && offset + i < kBlockBytes; ++i) bytes[i] = block[offset + i];
        return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
    }
    // Entries are two bytes apart and the second byte is the value: with the table at 8, a = 3
    // reads byte 15. The 64-bit offset keeps -1 apart from every 32-bit table position.
    uint8_t lookup(uint32_t a) const {
        if (table < 0) return 0;
        const int64_t at = table + 2 * int64_t{a} + 1;
        return at < kBlockBytes ? block[at] : 0;
    }
};

// Only the sum can exceed a byte, and the destination decides what becomes of it: 200 + 100 is
// stored as 255 in a temporary, but as its low byte, 44, in the result.
uint32_t alu(const Machine& m, uint32_t op, uint32_t a, uint32_t b) {
    switch (op) {
        case kAdd: return a + b;
        case kSubtract: return (a - b) & 0xFF;
        // The shift count is b's low five bits: b = 33 shifts by one, and 8 to 31 give 0.
        case kShiftRight: return (b & 31) >= 8 ? 0 : a >> (b & 31);
        case kMultiply: return Math8::mul(a, b);
        case kAnd: return a & b;
        case kOr: return a | b;
        case kNot: return ~a & 0xFF;
        default: return m.lookup(a);
    }
}

// Runs one pixel's program. Registers: 0 zero, 1 source, 2 backdrop, 3 constant, 4 to 6 temporaries, 7 ones;
// destinations: 0 the result, 1 to 3 the temporaries.
void run_pixel(Machine& m, uint32_t start, const Pixel& source, const Pixel& backdrop, uint8_t* result) {
    // Temporaries start at zero for each pixel, whereas the constant, map, counter and table in
    // `m` carry over from the pixel before.
    std::array<Pixel, 3> temporary{};
    const Pixel zeros{}, ones{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    auto reg = [&](uint32_t r) -> const Pixel& {
        switch (r) {
            case 0: return zeros;
            case 1: return source;
            case 2: return backdrop;
            case 3: return m.constant;
            case 7: return ones;
            default: return temporary[r - 4];
        }
    };
    uint32_t ip = start;
    while (ip < start + kProgramBytes) {
        const uint32_t word = m.word_at(ip);
        const uint32_t opcode = word & 7;
        if (opcode == kAlu) {
            const Pixel& a = reg((word >> 3) & 7);
            const Pixel& b = reg((word >> 7) & 7);
            const bool a_wide = (word >> 6) & 1, b_wide = (word >> 10) & 1;
            const uint32_t op = (word >> 11) & 7, dest = (word >> 14) & 3;
            // Both opacities are read through the map up front; a wide operand supplies its
            // opacity to every colour channel.
            const uint32_t a_alpha = a[m.map[m.alpha]], b_alpha = b[m.map[m.alpha]];
            auto byte_a = [&](uint32_t i) -> uint32_t { return a_wide ? a_alpha : a[m.map[i]]; };
            auto byte_b = [&](uint32_t i) -> uint32_t { return b_wide ? b_alpha : b[m.map[i]]; };
            // Writing destination 0 ends the program. The flags are cleared so that the next pixel
            // cannot branch on this one's.
            if (dest == 0) {
                for (uint32_t i = 0; i < m.channels; ++i) {
                    result[i] = a_wide && b_wide ? (m.pixel_bytes == 4 ? 0xFF : 0x00)
                                                 : static_cast<uint8_t>(alu(m, op, byte_a(i), byte_b(i)));
                }
                result[m.alpha] = static_cast<uint8_t>(alu(m, op, a_alpha, b_alpha));
                m.flags = 0;
                return;
            }
            Pixel& out = temporary[dest - 1];
            bool saturated = false, borrowed = false, all_zero = true;
            auto write = [&](uint32_t index, uint32_t x, uint32_t y) {
                uint32_t v = alu(m, op, x, y);
                if (op == kAdd && v > 0xFF) v = 0xFF, saturated = true;
                if (op == kSubtract && x < y) borrowed = true;
                out[index] = static_cast<uint8_t>(v);
                all_zero = all_zero && v == 0;
            };
            // One instruction writes a temporary's opacity or its colours, never both, so filling
            // a whole temporary takes two. The zero flag covers only the bytes written.
            if (a_wide && b_wide) {
                write(m.alpha, a_alpha, b_alpha);
            } else {
                for (uint32_t i = 0; i < m.channels; ++i) write(i, byte_a(i), byte_b(i));
            }
            m.flags = (all_zero ? kZero : 0) | (op == kAdd && saturated ? kCarry : 0) |
                      (op == kSubtract && borrowed ? kBorrow : 0);
            ip += 2;
        } else if (opcode == kTable) {
            m.table = static_cast<int64_t>(word & ~7u);
            ip += 4;
        } else if (opcode == kImmediate) {
            constexpr uint32_t kWidths[8] = {1, 2, 4, 8, 10, 12, 14, 16};
            const uint32_t width = kWidths[(word >> 3) & 7];
            const uint32_t mask = (word >> 6) & 31;
            const uint32_t value = (word >> 12) & ((1u << width) - 1);
            // An empty mask loads the loop counter with the raw value instead of touching the
            // constant.
            if (mask == 0) {
                m.counter = static_cast<int32_t>(value);
            } else {
                // Brings the value to eight bits by shifting, without replicating bits: a 4-bit 15
                // becomes 240, a 10-bit 1023 becomes 255.
                const uint32_t scaled = width < 8 ? value << (8 - width) : value >> (width - 8);
                const uint32_t colours = m.pixel_bytes == 4 ? 3 : 4;
                for (uint32_t i = 0; i < colours; ++i) {
                    if (mask & (1u << i)) m.constant[i] = static_cast<uint8_t>(scaled);
                }
                if (mask & 16) m.constant[m.alpha] = static_cast<uint8_t>(scaled);
            }
            // The value starts at bit 12, so up to four bits fit in a two-byte instruction.
            ip += width <= 4 ? 2 : 4;
        } else if (opcode == kChannelMap) {
            auto entry = [&](uint32_t v) { return static_cast<uint8_t>(v == 4 ? m.alpha : v); };
            for (uint32_t i = 0; i < 4; ++i) m.map[i] = entry((word >> (3 + 3 * i)) & 7);
            // Must follow the loop: in four-byte pixels the opacity is entry 3, which the loop has
            // just set from another field.
            m.map[m.alpha] = entry((word >> 15) & 7);
            ip += 4;
        } else {
            const bool long_form = (word >> 3) & 1;
            bool taken = opcode == 7 || (opcode == 4 && (m.flags & kZero)) || (opcode == 5 && (m.flags & kCarry)) ||
                         (opcode == 6 && (m.flags & kBorrow));
            // The counter drops whether or not the condition holds. Loaded with 3, an
            // unconditional counted branch is taken three times and falls through on the fourth.
            if ((word >> 4) & 1) {
                --m.counter;
                if (m.counter == -1) taken = false;
            }
            if (!taken) {
                ip += long_form ? 4 : 2;
            } else {
                // The long target is a multiple of 16 from the start of the block; the short one
                // counts two-byte steps from the program's start, reaching offsets 0 to 30.
                ip = long_form ? (word & ~15u) : start + 2 * ((word >> 5) & 15);
            }
        }
    }
}

// Flattens a pixel over white of its model: straight colour times opacity, plus what white shows through.
template <class Math>
void flatten(const SO_CompositeBufs* node, const uint8_t* in, uint8_t* out) {
    using Sample = typename Math::Sample;
    const uint32_t samples = node->bytes_per_pixel / sizeof(Sample);
    std::memcpy(out, in, node->bytes_per_pixel);
    if (!node->has_opacity()) return;
    const uint32_t a = revorav::load<Sample>(in + (samples - 1) * sizeof(Sample));
    // A fully transparent pixel stays as copied and does not turn white.
    if (a == 0) return;
    // White is zero ink in a subtractive model, so nothing is added there. For colour 200 at
    // opacity 51 the product is 40; an additive model adds 204 and gets 244.
    const uint32_t white_share = node->model == GBC_MODEL_SUBTRACTIVE ? 0 : Math::kMax - a;
    for (uint32_t k = 0; k < node->colour_channels; ++k) {
        const uint32_t c = revorav::load<Sample>(in + k * sizeof(Sample));
        revorav::store(out + k * sizeof(Sample), static_cast<Sample>(Math::mul(c, a) + white_share));
    }
    revorav::store(out + (samples - 1) * sizeof(Sample), static_cast<Sample>(Math::kMax));
}

void premultiply(uint8_t* pixel, uint32_t bytes) {
    const uint32_t alpha = bytes > 4 ? 7 : 3;
    for (uint32_t k = 0; k < (bytes > 4 ? 4u : 3u); ++k)
        pixel[k] = static_cast<uint8_t>(Math8::mul(pixel[k], pixel[alpha]));
}

}  // namespace
}  // namespace velk::compositing

using namespace velk::compositing;

// Works in place on 8-bit pixels, so a second call would weigh the colours again. A constant run
// holds one pixel to convert.
void soco_gpc_premul(SO_CompositeBufs* node, int32_t count) {
    const int32_t n = node->constant_run ? 1 : count;
    for (int32_t i = 0; i < n; ++i)
        premultiply(node->pixels() + static_cast<size_t>(i) * node->bytes_per_pixel, node->bytes_per_pixel);
}

void SOCO_composite_gpc(SO_RenderSlot*, uint32_t op, uint32_t, const SO_ActiveLevel* level, int32_t, int32_t count,
                        const SO_CompositeBufs* source, const SO_CompositeBufs* reference, const SO_CompositeBufs*,
                        SO_CompositeBufs* result) {
    const bool constant = source->constant_run && reference->constant_run;
    result->constant_run = constant;
    const int32_t n = constant ? 1 : count;
    // The reference's pixel size also steps the source and the result, so all three nodes must
    // share one layout.
    const uint32_t bytes = reference->bytes_per_pixel;
    const uint32_t source_step = source->constant_run ? 0 : bytes;
    const uint32_t backdrop_step = reference->constant_run ? 0 : bytes;
    const uint8_t* s = source->pixels();
    const uint8_t* b = reference->pixels();
    uint8_t* r = result->pixels();

    // Operations 0 and 1 ignore the source and flatten the reference backdrop.
    if (op <= 1) {
        for (int32_t i = 0; i < n; ++i, b += backdrop_step, r += bytes) {
            if (reference->bits > 8) {
                flatten<Math16Truncating>(reference, b, r);
            } else {
                flatten<Math8>(reference, b, r);
            }
        }
        return;
    }
    // Any non-zero source opacity replaces the whole pixel; nothing is blended.
    if (op == 3) {
        const uint32_t alpha = bytes - (reference->bits > 8 ? 2 : 1);
        for (int32_t i = 0; i < n; ++i, s += source_step, b += backdrop_step, r += bytes) {
            const bool present = reference->bits > 8 ? revorav::load<uint16_t>(s + alpha) != 0 : s[alpha] != 0;
            std::memcpy(r, present ? s : b, bytes);
        }
        return;
    }
    // The programs: 8-bit pixels of one or two words, as the compositor has checked.
    const VELK_ObjectLevel* object = level->level;
    if (object->microcode == nullptr) return;
    // One machine serves the whole span, so pixels must run in order.
    Machine m{};
    m.block = reinterpret_cast<const uint8_t*>(object->microcode);
    m.pixel_bytes = bytes > 4 ? 8 : 4;
    m.alpha = m.pixel_bytes - 1;
    // The cap keeps colour writes off the opacity byte.
    m.channels = std::min<uint32_t>(result->colour_channels, m.pixel_bytes == 4 ? 3 : 4);
    // For these masks the program works on premultiplied copies, leaving the input nodes
    // unchanged, and its result is divided back by the opacity it produced.
    const bool straight = object->region_mask <= 7;
    for (int32_t i = 0; i < n; ++i, s += source_step, b += backdrop_step, r += bytes) {
        Pixel source_pixel{}, backdrop_pixel{};
        std::memcpy(source_pixel.data(), s, m.pixel_bytes);
        std::memcpy(backdrop_pixel.data(), b, m.pixel_bytes);
        if (straight)
            premultiply(source_pixel.data(), m.pixel_bytes), premultiply(backdrop_pixel.data(), m.pixel_bytes);
        run_pixel(m, kProgramBytes * op, source_pixel, backdrop_pixel, r);
        if (straight) {
            for (uint32_t k = 0; k < m.channels; ++k) r[k] = static_cast<uint8_t>(Math8::div(r[m.alpha], r[k]));
        }
    }
}
