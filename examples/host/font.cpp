// The font interface on FreeType. Glyph space is the font's own, scaled to the requested size, with y up; the glyph
// matrix takes it to the device. Outlines go out as paths of lines and cubics; bitmaps as 1-bit device glyphs.
#include "host/host.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cmath>
#include <cstring>
#include <deque>
#include <optional>
#include <unordered_map>

#include "host/guarded_buffer.h"

namespace host {

namespace {

// What walking a string asks of a glyph at one size: its unhinted advance and the control box of its outline, in
// 26.6. Taking them means loading the outline, so they are kept.
struct GlyphMetrics {
    FT_Pos advance = 0;
    FT_BBox box{};
};

// A face's glyph metrics, one slot for each (size, glyph) pair that hashes there: a later pair that lands in a filled
// slot takes it over, so the table stays at its size whatever the text. A table of no slots keeps nothing.
class MetricsCache {
public:
    static constexpr uint32_t kMostSlots = 1u << 20;
    explicit MetricsCache(uint32_t slots)
        : mask_(std::bit_ceil(std::clamp(slots, 1u, kMostSlots)) - 1), slots_(slots ? mask_ + 1 : 0) {}

    bool keeps() const { return !slots_.empty(); }
    const GlyphMetrics* find(FT_F26Dot6 size, FT_UInt glyph) const {
        if (slots_.empty()) return nullptr;
        const Slot& slot = slots_[index(size, glyph)];
        return slot.filled && slot.size == size && slot.glyph == glyph ? &slot.metrics : nullptr;
    }
    void keep(FT_F26Dot6 size, FT_UInt glyph, const GlyphMetrics& metrics) {
        if (!slots_.empty()) slots_[index(size, glyph)] = {true, size, glyph, metrics};
    }

private:
    struct Slot {
        bool filled = false;
        FT_F26Dot6 size = 0;
        FT_UInt glyph = 0;
        GlyphMetrics metrics;
    };
    // A string's glyphs share a size, so neighbouring glyph indexes take neighbouring slots.
    size_t index(FT_F26Dot6 size, FT_UInt glyph) const { return (glyph + uint32_t(size) * 2654435761u) & mask_; }

    uint32_t mask_;
    std::vector<Slot> slots_;
};

// The face's character map for the code points below 256, which are most of what a page sets.
class CharacterCache {
public:
    static constexpr uint32_t kCodes = 256;
    std::optional<FT_UInt> find(uint32_t code) const {
        if (code >= kCodes || !known_[code]) return std::nullopt;
        return glyphs_[code];
    }
    void keep(uint32_t code, FT_UInt glyph) {
        if (code >= kCodes) return;
        glyphs_[code] = glyph;
        known_[code] = true;
    }

private:
    std::array<FT_UInt, kCodes> glyphs_{};
    std::bitset<kCodes> known_;
};

// 1-bit bitmaps already scanned, by glyph, size and phase. A font host keeps what it has scanned for the font's life,
// as a driver's does, so that a glyph met again on a later page is a lookup and a copy; full, it starts again.
class BitmapCache {
public:
    static constexpr size_t kMostBitmaps = 4096;
    struct Key {
        FT_UInt glyph;
        FT_F26Dot6 size;  // the size it was scanned at, in 1/64 point
        uint32_t phases;  // x phase + 4 × y phase, in quarter pixels
        bool operator==(const Key&) const = default;
    };
    struct Bitmap {
        std::vector<uint8_t> rows;  // packed, (width + 7) / 8 bytes a row
        GGO_Point origin;
        uint16_t width, height;
    };

    const Bitmap* find(const Key& key) const {
        const auto known = bitmaps_.find(key);
        return known == bitmaps_.end() ? nullptr : &known->second;
    }
    void keep(const Key& key, const Bitmap& bitmap) {
        if (bitmaps_.size() >= kMostBitmaps) bitmaps_.clear();
        bitmaps_.insert_or_assign(key, bitmap);
    }

private:
    struct Hash {
        size_t operator()(const Key& key) const {
            return (size_t(key.glyph) * 2654435761u) ^ (size_t(uint32_t(key.size)) << 4) ^ key.phases;
        }
    };
    std::unordered_map<Key, Bitmap, Hash> bitmaps_;
};

}  // namespace

struct Font::State {
    explicit State(uint32_t metric_slots) : metrics(metric_slots) {}

