/*
 * Runs the display-list builder and the renderer in one process, on fixed block pools, a font of
 * plain boxes and a small table of reference-counted tickets. A Builder wires these into the
 * callbacks the builder library asks for, and a Sheet opens one document on it and draws faces.
 * Control comes back through the receptor: list_start names the thread's current sheet as the
 * handle, and notify passes the list to Sheet::take, which renders it into pixels_ and sets
 * rendered_. So current_sheet must be set before the builder is entered, and a Builder must
 * outlive its sheets.
 */
#include "faults/quiet_host.h"

#include "builder/kwgc/glyph_cache.h"
#include "builder/kwvl/kwvl.h"
#include "revorav/support/quad_path.h"
#include "support/drawing.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace faults {
namespace {

// The block size of the render arena and of software list pools; the hardware page count and
// memory_size are worked out from it too.
constexpr size_t kBlockSize = 65536;
// A hardware list maps its blocks as pages, each table on pages of its own: small ones keep a page's overhead small.
constexpr size_t kHardwarePageSize = 4096;
// The most lines Sheet::render asks for in one call; the last band of a window may be shorter.
constexpr uint32_t kBandHeight = 32;
constexpr uint32_t kPictureWidth = 48, kPictureHeight = 32;

// The sheet whose document this thread is drawing; the receptor hands its lists there.
thread_local Sheet* current_sheet = nullptr;

// ---- Tickets ----

QuietTicket& of(GCM_Ticket* ticket) {
    // A GCM_Ticket pointer here is really the address of a QuietTicket slot, as new_ticket casts
    // it the other way. A ticket from anywhere else must not come through here.
    return *reinterpret_cast<QuietTicket*>(ticket);
}

// One counter serves the builders of the whole process, so it is atomic. A new ticket or a changed
// colour space draws a fresh number from it.
std::atomic<uint32_t> next_identifier{1};

// The ticket callbacks get no builder argument, so the slot itself says which table it belongs to.
Builder* owner_of(GCM_Ticket* ticket) {
    return of(ticket).owner;
}

}  // namespace

// ---- The pool arena ----

PoolArena::PoolArena(size_t block_size, size_t blocks)
    : GAM_Inst(GAM_default_operations()), block_size_(block_size), used_(blocks, false) {
    // Stays null if the allocation fails; storage_ is then left unset and take refuses every
    // request.
    void* storage = nullptr;
    // Blocks on their own size, as a hardware list maps each as a page of that size.
    if (posix_memalign(&storage, block_size, block_size * blocks) == 0) storage_ = static_cast<uint8_t*>(storage);
    // The arena is a member of its Builder and is destroyed with it, so a request to delete it
    // through the interface does nothing.
    Delete = [](GAM_Inst*) {};
    GetBlockSize = [](GAM_Inst* arena) { return static_cast<PoolArena*>(arena)->block_size_; };
    AllocBlock = [](GAM_Inst* arena, void** first, uint32_t count, uint32_t, uint32_t) {
        return static_cast<PoolArena*>(arena)->take(first, count);
    };
    FreeBlock = [](GAM_Inst* arena, void* first, uint32_t count) {
        static_cast<PoolArena*>(arena)->give(first, count);
    };
    DebugCurrentAllocCount = [](GAM_Inst* arena) { return static_cast<PoolArena*>(arena)->blocks_out(); };
}

PoolArena::~PoolArena() {
    std::free(storage_);
}

// First fit: finds the lowest run of count free blocks, marks it used and gives its address. With
// used blocks {1,0,0,1} and a count of 2, the run reaches 2 at i = 2, so start = 2 + 1 - 2 = 1.
bool PoolArena::take(void** first, uint32_t count) {
    const std::lock_guard lock(mutex_);
    // A count of 0 has to stop here: the run test below would pass at once and give out an address
    // with no block marked for it.
    if (!storage_ || count == 0) return false;
    size_t run = 0;
    for (size_t i = 0; i < used_.size(); ++i) {
        // A used block breaks the run, since the blocks handed out must lie side by side.
        run = used_[i] ? 0 : run + 1;
        if (run < count) continue;
        const size_t start = i + 1 - count;
        for (size_t k = start; k <= i; ++k) used_[k] = true;
        out_ += count;
        peak_ = std::max(peak_, out_);
        *first = storage_ + start * block_size_;
        return true;
    }
    // Free blocks may remain, but no stretch of them is long enough. Nothing was marked on the
    // way, so there is nothing to undo.
    return false;
}

