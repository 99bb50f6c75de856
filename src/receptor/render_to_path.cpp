// One intersection of clips, made by a builder of its own: document, face, one rectangle painted through the clips,
// drawing finish, whose notify renders the list into the path; then everything but the path is shut down.
#include "display_list/errors.h"
#include "receptor/receptor.h"
#include "revorav/support/quad_path.h"

#include <optional>

using velk::Error;
using velk::ErrorClass;

namespace {

constexpr Error kIntersectFailed{ErrorClass::no_memory, 74900267, "RP: Intersect clip with path failed."};

constexpr int32_t kDocumentId = 1;
constexpr uint32_t kFaceNumber = 1;

// The face's rectangle as a paint path in device space. It points into itself.
struct FacePath {
    revorav::QuadPath path;
    GSH_Shape shape{};
    GSH_ShapeHolder holder{};

    explicit FacePath(const VYM_FaceDescription& face)
        : path(GGO_Box{0, 0, static_cast<double>(face.width), static_cast<double>(face.height)}) {
        shape.kind = GSH_PATH;
        shape.winding = GSH_NON_ZERO;
        shape.matrix = {1, 0, 0, 1, 0, 0};
        holder.shape = &shape;
        holder.path = &path.path();
    }
    FacePath(const FacePath&) = delete;
    FacePath& operator=(const FacePath&) = delete;
};

// Document to drawing finish. False at the first step that failed, with the document left for the caller to finish.
bool paint_through_clips(RP_Receptor& rp, const GSH_ShapeHolder* path, KWVL_ClipInEffect* clips,
                         const RP_PathRequest& request, KWVL_DocumentContext** document) {
    VYM_SystemTable& table = rp.table;
    GER_Inst* errors = request.errors;
    if (!table.document_start.function(errors, &table, document, kDocumentId, request.font, nullptr)) return false;
    VYM_DrawingContextTable drawing{};
    if (!table.face_start.function(errors, &table, *document, &drawing, request.font, kFaceNumber, request.face,
                                   request.ticket, request.placement))
        return false;
    std::optional<FacePath> face;
    if (!path) path = &face.emplace(*request.face).holder;
    VYM_Operator copy{};
    copy.type = VYM_OPERATOR_ROP2;
    copy.code = VYM_ROP2_COPY;
    GOP_Operand black{};
    black.go_OpType = GOP_OPERAND_COLOR;
    black.go_ColorInfo = GOP_COLOR_IN_RENDER_SPACE;
    black.colour.bits = 8;
    black.colour.channels = 1;
    VYM_Operand operand{};
    operand.operand = &black;
    if (!drawing.object_paint.function(&drawing, 0, VYM_PAINT_POSITIONAL_CLIP_IDS, &copy, path, request.placement,
                                       clips, &operand, nullptr, nullptr)) {
        (void)drawing.drawing_discard.function(&drawing);
        return false;
    }
    return drawing.drawing_finish.function(&drawing);
}

}  // namespace

GSH_ShapeHolder* RP_render_to_path(const GSH_ShapeHolder* path, KWVL_ClipInEffect* clips, const RP_PathRequest& request,
                                   bool* empty) {
    *empty = false;
    uint8_t list_value[VELK_ATTRIBUTE_MAP_SIZE] = {};
    GSH_ShapeHolder* result = nullptr;
    RP_Receptor* rp = nullptr;
    if (!RP_receptor_init(&rp, &result, request.allocator, request.arena, request.services, list_value, request.errors,
                          request.colour, request.configuration))
        return nullptr;
    KWVL_DocumentContext* document = nullptr;
    const bool painted = paint_through_clips(*rp, path, clips, request, &document);
    const bool rendered = rp->rendered && (result || rp->empty);
    *empty = painted && rendered && !result;
    if (document) (void)rp->table.document_finish.function(&rp->table, document, nullptr);
    (void)RP_receptor_destroy(rp, nullptr, nullptr);
    if (painted && rendered) return result;
    if (result) GMM_free(request.allocator, result);
    GER_Inst* errors = request.errors;
    const bool pending = errors->level != GER_LEVEL_NONE;
    if (pending && (errors->error_class == GER_CLASS_COMPONENT || errors->error_class == GER_CLASS_INVALID))
        return nullptr;
    // Whatever else went wrong, the caller can still render what it has as a layer and try again.
    GER_error_clear(errors);
    velk::report(errors, kIntersectFailed);
    return nullptr;
}
