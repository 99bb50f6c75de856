// The least host that draws a page: one red square on a 64 x 64 RGB page, built into a display list and rendered
// into a buffer of our own. Everything the library needs from a host is here, in its smallest form: a block arena,
// an error record, a colour ticket, a receptor with its block provider, and the calls in the order a host makes them.
//
// It prints the failing call and the recorded error when something goes wrong, and exits with 1.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vym_velk/builder.h>
#include <vym_velk/renderer.h>

// kBandHeight has to divide kHeight: render() asks for a full band each time, here 64 / 16 = 4
// bands, and treats any other line count as a failure.
enum { kWidth = 64, kHeight = 64, kBandHeight = 16, kBlockSize = 65536 };

// errors may be NULL, for calls that fail before a record exists or don't use one. Level 0 is
// taken as nothing recorded. The result is the exit status, so callers can return it directly.
static int fail(const char* call, const GER_Inst* errors) {
    fprintf(stderr, "first_page: %s failed: %s (level %d, class %d, code %u)\n", call,
            errors && errors->level ? errors->text : "no error recorded", errors ? errors->level : 0,
            errors ? errors->error_class : 0, errors ? errors->code : 0u);
    return 1;
}

// ---- Colour ticket: render in 8-bit RGB with opacity, output 8-bit RGB. Any change gives a new identifier. ----

typedef struct Ticket {
    // Starts at 1 for whoever made the ticket; ticket_release frees the memory when it reaches 0.
    int references;
    GBC_PixelFormat render, output;
    uint32_t identifier;
    GER_Inst errors;
} Ticket;

// Incremented without a lock, so tickets must not be created or changed from several threads at
// once.
static uint32_t next_identifier = 1;

// The library sees only GCM_Ticket pointers. The cast back is valid because each one handed out,
// by main or by ticket_clone, points to a Ticket.
static Ticket* ticket_of(GCM_Ticket* ticket) {
    return (Ticket*)ticket;
}

// Takes the channel count from the colour format and the depth and opacity from the caller. The
// model is additive except for CMYK and K, where larger values mean more ink.
static GBC_PixelFormat format_of(const GCM_ColourFormat* format, uint32_t bits, bool opacity) {
    GBC_PixelFormat result = {bits, opacity, false, format->channels, GBC_MODEL_ADDITIVE};
    if (format->sub_code == GNC_CMYK || format->sub_code == GNC_K) result.model = GBC_MODEL_SUBTRACTIVE;
    return result;
}

// Points into the ticket itself, so the record is valid only as long as the ticket is.
static GER_Inst* ticket_errors(GCM_Ticket* ticket) {
    return &ticket_of(ticket)->errors;
}

// The copy keeps both pixel formats and the identifier, since its contents are equal, but gets its
// own reference count and a fresh error record. When malloc fails, *copy is left untouched.
static bool ticket_clone(GCM_Ticket* ticket, GER_Inst* errors, uint32_t use, GCM_Ticket** copy) {
    (void)errors, (void)use;
    Ticket* made = malloc(sizeof *made);
    if (!made) return false;
    *made = *ticket_of(ticket);
    made->references = 1;
    GER_init(&made->errors, NULL, NULL);
    *copy = (GCM_Ticket*)made;
    return true;
}

// Each keep must be matched by one ticket_release, or the count never returns to zero.
static bool ticket_keep(GCM_Ticket* ticket) {
    ++ticket_of(ticket)->references;
    return true;
}

static bool ticket_release(GCM_Ticket* ticket) {
    Ticket* held = ticket_of(ticket);
    // The ticket may be gone after this line, so a caller must not use its pointer again unless it
    // holds another reference.
    if (--held->references == 0) free(held);
    return true;
}

// Changes the ticket in place, so everyone holding a reference sees the new format. A holder that
// needs the old one has to clone first.
static bool ticket_change_render_space(GCM_Ticket* ticket, const GCM_SpaceRequest* request,
                                       const GCM_RenderOptions* options, uint32_t bits, bool opacity,
                                       bool premultiplied) {
    (void)options, (void)premultiplied;
    ticket_of(ticket)->render = format_of(request->format, bits, opacity);
    ticket_of(ticket)->identifier = next_identifier++;
    return true;
}

