// Clips are intersected 30 at a time: each batch is painted through by the area the batches before it left (the
// page for the first), so the last result is the area common to them all. The private builder works in device
// space, so each batch goes to it as copies whose matrices include the context's transform; the host's records are
// never changed.
#include "builder/kwvl/clip_collapse.h"

#include "display_list/errors.h"
#include "receptor/receptor.h"
#include "revorav/support/geometry.h"

#include <cstring>

using velk::Error;
using velk::ErrorClass;

namespace {

constexpr Error kNoCollapsedClip{ErrorClass::no_memory, 14800770, "KWVL: Cannot allocate collapsed clip."};

constexpr uint32_t kBatchSize = 30;
constexpr uint32_t kCollapsedClipMemory = 10;

GMM_Inst* path_allocator(KWVL_ImplDrawingContext* context) {
    return KWVM2_get_working_gmm(context->document->memory, KWVL_MEMORY_LIST);
}

void free_path(KWVL_ImplDrawingContext* context, GSH_ShapeHolder* path) {
    if (path) GMM_free(path_allocator(context), path);
}

RP_PathRequest request_for(KWVL_ImplDrawingContext* context, const VELK_ColourInterfaces& colour,
                           const VELK_SystemConfig& configuration, const VYM_FaceDescription& face) {
    VELK_Instance* instance = context->instance;
    RP_PathRequest request{};
    request.allocator = path_allocator(context);
    request.arena = instance->arena;
    request.services = instance->services;
    request.errors = context->errors;
    request.colour = &colour;
    request.configuration = &configuration;
    request.font = context->font;
    request.face = &face;
    request.ticket = context->open_list ? context->open_list->ticket : context->ticket;
    request.placement = context->placement;
    return request;
}

}  // namespace

KWVL_ClipInEffect* kwvl_collapsed_clip_for(KWVL_ImplDrawingContext* context, const KWVL_ClipInEffect* chain) {
    KWVL_CollapsedClip* kept = context->collapsed_clip;
    if (!kept || !chain || chain->id == 0 || kept->key != chain->id) return nullptr;
    return &kept->clip;
}

void kwvl_collapsed_clip_reset(KWVL_ImplDrawingContext* context) {
    KWVL_CollapsedClip* kept = context->collapsed_clip;
    if (!kept) return;
    free_path(context, kept->path);
    KWVM2_free_working(context->document->memory, kept, kCollapsedClipMemory);
    context->collapsed_clip = nullptr;
}

