/*
 * Fills in the active-level records that the span compositor works from: pixel format, node size,
 * and the compositing and output routines. The facts shared by all levels in one format are
 * computed once, and each record then adds what depends on its own level. A walk from the bottom
 * record upwards keeps a stack of these facts, so that each record gets those of the group it lies
 * in. The records must therefore be linked in order, with their levels set, beforehand.
 */
#include "renderer/core/span_levels.h"

#include <algorithm>

#include "display_list/display_list.h"
#include "renderer/compositing/composite_routines.h"
#include "renderer/compositing/span_compositor.h"
#include "renderer/format_code.h"
#include "renderer/output/output.h"

namespace velk {

namespace {

constexpr size_t kFormatStackDepth = 64;  // deeper groups are composited in the format of the 64th

// Samples are rounded up to a multiple of four, and take two bytes each above 8 bits. Four
// channels with opacity are five samples, padded to eight: 8 bytes at 8 bits, 16 bytes at 16 bits.
uint16_t padded_bytes(const SO_PixelFormat& f) {
    const uint32_t samples = (f.channels + (f.opacity ? 1 : 0) + 3) / 4 * 4;
    return static_cast<uint16_t>(f.bits > 8 ? 2 * samples : samples);
}

uint32_t composite_group(uint32_t op_class) {
    if (op_class == 4) return 1;
    if (op_class == 5) return 2;
    if (op_class == 6) return 3;
    return 0;
}

uint32_t node_width(const SO_RenderTicket& ticket) {
    return static_cast<uint32_t>(std::min(ticket.band.x1 - ticket.band.x0, kMaxSpan));
}

}  // namespace

// The routine base picks a block of the routine table by depth, colour model and channel count. A
// 16-bit subtractive format of four channels gives 64 + 32 + 0 = 96. The two kinds stay 0 without
// opacity, and differ only in the mode that asks for full opacity for raster operations.
CompositingFacts::CompositingFacts(const SO_PixelFormat& f, uint32_t opacity_mode, uint32_t node_width)
    : format(f),
      width(node_width),
      routine_base(64 * (f.bits > 8) + 32 * (f.model == GBC_MODEL_SUBTRACTIVE) + 4 * (f.channels >= 5)),
      kind_of_plain(0),
      kind_of_raster(0),
      node_bytes(0),
      bytes_per_pixel(padded_bytes(f)),
      format_code(SOUT_FormatCode(f)) {
    if (f.opacity) {
        kind_of_plain = opacity_mode == SO_OPACITY_FULL ? 2 : 1;
        kind_of_raster = opacity_mode == SO_OPACITY_FULL_FOR_RASTER_OPERATIONS ? 2 : kind_of_plain;
    }
    node_bytes = uint32_t{bytes_per_pixel} * width;
}

CompositingFacts outer_compositing_facts(const SO_RenderTicket& ticket) {
    return CompositingFacts(ticket.render_format, ticket.opacity_mode, node_width(ticket));
}

// Beyond its level and its links, what a record holds follows from the level and the format it is composited in.
void set_up_record(const CompositingFacts& facts, SO_ActiveLevel& record) {
    VELK_ObjectLevel& level = *record.level;
    record.fill = level.fill;
    record.format = facts.format;
    const bool blend = level.head.kind == LevelKind::object;
    const uint32_t op_class = blend ? static_cast<uint32_t>(level.operator_type) : 0;
    if (op_class == static_cast<uint32_t>(OperatorType::microcode)) {
        record.composite = SOCO_composite_gpc;
    } else {
        // For an object level the region mask decides, for any other level the transparency of its
        // source. Either selects kind 3, but only where the format has opacity.
        const bool special = blend ? level.region_mask > 7 : level.source_transparent != 0;
        uint32_t kind = op_class <= 1 ? facts.kind_of_raster : facts.kind_of_plain;
        if (special && facts.format.opacity) kind = 3;
        // The index adds eight for each operator group and then the kind: base 96, operator class
        // 5 (group 2) and kind 2 give 96 + 16 + 2 = 114.
        record.composite = SOCO_composite_routines[facts.routine_base + 8 * composite_group(op_class) + kind];
    }
    record.bytes_per_pixel = facts.bytes_per_pixel;
    if (level.convert && level.source_format) {
        record.stack_format_code = SOUT_FormatCode(*level.source_format);
        // A converting level's node must be wide enough for the source's pixels and for the
        // composited ones, so the larger size counts: 4 and 16 bytes a pixel over 100 pixels need
        // 1600 bytes.
        record.node_bytes = std::max(padded_bytes(*level.source_format), facts.bytes_per_pixel) * facts.width;
    } else {
        record.stack_format_code = facts.format_code;
        record.node_bytes = facts.node_bytes;
    }
    if (record.fill) {
        record.output = SOUT_output_generic;
        record.stack = SOUT_stack_generic;
    } else {
        // A level without a fill has no pixels to write, so its routines are null and direct
        // output is switched off in the level's own state.
        record.output = record.stack = nullptr;
        level.state.direct_output = 0;
    }
}

void set_up_records(const SO_RenderTicket& ticket, SO_ActiveLevel* bottom) {
    // Each group open at a record, innermost last, with the facts of the format it composites in.
    CompositingFacts stack[kFormatStackDepth];
    stack[0] = outer_compositing_facts(ticket);
    size_t depth = 0;
    for (SO_ActiveLevel* record = bottom; record; record = record->above) {
        const VELK_ObjectLevel& level = *record->level;
        // The stack moves before the record is set up: a pushing level is already composited in
        // its group's format, a popping one in the format around the group.
        if (level.group_action == GroupAction::push) {
            // A group without a format of its own is composited exactly as the one around it, opacity mode included.
            const CompositingFacts& around = stack[depth];
            if (depth + 1 < kFormatStackDepth) {
                ++depth;
                stack[depth] =
                    level.group_format
                        ? CompositingFacts(*level.group_format,
                                           level.group_full_opacity ? uint32_t{SO_OPACITY_FULL} : ticket.opacity_mode,
                                           around.width)
                        : around;
            }
        } else if (level.group_action == GroupAction::pop && depth > 0) {
            --depth;
        }
        set_up_record(stack[depth], *record);
    }
}

}  // namespace velk
