// The font layer stands between the glyph-edge code and the host's glyph source: it names the font engine for the
// glyph cache's key, turns run-length (FBE) glyphs into bitmaps, decides whether a one-glyph image font may be cached,
// and rescales a transformed bitmap glyph into a device bitmap by painting it as a 1-bit image into a memory drawing
// context of the drawing interface. The glyph edges and the box walk of a painted string reach it as a font
// interface of its own (KWFL_font_interface), which forwards to the host's.
#pragma once

#include "builder/utilities/fill_memory.h"

#include <revorav/colour_management.h>
#include <revorav/error.h>
#include <revorav/font.h>
#include <revorav/geometry.h>
#include <revorav/operand.h>

#include <cstdint>

// A glyph record with its data and rows in one block of working memory.
struct KWFL_BitmapGlyph {
    GFI_Glyph glyph;
    GFI_GlyphData data;
    uint8_t rows[1];  // height x row bytes
};

// The glyph cache's engine id: 0 for the built-in font or an engine without a name, else the name's CRC-32 (started
// at all ones, no final inversion).
uint32_t KWFL_get_font_engine_id(const GFI_FontInterface* font_interface, bool built_in);

// Whether the built-in glyph may be cached at this placement, and the placement flags: 256 when it sits within half
// a pixel of a row, plus 1 within half a pixel of a column. `matrix` takes the glyph's pixels to the device.
bool kwfl_bitmap_glyph_is_cacheable(const GGO_Xform& matrix, uint32_t width, uint32_t height, double x, double y,
                                    uint16_t* placement);

// A bitmap copy of an FBE glyph in working memory (kind 1), set bits ink. Null after recording the failure.
[[nodiscard]] KWFL_BitmapGlyph* kwfl_fbe_to_bitmap(const velk::FillMemory& memory, GER_Inst* errors,
                                                   const GFI_GlyphData& fbe);
void kwfl_free_bitmap(const velk::FillMemory& memory, KWFL_BitmapGlyph* glyph);

// The device bitmap a glyph of `width` x `height` pixels becomes under `matrix`: its whole-pixel box and row bytes.
struct KWFL_ResampleSize {
    GGO_IntBox box;
    uint32_t width, height, row_bytes;
    bool empty;
};
// False (class 2) when the result would not fit a glyph's 16-bit size.
[[nodiscard]] bool kwfl_resample_size(const GGO_Xform& matrix, uint32_t width, uint32_t height, uint32_t placement,
                                      GER_Inst* errors, KWFL_ResampleSize* size);

// The builder's built-in font: a text shape of one glyph, the image made the built-in glyph, painted through the
// glyph code like any string. The font says "cache for the document" in its eleventh byte, as the glyph code reads
// it, and names its engine for the glyph cache.
struct KWFL_BuiltInString {
    const void* data;
    uint32_t reserved[4];
    struct KWFL_SystemInstance* instance;
};
struct KWFL_SystemInstance {
    const void* system;  // the host's system record it was made with
    GSH_ShapeHolder holder;
    GSH_Shape shape;  // text; each context paints a copy whose matrix is its image's
    GFI_FontDescriptor font_data;
    GFI_Font font;
    KWFL_BuiltInString string;
};

// In system working memory; null when there is none.
[[nodiscard]] KWFL_SystemInstance* KWFL_new_sys_inst(const velk::FillMemory& memory, const void* system);
void KWFL_delete(KWFL_SystemInstance* instance, const velk::FillMemory& memory);

// The font layer of one drawing context: the host's glyph source, and the built-in font of one glyph that shows an
// image, so that a 1-bit image can be painted as a glyph string.
struct KWFL_ContextInstance {
    const GFI_FontInterface* fonts;  // the host's; may be null
    const velk::FillMemory* memory;
    GER_Inst* errors;
    // The font interface over this layer that the glyph edges walk strings through.
    GFI_FontInterface layer;
    // The built-in glyph.
    uint32_t image_id;
    GGO_Box glyph_box;
    uint32_t counter;
    uint8_t built_in_active;
    uint8_t built_in_cacheable;
    uint8_t inverted;
    uint16_t placement;
    GFI_GlyphData built_in_data;
    GFI_Glyph built_in_glyph;
    GGO_Xform composed;           // the image matrix followed by the current transform
    KWFL_BitmapGlyph* fbe_copy;   // the last FBE glyph expanded, freed by the next glyph
    KWFL_BitmapGlyph* resampled;  // the last glyph rescaled (working memory kind 3)
    uint8_t resampled_built_in;   // it shows the built-in glyph, and stands for it until the next image
    // From list start to list finish: clones of the list's colour ticket that paint a 1-bit glyph bitmap, one with
    // set bits as ink and one inverted.
    GCM_Ticket* mask_ticket;
    GCM_Ticket* inverted_mask_ticket;
    // The text shape that paints the built-in glyph: the builder's, with the image's matrix, and the image.
    GSH_Shape shape;
    GSH_ShapeHolder holder;
    const GOP_ImageRecord* image;
    KWFL_SystemInstance* system;
    struct KWVL_DocumentContext* document;
};