static bool ticket_change_output_space(GCM_Ticket* ticket, const GCM_ColourFormat* format, uint32_t bits, bool opacity,
                                       bool premultiplied) {
    (void)premultiplied;
    ticket_of(ticket)->output = format_of(format, bits, opacity);
    ticket_of(ticket)->identifier = next_identifier++;
    return true;
}

static bool ticket_grey_detection(GCM_Ticket* ticket, uint8_t* mode, float* rgb, float* cmyk) {
    (void)ticket;
    *mode = GCM_GREY_DETECTION_OFF;
    *rgb = *cmyk = 0.0f;
    return true;
}

static bool ticket_render_space(GCM_Ticket* ticket, GBC_PixelFormat* format, GCM_RenderOptions* options) {
    *format = ticket_of(ticket)->render;
    // options may be NULL when the caller wants only the pixel format.
    if (options) *options = (GCM_RenderOptions){1, 1, 1, 0};
    return true;
}

static bool ticket_output_space(GCM_Ticket* ticket, GBC_PixelFormat* format) {
    *format = ticket_of(ticket)->output;
    return true;
}

static bool ticket_validate(void* context, const GCM_SpaceRequest* request, GER_Inst* errors, bool* valid) {
    (void)context, (void)request, (void)errors;
    *valid = true;
    return true;
}

static bool ticket_identifier(GCM_Ticket* ticket, uint32_t* identifier) {
    *identifier = ticket_of(ticket)->identifier;
    return true;
}

// ---- Block provider: the list's blocks come straight from the heap arena, host and physical alike. ----

static uint32_t blocks_alloc(VELK_BlockMemoryOps* ops, uint64_t* host, uint64_t* physical, uint32_t count,
                             uint32_t least, uint32_t most, uint32_t block_class, bool* consecutive) {
    (void)least, (void)most, (void)block_class;
    // main stores the arena as the context of the operations table; the other block functions that
    // need it fetch it the same way.
    GAM_Inst* arena = ops->context;
    void* first = NULL;
    // Asks for all count blocks as one run. least is ignored, so the answer is all or nothing, and
    // 0 reports failure.
    if (!arena->AllocBlock(arena, &first, count, 0, 0)) return 0;
    const uint64_t size = arena->GetBlockSize(arena);
    for (uint32_t i = 0; i < count; ++i) {
        // The blocks lie one after another: with blocks of 65536 bytes, the third starts 131072
        // bytes after the first. That is also why *consecutive is true.
        host[i] = (uint64_t)(uintptr_t)first + i * size;
        if (physical) physical[i] = host[i];
    }
    *consecutive = true;
    return count;
}

// Either address list will do, because blocks_alloc writes the same values into both. Blocks go
// back one at a time, so a caller may return part of a run. With neither list nothing is freed.
static bool blocks_free(VELK_BlockMemoryOps* ops, uint32_t block_class, const uint64_t* host, const uint64_t* physical,
                        uint32_t count) {
    (void)block_class;
    GAM_Inst* arena = ops->context;
    const uint64_t* addresses = host ? host : physical;
    for (uint32_t i = 0; addresses && i < count; ++i) arena->FreeBlock(arena, (void*)(uintptr_t)addresses[i], 1);
    return true;
}

// Nothing is tracked per block here, so this and the other empty operations just report success.
static bool blocks_mark_full(VELK_BlockMemoryOps* ops, uint32_t block_class, const uint64_t* host,
                             const uint64_t* physical, uint32_t count) {
    (void)ops, (void)block_class, (void)host, (void)physical, (void)count;
    return true;
}

static bool blocks_mark_transient(VELK_BlockMemoryOps* ops, const uint64_t* addresses, uint32_t count) {
    (void)ops, (void)addresses, (void)count;
    return true;
}

static uint64_t blocks_size(VELK_BlockMemoryOps* ops) {
    GAM_Inst* arena = ops->context;
    return arena->GetBlockSize(arena);
}

// No counts are kept, so a single blocks_free gives a block back however many references were
// announced.
static bool blocks_inc_ref(VELK_BlockMemoryOps* ops, uint32_t references, const uint64_t* host,
                           const uint64_t* physical, uint32_t count) {
    (void)ops, (void)references, (void)host, (void)physical, (void)count;
    return true;
}

