// The neighbouring modules that the drawing interface starts and ends: the glyph and image-fragment caches and the
// font layer, shared by every list of a builder, and the edge, level, fill, image and command-list modules of each
// list. The drawing interface reaches them only through this table, which the builder copies at start-up; a null
// entry is a module that takes no part, and its step is skipped. Each entry returns success unless it says otherwise.
#pragma once

#include <revorav/error.h>
#include <revorav/memory.h>
#include <revorav/system.h>
#include <vym_velk/display_list.h>

#include <cstdint>

struct KWVL_InstPriv;
struct KWVL_DocumentContext;
struct KWVM2_Instance;
struct VELK_FillHandle;
struct VELK_SystemConfig;
struct VYM_SystemTable;
struct GBC_Color;
struct GCM_TicketInterface;
struct KWVL_ClipInEffect;
struct VYM_Operator;
struct GSH_ShapeHolder;
struct GGO_Box;
struct GGO_Xform;
struct GGO_Point;
struct VELK_FillSource;
struct GOP_Stop;
struct GOP_ImageRecord;
struct KWIM_ImageParams;
struct KWIM_ImageStruct;

struct KWVL_ModuleHooks {
    // Shared caches and the font layer. The glyph cache stores the allocator that every edge module uses.
    void* (*glyph_cache_new)(GAM_Inst* arena, const GOS_Services* os, GIO_Log* log, GER_Inst* errors,
                             GMM_Inst** allocator);
    void (*glyph_cache_delete)(void* cache);
    void (*glyph_cache_document_done)(void* cache, GER_Inst* errors, uint32_t document_number);
    bool (*glyph_cache_face_done)(void* cache, GER_Inst* errors);
    bool (*glyph_cache_list_begin)(void* cache, KWVL_InstPriv* list, GER_Inst* errors, uint32_t document_number,
                                   uint32_t list_id);
    bool (*glyph_cache_list_finish)(void* cache, KWVL_InstPriv* list, GER_Inst* errors, uint32_t document_number,
                                    uint32_t list_id);
    void* (*image_cache_new)(GAM_Inst* arena, KWVM2_Instance* memory, const GOS_Services* os, GIO_Log* log,
                             GER_Inst* errors);
    void (*image_cache_delete)(void* cache);
    bool (*image_cache_list_begin)(void* cache, KWVL_InstPriv* list, GER_Inst* errors, uint32_t document_number,
                                   uint32_t list_id);
    bool (*image_cache_list_done)(void* cache, GER_Inst* errors, uint32_t document_number, uint32_t list_id);
    void* (*font_layer_new)(KWVM2_Instance* memory, VYM_SystemTable* table);
    void (*font_layer_delete)(void* font_layer, KWVM2_Instance* memory);
    void* (*font_context_new)(void* font_layer, KWVL_DocumentContext* document);
    void (*font_context_delete)(void* font_context);
    bool (*font_list_start)(KWVL_InstPriv* list, void* font_context);
    void (*font_list_finish)(void* font_context, const GCM_TicketInterface* tickets);
    // The 1-bit image made the built-in font's glyph: the text shape that paints it, its matrix the image's (pixels
    // to user space). `polarity` 1 when set bits are ink. Null when there is no built-in font.
    const GSH_ShapeHolder* (*bitmap_glyph)(void* font_context, const GOP_ImageRecord* image,
                                           const GGO_Xform& image_matrix, const GGO_Xform& transform, bool inverted,
                                           uint16_t polarity);

