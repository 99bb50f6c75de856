// The operand fills that go through the image module: image operands, image tiles and delayed drawing contexts.
#pragma once

#include "builder/kwvl/kwvl.h"
#include "revorav/support/quad_path.h"

// The matrix of an image given for the unit square, made one for the image's pixels: row 0 lies at the top of the
// square. False for an image without width or height.
[[nodiscard]] bool kwvl_transform_from_unit_square(const GGO_Xform& unit, uint32_t width, uint32_t height,
                                                   GGO_Xform* result);

// The distance in image pixels between copies of a tile of `size` pixels placed `scale` sizes apart. A product that
// should be whole, as 61/7 x 7, may come out just below it and is not cut to the pixel before.
uint32_t kwvl_tile_period(uint32_t size, double scale);

// The image matrix of an image operand, in its own user space; false, after reporting, when a unit-square matrix
// cannot be made for it.
[[nodiscard]] bool kwvl_image_matrix(GER_Inst* errors, const GOP_Operand& image, GGO_Xform* matrix);

// The fill of an image or image-tile operand in `slot`. Its handle stays in the list's pending image of the slot,
// where a later operand of the same paint finds it as its previous image. `gap_tiling` is set for an image tiled
// with gaps, which is never opaque.
[[nodiscard]] bool kwvl_operand_add_image(KWVL_ImplDrawingContext* context, uint32_t slot, const VYM_Operand* operand,
                                          const VYM_Operator* op, uint32_t intent, const GGO_Box& box,
                                          KWVL_OperandFill* fill, GBC_Color* colour_buffer, uint32_t digireg,
                                          bool* gap_tiling);

// For a fallback layer: makes `memory`, the next list's memory manager, hold what the pending image `handle` has
// stored, so that the paint's repeat goes on with it there. False with the failure recorded.
[[nodiscard]] bool kwvl_link_image_memory(KWVL_InstPriv* list, KWVM2_Instance* memory, KWIM_ImageStruct* handle);

// A delayed drawing context: a fill that the renderer asks the host to paint span by span.
[[nodiscard]] bool kwvl_operand_add_delayed(KWVL_ImplDrawingContext* context, const VYM_Operand* operand,
                                            KWVL_OperandFill* fill);

// A delayed context read as an image: the host paints the context row by row as the image module reads it. The
// three records live for one operand fill.
struct KWVL_DelayedImageSource {
    KWVL_InstPriv* list;
    const VYM_Operand* delayed;
    GOP_DelayedParameters parameters;  // the host's; its end row bounds the reading
    int32_t start_row;
    int32_t current_row;
    uint32_t width;
    uint64_t row_bytes;       // of the image made: the read's offset counts bytes of its rows
    GOP_ImageRecord changed;  // what prepare delivers when it is asked for a change
    GOP_Operand changed_operand;
    uint8_t started;
};

void kwvl_convert_delayed_operand_to_image_operand(KWVL_InstPriv* list, const VYM_Operand* delayed, VYM_Operand* image,
                                                   GOP_Operand* description, KWVL_DelayedImageSource* source);
bool kwvl_dc_to_im_image_prepare_fn(GOP_ImageRecord** record, uint32_t format, uint32_t mode, bool rescale,
                                    bool convert_colour, uint32_t depth_index, float x_ratio_high, float x_ratio_low,
                                    float y_ratio_high, float y_ratio_low, bool attributes, uint32_t reserved);
bool kwvl_dc_to_im_image_read_fn(GOP_ImageRecord* record, void* context, uint64_t offset, uint8_t* buffer, size_t size,
                                 size_t row_stride, size_t* delivered, uint8_t* attributes, size_t attributes_size,
                                 size_t attribute_row_stride, size_t* attributes_delivered);
bool kwvl_dc_to_im_image_finish_fn(GOP_ImageRecord* record, void* context);

namespace kwvl {

// The area of an untiled image as an inside clip: its fill is defined only there. Its edge takes every pixel it
// touches when `touched` is set, and pixel centres otherwise, whatever the paint asks. It points into itself.
struct ImageClip {
    revorav::QuadPath path;
    GSH_Shape shape{};
    KWVL_ClipInEffect clip{};

    ImageClip(const GOP_Operand& image, const GGO_Xform& matrix, KWVL_ClipInEffect* next, bool touched)
        : path(GGO_Box{0, 0, double(image.image.width), double(image.image.height)}) {
        path.path().placement = touched ? GPA_PLACE_TOUCHED_ALWAYS : GPA_PLACE_CENTRES_ALWAYS;
        path.path().has_placement = true;
        shape.kind = GSH_PATH;
        shape.winding = GSH_NON_ZERO;
        shape.matrix = matrix;
        clip.inside = 1;
        clip.shape.shape = &shape;
        clip.shape.path = &path.path();
        clip.next = next;
    }
    ImageClip(const ImageClip&) = delete;
    ImageClip& operator=(const ImageClip&) = delete;
};

// Images of more bytes than this clip to pixel centres whatever the paint asks.
inline constexpr uint64_t kSmallImageBytes = 0x200000;

// The bytes of an image operand as its direct rows hold them: height times row stride.
inline uint64_t image_bytes(const VYM_Operand& operand) {
    return uint64_t{operand.operand->image.height} * operand.imp_DirectImage.stride;
}

}  // namespace kwvl
