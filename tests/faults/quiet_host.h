// A host that takes nothing from the process heap once it stands: every block comes from pools reserved when it is
// made, tickets from a fixed table, glyphs are outlines it makes in place, and each sheet renders into pixels it holds.
// One builder serves many sheets; a sheet is one document with faces drawn and rendered on one thread, and sheets on
// different threads share the builder and so both of its caches.
#pragma once

#include <vym_velk/builder.h>
#include <vym_velk/renderer.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "host/guarded_buffer.h"

namespace faults {

// An arena over one reservation of equal blocks; runs are found first-fit. Any thread may use it.
class PoolArena : public GAM_Inst {
public:
    PoolArena(size_t block_size, size_t blocks);
    PoolArena(const PoolArena&) = delete;
    PoolArena& operator=(const PoolArena&) = delete;
    ~PoolArena();

    size_t blocks_out();
    size_t peak_blocks();
    void reset_peak();
    size_t block_size() const { return block_size_; }

private:
    bool take(void** first, uint32_t count);
    void give(void* first, uint32_t count);

    std::mutex mutex_;
    size_t block_size_;
    uint8_t* storage_ = nullptr;
    std::vector<bool> used_;
    size_t out_ = 0, peak_ = 0;
};

class Builder;

// A flat colour as every drawing here paints it: 8-bit RGB with an opacity, already in the render space.
GOP_Operand flat_colour(uint16_t red, uint16_t green, uint16_t blue, uint16_t opacity = 255);
// A picture as every drawing here paints it: `channels` of 8 bits, of no colour class, stored as it comes, placed by
// `matrix`; its pixels are the caller's to hand over.
GOP_Operand picture(uint32_t width, uint32_t height, uint8_t channels, const GGO_Xform& matrix);

// A colour ticket of the quiet host: 8-bit RGB rendered with opacity, output without.
struct QuietTicket {
    std::atomic<int> references{0};
    SO_PixelFormat render{8, true, false, 3, GBC_MODEL_ADDITIVE};
    SO_PixelFormat output{8, false, false, 3, GBC_MODEL_ADDITIVE};
    uint32_t identifier = 0;
    GER_Inst errors{};
    Builder* owner = nullptr;
};

// The font: each character is a box whose height it sets, so that strings are quick to check and every glyph is a
// real outline that the glyph cache keeps.
struct QuietFont {
    static constexpr double kAdvance = 0.6;  // em
    const char* text = nullptr;
    size_t position = 0;
    uint32_t glyph = 0;
    GGO_Point offsets[3]{};
    GPA_Subpath subpath{};
    GPA_Path path{};
    GFI_GlyphData data{};
    const GFI_GlyphData* bitmap = nullptr;  // when set, every glyph is this one
    VYM_FontInterface interface {};
    GFI_FontDescriptor descriptor{1, 12, {0, 0}, GFI_CACHEABLE};
    GFI_Font font{&descriptor, "quiet boxes", nullptr};
    // When set, every glyph but the space is this one, as a host's engine gives bitmap and run-length glyphs;
    // its bytes are the setter's.
    const GFI_GlyphData* given = nullptr;
    QuietFont();
};

// One document on one thread: its faces are drawn by `draw` and rendered into `pixels`, band by band. Only `window`
// of each page is rendered; an empty one stands for the whole page.
class Sheet {
public:
    Sheet(Builder& builder, uint32_t width, uint32_t height, GGO_IntBox window = {});
    // Draws and renders one face, the page numbered `number`; false with the cause in error().
    bool page(uint32_t number);
    // Draws one face through `drawing`, whose calls may fail, then finishes it (discarding it when that fails, as a
    // host must). False when the page was not rendered.
    using Drawing = bool (*)(VYM_DrawingContextTable& drawing, QuietFont& font, void* context);
    bool page(uint32_t number, Drawing drawing, void* context);
    int layers() const { return layers_; }
    bool finish();
    // A hardware page list is read rather than rendered: `check` is given each one, layers and the final list alike,
    // and its answer counts as the rendering's. Without a check such a list is handed back as it comes.
    using ListCheck = bool (*)(const VELK_DisplayList& list, void* context);
    void check_hardware_lists(ListCheck check, void* context) { check_ = check, check_context_ = context; }
    // A software page list may go by way of the host's disk: `pass` is given each one and answers the list to render
    // in its place (the spooler's copy, or the list itself), or null to render nothing. The list itself is deleted
    // afterwards as ever, so `pass` leaves its memory as it found it.
    using ListPass = VELK_DisplayList* (*)(VELK_DisplayList* list, void* context);
    void pass_software_lists(ListPass pass, void* context) { pass_ = pass, pass_context_ = context; }
    // Memory-context lists, tiles of tiled groups among them, rendered into the buffers their words name.
    void render_memory_contexts(bool on) { render_memory_contexts_ = on; }
    // RGB, rows of the window's width.
    const std::vector<uint8_t>& pixels() const { return pixels_; }
    // Where every page has its corner mark, a square of this colour.
    static constexpr uint8_t kMark[3] = {20, 160, 60};
    static constexpr uint32_t kMarkSize = 16, kMarkInset = 24;
    const char* error() const { return error_; }
    GER_Inst errors{};

