// Drawing a scene by a road, and what the reference host lacks for some roads: a colour ticket that announces another
// output depth or a render space without opacity, a renderer sized before it starts, and a spooler on a disk file.
#include "roads.h"

#include <vym_velk/display_list.h>
#include <vym_velk/spool.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

namespace roads {
namespace {

// ---- Tickets ------------------------------------------------------------------------------------------------------

// The host's ticket interface, for a page ticket whose output depth, and whether its render space has opacity, are
// set otherwise than the reference host sets them. The ticket is the host's own record, changed where the builder
// first asks about it, so that the host's converters see the same formats as the builder. Mask tickets are left
// alone: their one 8-bit channel is what makes them masks.
template <uint32_t OutputBits, bool RenderOpacity>
struct TicketVariant {
    static void settle(GCM_Ticket* ticket) {
        // Both callbacks come through here, because either may be the first to ask. The null test
        // must precede the cast, which holds only for tickets that are the host's own records.
        if (!ticket || host::is_mask_ticket(ticket)) return;
        host::Ticket& record = *reinterpret_cast<host::Ticket*>(ticket);
        // Only a depth of 8 is replaced, so repeated calls change nothing more: with OutputBits 2
        // the first call turns 8 into 2, and later ones find 2.
        if (record.output.bits == 8) record.output.bits = OutputBits;
        // Opacity can be taken away here but never added.
        record.render.opacity = record.render.opacity && RenderOpacity;
    }
    static bool output_space_info(GCM_Ticket* ticket, GBC_PixelFormat* format) {
        settle(ticket);
        return host::ticket_interface()->output_space_info(ticket, format);
    }
    static bool render_space_info(GCM_Ticket* ticket, GBC_PixelFormat* format, GCM_RenderOptions* options) {
        settle(ticket);
        return host::ticket_interface()->render_space_info(ticket, format, options);
    }
    // A copy of the host's table with two entries replaced, so other ticket calls go straight to
    // the host. Being static, it exists once for each pair of template arguments and its address
    // stays valid for the whole run.
    static const GCM_TicketInterface* table() {
        static const GCM_TicketInterface tickets = [] {
            GCM_TicketInterface t = *host::ticket_interface();
            t.output_space_info = output_space_info;
            t.render_space_info = render_space_info;
            return t;
        }();
        return &tickets;
    }
};

template <bool RenderOpacity>
const GCM_TicketInterface* tickets_for(uint32_t bits) {
    // The depth is known only at run time, while the callbacks carry it as a template argument, so
    // each depth needs its own case. A depth not listed falls to 8, which leaves the ticket's
    // output depth as it was.
    switch (bits) {
        case 1: return TicketVariant<1, RenderOpacity>::table();
        case 2: return TicketVariant<2, RenderOpacity>::table();
        case 4: return TicketVariant<4, RenderOpacity>::table();
        case 16: return TicketVariant<16, RenderOpacity>::table();
        default: return TicketVariant<8, RenderOpacity>::table();
    }
}

// ---- The renderer sized before it starts ----------------------------------------------------------------------------

// Lends blocks from a heap arena, up to a fixed number: a host with a finite pool, which lending everything empties.
struct BlockLender {
    static constexpr uint64_t kBlock = 16384;
    static constexpr uint32_t kPool = 2048;  // 32 MB

    GAM_Inst* arena = GAM_new_heap(kBlock, 0);
    uint32_t lent = 0;

    // Deleting the arena ends all blocks lent from it, so whoever borrowed them must be done
    // first. render_sized keeps to this by cleaning up the requirement before its lender goes out
    // of scope.
    ~BlockLender() { arena->Delete(arena); }

