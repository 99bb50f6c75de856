// Deep copies of shapes: the record, then whatever it points to that the shape owns, each part a multiple of 8
// bytes. Fonts and strings belong to the host and are shared.
#include <revorav/shape.h>

#include <cstring>

#include "revorav/support/numeric.h"

namespace {

using revorav::round_up;

// Keeps every part's start a multiple of 8 from the block's start: three float dashes take 12
// bytes but advance by 16. Zero stays 0, so an absent array takes no room.
size_t padded(size_t bytes) {
    return round_up(bytes, size_t{8});
}

bool is_path(const GSH_Shape& shape) {
    return shape.kind == GSH_PATH || shape.kind == GSH_STROKED_PATH;
}

bool is_stroked(const GSH_Shape& shape) {
    return shape.kind == GSH_STROKED_PATH || shape.kind == GSH_STROKED_TEXT;
}

// The kind is tested first, so `stroke` is read for stroked shapes alone. A null array counts as 0
// bytes whatever `dash_count` says.
size_t dash_bytes(const GSH_Shape& shape) {
    return is_stroked(shape) && shape.stroke.dashes ? shape.stroke.dash_count * sizeof(float) : 0;
}

size_t rectangle_bytes(const GSH_Shape& shape) {
    return shape.kind == GSH_RECTANGLES && shape.rectangles.boxes ? shape.rectangles.count * sizeof(GGO_IntBox) : 0;
}

size_t run_bytes(const GSH_Shape& shape) {
    return shape.kind == GSH_SCANLINES && shape.scanlines.runs ? shape.scanlines.row_count * sizeof(GSH_Run) : 0;
}

// Copies `bytes` to `*next` and moves it on; null for nothing.
template <class T>
const T* place(std::byte*& next, const T* from, size_t bytes) {
    if (bytes == 0) return nullptr;
    std::memcpy(next, from, bytes);
    const T* copy = reinterpret_cast<const T*>(next);
    next += padded(bytes);
    return copy;
}

}  // namespace

// 0 means that there is nothing to copy, which the copier takes as failure. The parts summed here
// must match those it writes, or it would run past the caller's block.
size_t GSH_shape_calc_bytes_used(const GSH_ShapeHolder* holder) {
    if (!holder || !holder->shape) return 0;
    const GSH_Shape& shape = *holder->shape;
    size_t bytes = padded(sizeof(GSH_Shape));
    if (is_path(shape) && holder->path) {
        const size_t path_bytes = GPA_path_calc_bytes_used(holder->path);
        // A path without a size fails the whole shape.
        if (path_bytes == 0) return 0;
        bytes += path_bytes;
    }
    return bytes + padded(dash_bytes(shape)) + padded(rectangle_bytes(shape)) + padded(run_bytes(shape));
}

// `memory` must hold the bytes that GSH_shape_calc_bytes_used gives for this holder. The record
// comes first, so the returned pointer is also the start of the block.
GSH_Shape* GSH_shape_deep_copy_prealloc(void* memory, const GSH_ShapeHolder* holder, GSH_ShapeHolder* copy) {
    if (!memory || !copy || GSH_shape_calc_bytes_used(holder) == 0) return nullptr;
    const GSH_Shape& shape = *holder->shape;
    auto* next = static_cast<std::byte*>(memory);
    auto* shape_copy = reinterpret_cast<GSH_Shape*>(next);
    *shape_copy = shape;
    next += padded(sizeof(GSH_Shape));

    *copy = *holder;
    // The assignment above copied the holder's pointers, so those to owned parts are redirected
    // one by one.
    copy->shape = shape_copy;
    if (is_path(shape) && holder->path) {
        copy->path = GPA_path_deep_copy_prealloc(next, holder->path);
        next += GPA_path_calc_bytes_used(holder->path);
    }
    // Null replaces a dash pointer whose count is 0, so the copy never points at the source's
    // array.
    if (is_stroked(shape)) shape_copy->stroke.dashes = place(next, shape.stroke.dashes, dash_bytes(shape));
    if (shape.kind == GSH_RECTANGLES) {
        shape_copy->rectangles.boxes = place(next, shape.rectangles.boxes, rectangle_bytes(shape));
    }
    if (shape.kind == GSH_SCANLINES) shape_copy->scanlines.runs = place(next, shape.scanlines.runs, run_bytes(shape));
    return shape_copy;
}