    // The modules of one list, made in this order and deleted in reverse. Each maker reports its own failure.
    void* (*command_list_new)(KWVL_InstPriv* list, const VELK_SystemConfig* configuration);
    void (*command_list_delete)(void* command_list);
    void* (*edges_new)(KWVL_InstPriv* list, const VELK_SystemConfig* configuration, GMM_Inst* glyph_allocator);
    void (*edges_delete)(void* edges);
    void* (*levels_new)(KWVL_InstPriv* list);
    void (*levels_delete)(void* levels);
    bool (*levels_complete)(void* levels);
    void* (*fills_new)(KWVL_InstPriv* list);
    void (*fills_delete)(void* fills);
    void* (*images_new)(KWVL_InstPriv* list);
    void (*images_delete)(void* images);
    // An image operand's handle, every fragment read; null after recording the failure. With `handle` the image
    // module goes on with one that a lack of memory interrupted (`fallback_possible`), or returns it when done.
    KWIM_ImageStruct* (*add_image)(void* images, KWIM_ImageStruct* handle, const KWIM_ImageParams* parameters,
                                   GOP_ImageRecord* operand, bool fallback_possible);
    // The fills of a processed handle: one fill handle, or a division per fragment.
    bool (*write_image)(void* images, KWIM_ImageStruct* handle, VELK_FillSource* fill);
    // Frees a handle; one not done finishes its host source first.
    void (*delete_image)(void* images, KWIM_ImageStruct* handle);
    // For a fallback layer: makes the next list's memory manager hold the handle's stored fragments.
    bool (*link_image)(void* images, KWIM_ImageStruct* handle, KWVM2_Instance* into);
    // Whether every fragment of the handle is read.
    bool (*image_done)(const KWIM_ImageStruct* handle);
    // Gives a division's fill the decompression buffer it shares, before the fill is first used.
    bool (*patch_decompression)(void* images, VELK_FillHandle* handle);
    bool (*add_flat_fill)(void* fills, const GBC_Color* colour, VELK_FillHandle* handle);
    // A blend between two colours at two points, or three at three (`point2` and `colour2` null for two), in blend
    // space; `box` is the object's device box.
    bool (*add_linear_ramp)(void* fills, const GGO_Point* point0, const GBC_Color* colour0, const GGO_Point* point1,
                            const GBC_Color* colour1, const GGO_Point* point2, const GBC_Color* colour2,
                            const GGO_Box* box, const GGO_Xform* object_transform, const GGO_Xform* blend_transform,
                            uint32_t extend, uint32_t rounding, bool to_image, VELK_FillSource* fill);
    // Blends through stops: multi-stop linear between two points, radial between two circles (centres and the second
    // radius in blend space). `needs_image` is set when the list can only take the blend as an image. `to_image`:
    // the fill is made to be rendered into an image, in working memory whatever the list's form.
    bool (*add_multistop)(void* fills, const GGO_Xform* object_transform, const GGO_Xform* blend_transform,
                          const GGO_Box* box, const GGO_Point* point0, const GGO_Point* point1, uint32_t rounding,
                          uint32_t extend, const GOP_Stop* const* stops, uint32_t count, bool to_image,
                          VELK_FillSource* fill);
    bool (*add_radial)(void* fills, const GGO_Xform* object_transform, const GGO_Xform* blend_transform,
                       uint32_t rounding, uint32_t extend, const GOP_Stop* const* stops, const GGO_Point* start,
                       const GGO_Point* end, double radius, uint32_t count, VELK_FillSource* fill, bool* needs_image);
    // Frees a fill that was made to be rendered into an image.
    bool (*free_converted_fill)(void* fills, VELK_FillSource* fill);
    // One painted piece: its levels, then its edges, which the edge module commits to the list. `chain` is the
    // level module's handle of the piece's levels.
    bool (*add_levels)(void* levels, VELK_FillHandle* first, VELK_FillHandle* second, VELK_FillHandle* third,
                       KWVL_ClipInEffect* clips, const VYM_Operator* op, const GGO_Box* box, const GGO_Xform* transform,
                       uint8_t paint_path, uint32_t placement, uint8_t attribute, uint8_t glyphs,
                       uint8_t single_rectangle_clip, void** chain);
    bool (*add_edges)(void* edges, void* fills, const GSH_ShapeHolder* shape, uint32_t placement,
                      const GGO_Xform* text_transform, const GGO_Xform* transform, void* chain);
    // Whether a flat colour can stand in a level itself, and in which kind.
    bool (*direct_fill_encodable)(void* levels, const GBC_Color* colour, uint32_t* kind);
    // The first level of a later layer's hardware list: a fallback level covering the page, and its rectangle.
    bool (*add_fallback_level)(void* levels, void* edges, uint32_t width, uint32_t height);
    // The hardware job, at completion.
    bool (*generate_job)(void* command_list, VELK_DisplayList* list, jva instructions, jva level_states,
                         jva level_fills, jva level_list, jva fills);
    // The recovery joblet behind the job of a later layer's hardware list.
    bool (*generate_recovery)(void* command_list, VELK_DisplayList* list, jva instructions);
};

// The modules that are part of this library.
const KWVL_ModuleHooks& kwvl_default_modules();