// A drawing context's font layer, before its first list.
void KWFL_new_context_inst(KWFL_ContextInstance* context, KWFL_SystemInstance* system,
                           struct KWVL_DocumentContext* document);

// Binds the layer to a list that begins: its memory and error record, and the two 1-bit tickets cloned from the list's
// ticket. False after recording the failure (class 1 when the host ran out of memory, else 4 or 6), with neither
// ticket kept.
[[nodiscard]] bool KWFL_dl_start(KWFL_ContextInstance* context, const GCM_TicketInterface* tickets,
                                 GCM_Ticket* list_ticket, const velk::FillMemory* memory, GER_Inst* errors);
// Releases the list's two 1-bit tickets.
void KWFL_dl_finish(KWFL_ContextInstance* context, const GCM_TicketInterface* tickets);

// Makes `pixels` (1-bit rows of an image `width` x `height`) the built-in glyph; `polarity` 1 when set bits are
// ink. `inverted` records that the image's set bits are K; the caller has already weighed it, with the list's colour
// model, into `polarity`. Returns the context's built-in text shape to paint it with (its matrix the image's), or null
// without a system instance.
const GSH_ShapeHolder* KWFL_create_bitmap_glyph_from_image(KWFL_ContextInstance* context, uint32_t image_id,
                                                           const uint8_t* pixels, uint32_t width, uint32_t height,
                                                           const GGO_Xform& image_matrix, const GGO_Xform& transform,
                                                           bool inverted, uint16_t polarity,
                                                           const GOP_ImageRecord* image = nullptr);

[[nodiscard]] bool KWFL_string_start(KWFL_ContextInstance* context, const GFI_Font* font, const GGO_Xform* transform,
                                     uint32_t x_oversampling, uint32_t y_oversampling, const void* string,
                                     double flatness, bool built_in, uint32_t* font_handle, GGO_Xform* glyph_matrix,
                                     uint32_t* matrix_flags);
[[nodiscard]] bool KWFL_glyph_index_get(KWFL_ContextInstance* context, bool* more, uint32_t* glyph_id,
                                        uint32_t* variant, GGO_Point* advance, GGO_Box* box);
// A glyph in the host's own fixed format, straight from its font engine; false for the built-in font.
[[nodiscard]] bool KWFL_glyph_get_fixed_format(const KWFL_ContextInstance* context, uint32_t kind, bool* more,
                                               bool* restore, GGO_Xform* glyph_matrix, uint32_t* matrix_flags,
                                               GFI_Glyph* glyph);
// The glyph as the glyph-edge code takes it: FBE glyphs come back as bitmaps. `*needs_rescale` tells the caller
// that a bitmap glyph must be rescaled into a device bitmap before its edges are made.
[[nodiscard]] bool KWFL_glyph_get(KWFL_ContextInstance* context, uint32_t glyph_id, uint32_t format,
                                  bool* matrix_changed, GGO_Xform* glyph_matrix, uint32_t* matrix_flags,
                                  GFI_Glyph* glyph, bool* needs_rescale);
void KWFL_context_release(KWFL_ContextInstance* context);

// The layer as a font interface: string start, glyph index and glyph get go through the calls above (a bitmap glyph
// that needs it comes back rescaled, with the identity matrix), the fixed-format glyph straight to the host. The
// engine name is the host's; the built-in font turns caching off by its font handle of 0.
const GFI_FontInterface* KWFL_font_interface(KWFL_ContextInstance* context);

// The glyph `data` under `matrix` as a device bitmap: painted as a 1-bit image into a memory context of the
// drawing interface, which the host's receptor renders. `*resampled` is the new glyph in working memory (kind 3),
// or null for an empty one. False after recording the failure.
[[nodiscard]] bool kwfl_resample_bitmap_glyph(KWFL_ContextInstance* context, const GFI_GlyphData& data,
                                              const GGO_Xform& matrix, KWFL_BitmapGlyph** resampled);
// Frees the last rescaled glyph.
void kwfl_free_resampled(KWFL_ContextInstance* context);