// Turns the address back into a block index and frees count blocks from there. The count given
// back need not match the one taken, so a run may come back one block at a time, as blocks_free
// does it. A block that is already free is passed over, which keeps out_ equal to the number of
// used blocks.
void PoolArena::give(void* first, uint32_t count) {
    const std::lock_guard lock(mutex_);
    const size_t start = size_t(static_cast<uint8_t*>(first) - storage_) / block_size_;
    for (size_t k = start; k < start + count && k < used_.size(); ++k)
        if (used_[k]) used_[k] = false, --out_;
}

size_t PoolArena::blocks_out() {
    const std::lock_guard lock(mutex_);
    return out_;
}

size_t PoolArena::peak_blocks() {
    const std::lock_guard lock(mutex_);
    return peak_;
}

// The new peak starts from what is still out, not from zero, so peak_ is never below out_.
void PoolArena::reset_peak() {
    const std::lock_guard lock(mutex_);
    peak_ = out_;
}

// ---- The font ----

namespace {

QuietFont& font_of(void* context) {
    return *static_cast<QuietFont*>(context);
}

// A glyph's box in em: as wide as most of its advance, as tall as its code says.
GGO_Box glyph_box(uint32_t code) {
    // Heights run from 0.3 to 0.9 in seven steps. 'A' is code 65, and 65 % 7 = 2, so its box is
    // 0.5 tall.
    return {0.05, 0, 0.5, 0.3 + 0.1 * (code % 7)};
}

}  // namespace

// Fills the font interface with callbacks that find this object through the context pointer. That
// pointer, and the path pointers given out later, lead into the object itself, so it must stay
// where it was built. The text, the position and the glyph outline are single members, so a font
// walks one string at a time.
QuietFont::QuietFont() {
    interface.context = this;
    interface.engine_name = "quiet boxes";
    // Begins a walk over one string. Only the pointer is kept, so the text must end in a zero byte
    // and stay alive until the last glyph has been asked for.
    interface.string_start = [](void* context, const GFI_Font* face, const GGO_Xform* transform, uint32_t, uint32_t,
                                const void* string, double, uint32_t* handle, GGO_Xform* matrix, uint32_t* flags) {
        QuietFont& f = font_of(context);
        f.text = static_cast<const char*>(string);
        f.position = 0;
        // The outlines are in em, so the font size is multiplied into the matrix; its translation
        // is left at zero.
        const double size = face->descriptor->size;
        *matrix = {transform->a * size, transform->b * size, transform->c * size, transform->d * size, 0, 0};
        *flags = GGO_xform_get_flags(matrix);
        *handle = face->descriptor->id;
        return true;
    };
    // Gives the next character as a glyph, its code serving as the id, and moves on by one byte.
    interface.glyph_index_get = [](void* context, bool* more, uint32_t* id, uint32_t* variant, GGO_Point* advance,
                                   GGO_Box* box) {
        QuietFont& f = font_of(context);
        *more = f.text && f.text[f.position];
        // The end of the text, or no text at all, is a success with more set to false, not an
        // error.
        if (!*more) return true;
        // The cast keeps bytes above 127 from turning into negative codes where char is signed.
        f.glyph = uint8_t(f.text[f.position++]);
        *id = f.glyph;
        *variant = 0;
        *advance = {kAdvance, 0};
        if (box) *box = glyph_box(f.glyph);
        return true;
    };
    // Gives one glyph's shape, trying in turn a set bitmap, a blank for the space, a set glyph,
    // and last the box outline.
    interface.glyph_get = [](void* context, uint32_t id, bool* matrix_changed, GGO_Xform*, uint32_t*, GFI_Glyph* out) {
        QuietFont& f = font_of(context);
        *matrix_changed = false;
        // A bitmap set on the font stands in for every glyph, the space included, because this
        // test comes first.
        if (f.bitmap) {
            out->data = f.bitmap;
            out->path = nullptr;
            return true;
        }
        f.data = {};
        f.data.kind = GFI_GLYPH_PATH;
        f.data.winding = GSH_NON_ZERO;
        out->data = &f.data;
        out->path = nullptr;
        // The space succeeds with data but no path, so it advances without a mark.
        if (id == ' ') return true;
        if (f.given) {
            out->data = f.given;
            return true;
        }
        // The points are offsets from the start corner, and the closed flag supplies the fourth
        // side, so three are enough. For 'A' the start is (0.05, 0) and the offsets are (0.45, 0),
        // (0.45, 0.5) and (0, 0.5).
        const GGO_Box b = glyph_box(id);
        f.offsets[0] = {b.x1 - b.x0, 0};
        f.offsets[1] = {b.x1 - b.x0, b.y1 - b.y0};
        f.offsets[2] = {0, b.y1 - b.y0};
        f.subpath = {};
        f.subpath.start = {b.x0, b.y0};
        f.subpath.kind = GPA_LINES;
        f.subpath.closing = GPA_CLOSED;
        f.subpath.count = 3;
        f.subpath.points = f.offsets;
        f.path = {};
        f.path.subpath_count = 1;
        f.path.box = b;
        f.path.subpaths = &f.subpath;
        // The path lives in the font and is overwritten by the next box glyph.
        out->path = &f.path;
        return true;
    };
    font.host_data = this;
}