// The hook is dropped, so this provider never asks its user to give memory back.
static bool blocks_register_min(VELK_BlockMemoryOps* ops, GMM_MinimiseFn hook, void* context) {
    (void)ops, (void)hook, (void)context;
    return true;
}

// ---- Receptor: software lists on the block provider; the finished page waits in `page` to be rendered. ----

typedef struct Host {
    GAM_Inst* arena;
    VELK_BlockMemoryOps blocks;
    // Stays all zero: main's initialiser clears it and receptor_list_start only passes on its
    // address.
    uint8_t attribute_map[VELK_ATTRIBUTE_MAP_SIZE];
    // NULL until receptor_notify accepts a list. main tests it after drawing_finish and is then
    // responsible for deleting the list.
    VELK_DisplayList* page;
} Host;

static bool receptor_document_start(const VELK_ReceptorInterface* receptor, uint32_t number, uint8_t* digireg,
                                    KWVL_DigiregTable* table) {
    (void)receptor, (void)number, (void)table;
    *digireg = 0;
    return true;
}

static bool receptor_list_start(const VELK_ReceptorInterface* receptor, void** receptor_word,
                                const VELK_SystemConfig* configuration, uint32_t context_kind, uint32_t face_flag,
                                uint32_t width, uint32_t height, uint32_t render_channels,
                                uint32_t render_bytes_per_channel, uint32_t render_opacity, uint32_t reserved32,
                                uint64_t reserved64, void** list_handle, uint32_t* form,
                                VELK_BlockMemoryOps** block_memory, GAM_Inst** second_arena,
                                VELK_ReusableMemory** reusable, const uint8_t** attribute_map, DigiShiftPoint* shifts) {
    (void)receptor_word, (void)configuration, (void)context_kind, (void)face_flag, (void)width, (void)height;
    (void)render_channels, (void)render_bytes_per_channel, (void)render_opacity, (void)reserved32, (void)reserved64;
    (void)reusable, (void)shifts;
    // The Host doubles as the list handle, which is how receptor_notify finds it again. The list
    // gets pointers into it, so the Host must outlive the list. Outputs not set below keep the
    // values the caller gave them.
    Host* host = receptor->context;
    *list_handle = host;
    *form = VELK_LIST_SOFTWARE;
    *block_memory = &host->blocks;
    *second_arena = host->arena;
    *attribute_map = host->attribute_map;
    return true;
}

// Accepts one final list. A partial list, or a second one while the first is still held, is
// refused with false.
static bool receptor_notify(void* list_handle, uint8_t final, VELK_DisplayList* list, const DigiShiftPoint* shifts) {
    (void)shifts;
    Host* host = list_handle;
    if (!final || host->page) return false;  // this page is small enough never to need a layer
    // Only the pointer is stored; rendering waits until main has finished the drawing.
    host->page = list;
    return true;
}

static bool receptor_cancel(void* list_handle, uint32_t document, uint32_t caller_number) {
    (void)list_handle, (void)document, (void)caller_number;
    return true;
}

static bool receptor_document_finish(const VELK_ReceptorInterface* receptor, uint32_t number, void* value) {
    (void)receptor, (void)number, (void)value;
    return true;
}

// ---- The page ----

// A closed square from (x, y), `size` on each side.
static GPA_Path square(GPA_Subpath* subpath, GGO_Point* offsets, double x, double y, double size) {
    // Offsets count from the subpath's start, not from the previous point. For (16, 16) and size
    // 32 the corners are (48, 16), (48, 48) and (16, 48); closing the subpath adds the fourth
    // side.
    offsets[0] = (GGO_Point){size, 0};
    offsets[1] = (GGO_Point){size, size};
    offsets[2] = (GGO_Point){0, size};
    *subpath = (GPA_Subpath){.start = {x, y}, .kind = GPA_LINES, .closing = GPA_CLOSED, .count = 3};
    // The returned path only points to subpath and offsets, so the caller's storage must last as
    // long as the path is used.
    subpath->points = offsets;
    return (GPA_Path){.subpath_count = 1, .box = {x, y, x + size, y + size}, .subpaths = subpath};
}