    FT_Library library = nullptr;
    FT_Face face = nullptr;
    std::deque<GFI_FontDescriptor> descriptors;
    std::deque<GFI_Font> fonts;
    uint8_t caching = GFI_CACHEABLE;
    FT_F26Dot6 char_size = 0;  // the face's size as last set, in 1/64 point
    MetricsCache metrics;
    CharacterCache characters;
    BitmapCache bitmaps;

    // The string being walked.
    const Text* text = nullptr;
    float size = 0;
    GGO_Xform matrix{};
    size_t position = 0;
    uint32_t glyph = 0;
    // The pen as the builder moves it, in sixteenths of a device pixel, and the quarter pixels by which the glyph
    // handed out last stands past the pixel grid there: a bitmap is scanned at that phase.
    GGO_Point pen{};
    uint32_t phase_x = 0, phase_y = 0;

    // The glyph handed out last, valid until the next call.
    Path outline;
    std::vector<uint8_t> bitmap;
    std::optional<GuardedBuffer> guarded_bitmap;  // in place of `bitmap` for a guarded string
    GFI_GlyphData data{};

    // Room for the next bitmap of `bytes` bytes, zeroed.
    uint8_t* bitmap_room(size_t bytes) {
        if (text && text->guarded) return guarded_bitmap.emplace(bytes).data();
        bitmap.assign(bytes, 0);
        return bitmap.data();
    }

    static FT_F26Dot6 char_size_of(float points) { return FT_F26Dot6(std::lround(points * 64)); }

    bool set_size(float points) {
        const auto wanted = char_size_of(points);
        if (FT_Set_Char_Size(face, 0, wanted, 72, 72) != 0) return false;
        char_size = wanted;
        return true;
    }

    // A face that keeps no metrics keeps no character map either.
    FT_UInt glyph_of(uint32_t code) {
        if (!metrics.keeps()) return FT_Get_Char_Index(face, code);
        if (const auto known = characters.find(code)) return *known;
        const FT_UInt index = FT_Get_Char_Index(face, code);
        characters.keep(code, index);
        return index;
    }

