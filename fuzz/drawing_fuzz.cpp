// Well-typed drawing calls with hostile values, built as software or hardware lists and then rendered or read back
// as the raster hardware reads them: whatever the values, the builder records an error or gives a page the reader
// accepts, and a run gives back every block and ticket it took. The first byte chooses how a software page is
// rendered: by the quiet host into 8-bit RGB, or, with the bytes after it, as a careful host may ask (screened
// output of 1, 2 and 4 bits, 16 bits, CMYK, planes, dither sets), every host buffer ending at a guard page. Its top
// bit adds indexed images whose palettes disagree with their indices and depths.
#include "faults/hostile_drawing.h"
#include "fuzz_allocator.h"
#include "fuzz_render.h"

namespace {

constexpr size_t kRenderBytes = 24;

struct DrawingRun {
    const uint8_t* render = nullptr;
    faults::Builder* builder = nullptr;
    faults::HostileFace face;
};

VELK_DisplayList* render(VELK_DisplayList* list, void* context) {
    DrawingRun& run = *static_cast<DrawingRun*>(context);
    fuzz::Allocator allocator;
    fuzz::ChoiceBytes choice(run.render, kRenderBytes);
    const fuzz::RenderServices services{&run.builder->arena, run.builder->services.codecs, run.builder->services.os};
    fuzz::render_list(*list, services, &allocator, list->width, list->height, choice, false);
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    faults::HostilePass pass;
    pass.extended = true;
    pass.palettes = data[0] & 0x80;
    DrawingRun run;
    const bool host_render = data[0] & 1;
    ++data, --size;
    if (host_render && size >= kRenderBytes) {
        run.render = data;
        data += kRenderBytes, size -= kRenderBytes;
        pass.start = [](faults::Builder& builder, const faults::HostileFace& face, void* context) {
            auto& r = *static_cast<DrawingRun*>(context);
            r.builder = &builder;
            r.face = face;
        };
        pass.pass = render;
        pass.context = &run;
    }
    if (!faults::run_hostile_drawing(data, size, pass)) __builtin_trap();
    return 0;
}