    // The receptor's side, reached through the thread's sheet.
    bool take(VELK_DisplayList* list);

private:
    bool draw(VYM_DrawingContextTable& drawing, uint32_t number);
    bool start_face(VYM_DrawingContextTable& drawing, uint32_t number);
    bool render(VELK_DisplayList* list);
    void render_into_words(VELK_DisplayList* list);
    bool fail(const char* what);

    Builder& builder_;
    ListCheck check_ = nullptr;
    void* check_context_ = nullptr;
    ListPass pass_ = nullptr;
    void* pass_context_ = nullptr;
    bool render_memory_contexts_ = false;
    uint32_t width_, height_;
    GGO_IntBox window_;
    KWVL_DocumentContext* document_ = nullptr;
    QuietFont font_;
    std::vector<uint8_t> pixels_;
    host::GuardedBuffer picture_;  // its rows end at a guard page, as every host buffer here does
    bool rendered_ = false;
    int layers_ = 0;
    const char* error_ = "";
};

class Builder {
public:
    // `list_blocks` and `render_blocks` of 64 KB each are reserved for display lists and for the builder and renderer.
    // With `group_structure` page lists are built as z-ordered groups; with `hardware_lists` pages are hardware lists,
    // whose address space is all the list memory in pages of 4 KB, and their glyphs become edges.
    Builder(size_t list_blocks, size_t render_blocks, bool group_structure = false, bool hardware_lists = false);
    ~Builder();
    bool started() const { return started_; }
    bool hardware_lists() const { return hardware_lists_; }
    VYM_SystemTable system{};
    GER_Inst errors{};
    PoolArena arena;       // the builder's and the renderer's memory
    PoolArena list_arena;  // display-list blocks
    VELK_HostServices services{};
    VELK_BlockMemoryOps blocks{};
    uint8_t attribute_map[VELK_ATTRIBUTE_MAP_SIZE] = {};
    GCM_Ticket* new_ticket();
    void release_ticket(GCM_Ticket* ticket);
    int tickets_out();
    // Glyphs cached for the builder's whole life keep their blocks past every document, as they are meant to. This
    // trims them all, as a shortage of the cache's memory would, so that whatever blocks stay out after it were kept
    // by something else.
    void trim_cached_glyphs();

private:
    std::mutex tickets_mutex_;
    std::array<QuietTicket, 64> tickets_;
    VELK_ColourInterfaces colour_{};
    VELK_ReceptorInterface receptor_{};
    VELK_SystemConfig configuration_{};
    bool hardware_lists_ = false;
    bool started_ = false;
};

}  // namespace faults