// ---- The builder ----

namespace {

Builder& builder_of(const VELK_ReceptorInterface* receptor) {
    return *static_cast<Builder*>(receptor->context);
}

PoolArena& pool_of(VELK_BlockMemoryOps* ops) {
    return *static_cast<PoolArena*>(ops->context);
}

// Takes all the blocks as one run or none at all: a return of 0 means nothing was taken. Since the
// run is unbroken, consecutive can be reported as true.
uint32_t blocks_alloc(VELK_BlockMemoryOps* ops, uint64_t* host, uint64_t* physical, uint32_t count, uint32_t, uint32_t,
                      uint32_t, bool* consecutive) {
    PoolArena& pool = pool_of(ops);
    void* first = nullptr;
    if (!pool.AllocBlock(&pool, &first, count, 0, 0)) return 0;
    for (uint32_t i = 0; i < count; ++i) {
        host[i] = reinterpret_cast<uintptr_t>(first) + i * pool.block_size();
        // Physical addresses are optional, and equal the host ones, which lets blocks_free work
        // from either list.
        if (physical) physical[i] = host[i];
    }
    *consecutive = true;
    return count;
}

bool blocks_free(VELK_BlockMemoryOps* ops, uint32_t, const uint64_t* host, const uint64_t* physical, uint32_t count) {
    PoolArena& pool = pool_of(ops);
    const uint64_t* addresses = host ? host : physical;
    // The addresses need not be neighbours by now, so each block goes back by itself. With neither
    // list given, nothing is freed.
    for (uint32_t i = 0; addresses && i < count; ++i)
        pool.FreeBlock(&pool, reinterpret_cast<void*>(uintptr_t(addresses[i])), 1);
    return true;
}

}  // namespace