static bool draw(VYM_DrawingContextTable* drawing) {
    GPA_Subpath subpath;
    GGO_Point offsets[3];
    const GPA_Path path = square(&subpath, offsets, 16, 16, 32);
    // The identity matrix makes path coordinates page pixels, so the square covers 16 to 48 in
    // both directions.
    const GSH_Shape shape = {.kind = GSH_PATH, .matrix = {1, 0, 0, 1, 0, 0}, .winding = GSH_NON_ZERO};
    const GSH_ShapeHolder holder = {.shape = &shape, .path = &path};

    // Red, opaque, already in the render space (8-bit RGB with opacity).
    GOP_Operand red = {.go_OpType = GOP_OPERAND_COLOR, .go_ColorInfo = GOP_COLOR_IN_RENDER_SPACE | GOP_CLASS_COLOUR};
    red.colour = (GBC_Color){.channels = 4, .bits = 8, .has_opacity = true, .opacity = 255, .values = {255, 0, 0}};
    VYM_Operand operand = {.operand = &red};
    return drawing->object_paint.function(drawing, 0, 0, NULL, &holder, GPA_PLACE_CENTRES, NULL, &operand, NULL, NULL);
}

// The first failure sets status, which skips the remaining steps but still reaches the deletes at
// the end. Expects a list of kWidth by kHeight and room for kWidth * kHeight * 3 bytes in pixels.
static int render(VELK_DisplayList* list, GAM_Inst* arena, const VELK_HostServices* services, GER_Inst* errors,
                  uint8_t* pixels) {
    const GMM_Config config = {arena, "first_page renderer", true};
    GMM_Inst* allocator = GMM_new_on_gam(&config);
    if (!allocator) return fail("GMM_new_on_gam", NULL);
    int status = 0;
    SO_Inst* renderer = SO_new(arena, allocator, errors, services->codecs, services->os);
    // Formats and size come from the list itself, so the renderer is asked for just what the
    // builder recorded.
    const SO_RenderTicket ticket = {
        .version = SO_TICKET_VERSION,
        .output_format = list->output_format,
        .render_format = list->render_format,
        .band = {0, 0, (int32_t)list->width, (int32_t)list->height},
        .opacity_mode = SO_OPACITY_FULL,
    };
    // Three bytes a pixel make 192 bytes a line and 12288 for the page.
    SO_OutBufDesc buffer = {pixels, kWidth * kHeight * 3, kWidth * 3, 3, 0};
    SO_OutBufs buffers = {.buffer_count = 1, .buffers = &buffer};
    if (!renderer) status = fail("SO_new", errors);
    if (!status && !SO_accept_dl(renderer, list, NULL)) status = fail("SO_accept_dl", errors);
    if (!status && !SO_init_render(renderer, &ticket, NULL)) status = fail("SO_init_render", errors);
    for (int32_t line = 0; !status && line < kHeight; line += kBandHeight) {
        buffer.data = pixels + line * kWidth * 3;
        buffer.offset = 0;
        if (SO_render(renderer, kBandHeight, &buffers, NULL) != kBandHeight) status = fail("SO_render", errors);
    }
    // The renderer was created with this allocator, so it is deleted before it.
    SO_delete(renderer);
    GMM_delete(allocator);
    return status;
}

// Compares exactly, with no tolerance, and doesn't check x and y, which must be within the page.
// Pixel (32, 32) is at byte (32 * 64 + 32) * 3 = 6240.
static bool pixel_is(const uint8_t* pixels, int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    const uint8_t* p = pixels + (y * kWidth + x) * 3;
    return p[0] == r && p[1] == g && p[2] == b;
}

