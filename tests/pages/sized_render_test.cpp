// A list rendered on the road the host guide gives (size it, lend what the lower estimate asks, commit the growth
// hook, render on the record's arena and allocator) comes out as the same list rendered on memory lent whole, for
// every block size from the smallest the renderer accepts.
#include "page_support.h"

#include <vym_velk/renderer.h>

#include <cstdlib>
#include <map>

#include "host/guarded_buffer.h"
#include "support/test_allocator.h"
#include "support/test_arena.h"

namespace {

constexpr uint32_t kWidth = 1000, kHeight = 500;

// Lends runs of blocks from the heap, as many as are asked, and wants every one back.
class Lender {
public:
    explicit Lender(uint64_t block_size) : block_size_(block_size) {}
    ~Lender() { EXPECT_TRUE(runs_.empty()) << "runs were never given back"; }
    static bool request(void* context, void** first, uint32_t count, uint32_t, uint32_t) {
        auto& lender = *static_cast<Lender*>(context);
        // aligned_alloc takes whole multiples of the alignment; a run of small blocks may end between them.
        *first = std::aligned_alloc(16, (lender.block_size_ * count + 15) / 16 * 16);
        lender.runs_[*first] = count;
        return *first != nullptr;
    }
    static void release(void* context, void* first, uint32_t count) {
        auto& lender = *static_cast<Lender*>(context);
        EXPECT_EQ(lender.runs_[first], count);
        lender.runs_.erase(first);
        std::free(first);
    }

private:
    uint64_t block_size_;
    std::map<void*, uint32_t> runs_;
};

// Renders the whole list in bands of 64 lines into an RGB buffer that ends at a guard page. Empty on failure, with
// the cause in `error`.
std::vector<uint8_t> render(VELK_DisplayList* list, GAM_Inst* arena, GMM_Inst* allocator, std::string* error) {
    GER_Inst errors{};
    GER_init(&errors, nullptr, nullptr);
    SO_RenderTicket ticket{};
    ticket.version = SO_TICKET_VERSION;
    ticket.output_format = host::pixel_format(host::Space::rgb, 8, false);
    ticket.render_format = list->render_format;
    ticket.band = {0, 0, int32_t(list->width), int32_t(list->height)};
    ticket.opacity_mode = SO_OPACITY_FULL;
    const uint32_t stride = list->width * 3;
    host::GuardedBuffer pixels(size_t(stride) * list->height);
    SO_Inst* instance = SO_new(arena, allocator, &errors, GCD_default_services(), GOS_default_services());
    bool ok = instance && SO_accept_dl(instance, list, nullptr) && SO_init_render(instance, &ticket, nullptr);
    SO_OutBufDesc buffer{pixels.data(), uint32_t(pixels.size()), int32_t(stride), 3, 0};
    SO_OutBufs out{};
    out.buffer_count = 1;
    out.buffers = &buffer;
    for (uint32_t line = 0; ok && line < list->height; line += 64) {
        const int32_t lines = int32_t(std::min(64u, list->height - line));
        ok = SO_render(instance, lines, &out, nullptr) == lines;
    }
    SO_delete(instance);
    if (!ok) {
        *error = errors.level ? errors.text : "the renderer failed without a cause";
        return {};
    }
    return {pixels.data(), pixels.data() + pixels.size()};
}

// The guide's road: no SO_calc_request_all_memory, so everything beyond the lower estimate comes through the hook.
std::vector<uint8_t> render_sized(VELK_DisplayList* list, uint64_t block_size, std::string* error) {
    test::TestAllocator parent;
    Lender lender(block_size);
    SO_MemReq* requirement =
        SO_calc_memory_init(nullptr, &parent, &lender, Lender::request, Lender::release, block_size);
    if (!requirement) {
        *error = "SO_calc_memory_init refused the block size";
        return {};
    }
    std::vector<uint8_t> pixels;
    if (SO_calc_memory_requirements(requirement, list)) {
        SO_calc_memory_commit(requirement);
        pixels = render(list, requirement->arena, requirement->allocator, error);
    } else {
        *error = "the sizing refused the list";
    }
    SO_calc_memory_cleanup(requirement);
    return pixels;
}

TEST(SizedRender, TranslucentRectanglesRenderOnTheGuidesRoadAtEveryBlockSize) {
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> sized;
    std::vector<uint8_t> whole;
    std::string error;
    host::PageOptions options;
    options.guarded_buffers = true;
    options.width = kWidth, options.height = kHeight;
    options.render.final_list = [&](VELK_DisplayList* list) {
        test::TestArena arena;
        test::TestAllocator allocator;
        whole = render(list, &arena, &allocator, &error);
        for (const uint64_t block :
             {uint64_t{SO_MIN_BLOCK_SIZE}, uint64_t{512}, uint64_t{1024}, uint64_t{4096}, uint64_t{65536}}) {
            sized.emplace_back(block, render_sized(list, block, &error));
        }
        return !whole.empty();
    };
    host::Page page(options);
    bool ok = true;
    for (int i = 0; ok && i < 100; ++i) {
        host::Path square = host::Path().rectangle(10 + 9 * i, 10 + 4 * (i % 25), 300, 300);
        ok = page.fill(square, host::rgb(float(i % 7) / 7, float(i % 5) / 5, float(i % 3) / 3, 0.5f));
    }
    ASSERT_TRUE(ok && page.finish()) << page.error() << " " << error;
    for (const auto& [block, pixels] : sized) {
        EXPECT_FALSE(pixels.empty()) << "blocks of " << block << ": " << error;
        EXPECT_TRUE(pixels.empty() || pixels == whole) << "blocks of " << block;
    }
}

}  // namespace