KWVL_CollapseResult kwvl_collapse_clips(KWVL_ImplDrawingContext* context, KWVL_ClipInEffect* chain,
                                        KWVL_ClipInEffect** clip) {
    *clip = kwvl_collapsed_clip_for(context, chain);
    if (*clip) return KWVL_CollapseResult::collapsed;
    const GGO_Xform m = context->transform;
    // Without an inverse of M no object of this context has area: there is nothing to paint.
    const std::optional<GGO_Xform> inverse = revorav::inverse(m);
    if (!inverse) return KWVL_CollapseResult::nothing_to_paint;

    VELK_Instance* instance = context->instance;
    const VELK_ColourInterfaces colour{instance->tickets, instance->converters, instance->colour_host_value};
    VELK_SystemConfig configuration = *instance->configuration;
    configuration.group_structure = 0;
    const VYM_FaceDescription face{context->flags, revorav::kIdentity, context->width, context->height};
    const RP_PathRequest request = request_for(context, colour, configuration, face);

    GSH_ShapeHolder* result = nullptr;
    const KWVL_ClipInEffect* batch = chain;
    while (batch) {
        uint32_t count = 0;
        const KWVL_ClipInEffect* after = batch;
        while (after && count < kBatchSize) after = after->next, ++count;
        kwvl::DeviceClips copies(context->document->memory);
        if (!copies.copy(batch, count, m, nullptr)) {
            free_path(context, result);
            velk::report(context->errors, kNoCollapsedClip);
            return KWVL_CollapseResult::failed;
        }
        GIO_log(instance->log, 3, 0, "KWVL: Collapsing %d clips ", static_cast<int>(count));
        bool empty = false;
        GSH_ShapeHolder* next = RP_render_to_path(result, copies.clips(), request, &empty);
        free_path(context, result);
        result = next;
        if (!result) return empty ? KWVL_CollapseResult::nothing_to_paint : KWVL_CollapseResult::failed;
        batch = after;
    }

    KWVL_CollapsedClip* kept = context->collapsed_clip;
    if (!kept) {
        kept = static_cast<KWVL_CollapsedClip*>(
            KWVM2_alloc_working(context->document->memory, sizeof(KWVL_CollapsedClip), kCollapsedClipMemory));
        if (!kept) {
            free_path(context, result);
            velk::report(context->errors, kNoCollapsedClip);
            return KWVL_CollapseResult::failed;
        }
        std::memset(kept, 0, sizeof *kept);
        context->collapsed_clip = kept;
    }
    free_path(context, kept->path);
    // The result is in device space; as a clip of the object it is mapped by M again.
    auto* shape = const_cast<GSH_Shape*>(result->shape);
    shape->matrix = revorav::concat(shape->matrix, *inverse);
    kept->path = result;
    kept->key = chain->id;
    kept->clip = KWVL_ClipInEffect{};
    kept->clip.inside = 1;
    kept->clip.shape = *result;
    // An id of its own: the first clip's id may already name that clip alone in the level module.
    kept->clip.id = GOS_global_counter(instance->os);
    *clip = &kept->clip;
    return KWVL_CollapseResult::collapsed;
}

namespace kwvl {

DeviceClips::~DeviceClips() {
    if (block_) KWVM2_free_working(memory_, block_, kCopyMemory);
}

bool DeviceClips::copy(const KWVL_ClipInEffect* first, uint32_t count, const GGO_Xform& m, const GOS_Services* ids) {
    uint32_t records = 0;
    const KWVL_ClipInEffect* clip = first;
    for (uint32_t i = 0; clip && i < count; ++i, clip = clip->next)
        for (const KWVL_ClipInEffect* part = clip; part; part = part->next_shape) ++records;
    if (records == 0) return true;
    const uint64_t bytes = uint64_t{records} * (sizeof(KWVL_ClipInEffect) + sizeof(GSH_Shape));
    block_ = KWVM2_alloc_working(memory_, bytes, kCopyMemory);
    if (!block_) return false;
    auto* copies = static_cast<KWVL_ClipInEffect*>(block_);
    auto* shapes = reinterpret_cast<GSH_Shape*>(copies + records);
    uint32_t used = 0;
    KWVL_ClipInEffect* previous = nullptr;
    clip = first;
    for (uint32_t i = 0; clip && i < count; ++i, clip = clip->next) {
        KWVL_ClipInEffect* head = nullptr;
        KWVL_ClipInEffect* last_part = nullptr;
        for (const KWVL_ClipInEffect* part = clip; part; part = part->next_shape) {
            KWVL_ClipInEffect& c = copies[used];
            c = *part;
            c.next = nullptr;
            c.next_shape = nullptr;
            // Every copied clip applies: the level module stops at the one marked last.
            c.flags &= ~(VYM_CLIP_LAST | VYM_CLIP_POSITIONAL_ID);
            if (part->shape.shape) {
                shapes[used] = *part->shape.shape;
                shapes[used].matrix = revorav::concat(part->shape.shape->matrix, m);
                c.shape.shape = &shapes[used];
            }
            ++used;
            (last_part ? last_part->next_shape : head) = &c;
            last_part = &c;
        }
        if (ids) head->id = GOS_global_counter(ids);
        (previous ? previous->next : first_) = head;
        previous = head;
    }
    return true;
}

}  // namespace kwvl