int main(void) {
    GIO_Log log = GIO_log_to_file(stderr, 3);
    GER_Inst errors;
    GER_init(&errors, &log, NULL);
    const VELK_HostServices services = {GOS_default_services(), GCD_default_services(), NULL, &log};

    // The members not named are zeroed, which gives receptor_notify the NULL page it needs to
    // accept the first list.
    Host host = {.arena = GAM_new_heap(kBlockSize, 0)};
    if (!host.arena) return fail("GAM_new_heap", NULL);
    // Filled by position, so the order must match the struct: the context first, then the
    // functions.
    host.blocks =
        (VELK_BlockMemoryOps){host.arena,  blocks_alloc,   blocks_free,        blocks_mark_full, blocks_mark_transient,
                              blocks_size, blocks_inc_ref, blocks_register_min};
    const VELK_ReceptorInterface receptor = {
        .context = &host,
        .document_start = receptor_document_start,
        .list_start = receptor_list_start,
        .notify = receptor_notify,
        .cancel = receptor_cancel,
        .document_finish = receptor_document_finish,
    };

    const VELK_ColourTicketInterface tickets = {
        .error_status = ticket_errors,
        .clone = ticket_clone,
        .keep = ticket_keep,
        .release = ticket_release,
        .change_render_space = ticket_change_render_space,
        .change_output_space = ticket_change_output_space,
        .grey_detection = ticket_grey_detection,
        .render_space_info = ticket_render_space,
        .output_space_info = ticket_output_space,
        .validate = ticket_validate,
        .identifier = ticket_identifier,
    };
    const VELK_ColourConverterInterface converters = {0};  // every colour below is in the render space already
    const VELK_ColourInterfaces colour = {&tickets, &converters, NULL};
    // Must come from malloc, because ticket_release passes it to free.
    Ticket* ticket = malloc(sizeof *ticket);
    if (!ticket) return fail("malloc", NULL);
    *ticket = (Ticket){.references = 1,
                       .render = {8, true, false, 3, GBC_MODEL_ADDITIVE},
                       .output = {8, false, false, 3, GBC_MODEL_ADDITIVE}};
    // The assignment above cleared the identifier, and setting the formats directly bypasses the
    // change functions that would have drawn a new one.
    ticket->identifier = next_identifier++;
    GER_init(&ticket->errors, NULL, NULL);

    const VELK_SystemConfig configuration = {0};
    VYM_SystemTable system;
    if (!VELK_builder_initialise(&system, NULL, host.arena, &services, &errors, &receptor, &colour, &configuration,
                                 NULL))
        return fail("VELK_builder_initialise", &errors);

    KWVL_DocumentContext* document = NULL;
    if (!system.document_start.function(&errors, &system, &document, 1, NULL, NULL))
        return fail("document_start", &errors);

    // Starts empty; face_start gets its address, and the drawing calls below go through its
    // function pointers.
    VYM_DrawingContextTable drawing = {0};
    const VYM_FaceDescription face = {0, {1, 0, 0, 1, 0, 0}, kWidth, kHeight};
    if (!system.face_start.function(&errors, &system, document, &drawing, NULL, 1, &face, (GCM_Ticket*)ticket, 0))
        return fail("face_start", &errors);
    // Errors in drawing are read from the drawing context's own record, not from errors.
    if (!draw(&drawing)) return fail("object_paint", drawing.get_error.function(&drawing));
    // Has to come before the test of host.page, since the final list reaches receptor_notify only
    // when the drawing is finished.
    if (!drawing.drawing_finish.function(&drawing)) return fail("drawing_finish", &errors);
    if (!host.page) return fail("notify (no list delivered)", &errors);

    // Static storage starts as zeros, that is black, so the white corners tested below can only
    // have come from the renderer.
    static uint8_t pixels[kWidth * kHeight * 3];
    // The status is kept rather than returned at once, so that a failed render still goes through
    // the teardown.
    const int status = render(host.page, host.arena, &services, &errors, pixels);
    // Must precede the delete, as it reads its function and arguments from the list.
    host.page->render_done(host.page->drawing_context, host.page->document_number, host.page->list_id);
    VELK_display_list_delete(host.page);

    system.document_finish.function(&system, document, NULL);
    VELK_builder_shutdown(&system, NULL, NULL);
    // Gives up main's own reference, the one the ticket was created with.
    ticket_release((GCM_Ticket*)ticket);
    // Last, because the list's blocks and the builder were set up on this arena.
    host.arena->Delete(host.arena);
    if (status) return status;

    // (32, 32) is the middle of the square, while (4, 4) and (60, 60) lie outside its 16 to 48
    // range. Both tests must hold for exit status 0.
    const bool inside = pixel_is(pixels, 32, 32, 255, 0, 0);
    const bool outside = pixel_is(pixels, 4, 4, 255, 255, 255) && pixel_is(pixels, 60, 60, 255, 255, 255);
    printf("first_page: centre %s, corners %s\n", inside ? "red" : "wrong", outside ? "white" : "wrong");
    return inside && outside ? 0 : 1;
}
