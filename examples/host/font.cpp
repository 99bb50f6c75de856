// The font interface on FreeType. Glyph space is the font's own, scaled to the requested size, with y up; the glyph
// matrix takes it to the device. Outlines go out as paths of lines and cubics; bitmaps as 1-bit device glyphs.
#include "host/host.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <cmath>
#include <cstring>
#include <deque>

namespace host {

struct Font::State {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    std::deque<GFI_FontDescriptor> descriptors;
    std::deque<GFI_Font> fonts;

    // The string being walked.
    const Text* text = nullptr;
    float size = 0;
    GGO_Xform matrix{};
    size_t position = 0;
    uint32_t glyph = 0;

    // The glyph handed out last, valid until the next call.
    Path outline;
    std::vector<uint8_t> bitmap;
    GFI_GlyphData data{};

    bool set_size(float points) { return FT_Set_Char_Size(face, 0, FT_F26Dot6(std::lround(points * 64)), 72, 72) == 0; }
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
    const uint32_t code = next_code_point(s.text->utf8, &s.position);
    s.glyph = FT_Get_Char_Index(s.face, code);
    if (FT_Load_Glyph(s.face, s.glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return false;
    *more = true;
    *glyph_id = s.glyph;
    *variant = s.text->bitmaps ? 1 : 0;
    *advance = {s.face->glyph->advance.x / 64.0, 0};
    if (box) {
        FT_BBox b;
        FT_Outline_Get_CBox(&s.face->glyph->outline, &b);
        if (b.xMax > b.xMin) *box = {b.xMin / 64.0, b.yMin / 64.0, b.xMax / 64.0, b.yMax / 64.0};
    }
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

// A bitmap is made at the device size the glyph matrix gives, so the matrix becomes a plain flip to device rows.
bool deliver_bitmap(Font::State& s, GGO_Xform* glyph_matrix, uint32_t* matrix_flags, GFI_Glyph* glyph) {
    GGO_Decomposition parts{};
    if (!GGO_xform_decompose(&s.matrix, &parts)) return false;
    if (!s.set_size(float(s.size * std::fabs(parts.scale_x)))) return false;
    const bool ok = FT_Load_Glyph(s.face, s.glyph, FT_LOAD_TARGET_MONO) == 0 &&
                    FT_Render_Glyph(s.face->glyph, FT_RENDER_MODE_MONO) == 0;
    s.set_size(s.size);
    if (!ok) return false;
    const FT_Bitmap& b = s.face->glyph->bitmap;
    const uint32_t row_bytes = (b.width + 7) / 8;
    s.bitmap.assign(size_t(row_bytes) * b.rows, 0);
    for (uint32_t y = 0; y < b.rows; ++y) std::memcpy(&s.bitmap[y * row_bytes], b.buffer + y * b.pitch, row_bytes);
    s.data = {};
    s.data.kind = GFI_GLYPH_BITMAP;
    // Device pixels from here on: y runs down, so the top row sits bitmap_top above the baseline.
    s.data.origin = {double(s.face->glyph->bitmap_left), double(-s.face->glyph->bitmap_top)};
    s.data.width = uint16_t(b.width);
    s.data.height = uint16_t(b.rows);
    s.data.row_bytes = uint16_t(row_bytes);
    s.data.polarity = 1;
    s.data.bytes = s.bitmap.data();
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

std::unique_ptr<Font> Font::open(const std::string& path, std::string* error) {
    std::unique_ptr<Font> font(new Font);
    font->state_ = std::make_unique<State>();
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
    s.descriptors.push_back({uint32_t(s.descriptors.size() + 1), size, {0, 0}, GFI_CACHEABLE});
    s.fonts.push_back({&s.descriptors.back(), interface_.engine_name, this});
    return &s.fonts.back();
}

double Font::advance(const std::string& text, float size) {
    State& s = *state_;
    if (!s.set_size(size)) return 0;
    double total = 0;
    for (size_t i = 0; i < text.size();) {
        const FT_UInt glyph = FT_Get_Char_Index(s.face, next_code_point(text, &i));
        if (FT_Load_Glyph(s.face, glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0)
            total += s.face->glyph->advance.x / 64.0;
    }
    return total;
}

std::string default_font_path() {
    return "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
}

}  // namespace host