// Sets up the pools, services, tickets and receptor, then starts the builder. The hardware list
// pool has the same bytes as the software one but in smaller pages: 65536 / 4096 = 16 pages for
// each block asked for, so 256 blocks become 4096 pages.
Builder::Builder(size_t list_blocks, size_t render_blocks, bool group_structure, bool hardware_lists)
    : arena(kBlockSize, render_blocks),
      list_arena(hardware_lists ? kHardwarePageSize : kBlockSize,
                 hardware_lists ? list_blocks * (kBlockSize / kHardwarePageSize) : list_blocks),
      hardware_lists_(hardware_lists) {
    configuration_.group_structure = group_structure ? 1 : 0;
    if (hardware_lists) {
        // The whole list pool in bytes, the same total as the pages above: 256 blocks give
        // 16777216.
        configuration_.memory_size = uint64_t{kBlockSize} * list_blocks;
        configuration_.glyph_edges = 1;
    }
    GER_init(&errors, nullptr, nullptr);
    services = {GOS_default_services(), GCD_default_services(), nullptr, nullptr};
    blocks.context = &list_arena;
    blocks.alloc = blocks_alloc;
    blocks.free = blocks_free;
    // The pool keeps no state beyond used or free, so this and the other notices below just report
    // success.
    blocks.mark_full = [](VELK_BlockMemoryOps*, uint32_t, const uint64_t*, const uint64_t*, uint32_t) { return true; };
    blocks.mark_transient = [](VELK_BlockMemoryOps*, const uint64_t*, uint32_t) { return true; };
    blocks.block_size = [](VELK_BlockMemoryOps* ops) { return uint64_t(pool_of(ops).block_size()); };
    blocks.inc_ref = [](VELK_BlockMemoryOps*, uint32_t, const uint64_t*, const uint64_t*, uint32_t) { return true; };
    blocks.register_min = [](VELK_BlockMemoryOps*, GMM_MinimiseFn, void*) { return true; };

    // One table serves every Builder. Its callbacks capture nothing and reach the right builder
    // through the ticket's owner.
    static GCM_TicketInterface tickets = [] {
        GCM_TicketInterface t{};
        t.error_status = [](GCM_Ticket* ticket) { return &of(ticket).errors; };
        // A clone is a slot of its own with its own reference count, but it takes over the
        // source's identifier along with its spaces, so the two compare as the same colour set-up.
        t.clone = [](GCM_Ticket* ticket, GER_Inst*, uint32_t, GCM_Ticket** copy) {
            *copy = owner_of(ticket)->new_ticket();
            // The ticket table is full.
            if (!*copy) return false;
            of(*copy).render = of(ticket).render;
            of(*copy).output = of(ticket).output;
            of(*copy).identifier = of(ticket).identifier;
            return true;
        };
        t.keep = [](GCM_Ticket* ticket) { return ++of(ticket).references, true; };
        t.release = [](GCM_Ticket* ticket) { return owner_of(ticket)->release_ticket(ticket), true; };
        // Records the new space in the ticket and gives it a new identifier, so that it no longer
        // passes for the ticket it was before the change.
        t.change_render_space = [](GCM_Ticket* ticket, const GCM_SpaceRequest* request, const GCM_RenderOptions*,
                                   uint32_t bits, bool opacity, bool) {
            of(ticket).render = {bits, opacity, false, request->format->channels, GBC_MODEL_ADDITIVE};
            of(ticket).identifier = next_identifier++;
            return true;
        };
        t.change_output_space = [](GCM_Ticket* ticket, const GCM_ColourFormat* format, uint32_t bits, bool opacity,
                                   bool) {
            of(ticket).output = {bits, opacity, false, format->channels, GBC_MODEL_ADDITIVE};
            of(ticket).identifier = next_identifier++;
            return true;
        };
        t.grey_detection = [](GCM_Ticket*, uint8_t* mode, float* rgb, float* cmyk) {
            *mode = GCM_GREY_DETECTION_OFF;
            *rgb = *cmyk = 0;
            return true;
        };
        t.render_space_info = [](GCM_Ticket* ticket, GBC_PixelFormat* format, GCM_RenderOptions* options) {
            *format = of(ticket).render;
            // The caller may pass no options when it wants the format alone.
            if (options) *options = GCM_RenderOptions{1, 1, 1, 0};
            return true;
        };
        t.output_space_info = [](GCM_Ticket* ticket, GBC_PixelFormat* format) {
            return *format = of(ticket).output, true;
        };
        t.validate = [](void*, const GCM_SpaceRequest*, GER_Inst*, bool* valid) { return *valid = true, true; };
        t.identifier = [](GCM_Ticket* ticket, uint32_t* id) { return *id = of(ticket).identifier, true; };
        return t;
    }();
    // Every colour is drawn in the render space already, so no converter is ever made.
    static const GCM_ConverterInterface converters{};
    colour_ = {&tickets, &converters, nullptr};

    receptor_.context = this;
    receptor_.document_start = [](const VELK_ReceptorInterface*, uint32_t, uint8_t* digireg, KWVL_DigiregTable*) {
        return *digireg = 0, true;
    };
    receptor_.document_finish = [](const VELK_ReceptorInterface*, uint32_t, void*) { return true; };
    receptor_.cancel = [](void*, uint32_t, uint32_t) { return true; };
    // Off-page lists are software lists whatever the pages are.
    receptor_.list_start = [](const VELK_ReceptorInterface* receptor, void**, const VELK_SystemConfig*, uint32_t kind,
                              uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint64_t,
                              void** handle, uint32_t* form, VELK_BlockMemoryOps** provider, GAM_Inst** second,
                              VELK_ReusableMemory**, const uint8_t** map, DigiShiftPoint*) {
        // The handle is whichever sheet this thread set last, and notify gets it back. A list
        // begun before a sheet made itself current would go to the wrong one.
        Builder& b = builder_of(receptor);
        *handle = current_sheet;
        *form = b.hardware_lists_ && kind == VELK_CONTEXT_PAGE ? VELK_LIST_HARDWARE : VELK_LIST_SOFTWARE;
        *provider = &b.blocks;
        *second = &b.list_arena;
        *map = b.attribute_map;
        return true;
    };
    // The sheet takes over the list here and deletes it once it is done.
    receptor_.notify = [](void* handle, uint8_t, VELK_DisplayList* list, const DigiShiftPoint*) {
        return static_cast<Sheet*>(handle)->take(list);
    };
    // The builder is given the addresses of members, so a Builder must not move after this. The
    // result is kept because shutdown may only follow a successful start.
    started_ = VELK_builder_initialise(&system, nullptr, &arena, &services, &errors, &receptor_, &colour_,
                                       &configuration_, nullptr);
}

