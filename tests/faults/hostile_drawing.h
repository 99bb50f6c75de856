// Hostile drawing: bytes decoded into a run of well-typed drawing calls whose values are whatever the bytes say
// (NaN, infinities, huge and degenerate geometry, deep groups and long clip chains). The fuzz target of the drawing
// interface and the regression cases of what it found both draw through this one decoder.
#pragma once

#include "faults/quiet_host.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace faults {

// The face the bytes ask for, and the window of it worth rendering.
struct HostileFace {
    uint32_t width = 1, height = 1;
    bool group_structure = false;  // which a hardware list refuses, building flat
    bool hardware_lists = false;
    size_t list_blocks = 64;  // of 64 KB: few make the builder render layers
    GGO_IntBox window{};
};

// Reads the face from the first bytes and moves `data` past them.
HostileFace hostile_face(const uint8_t*& data, size_t& size);

// What the rest of the bytes say to draw. The calls may fail, and the drawing goes on while the context accepts
// them. What the calls hand the builder lives as long as this does, past the drawing's finish.
class HostileDrawing {
public:
    // `extended` adds calls and values that the first findings were not drawn with: bitmap and run-length glyphs,
    // rectangle and scanline shapes, paint-and-stroke, tiled groups, image strides that lie, memory and delayed
    // memory contexts (started on `builder`). `palettes` adds indexed images to the extended drawing.
    HostileDrawing(const uint8_t* data, size_t size, bool extended = false, Builder* builder = nullptr,
                   bool palettes = false);
    ~HostileDrawing();
    bool draw(VYM_DrawingContextTable& drawing, QuietFont& font);
    struct State;

private:
    const uint8_t* data_;
    size_t size_;
    bool extended_;
    Builder* builder_;
    bool palettes_;
    State* state_ = nullptr;
};

// What a run may do with each software page list in place of the quiet host's render: `start` is told of the
// builder and the face before the drawing, and `pass` is the sheet's (Sheet::pass_software_lists). A run with a pass
// builds software lists only.
struct HostilePass {
    void (*start)(Builder& builder, const HostileFace& face, void* context) = nullptr;
    Sheet::ListPass pass = nullptr;
    void* context = nullptr;
    bool extended = false;  // as HostileDrawing's
    bool palettes = false;  // as HostileDrawing's
};

// Starts a builder, draws one face of `data` on it, renders it (or reads each hardware list through the tests' job
// reader) and checks that everything came back once the glyphs cached for the builder's life are trimmed. False when
// something was kept or the reader refused a job, which it then says on standard error; a crash or a sanitizer's report
// is the other way it can fail.
bool run_hostile_drawing(const uint8_t* data, size_t size, const HostilePass& pass = {});

}  // namespace faults