    static bool request(void* context, void** first, uint32_t count, uint32_t, uint32_t) {
        auto& lender = *static_cast<BlockLender*>(context);
        // Comparing against the room left avoids the wrap that `lent + count` could have with a
        // huge count. With 2000 blocks lent, a request for 48 is granted and one for 49 refused.
        // `lent` grows only after the arena has delivered, so a failed request leaves the tally
        // unchanged.
        if (count > kPool - lender.lent || !lender.arena->AllocBlock(lender.arena, first, count, 0, 0)) return false;
        lender.lent += count;
        return true;
    }
    static void release(void* context, void* first, uint32_t count) {
        auto& lender = *static_cast<BlockLender*>(context);
        lender.arena->FreeBlock(lender.arena, first, count);
        lender.lent -= count;
    }
};

// Renders the final list, alone, on a memory requirement made for it, band by band into `raster`.
bool render_sized(VELK_DisplayList* list, const host::RenderOptions& options, Sizing sizing, host::Raster* raster,
                  std::string* failure) {
    GAM_Inst* parent = GAM_new_heap(kListBlock, 0);
    const GMM_Config config{parent, "roads sizing", true};
    GMM_Inst* allocator = GMM_new_on_gam(&config);
    BlockLender lender;
    GIO_Log log = GIO_log_to_file(stderr, 1);
    GER_Inst errors{};
    GER_init(&errors, &log, "roads renderer: ");
    SO_MemReq* requirement = allocator ? SO_calc_memory_init(parent, allocator, &lender, BlockLender::request,
                                                             BlockLender::release, BlockLender::kBlock)
                                       : nullptr;
    // The order matters: the requirement is worked out from the list, may then borrow everything
    // at once, and is committed before the renderer is made on its arena and allocator.
    bool ok = requirement && SO_calc_memory_requirements(requirement, list);
    if (ok && sizing == Sizing::lent_all) ok = SO_calc_request_all_memory(requirement);
    if (ok) SO_calc_memory_commit(requirement);
    if (!ok) *failure = "the renderer could not be sized";

    *raster = host::Raster(list->width, list->height, options.output);
    SO_RenderTicket ticket{};
    ticket.version = SO_TICKET_VERSION;
    ticket.output_format = options.output;
    ticket.render_format = list->render_format;
    // The renderer works at the output's depth here, whatever depth the list's own render format
    // names.
    ticket.render_format.bits = options.output.bits;
    ticket.background_mode = SO_BACKGROUND_WHITE;
    // The ticket's band covers the whole page; the loop below splits it into smaller calls.
    ticket.band = {0, 0, int32_t(list->width), int32_t(list->height)};
    ticket.opacity_mode = SO_OPACITY_FULL;
    SO_Inst* renderer =
        ok ? SO_new(requirement->arena, requirement->allocator, &errors, GCD_default_services(), GOS_default_services())
           : nullptr;
    ok = ok && renderer && SO_accept_dl(renderer, list, nullptr) && SO_init_render(renderer, &ticket, nullptr);
    SO_OutBufDesc buffer{};
    // `buffers` points at this one descriptor, so the loop has only to change its data, size and
    // offset for each band.
    buffer.stride = int32_t(raster->stride);
    buffer.channels = int32_t(options.output.channels + (options.output.opacity ? 1 : 0));
    SO_OutBufs buffers{};
    buffers.buffer_count = 1;
    buffers.buffers = &buffer;
    for (uint32_t line = 0; ok && line < raster->height; line += options.band_height) {
        // The last band may be shorter: a page of 100 lines in bands of 64 is drawn as 64 and then
        // 36.
        const uint32_t lines = std::min(options.band_height, raster->height - line);
        buffer.data = raster->row(line);
        buffer.size = lines * raster->stride;
        buffer.offset = 0;
        // A call that returns fewer lines than asked counts as a failure and ends the loop, so a
        // partly drawn page is not reported as good.
        ok = SO_render(renderer, int32_t(lines), &buffers, nullptr) == int32_t(lines);
    }
    // An earlier message about sizing is kept; otherwise the renderer's own error text is used, if
    // it recorded one.
    if (!ok && failure->empty()) failure->assign(errors.level ? errors.text : "the sized render failed, with no cause");
    // Taken down in the reverse order of making: the renderer uses the requirement's arena, and
    // the allocator was built on `parent`, which therefore goes last.
    SO_delete(renderer);
    SO_calc_memory_cleanup(requirement);
    if (allocator) GMM_delete(allocator);
    parent->Delete(parent);
    return ok;
}

// ---- The spooler --------------------------------------------------------------------------------------------------

// A disk area on a temporary file.
class Disk {
public:
    // tmpfile gives a file that disappears when it is closed. It can fail and return null, so
    // usable() has to be asked before the table is used.
    Disk() : file_(std::tmpfile()) {}
    ~Disk() {
        if (file_) std::fclose(file_);
    }
    // A copy would close the same file a second time.
    Disk(const Disk&) = delete;
    Disk& operator=(const Disk&) = delete;
    const SODA_CallbackTable* table() const { return &kTable; }
    bool usable() const { return file_ != nullptr; }

private:
    // Works because the table hands its context back as the access pointer, and render_spooled
    // sets that context to the Disk.
    static Disk& of(void* access) { return *static_cast<Disk*>(access); }
    static int read(void* access, void* destination, uint64_t bytes, uint64_t* done) {
        *done = std::fread(destination, 1, bytes, of(access).file_);
        // A short read at the end of the file is not an error; the caller learns of it from
        // `done`. Writing differs: there, anything short of the full count is reported as a
        // failure.
        return std::ferror(of(access).file_) ? 5 : 0;
    }
    static int write(void* access, const void* source, uint64_t bytes, uint64_t* done) {
        *done = std::fwrite(source, 1, bytes, of(access).file_);
        return *done == bytes ? 0 : 28;
    }
    static int seek(void* access, int64_t position, int32_t, int64_t* reached) {
        // Positions are taken from the start of the file, and the move is reported through
        // `reached` only when it succeeded.
        if (std::fseek(of(access).file_, long(position), SEEK_SET) != 0) return 29;
        *reached = position;
        return 0;
    }
    static constexpr SODA_CallbackTable kTable = {
        [](void*, uint32_t* read_block, uint32_t* write_block, SODA_ReadFn* r, SODA_WriteFn* w, SODA_SeekFn* s) {
            *read_block = 512, *write_block = 4096, *r = read, *w = write, *s = seek;
            return true;
        },
        [](void* context, void*, void*, void** access, void** value) {
            *access = context, *value = nullptr;
            return true;
        },
        [](void*, void*) {},
    };
    std::FILE* file_;
};

// Every block the list names in its own block list.
std::vector<uint8_t*> list_blocks(const VELK_DisplayList& list) {
    std::vector<uint8_t*> blocks;
    // A chunk is an array of 8-byte entries whose last entry links to the next chunk. A chunk of
    // 64 bytes thus names 7 blocks, and 10 blocks take two chunks, with 7 and then 3.
    const uint64_t per_chunk = list.block_list_chunk_size / 8;
    uint64_t remaining = list.block_list_count;
    // The test on `per_chunk` keeps the loop finite: with one entry there would be room only for
    // the link, and `remaining` would never shrink; with none, the subtraction below would wrap.
    for (const uint64_t* chunk = list.block_list_first_chunk; chunk && per_chunk > 1 && remaining != 0;) {
        const uint64_t here = std::min(remaining, per_chunk - 1);
        for (uint64_t i = 0; i < here; ++i) blocks.push_back(reinterpret_cast<uint8_t*>(uintptr_t(chunk[i])));
        remaining -= here;
        // The last chunk's link is read too, but it is not followed, since `remaining` is 0 by
        // then.
        chunk = reinterpret_cast<const uint64_t*>(uintptr_t(chunk[per_chunk - 1]));
    }
    return blocks;
}

// Saves the final list, scribbles over every block it names, loads it back and renders the spooler's copy as the
// host would have rendered the list. The receptor ends the list itself afterwards, so the copy's callbacks are not
// run as well.
bool render_spooled(VELK_DisplayList* list, GAM_Inst* list_arena, Spooling spooling, const host::RenderOptions& options,
                    host::Raster* raster, std::string* failure) {
    // Declared first so that the file is closed last, after the spooler that uses it has been
    // deleted.
    Disk disk;
    GAM_Inst* arena = GAM_new_heap(kListBlock, 0);
    const GMM_Config config{arena, "roads spooler", true};
    GMM_Inst* allocator = GMM_new_on_gam(&config);
    GIO_Log log = GIO_log_to_file(stderr, 1);
    GER_Inst errors{};
    GER_init(&errors, &log, "roads spooled render: ");
    SOFA_Config spool{};
    spool.codecs = GCD_default_services();
    spool.allocator = allocator;
    spool.soda_context = &disk;
    spool.soda = disk.table();
    spool.log = &log;
    spool.area_limit = SOFA_NO_AREA_LIMIT;
    spool.page_height = list->height;
    spool.bucket_count = 8;
    spool.strip_height = 64;
    spool.image_width = list->width;
    spool.block_allocator = list_arena;
    SOFA_Instance* spooler = disk.usable() && allocator ? SOFA_new(&spool) : nullptr;
    bool ok = spooler && SOFA_acquire(spooler, nullptr, nullptr);
    const uint32_t format = spooling == Spooling::by_bands ? SOFA_FORMAT_BY_BANDS : SOFA_FORMAT_OWN_BLOCKS;
    ok = ok && SOFA_save_display_list(spooler, list, nullptr, format);
    if (!ok) *failure = "the list could not be saved";
    // The addresses are copied out before any block is overwritten, because the chunks that hold
    // them may lie in those same blocks.
    const std::vector<uint8_t*> blocks = list_blocks(*list);
    // With no blocks there would be nothing to scribble over, and the road would pass without
    // showing that the copy stands on its own.
    if (ok && blocks.empty()) ok = false, *failure = "the list names no blocks of its own";
    for (uint8_t* block : blocks)
        if (ok) std::memset(block, 0xA5, kListBlock);
    // Loading comes after the scribbling, so a copy that still leaned on the old blocks would meet
    // 0xA5 bytes instead of the list.
    ok = ok && SOFA_load_display_list(spooler, 0, 0, int32_t(list->height));
    VELK_DisplayList* copy = ok ? SOFA_get_current_display_list(spooler) : nullptr;
    if (ok && !copy) ok = false, *failure = "the spooler holds no list";
    const VELK_HostServices services{GOS_default_services(), GCD_default_services(), nullptr, &log};
    // Its bands end at guard pages, as every page's here do.
    const bool guarded = true;
    if (ok && !host::render_list(copy, options.output, options.band_height, options.dither, 0, nullptr, raster, arena,
                                 &services, &errors, guarded))
        ok = false, *failure = errors.level ? errors.text : "the spooled render failed, with no cause";
    // The reverse of the setup: the acquired list is released before its spooler is deleted, then
    // the allocator goes, and last the arena it was built on.
    if (spooler) SOFA_release(spooler);
    SOFA_delete(spooler);
    if (allocator) GMM_delete(allocator);
    arena->Delete(arena);
    return ok;
}

}  // namespace

Drawn draw(const Scene& scene, const Road& road) {
    Drawn drawn;
    GAM_Inst* list_arena = GAM_new_heap(kListBlock, road.list_budget);
    const VELK_ColourInterfaces colour{
        road.render_opacity ? tickets_for<true>(road.ticket_bits) : tickets_for<false>(road.ticket_bits),
        host::converter_interface(), nullptr};
    host::PageOptions options;
    options.guarded_buffers = true;
    options.width = kWidth, options.height = kHeight;
    options.space = road.space;
    options.render.output = host::pixel_format(road.space, road.bits, false);
    options.render.band_height = road.band;
    // Only depths below 8 bits are screened; 8 and 16 bits get no matrix.
    options.render.dither = road.bits < 8 ? screen(road.space, road.bits) : nullptr;
    options.group_structure = road.groups;
    options.font = &font();
    options.list_arena = list_arena;
    options.colour = &colour;
    host::Raster hooked;
    std::string failure;
    // Sizing is tested first, so a road that sets both sizing and spooling is drawn by sizing
    // alone. The hooks capture by reference: the options, `hooked` and `failure` are declared
    // outside the page's block and so outlive it.
    if (road.sizing != Sizing::host)
        options.render.final_list = [&](VELK_DisplayList* list) {
            return render_sized(list, options.render, road.sizing, &hooked, &failure);
        };
    else if (road.spooling != Spooling::none)
        options.render.final_list = [&](VELK_DisplayList* list) {
            return render_spooled(list, list_arena, road.spooling, options.render, &hooked, &failure);
        };
    {
        host::Page page(options);
        const Scene::Drawing& drawing = road.bare_clips ? scene.with_bare_clips : scene.draw;
        // finish() runs only if the drawing succeeded.
        drawn.ok = drawing(page, font()) && page.finish();
        drawn.error = page.error();
        // With a hook set, the picture is the one the hook drew into `hooked`, not the page's own
        // raster.
        if (drawn.ok && options.render.final_list) drawn.raster = std::move(hooked);
        if (drawn.ok && !options.render.final_list) drawn.raster = page.raster();
        // Success without pixels counts as a failure, so that an empty raster is never passed on
        // as a good page.
        if (drawn.ok && drawn.raster.pixels.empty()) drawn.ok = false, drawn.error = "no page came";
        drawn.layers = page.layers();
        drawn.layers_in_groups = page.layers_in_groups();
    }
    // The hook's reason is added to the page's error, with a separator only when both have
    // something to say.
    if (!failure.empty()) drawn.error += (drawn.error.empty() ? "" : "; ") + failure;
    // Read after the page is gone but before the arena is deleted. The peak is 0 when the arena
    // has no such counter.
    drawn.list_peak = list_arena->DebugPeakMemUsage ? list_arena->DebugPeakMemUsage(list_arena) : 0;
    list_arena->Delete(list_arena);
    return drawn;
}

host::Font& font() {
    // Opened by the first call and shared by later ones, so the drawings use one and the same
    // face.
    static const std::unique_ptr<host::Font> face = [] {
        std::string error;
        auto opened = host::Font::open(host::default_font_path(), &error);
        if (!opened) ADD_FAILURE() << error;
        return opened;
    }();
    return *face;
}

SO_DitherMatrix* screen(host::Space space, uint32_t bits) {
    // Kept for the whole run, as the font is: a matrix is read once for each depth and plane count.
    static GAM_Inst* const arena = GAM_new_heap(65536, 0);
    // Initialised after `arena`, on which it is built; local statics are set up in the order in
    // which control reaches them.
    static GMM_Inst* const allocator = [] {
        const GMM_Config config{arena, "roads screens", true};
        return GMM_new_on_gam(&config);
    }();
    static std::map<std::pair<uint32_t, int>, SO_DitherMatrix*> matrices;
    const int planes = host::screen_planes(space);
    // A reference into the map: looking up a new key inserts a null entry, and the assignment
    // below fills it in place. Keys hold the plane count instead of the space, so spaces with
    // equal counts share a matrix. After a failed read that leaves null, the next call tries
    // again.
    SO_DitherMatrix*& matrix = matrices[{bits, planes}];
    if (!matrix) {
        std::string error;
        matrix = host::read_dither_matrix(DITHER_FILE, int(bits), planes, allocator, &error);
        if (!matrix) ADD_FAILURE() << error;
    }
    return matrix;
}

}  // namespace roads