Builder::~Builder() {
    // This runs before the members are destroyed, so the arenas are still there for the blocks
    // that shutdown gives back.
    if (started_) VELK_builder_shutdown(&system, nullptr, nullptr);
}

// Hands out the first slot with no references, with one reference that belongs to the caller, who
// must release it. The defaults are 8-bit, three-channel additive spaces, with opacity for
// rendering and none for output. Returns null when every slot is in use.
GCM_Ticket* Builder::new_ticket() {
    const std::lock_guard lock(tickets_mutex_);
    for (QuietTicket& slot : tickets_) {
        if (slot.references != 0) continue;
        slot.references = 1;
        slot.render = {8, true, false, 3, GBC_MODEL_ADDITIVE};
        slot.output = {8, false, false, 3, GBC_MODEL_ADDITIVE};
        slot.identifier = next_identifier++;
        GER_init(&slot.errors, nullptr, nullptr);
        slot.owner = this;
        return reinterpret_cast<GCM_Ticket*>(&slot);
    }
    return nullptr;
}

// There is nothing to destroy: a slot whose count reaches zero is simply free for new_ticket to
// use again.
void Builder::release_ticket(GCM_Ticket* ticket) {
    const std::lock_guard lock(tickets_mutex_);
    --of(ticket).references;
}

void Builder::trim_cached_glyphs() {
    if (!started_) return;
    // The running instance is reached through the context of the document_start entry, which
    // exists only once the builder has started.
    const auto* instance = static_cast<const VELK_Instance*>(system.document_start.context);
    if (!instance || !instance->glyph_cache) return;
    // Each trim takes the oldest third of every long-lived scope, and says when it took nothing.
    uint32_t level = 1;
    while (kwgc_memory_minimise(instance->glyph_cache, instance->glyph_allocator, &level)) {
    }
}

// Counts slots in use, not references: a ticket held three times counts once. Zero after a
// document is finished means no ticket was leaked.
int Builder::tickets_out() {
    const std::lock_guard lock(tickets_mutex_);
    int out = 0;
    for (const QuietTicket& slot : tickets_) out += slot.references > 0;
    return out;
}

GOP_Operand flat_colour(uint16_t red, uint16_t green, uint16_t blue, uint16_t opacity) {
    GOP_Operand operand = test::rgb_operand(red, green, blue, opacity);
    operand.go_ColorInfo |= GOP_CLASS_COLOUR;
    return operand;
}

// Describes a picture's size, channels and placement only; the caller supplies the pixels in the
// VYM_Operand, as draw does.
GOP_Operand picture(uint32_t width, uint32_t height, uint8_t channels, const GGO_Xform& matrix) {
    GOP_Operand operand = test::image_operand(width, height, matrix, channels);
    operand.go_ColorInfo |= GOP_CLASS_UNKNOWN;
    operand.image.encoding = GOP_IE_NONE;
    operand.image.attenuation = 1.0f;
    return operand;
}

// ---- A sheet ----

Sheet::Sheet(Builder& builder, uint32_t width, uint32_t height, GGO_IntBox window)
    : builder_(builder),
      width_(width),
      height_(height),
      window_(window.x1 > window.x0 ? window : GGO_IntBox{0, 0, int32_t(width), int32_t(height)}),
      pixels_(size_t(window_.x1 - window_.x0) * (window_.y1 - window_.y0) * 3),
      picture_(size_t(kPictureWidth) * kPictureHeight * 3) {
    GER_init(&errors, nullptr, nullptr);
    // Red grows with x, green with y, and blue is x ^ y, so the content is the same for every
    // sheet. At (24, 16) the pixel is 127, 127, 8.
    for (uint32_t y = 0; y < kPictureHeight; ++y)
        for (uint32_t x = 0; x < kPictureWidth; ++x) {
            uint8_t* p = picture_.data() + (y * kPictureWidth + x) * 3;
            p[0] = uint8_t(x * 255 / kPictureWidth), p[1] = uint8_t(y * 255 / kPictureHeight), p[2] = uint8_t(x ^ y);
        }
    // Set before the builder is called, as finish and start_face do too, because several sheets
    // may take turns on one thread.
    current_sheet = this;
    // A constructor cannot return the failure, so it is recorded here, and with no document
    // start_face refuses each page.
    if (!builder.system.document_start.function(&errors, &builder.system, &document_, 1, &font_.interface, nullptr))
        fail("document_start");
}

