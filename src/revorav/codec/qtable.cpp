// Quantisation tables from a quality value, their hardware form, and the colour matrix that goes with YCbCr.
#include <revorav/codec.h>

#include <algorithm>
#include <cstring>

#include "revorav/codec/jpeg_tables.h"

namespace {

using revorav::codec::kZigzagToNatural;

// The usual quality scaling: 50 keeps the example table, 100 gives all ones, lower values scale up to 50 times.
uint16_t scaled_entry(uint32_t example, int quality) {
    const uint32_t percent = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    return static_cast<uint16_t>(std::clamp<uint32_t>((example * percent + 50) / 100, 1, 255));
}

// The table is stored in zig-zag order, as a table segment holds it.
void fill_scaled(uint16_t* entries, const uint8_t* natural_example, int quality) {
    for (int k = 0; k < 64; ++k) entries[k] = scaled_entry(natural_example[kZigzagToNatural[k]], quality);
}

// YCbCr to RGB of the JFIF convention, with 14 fraction bits: R = Y + 1.402 Cr, G = Y - 0.344136 Cb - 0.714136 Cr,
// B = Y + 1.772 Cb, where Cb and Cr are centred on 0.
constexpr int16_t kOne = 1 << 14;
constexpr int16_t kJfifYuvToRgb[9] = {
    kOne, 0,     22970,   // 1.402
    kOne, -5638, -11700,  // -0.344136, -0.714136
    kOne, 29032, 0,       // 1.772
};

}  // namespace

int GCD_generate_qtable(int quality, GCD_QTable* table) {
    if (!table || quality < 1 || quality > 100) return GCD_FAILED;
    if (table->table_count > 3) return GCD_FAILED;
    if (table->table_count == 0) table->table_count = 1;
    table->hardware_form = 0;
    std::memset(table->tables, 0, sizeof table->tables);
    fill_scaled(table->tables[0], revorav::codec::kLuminanceQuantisation, quality);
    for (uint32_t t = 1; t < table->table_count; ++t) {
        fill_scaled(table->tables[t], revorav::codec::kChrominanceQuantisation, quality);
    }
    return GCD_OK;
}

// The raster hardware takes its entry i from zig-zag position kZigzagToNatural[i] of a table segment. That is how a
// host stream's tables are unpacked for it, and ours, kept in segment order, go the same way.
void GCD_reorder_for_hardware(const uint16_t* entries, uint16_t* hardware_entries) {
    if (!entries || !hardware_entries) return;
    uint16_t reordered[64];
    for (int i = 0; i < 64; ++i) reordered[i] = entries[kZigzagToNatural[i]];
    std::memcpy(hardware_entries, reordered, sizeof reordered);
}

int GCD_convert_qtable(const GCD_QTable* table, GCD_QTable* hardware_table) {
    if (!table || !hardware_table || table->hardware_form || table->table_count > 3) return GCD_FAILED;
    GCD_QTable converted = *table;
    converted.hardware_form = 1;
    for (uint32_t t = 0; t < table->table_count; ++t) GCD_reorder_for_hardware(table->tables[t], converted.tables[t]);
    *hardware_table = converted;
    return GCD_OK;
}

void GCD_get_YUV_to_RGB_matrix(GCD_YuvMatrix* matrix) {
    if (!matrix) return;
    *matrix = {};
    std::memcpy(matrix->coefficients, kJfifYuvToRgb, sizeof kJfifYuvToRgb);
}
