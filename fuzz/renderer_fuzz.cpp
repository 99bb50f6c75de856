// The renderer as a host drives it, with tickets and band buffers that a careless host may hand over: output
// layouts and depths, render formats, bands on and off the page, dither sets that do or do not suit the render,
// plane strides, buffers too small for their rows and more lines than a buffer holds. Every host buffer ends at a
// guard page. The first bytes decide the render; the rest is the page, drawn by the hostile drawing.
#include "faults/hostile_drawing.h"
#include "fuzz_allocator.h"
#include "fuzz_render.h"

namespace {

constexpr size_t kRenderBytes = 40;

struct RenderRun {
    const uint8_t* render = nullptr;
    faults::Builder* builder = nullptr;
    faults::HostileFace face;
};

VELK_DisplayList* render(VELK_DisplayList* list, void* context) {
    RenderRun& run = *static_cast<RenderRun*>(context);
    fuzz::Allocator allocator;
    fuzz::ChoiceBytes choice(run.render, kRenderBytes);
    const fuzz::RenderServices services{&run.builder->arena, run.builder->services.codecs, run.builder->services.os};
    fuzz::render_list(*list, services, &allocator, list->width, list->height, choice, true);
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kRenderBytes) return 0;
    RenderRun run;
    run.render = data;
    faults::HostilePass pass;
    pass.start = [](faults::Builder& builder, const faults::HostileFace& face, void* context) {
        auto& r = *static_cast<RenderRun*>(context);
        r.builder = &builder;
        r.face = face;
    };
    pass.pass = render;
    pass.context = &run;
    pass.extended = true;
    if (!faults::run_hostile_drawing(data + kRenderBytes, size - kRenderBytes, pass)) __builtin_trap();
    return 0;
}