// Keeps the first failure only, as later ones tend to follow from it. It returns false so that
// callers can write "return fail(...)" or "ok || fail(...)".
bool Sheet::fail(const char* what) {
    if (!*error_) error_ = what;
    return false;
}

// Ends the document once. Clearing document_ makes a second call a harmless success, and makes any
// later page fail with "no document".
bool Sheet::finish() {
    current_sheet = this;
    const bool ok = !document_ || builder_.system.document_finish.function(&builder_.system, document_, nullptr);
    document_ = nullptr;
    return ok;
}

bool Sheet::start_face(VYM_DrawingContextTable& drawing, uint32_t number) {
    if (!document_) return fail("no document");
    current_sheet = this;
    // Both are per page: take sets rendered_ and counts layers_, so values left from the last page
    // would hide a page that never came.
    rendered_ = false;
    layers_ = 0;
    GCM_Ticket* ticket = builder_.new_ticket();
    if (!ticket) return fail("no ticket");
    const VYM_FaceDescription face{0, {1, 0, 0, 1, 0, 0}, width_, height_};
    const bool ok = builder_.system.face_start.function(&errors, &builder_.system, document_, &drawing,
                                                        &font_.interface, number, &face, ticket, GPA_PLACE_CENTRES);
    // Drops this function's own reference whether or not the face started; a builder that still
    // needs the ticket must hold a reference or a clone.
    builder_.release_ticket(ticket);
    return ok || fail("face_start");
}

// Lets a caller's function draw the page. Its result is ignored on purpose of the flow: whether
// the page succeeds rests on drawing_finish and on the list that take receives.
bool Sheet::page(uint32_t number, Drawing drawing, void* context) {
    VYM_DrawingContextTable table{};
    if (!start_face(table, number)) return false;
    (void)drawing(table, font_, context);
    if (!table.drawing_finish.function(&table)) {
        (void)table.drawing_discard.function(&table);
        return fail("drawing_finish");
    }
    // Finishing without an error is not enough: the final list must also have reached take and
    // been handled there. If take recorded a failure first, that message stays.
    return rendered_ || fail("the page never came");
}

bool Sheet::page(uint32_t number) {
    VYM_DrawingContextTable drawing{};
    if (!start_face(drawing, number)) return false;
    // A page that could not be drawn in full is discarded, not finished, so no final list is asked
    // for.
    if (!draw(drawing, number)) {
        drawing.drawing_discard.function(&drawing);
        return fail("drawing");
    }
    if (!drawing.drawing_finish.function(&drawing)) return fail("drawing_finish");
    return rendered_ || fail("the page never came");
}