    // The metrics of glyph `index` at the face's current size; null when its outline cannot be loaded.
    const GlyphMetrics* metrics_of(FT_UInt index) {
        if (const GlyphMetrics* known = metrics.find(char_size, index)) return known;
        if (FT_Load_Glyph(face, index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return nullptr;
        GlyphMetrics measured{face->glyph->advance.x, {}};
        FT_Outline_Get_CBox(&face->glyph->outline, &measured.box);
        metrics.keep(char_size, index, measured);
        loaded = measured;
        return &loaded;
    }

private:
    GlyphMetrics loaded;  // the answer of the last load, for a table of no slots
};

namespace {

// The next code point of a UTF-8 string; malformed bytes count as themselves.
uint32_t next_code_point(const std::string& s, size_t* i) {
    const auto byte = [&](size_t k) { return uint8_t(s[k]); };
    const uint8_t lead = byte(*i);
    int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    if (*i + extra >= s.size()) extra = 0;
    uint32_t code = extra ? lead & (0x3F >> extra) : lead;
    for (int k = 1; k <= extra; ++k) code = (code << 6) | (byte(*i + k) & 0x3F);
    *i += 1 + extra;
    return code;
}

// floor(v) by a conversion to a whole number, where the C library's call would cost more than the walk of a glyph
// around it; the library's own beyond 2^52, where every double is whole, and for NaN.
double floor_of(double v) {
    constexpr double kAllWhole = 4503599627370496.0;
    if (!(std::fabs(v) < kAllWhole)) return std::floor(v);
    const double toward_zero = static_cast<double>(static_cast<int64_t>(v));
    return toward_zero > v ? toward_zero - 1 : toward_zero;
}

// The builder's pen: each coordinate on the nearest sixteenth of a pixel, again after each advance.
double to_sixteenth(double v) {
    return floor_of(16 * v + 0.5) / 16;
}

// How far past the pixel grid a pen stands, in the nearest quarter pixel (0 to 3: a pen that rounds up to the next
// whole pixel stands on it, which the builder's placement of the bitmap then takes). Halves round up, as lround
// rounds them for numbers that are not negative.
uint32_t quarter_phase(double v) {
    const double quarters = (v - floor_of(v)) * 4;
    if (!(quarters >= 0 && quarters < 4)) return uint32_t(std::lround(quarters)) % 4;
    const auto whole = static_cast<uint32_t>(quarters);
    return (whole + (quarters - whole >= 0.5 ? 1 : 0)) % 4;
}

Font::State& state(void* context) {
    return *static_cast<Font::State*>(context);
}

bool string_start(void* context, const GFI_Font* font, const GGO_Xform* transform, uint32_t, uint32_t,
                  const void* string, double, uint32_t* font_handle, GGO_Xform* glyph_matrix, uint32_t* matrix_flags) {
    Font::State& s = state(context);
    s.text = static_cast<const Text*>(string);
    s.size = font->descriptor->size;
    s.position = 0;
    // Only the linear part is folded in: the builder places each glyph at the pen itself.
    s.matrix = {transform->a, transform->b, transform->c, transform->d, 0, 0};
    s.pen = {to_sixteenth(transform->e), to_sixteenth(transform->f)};
    *glyph_matrix = s.matrix;
    *matrix_flags = GGO_xform_get_flags(glyph_matrix);
    *font_handle = font->descriptor->id;
    return s.set_size(s.size);
}

bool glyph_index_get(void* context, bool* more, uint32_t* glyph_id, uint32_t* variant, GGO_Point* advance,
                     GGO_Box* box) {
    Font::State& s = state(context);
    if (!s.text || s.position >= s.text->utf8.size()) {
        *more = false;
        return true;
    }
    s.glyph = s.glyph_of(next_code_point(s.text->utf8, &s.position));
    const GlyphMetrics* metrics = s.metrics_of(s.glyph);
    if (!metrics) return false;
    *more = true;
    *glyph_id = s.glyph;
    *advance = {metrics->advance / 64.0, 0};
    // Each phase of a bitmap is a glyph of its own to the builder's cache.
    s.phase_x = quarter_phase(s.pen.x);
    s.phase_y = quarter_phase(s.pen.y);
    *variant = s.text->bitmaps ? 1 + s.phase_x + 4 * s.phase_y : 0;
    const GGO_Xform& m = s.matrix;
    s.pen = {to_sixteenth(s.pen.x + m.a * advance->x + m.c * advance->y),
             to_sixteenth(s.pen.y + m.b * advance->x + m.d * advance->y)};
    const FT_BBox& b = metrics->box;
    if (box && b.xMax > b.xMin) *box = {b.xMin / 64.0, b.yMin / 64.0, b.xMax / 64.0, b.yMax / 64.0};
    return true;
}

// FreeType's outline in 26.6 units, as a path in glyph space. Conic arcs become the cubics they equal.
bool outline_to_path(const FT_Outline& outline, Path* path) {
    *path = Path();
    struct Walk {
        Path* path;
        FT_Vector last;
    } walk{path, {0, 0}};
    FT_Outline_Funcs funcs{};
    funcs.move_to = [](const FT_Vector* to, void* user) {
        auto& w = *static_cast<Walk*>(user);
        w.path->close().move_to(to->x / 64.0, to->y / 64.0);
        w.last = *to;
        return 0;
    };
    funcs.line_to = [](const FT_Vector* to, void* user) {
        auto& w = *static_cast<Walk*>(user);
        w.path->line_to(to->x / 64.0, to->y / 64.0);
        w.last = *to;
        return 0;
    };
    funcs.conic_to = [](const FT_Vector* c, const FT_Vector* to, void* user) {
        auto& w = *static_cast<Walk*>(user);
        const double x0 = w.last.x / 64.0, y0 = w.last.y / 64.0, cx = c->x / 64.0, cy = c->y / 64.0;
        const double x = to->x / 64.0, y = to->y / 64.0;
        w.path->cubic_to(x0 + 2 * (cx - x0) / 3, y0 + 2 * (cy - y0) / 3, x + 2 * (cx - x) / 3, y + 2 * (cy - y) / 3, x,
                         y);
        w.last = *to;
        return 0;
    };
    funcs.cubic_to = [](const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
        auto& w = *static_cast<Walk*>(user);
        w.path->cubic_to(c1->x / 64.0, c1->y / 64.0, c2->x / 64.0, c2->y / 64.0, to->x / 64.0, to->y / 64.0);
        w.last = *to;
        return 0;
    };
    if (FT_Outline_Decompose(const_cast<FT_Outline*>(&outline), &funcs, &walk) != 0) return false;
    path->close();
    return true;
}

bool deliver_outline(Font::State& s, GFI_Glyph* glyph) {
    if (FT_Load_Glyph(s.face, s.glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return false;
    if (!outline_to_path(s.face->glyph->outline, &s.outline)) return false;
    s.data = {};
    s.data.kind = GFI_GLYPH_PATH;
    s.data.winding = (s.face->glyph->outline.flags & FT_OUTLINE_EVEN_ODD_FILL) ? GSH_EVEN_ODD : GSH_NON_ZERO;
    glyph->data = &s.data;
    const GPA_Path* path = s.outline.get();
    glyph->path = path->subpath_count ? path : nullptr;
    return true;
}

// Scans the glyph at the face's size scaled by `points`, moved by the pen's phase.
bool scan_bitmap(Font::State& s, float points, BitmapCache::Bitmap* scanned) {
    // Device rows run down and FreeType's y up: a pen below the grid moves the outline down.
    const double phase_x = s.phase_x / 4.0, phase_y = s.phase_y / 4.0;
    if (!s.set_size(points)) return false;
    bool ok = FT_Load_Glyph(s.face, s.glyph, FT_LOAD_NO_HINTING | FT_LOAD_TARGET_MONO) == 0;
    if (ok) FT_Outline_Translate(&s.face->glyph->outline, FT_Pos(phase_x * 64), -FT_Pos(phase_y * 64));
    ok = ok && FT_Render_Glyph(s.face->glyph, FT_RENDER_MODE_MONO) == 0;
    s.set_size(s.size);
    if (!ok) return false;
    const FT_Bitmap& b = s.face->glyph->bitmap;
    const uint32_t row_bytes = (b.width + 7) / 8;
    scanned->rows.resize(size_t(row_bytes) * b.rows);
    for (uint32_t y = 0; y < b.rows; ++y)
        std::memcpy(scanned->rows.data() + size_t(y) * row_bytes, b.buffer + y * b.pitch, row_bytes);
    // Device pixels from here on: y runs down, so the top row sits bitmap_top above the baseline.
    // The builder puts the bitmap's first column on the pixel whose centre is nearest the pen plus the origin: the
    // pen's own pixel plus the bitmap's left, where the phase was taken back out.
    scanned->origin = {s.face->glyph->bitmap_left - phase_x, -s.face->glyph->bitmap_top - phase_y};
    scanned->width = uint16_t(b.width);
    scanned->height = uint16_t(b.rows);
    return true;
}

// A bitmap is made at the device size the glyph matrix gives, so the matrix becomes a plain flip to device rows. It is
// scanned from the unhinted outline, as the outlines go out, moved by the pen's phase past the pixel grid, so that a
// page set in bitmaps is the page set in outlines but for where each glyph stands: to a quarter pixel instead of a
// sixteenth of one.
bool deliver_bitmap(Font::State& s, GGO_Xform* glyph_matrix, uint32_t* matrix_flags, GFI_Glyph* glyph) {
    GGO_Decomposition parts{};
    if (!GGO_xform_decompose(&s.matrix, &parts)) return false;
    const float points = float(s.size * std::fabs(parts.scale_x));
    // A guarded string's bitmaps are scanned afresh, each into a guarded buffer of its own.
    const bool kept = !(s.text && s.text->guarded);
    const BitmapCache::Key key{s.glyph, Font::State::char_size_of(points), s.phase_x + 4 * s.phase_y};
    const BitmapCache::Bitmap* bitmap = kept ? s.bitmaps.find(key) : nullptr;
    BitmapCache::Bitmap scanned;
    if (!bitmap) {
        if (!scan_bitmap(s, points, &scanned)) return false;
        if (kept) s.bitmaps.keep(key, scanned);
        bitmap = &scanned;
    }
    const uint32_t row_bytes = (bitmap->width + 7u) / 8;
    uint8_t* bytes = s.bitmap_room(bitmap->rows.size());
    if (!bitmap->rows.empty()) std::memcpy(bytes, bitmap->rows.data(), bitmap->rows.size());
    s.data = {};
    s.data.kind = GFI_GLYPH_BITMAP;
    s.data.origin = bitmap->origin;
    s.data.width = bitmap->width;
    s.data.height = bitmap->height;
    s.data.row_bytes = uint16_t(row_bytes);
    s.data.polarity = 1;
    s.data.bytes = bytes;
    *glyph_matrix = {1, 0, 0, 1, 0, 0};
    *matrix_flags = GGO_XFORM_IDENTITY;
    glyph->data = &s.data;
    glyph->path = nullptr;
    return true;
}

bool glyph_get(void* context, uint32_t glyph_id, bool* matrix_changed, GGO_Xform* glyph_matrix, uint32_t* matrix_flags,
               GFI_Glyph* glyph) {
    Font::State& s = state(context);
    s.glyph = glyph_id;
    *matrix_changed = false;
    if (s.text && s.text->bitmaps) {
        *matrix_changed = true;
        return deliver_bitmap(s, glyph_matrix, matrix_flags, glyph);
    }
    return deliver_outline(s, glyph);
}

bool glyph_get_fixed_format(void* context, uint32_t kind, bool* more, bool* restore, GGO_Xform* glyph_matrix,
                            uint32_t* matrix_flags, GFI_Glyph* glyph) {
    Font::State& s = state(context);
    *more = true;
    *restore = false;
    if (kind == GFI_GLYPH_BITMAP) {
        *restore = true;
        return deliver_bitmap(s, glyph_matrix, matrix_flags, glyph);
    }
    return kind == GFI_GLYPH_PATH && deliver_outline(s, glyph);
}

}  // namespace

std::unique_ptr<Font> Font::open(const std::string& path, std::string* error, uint32_t metric_slots) {
    std::unique_ptr<Font> font(new Font);
    font->state_ = std::make_unique<State>(metric_slots);
    State& s = *font->state_;
    if (FT_Init_FreeType(&s.library) != 0) {
        *error = "FreeType cannot start";
        return nullptr;
    }
    if (FT_New_Face(s.library, path.c_str(), 0, &s.face) != 0) {
        *error = "cannot open the font " + path;
        return nullptr;
    }
    font->interface_.string_start = string_start;
    font->interface_.glyph_index_get = glyph_index_get;
    font->interface_.glyph_get_fixed_format = glyph_get_fixed_format;
    font->interface_.glyph_get = glyph_get;
    font->interface_.context = &s;
    font->interface_.engine_name = "host FreeType";
    return font;
}

Font::~Font() {
    if (state_ && state_->face) FT_Done_Face(state_->face);
    if (state_ && state_->library) FT_Done_FreeType(state_->library);
}

const GFI_Font* Font::font(float size) {
    State& s = *state_;
    for (GFI_Font& f : s.fonts)
        if (f.descriptor->size == size) return &f;
    // Each size is a font of its own, so that glyphs cached for one size never stand in for another.
    s.descriptors.push_back({uint32_t(s.descriptors.size() + 1), size, {0, 0}, s.caching});
    s.fonts.push_back({&s.descriptors.back(), interface_.engine_name, this});
    return &s.fonts.back();
}

void Font::set_glyph_caching(bool cacheable) {
    State& s = *state_;
    s.caching = cacheable ? GFI_CACHEABLE : GFI_NOT_CACHEABLE;
    for (GFI_FontDescriptor& descriptor : s.descriptors) descriptor.caching = s.caching;
}

double Font::advance(const std::string& text, float size) {
    State& s = *state_;
    if (!s.set_size(size)) return 0;
    double total = 0;
    for (size_t i = 0; i < text.size();) {
        if (const GlyphMetrics* metrics = s.metrics_of(s.glyph_of(next_code_point(text, &i))))
            total += metrics->advance / 64.0;
    }
    return total;
}

std::string default_font_path() {
    return "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
}

}  // namespace host