// Boxes, a diamond, a clipped line of text and a picture, placed by the page number so that pages differ.
bool Sheet::draw(VYM_DrawingContextTable& d, uint32_t number) {
    // Paints one shape in one colour. The operand points at the lambda's own copy of the colour,
    // which lasts only for the call.
    const auto paint = [&](const GSH_ShapeHolder* shape, GOP_Operand colour, KWVL_ClipInEffect* clips) {
        VYM_Operand operand{};
        operand.operand = &colour;
        return d.object_paint.function(&d, 0, 0, nullptr, shape, GPA_PLACE_CENTRES, clips, &operand, nullptr, nullptr);
    };
    // Runs from 0 to 7 and repeats every eight pages: page 9 shifts by 1. The box moves right by
    // it and the diamond left.
    const double shift = number % 8;
    const GSH_Shape box = test::device_rectangle(4 + shift, 6, width_ / 2, height_ / 3);
    const GSH_ShapeHolder box_holder{&box, {nullptr}, nullptr};
    if (!paint(&box_holder, flat_colour(200, 40, 30), nullptr)) return false;

    // Measured from the far corner and not shifted by the page number, so a small window on that
    // corner finds it at the same place whatever the size of the face.
    const GSH_Shape mark =
        test::device_rectangle(double(width_ - kMarkInset), double(height_ - kMarkInset), kMarkSize, kMarkSize);
    const GSH_ShapeHolder mark_holder{&mark, {nullptr}, nullptr};
    if (!paint(&mark_holder, flat_colour(kMark[0], kMark[1], kMark[2]), nullptr)) return false;

    // On a 96 by 64 face the centre is (57.6, 32) and r is 19.2, so the top point is at y = 12.8.
    const double cx = width_ * 0.6, cy = height_ * 0.5, r = height_ * 0.3;
    revorav::QuadPath diamond({cx, cy - r}, {cx + r, cy}, {cx, cy + r}, {cx - r, cy});
    GSH_Shape path = test::path_shape();
    path.matrix.e = -shift;
    const GSH_ShapeHolder diamond_holder{&path, {&diamond.path()}, nullptr};
    if (!paint(&diamond_holder, flat_colour(30, 90, 200, 160), nullptr)) return false;

    // Text, clipped to the lower half of the page.
    revorav::QuadPath lower({0, height_ / 2.0}, {double(width_), height_ / 2.0}, {double(width_), double(height_)},
                            {0, double(height_)});
    const GSH_Shape clip_shape = test::path_shape();
    KWVL_ClipInEffect clip{};
    clip.inside = 1;
    clip.flags = VYM_CLIP_LAST;
    clip.shape.shape = &clip_shape;
    clip.shape.path = &lower.path();
    // The id differs from page to page, 1003 for page 3, although the outline is the same
    // throughout a sheet.
    clip.id = 1000 + number;
    // The -1 turns the glyphs upright: their boxes grow upwards from the baseline, while y on the
    // page grows downwards. At a height of 64 the baseline is at 35.2 and the clip begins at 32,
    // so the taller parts can be cut off.
    const GSH_Shape text = test::text_shape({1, 0, 0, -1, 6, height_ * 0.55});
    GSH_ShapeHolder text_holder{};
    text_holder.shape = &text;
    text_holder.font = &font_.font;
    static const char* const lines[] = {"The quick brown fox", "jumps over the lazy dog", "0123456789 ABCDEF"};
    text_holder.string = lines[number % 3];
    if (!paint(&text_holder, flat_colour(10, 10, 10), &clip)) return false;

    // The same picture on every page of every sheet: the fragment cache keeps it once.
    GOP_Operand image = picture(kPictureWidth, kPictureHeight, 3, {1.5, 0, 0, 1.5, width_ * 0.05, height_ * 0.7});
    VYM_Operand image_operand{};
    image_operand.operand = &image;
    image_operand.image_id = 77;
    image_operand.imp_DirectImage.pixels = picture_.data();
    // Rows are packed without padding: 48 pixels of 3 bytes make 144.
    image_operand.imp_DirectImage.stride = kPictureWidth * 3;
    return d.object_paint.function(&d, 0, 0, nullptr, nullptr, GPA_PLACE_CENTRES, nullptr, &image_operand, nullptr,
                                   nullptr);
}

// A layer is rendered as it comes and counted; the final list is rendered last. An off-page list is handed back
// unrendered: nothing drawn here makes one but for a hostile drawing, whose pixels no one looks at.
bool Sheet::take(VELK_DisplayList* list) {
    // Only page lists affect rendered_ and layers_; the other kinds are drawn or passed over
    // without a word to the page.
    const bool page = list->context_kind == VELK_CONTEXT_PAGE;
    bool ok = false;
    if (page && builder_.hardware_lists())
        ok = !check_ || check_(*list, check_context_) || fail("a hardware list the reader refused");
    else if (page) {
        // The pass may put another list in place of this one, or return null to have nothing
        // rendered, which counts as success.
        VELK_DisplayList* shown = pass_ ? pass_(list, pass_context_) : list;
        ok = !shown || render(shown);
    } else if (list->context_kind == VELK_CONTEXT_MEMORY && render_memory_contexts_) {
        render_into_words(list);
    }
    if (page && list->not_final) ++layers_;
    if (page && !list->not_final) rendered_ = ok;
    // This reads fields of the list, so it must come before the delete.
    list->render_done(list->drawing_context, list->document_number, list->list_id);
    VELK_display_list_delete(list);
    // The builder is told the list was accepted even if rendering failed; the failure reaches the
    // caller through rendered_ and error_.
    return true;
}

// A memory context's list (a tile of a tiled group, or the host's own) rendered at its output depth into the rows
// its words name, as far as they reach.
void Sheet::render_into_words(VELK_DisplayList* list) {
    const VELK_MemoryContextWords& words = list->memory_context;
    const SO_PixelFormat& output = list->output_format;
    const uint32_t samples = output.channels + (output.opacity ? 1 : 0);
    // Bits are rounded up to whole bytes: 10 pixels of 3 one-bit samples are 30 bits, so (30 + 7)
    // / 8 = 4 bytes.
    const uint32_t stride = (list->width * output.bits * samples + 7) / 8;
    // An empty list has nothing to draw, and the two limits hold the buffer below to 4096 rows of
    // 65536 bytes, 256 MiB.
    if (list->width == 0 || list->height == 0 || list->height > 4096 || stride > 65536) return;
    const GMM_Config config{&builder_.arena, "quiet memory renderer", true};
    GMM_Inst* allocator = GMM_new_on_gam(&config);
    if (!allocator) return;
    SO_RenderTicket ticket{};
    ticket.version = SO_TICKET_VERSION;
    ticket.output_format = output;
    ticket.render_format = list->render_format;
    ticket.band = {0, 0, int32_t(list->width), int32_t(list->height)};
    ticket.opacity_mode = SO_OPACITY_FULL;
    // The rows are rendered aside and copied over only once all of them are done, so a failed
    // render leaves the destination untouched.
    host::GuardedBuffer rows(size_t(stride) * list->height);
    SO_OutBufDesc buffer{rows.data(), uint32_t(rows.size()), int32_t(stride), int32_t(samples), 0};
    SO_OutBufs buffers{};
    buffers.buffer_count = 1;
    buffers.buffers = &buffer;
    // Errors go to a record of their own, so a failure here does not show up in the sheet's
    // errors.
    GER_Inst render_errors;
    GER_init(&render_errors, nullptr, nullptr);
    SO_Inst* renderer =
        SO_new(&builder_.arena, allocator, &render_errors, builder_.services.codecs, builder_.services.os);
    if (renderer && SO_accept_dl(renderer, list, nullptr) && SO_init_render(renderer, &ticket, nullptr) &&
        SO_render(renderer, int32_t(list->height), &buffers, nullptr) == int32_t(list->height)) {
        auto* into = reinterpret_cast<uint8_t*>(uintptr_t(words.buffer));
        // Copies the smaller of the two sizes, so neither the destination nor the rendered rows
        // are overrun.
        if (into) std::memcpy(into, rows.data(), std::min<uint64_t>(words.buffer_bytes, rows.size()));
    }
    // The renderer was made with this allocator, so it has to go first.
    SO_delete(renderer);
    GMM_delete(allocator);
}

// Renders the window of one list, band by band, into pixels_. Each call makes its own renderer and
// allocator, and a later list writes over the pixels of an earlier one.
bool Sheet::render(VELK_DisplayList* list) {
    const GMM_Config config{&builder_.arena, "quiet renderer", true};
    GMM_Inst* allocator = GMM_new_on_gam(&config);
    if (!allocator) return fail("no renderer allocator");
    SO_RenderTicket ticket{};
    ticket.version = SO_TICKET_VERSION;
    // Must agree with pixels_, which has three bytes for each pixel of the window.
    ticket.output_format = {8, false, false, 3, GBC_MODEL_ADDITIVE};
    ticket.render_format = list->render_format;
    // Only the window is rendered, which is what lets a huge face be looked at through a small
    // corner.
    ticket.band = window_;
    ticket.opacity_mode = SO_OPACITY_FULL;
    SO_Inst* renderer = SO_new(&builder_.arena, allocator, &errors, builder_.services.codecs, builder_.services.os);
    bool ok = renderer && SO_accept_dl(renderer, list, nullptr) && SO_init_render(renderer, &ticket, nullptr);
    const uint32_t width = uint32_t(window_.x1 - window_.x0), height = uint32_t(window_.y1 - window_.y0);
    SO_OutBufDesc buffer{};
    buffer.stride = int32_t(width * 3);
    buffer.channels = 3;
    SO_OutBufs buffers{};
    buffers.buffer_count = 1;
    buffers.buffers = &buffer;
    // A window 70 lines high is done in bands of 32, 32 and 6. The first failure ends the loop.
    for (uint32_t line = 0; ok && line < height; line += kBandHeight) {
        const uint32_t lines = std::min(kBandHeight, height - line);
        // Each band goes into a buffer of its own that ends at a guard page, so that a write past it stops here.
        host::GuardedBuffer band(size_t(lines) * width * 3);
        buffer.data = band.data();
        buffer.size = uint32_t(band.size());
        buffer.offset = 0;
        // The call is given no line number, as the renderer carries on from where the last band
        // ended. Fewer lines than asked for is a failure.
        ok = SO_render(renderer, int32_t(lines), &buffers, nullptr) == int32_t(lines);
        std::copy(band.data(), band.data() + band.size(), pixels_.begin() + ptrdiff_t(size_t(line) * width * 3));
    }
    SO_delete(renderer);
    GMM_delete(allocator);
    return ok || fail("render");
}

}  // namespace faults
