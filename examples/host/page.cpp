// The page: one document, one face and one drawing context, driven through the system and drawing-context tables.
// Colours are given in a device space and handed to the builder already in its render space.
#include "host/host.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "host/guarded_buffer.h"

namespace host {

namespace {

constexpr GGO_Xform kIdentity{1, 0, 0, 1, 0, 0};
constexpr size_t kBlockSize = 65536;
constexpr size_t kListBlockSize = 16384;
// A hardware list's blocks are its pages, and its address space is counted in them.
constexpr size_t kHardwarePageSize = 4096;

Paint make(Space space, std::vector<float> values, float opacity) {
    return Paint{space, std::move(values), opacity};
}

}  // namespace

Paint rgb(float r, float g, float b, float opacity) {
    return make(Space::rgb, {r, g, b}, opacity);
}
Paint cmyk(float c, float m, float y, float k, float opacity) {
    return make(Space::cmyk, {c, m, y, k}, opacity);
}
Paint grey(float g, float opacity) {
    return make(Space::grey, {g}, opacity);
}

// A clip stays on the page's stack, with its path, until it is popped; the builder reads the records at each paint.
struct Page::Clip {
    Path path;
    GSH_Shape shape{};
    KWVL_ClipInEffect record{};
};

// What a group or mask hands the builder at its start must live until its finish.
struct Page::Group {
    GOP_Operand operand{};
    VYM_Operand record{};
    VYM_Operator op{};
    Path area;
    GSH_Shape shape{};
    GSH_ShapeHolder holder{};
    GGO_Box box{};
    // Content cut in two by a layer composites as two groups of its own; that is the group drawn whole only where it
    // is opaque, of the normal blend and not knocking out.
    bool splits_exactly = true;
};

Page::Page(const PageOptions& options) : options_(options) {
    log_ = GIO_log_to_file(stderr, 1);
    GER_init(&errors_, &log_, nullptr);
    services_ = {options.os ? options.os : GOS_default_services(), GCD_default_services(), nullptr, &log_};
    arena_ = options.arena ? options.arena : GAM_new_heap(kBlockSize, 0);
    list_arena_ = options.list_arena ? options.list_arena
                                     : GAM_new_heap(options.hardware_lists ? kHardwarePageSize : kListBlockSize,
                                                    options.list_memory_limit);
    if (!arena_ || !list_arena_) {
        error_ = "host: no memory for the arenas";
        return;
    }
    receptor_ = std::make_unique<Receptor>(list_arena_, arena_, &services_, &errors_);
    receptor_->render = options.render;
    receptor_->guarded_buffers = options.guarded_buffers;
    receptor_->hardware = options.hardware_lists;
    if (options.hardware_lists) {
        // A hardware list's address space covers every page the budget can lend it; glyphs become edges.
        configuration_.memory_size = options.list_memory_limit ? options.list_memory_limit : uint64_t{256} << 20;
        configuration_.glyph_edges = 1;
    }
    colour_ =
        options.colour ? *options.colour : VELK_ColourInterfaces{ticket_interface(), converter_interface(), nullptr};
    configuration_.group_structure = options.group_structure ? 1 : 0;
    ticket_ = new_ticket(pixel_format(options.space, 8, true), pixel_format(options.space, options.ticket_bits, false));

    const VYM_FontInterface* font = font_interface();
    started_ = check(VELK_builder_initialise(&system_, nullptr, arena_, &services_, &errors_, receptor_->interface(),
                                             &colour_, &configuration_, SO_create_image),
                     "VELK_builder_initialise");
    if (started_ &&
        !check(system_.document_start.function(&errors_, &system_, &document_, 1, font, nullptr), "document_start"))
        return;
    const VYM_FaceDescription face{0, kIdentity, options.width, options.height};
    if (document_)
        face_open_ = check(system_.face_start.function(&errors_, &system_, document_, &drawing_, font, 1, &face,
                                                       ticket_, GPA_PLACE_CENTRES),
                           "face_start");
    if (face_open_ && options.paper) paint_paper();
}

Page::~Page() {
    if (face_open_) drawing_.drawing_discard.function(&drawing_);
    if (document_) system_.document_finish.function(&system_, document_, nullptr);
    if (started_) VELK_builder_shutdown(&system_, nullptr, nullptr);
    release_ticket(ticket_);
    receptor_.reset();
    if (image_allocator_) GMM_delete(image_allocator_);
    if (list_arena_ && !options_.list_arena) list_arena_->Delete(list_arena_);
    if (arena_ && !options_.arena) arena_->Delete(arena_);
}

const VYM_FontInterface* Page::font_interface() const {
    if (options_.font_interface) return options_.font_interface;
    return options_.font ? options_.font->interface() : nullptr;
}

bool Page::check(bool ok, const char* call) {
    if (ok || !error_.empty()) return ok;
    GER_Inst* errors = face_open_ ? drawing_.get_error.function(&drawing_) : &errors_;
    error_ = std::string(call) + " failed: " + (errors && errors->level ? errors->text : "no error recorded");
    if (errors && errors->level)
        error_ += " (class " + std::to_string(errors->error_class) + ", code " + std::to_string(errors->code) + ")";
    return false;
}

GSH_Shape path_shape(bool even_odd) {
    GSH_Shape shape{};
    shape.kind = GSH_PATH;
    shape.matrix = kIdentity;
    shape.winding = even_odd ? GSH_EVEN_ODD : GSH_NON_ZERO;
    return shape;
}

GSH_Shape stroke_shape(const Stroke& stroke) {
    GSH_Shape shape = path_shape();
    shape.kind = GSH_STROKED_PATH;
    shape.stroke.flags = stroke.flags;
    shape.stroke.width = stroke.width;
    shape.stroke.mitre_limit = stroke.mitre_limit;
    shape.stroke.dash_count = uint16_t(stroke.dashes.size());
    shape.stroke.dashes = stroke.dashes.empty() ? nullptr : stroke.dashes.data();
    shape.stroke.dash_phase = stroke.dash_phase;
    return shape;
}

GSH_Shape text_shape(double x, double y) {
    GSH_Shape shape{};
    shape.kind = GSH_TEXT;
    // Text space runs up, as a font's does; the page runs down.
    shape.matrix = {1, 0, 0, -1, x, y};
    shape.string_matrix = kIdentity;
    return shape;
}

GBC_Color render_colour(Space space, const Paint& paint) {
    const DeviceColour device = device_colour(paint.space, space, paint.values.data());
    GBC_Color colour{};
    colour.bits = 8;
    colour.has_opacity = true;
    colour.channels = uint16_t(device.channels + 1);
    for (uint32_t c = 0; c < device.channels; ++c) colour.values[c] = uint16_t(std::lround(device.values[c] * 255));
    colour.opacity = uint16_t(std::lround(paint.opacity * 255));
    return colour;
}

GOP_Operand colour_operand(Space space, const Paint& paint) {
    GOP_Operand operand{};
    operand.go_OpType = GOP_OPERAND_COLOR;
    operand.go_ColorInfo = GOP_COLOR_IN_RENDER_SPACE | GOP_CLASS_COLOUR;
    operand.colour = render_colour(space, paint);
    return operand;
}

// The page's clips, innermost first; the last is marked so that box culling stops there.
KWVL_ClipInEffect* Page::clips() {
    KWVL_ClipInEffect* chain = nullptr;
    for (auto& clip : clips_) {
        clip->record.next = chain;
        clip->record.flags = chain ? 0 : VYM_CLIP_LAST;
        chain = &clip->record;
    }
    return chain;
}

bool Page::missing(const void* function, const char* call) {
    if (function) return false;
    if (error_.empty()) error_ = std::string(call) + " failed: the drawing table has no such entry";
    return true;
}

bool Page::paint(const GSH_ShapeHolder* shape, VYM_Operand* operand, const VYM_Operator* op, VYM_Operand* second,
                 uint8_t intent) {
    if (!face_open_ || !error_.empty() || missing((void*)drawing_.object_paint.function, "object_paint")) return false;
    return check(drawing_.object_paint.function(&drawing_, intent, 0, op, shape, GPA_PLACE_CENTRES, clips(), operand,
                                                second, nullptr),
                 "object_paint");
}

// The first object marked as the background only decides that the page is opaque: a white one over the whole page
// is the paper, and costs the list nothing.
bool Page::paint_paper() {
    Path paper;
    paper.rectangle(0, 0, options_.width, options_.height);
    const GSH_Shape shape = path_shape();
    GSH_ShapeHolder holder{&shape, {paper.get()}, nullptr};
    GOP_Operand white = colour_operand(grey(1));
    VYM_Operand operand{};
    operand.operand = &white;
    return paint(&holder, &operand, nullptr, nullptr, VYM_INTENT_BACKGROUND);
}

bool Page::fill(Path& path, const Paint& paint, bool even_odd) {
    const GSH_Shape shape = path_shape(even_odd);
    GSH_ShapeHolder holder{&shape, {path.get()}, nullptr};
    GOP_Operand colour = colour_operand(paint);
    VYM_Operand operand{};
    operand.operand = &colour;
    return this->paint(&holder, &operand);
}

bool Page::fill_rop2(Path& path, const Paint& paint, uint16_t code) {
    const GSH_Shape shape = path_shape();
    GSH_ShapeHolder holder{&shape, {path.get()}, nullptr};
    GOP_Operand colour = colour_operand(paint);
    VYM_Operand operand{};
    operand.operand = &colour;
    VYM_Operator op{};
    op.type = VYM_OPERATOR_ROP2;
    op.code = code;
    return this->paint(&holder, &operand, &op);
}

bool Page::stroke(Path& path, const Stroke& stroke, const Paint& paint) {
    const GSH_Shape shape = stroke_shape(stroke);
    GSH_ShapeHolder holder{&shape, {path.get()}, nullptr};
    GOP_Operand colour = colour_operand(paint);
    VYM_Operand operand{};
    operand.operand = &colour;
    return this->paint(&holder, &operand);
}

bool Page::text(Font& font, const std::string& utf8, double x, double y, float size, const Paint& paint) {
    return text(font, utf8, x, y, size, paint, options_.glyph_bitmaps);
}

bool Page::text(Font& font, const std::string& utf8, double x, double y, float size, const Paint& paint, bool bitmaps) {
    const Text string{utf8, bitmaps, options_.guarded_buffers};
    const GSH_Shape shape = text_shape(x, y);
    GSH_ShapeHolder holder{};
    holder.shape = &shape;
    holder.font = font.font(size);
    holder.string = &string;
    GOP_Operand colour = colour_operand(paint);
    VYM_Operand operand{};
    operand.operand = &colour;
    return this->paint(&holder, &operand);
}

namespace {

// What an image read through callbacks reads from, who may refuse it, and the copy the builder may ask for instead.
struct ImageSource {
    const Image* image;
    const uint8_t* rows;  // the image's pixels, or their guarded copy
    const PageOptions* options;
    const VELK_ColourInterfaces* colour;
    GCM_Ticket* ticket;
    GAM_Inst* arena;
    GMM_Inst** allocator;  // the page's, made the first time a copy needs one
    // The image reduced (or at another depth) as the builder asked. The copy reads our rows strictly in order and
    // gives no position, so while it reads, rows follow on from `next_row`.
    GOP_ImageRecord copy{};
    GOP_Operand copy_header{};
    bool copying = false;
    uint32_t next_row = 0;
};

ImageSource& source_of(void* context) {
    return *static_cast<ImageSource*>(context);
}

// A size times the builder's upper ratio, as a whole number of pixels and at least one.
uint32_t scaled(uint32_t size, float ratio) {
    const double product = std::floor(double(size) * ratio);
    return product < 1 ? 1u : product >= 4294967295.0 ? UINT32_MAX : uint32_t(product);
}

// The builder asks for the image rescaled by a factor between each pair of ratios, or at another depth: such a read
// goes through a copy that samples our rows at the size the upper ratios give.
bool image_prepare(GOP_ImageRecord** record, uint32_t format, uint32_t, bool rescale, bool convert_colour,
                   uint32_t depth_index, float x_ratio_high, float x_ratio_low, float y_ratio_high, float y_ratio_low,
                   bool, uint32_t) {
    GOP_ImageRecord* given = *record;
    ImageSource& source = source_of(given->image_context);
    source.next_row = 0;
    source.copying = false;
    const bool unit = x_ratio_low <= 1 && x_ratio_high >= 1 && y_ratio_low <= 1 && y_ratio_high >= 1;
    if (!convert_colour && depth_index == given->operand->depth_index && (!rescale || unit)) return true;
    if (!*source.allocator) {
        const GMM_Config config{source.arena, "host image copies", true};
        *source.allocator = GMM_new_on_gam(&config);
        if (!*source.allocator) return false;
    }
    source.copy = *given;
    source.copy_header = *given->operand;
    source.copy.operand = &source.copy_header;
    if (rescale) {
        source.copy_header.image.width = scaled(given->operand->image.width, x_ratio_high);
        source.copy_header.image.height = scaled(given->operand->image.height, y_ratio_high);
    }
    source.copy_header.depth_index = uint16_t(depth_index);
    const GOP_ImageChange change{
        format, convert_colour, source.ticket, source.colour->converters, source.colour->tickets, *source.allocator};
    if (!GOP_image_change_prepare(&source.copy, &source.copy_header, given, &change)) return false;
    source.copying = true;
    *record = &source.copy;
    return true;
}

// Whole rows from the host's pixels, as many as fit in `size` at `row_stride`; `offset` counts bytes of our rows.
bool image_read(GOP_ImageRecord*, void* context, uint64_t offset, uint8_t* buffer, size_t size, size_t row_stride,
                size_t* delivered, uint8_t*, size_t, size_t, size_t* attributes_delivered) {
    ImageSource& source = source_of(context);
    const Image& image = *source.image;
    *delivered = 0;
    if (attributes_delivered) *attributes_delivered = 0;
    if (source.options->image_read_fails && source.options->image_read_fails(source.options->image_read_context))
        return false;
    const size_t row_bytes = size_t(image.width) * (image.channels + image.opacity);
    // Rows closer together than ours would be written over each other and past the buffer.
    if (row_stride < row_bytes) return false;
    const size_t first_row = source.copying ? source.next_row : offset / row_bytes;
    size_t rows = size / row_stride;
    rows = std::min(rows, size_t(image.height) - std::min(first_row, size_t(image.height)));
    for (size_t r = 0; r < rows; ++r)
        std::memcpy(buffer + r * row_stride, source.rows + (first_row + r) * row_bytes, row_bytes);
    *delivered = rows * row_stride;
    source.next_row = uint32_t(first_row + rows);
    return true;
}

bool image_finish(GOP_ImageRecord*, void*) {
    return true;
}

}  // namespace

bool Page::image(const Image& image, const GGO_Xform& matrix, bool smooth, bool through_callbacks) {
    // The pixels must be in the render space: convert the host's image when the page is in another space.
    const Space space = options_.space;
    const uint32_t out = space == Space::grey ? 1 : space == Space::rgb ? 3 : 4;
    const Space from = image.channels == 1 ? Space::grey : image.channels == 3 ? Space::rgb : Space::cmyk;
    // An image already in the render space is read where it stands: a picture is many megabytes.
    Image converted;
    const Image* pixels = &image;
    if (from != space) {
        converted = Image{image.width, image.height, out, image.opacity, {}};
        pixels = &converted;
        const uint32_t in_step = image.channels + image.opacity, out_step = out + image.opacity;
        converted.pixels.assign(size_t(image.width) * image.height * out_step, 0);
        for (size_t i = 0; i < size_t(image.width) * image.height; ++i) {
            float values[4];
            for (uint32_t c = 0; c < image.channels; ++c) values[c] = image.pixels[i * in_step + c] / 255.0f;
            const std::vector<float> v = convert_device(from, space, values);
            for (uint32_t c = 0; c < out; ++c) converted.pixels[i * out_step + c] = uint8_t(std::lround(v[c] * 255));
            if (image.opacity) converted.pixels[i * out_step + out] = image.pixels[i * in_step + image.channels];
        }
    }
    GOP_Operand operand{};
    operand.go_OpType = GOP_OPERAND_IMAGE;
    operand.go_ColorInfo = GOP_COLOR_IN_RENDER_SPACE | GOP_CLASS_UNKNOWN;
    operand.depth_index = GNC_DEPTH_8;
    operand.image.encoding = GOP_IE_NONE;
    operand.image.qualifier = GOP_QUAL_NEVER_COMPRESS;
    operand.image.channels = uint8_t(pixels->channels);
    operand.image.flags = uint16_t((pixels->opacity ? GOP_IMAGE_HAS_OPACITY : 0) | (smooth ? GOP_IMAGE_SMOOTH : 0));
    operand.image.attenuation = 1.0f;
    operand.image.width = pixels->width;
    operand.image.height = pixels->height;
    operand.image.matrix = matrix;
    VYM_Operand record{};
    record.operand = &operand;
    std::optional<GuardedBuffer> guarded;
    if (options_.guarded_buffers) {
        guarded.emplace(pixels->pixels.size());
        if (!pixels->pixels.empty()) std::memcpy(guarded->data(), pixels->pixels.data(), pixels->pixels.size());
    }
    const uint8_t* rows = guarded ? guarded->data() : pixels->pixels.data();
    ImageSource source{pixels, rows, &options_, &colour_, ticket_, arena_, &image_allocator_};
    // Direct pixels are read where they stand; the callbacks serve a read the builder must rescale or convert, and
    // every read of an image offered only through them.
    record.imp_ImagePrepareFn = image_prepare;
    record.imp_ImageReadFn = image_read;
    record.imp_ImageFinishFn = image_finish;
    record.image_context = &source;
    if (!through_callbacks) {
        record.imp_DirectImage.pixels = rows;
        record.imp_DirectImage.stride = pixels->width * (pixels->channels + pixels->opacity);
    }
    // Without a shape the image's own rectangle is painted.
    return this->paint(nullptr, &record);
}

bool Page::linear_gradient(Path& area, GGO_Point from, GGO_Point to, const std::vector<Stop>& stops) {
    const GSH_Shape shape = path_shape();
    GSH_ShapeHolder holder{&shape, {area.get()}, nullptr};
    GOP_Operand operand{};
    operand.go_ColorInfo = GOP_COLOR_IN_RENDER_SPACE | GOP_CLASS_COLOUR;
    operand.linear.matrix = kIdentity;
    operand.linear.points[0] = from;
    operand.linear.points[1] = to;
    operand.linear.options = {false, GOP_EXTEND_PAD, GOP_ROUND_NEAREST};
    VYM_Operand record{};
    record.operand = &operand;
    std::vector<GOP_Stop> stop_records;
    std::vector<const GOP_Stop*> stop_pointers;
    GBC_Color ends[2];
    if (stops.size() == 2) {
        operand.go_OpType = GOP_OPERAND_LINEAR_BLEND;
        ends[0] = render_colour(stops[0].paint);
        ends[1] = render_colour(stops[1].paint);
        record.colours[0] = &ends[0];
        record.colours[1] = &ends[1];
    } else {
        operand.go_OpType = GOP_OPERAND_MULTISTOP_BLEND;
        operand.stop_count = uint16_t(stops.size());
        for (const Stop& stop : stops) stop_records.push_back({stop.position, render_colour(stop.paint)});
        for (const GOP_Stop& stop : stop_records) stop_pointers.push_back(&stop);
        record.stops = stop_pointers.data();
    }
    return this->paint(&holder, &record);
}

bool Page::radial_gradient(Path& area, GGO_Point centre, double radius, const std::vector<Stop>& stops) {
    const GSH_Shape shape = path_shape();
    GSH_ShapeHolder holder{&shape, {area.get()}, nullptr};
    GOP_Operand operand{};
    operand.go_OpType = GOP_OPERAND_RADIAL_BLEND;
    operand.go_ColorInfo = GOP_COLOR_IN_RENDER_SPACE | GOP_CLASS_COLOUR;
    operand.stop_count = uint16_t(stops.size());
    operand.radial.matrix = kIdentity;
    operand.radial.start_centre = centre;
    operand.radial.end_centre = centre;
    operand.radial.end_radius = radius;
    operand.radial.options = {false, GOP_EXTEND_PAD, GOP_ROUND_NEAREST};
    std::vector<GOP_Stop> stop_records;
    std::vector<const GOP_Stop*> stop_pointers;
    for (const Stop& stop : stops) stop_records.push_back({stop.position, render_colour(stop.paint)});
    for (const GOP_Stop& stop : stop_records) stop_pointers.push_back(&stop);
    VYM_Operand record{};
    record.operand = &operand;
    record.stops = stop_pointers.data();
    return this->paint(&holder, &record);
}

bool Page::push_clip(Path& path, bool even_odd) {
    auto clip = std::make_unique<Clip>();
    clip->path = path;
    clip->shape = path_shape(even_odd);
    clip->record.inside = 1;
    clip->record.shape.shape = &clip->shape;
    clip->record.shape.path = clip->path.get();
    clip->record.id = GOS_global_counter(services_.os);
    clips_.push_back(std::move(clip));
    return true;
}

void Page::pop_clip() {
    if (!clips_.empty()) clips_.pop_back();
}

bool Page::begin_group(float opacity, uint16_t blend, bool knockout) {
    if (!face_open_ || !error_.empty() || missing((void*)drawing_.group_start.function, "group_start")) return false;
    auto group = std::make_unique<Group>();
    // The group's opacity rides on a flat operand that the operator's mask mode applies.
    group->op.type = blend == VYM_BLEND_NORMAL ? VYM_OPERATOR_COMPOSITE : VYM_OPERATOR_BLEND;
    group->op.code = blend;
    group->op.knockout = knockout ? 1 : 0;
    group->splits_exactly = opacity >= 1 && blend == VYM_BLEND_NORMAL && !knockout;
    group->op.mask_mode = VYM_MASK_KEEP_WHERE_SET;
    group->operand = colour_operand(make(Space::grey, {1}, opacity));
    group->record.operand = &group->operand;
    group->box = {0, 0, double(options_.width), double(options_.height)};
    const VYM_FontInterface* font = font_interface();
    const bool ok =
        check(drawing_.group_start.function(&drawing_, font, 0, VYM_GROUP_KEPT, 0, nullptr, 0, 0, 0, 0, &kIdentity,
                                            &group->op, &group->record, clips(), 0, nullptr, nullptr, &group->box),
              "group_start");
    if (ok) hold_open(std::move(group));
    return ok;
}

bool Page::end_group() {
    if (groups_.empty() || !face_open_) return false;
    const bool ok = !missing((void*)drawing_.group_finish.function, "group_finish") &&
                    check(drawing_.group_finish.function(&drawing_), "group_finish");
    if (!groups_.back()->splits_exactly) --receptor_->open_inexact_groups;
    groups_.pop_back();
    return ok;
}

void Page::hold_open(std::unique_ptr<Group> group) {
    if (!group->splits_exactly) ++receptor_->open_inexact_groups;
    groups_.push_back(std::move(group));
}

bool Page::begin_mask(Path& area, const Paint& paint, const GGO_Box* cell) {
    if (!face_open_ || !error_.empty() || missing((void*)drawing_.mask_group_start.function, "mask_group_start"))
        return false;
    auto group = std::make_unique<Group>();
    group->splits_exactly = false;  // each part would mask by its own luminance
    group->area = area;
    group->shape = path_shape();
    group->holder = GSH_ShapeHolder{&group->shape, {group->area.get()}, nullptr};
    group->op.type = VYM_OPERATOR_COMPOSITE;
    group->op.mask_mode = VYM_MASK_KEEP_WHERE_SET;
    group->operand = colour_operand(paint);
    group->record.operand = &group->operand;
    // A tiled mask's box is its cell, whose size is the distance between copies.
    group->box = cell ? *cell : GGO_Box{0, 0, double(options_.width), double(options_.height)};
    const double step_x = cell ? cell->x1 - cell->x0 : 0, step_y = cell ? cell->y1 - cell->y0 : 0;
    const VYM_FontInterface* font = font_interface();
    const bool ok =
        check(drawing_.mask_group_start.function(&drawing_, font, 0, 0, &group->op, &group->holder, step_x, step_y,
                                                 GPA_PLACE_CENTRES, clips(), &group->record, 0, &kIdentity,
                                                 VYM_GROUP_PLAIN, cell ? VYM_TILED : 0, &group->box),
              "mask_group_start");
    if (ok) hold_open(std::move(group));
    return ok;
}

bool Page::end_mask() {
    return end_group();
}

bool Page::begin_tile(const GGO_Box& area, double step_x, double step_y) {
    if (!face_open_ || !error_.empty() || missing((void*)drawing_.group_start.function, "group_start")) return false;
    auto group = std::make_unique<Group>();
    // The tile is the cell at the area's corner; its copies repeat over the page, and the area clips them.
    group->box = {area.x0, area.y0, area.x0 + step_x, area.y0 + step_y};
    group->area = Path().rectangle(area.x0, area.y0, area.x1 - area.x0, area.y1 - area.y0);
    group->shape = path_shape();
    KWVL_ClipInEffect clip{};
    clip.inside = 1;
    clip.shape = GSH_ShapeHolder{&group->shape, {group->area.get()}, nullptr};
    clip.next = clips();
    clip.flags = clip.next ? 0 : VYM_CLIP_LAST;
    clip.id = GOS_global_counter(services_.os);
    const VYM_FontInterface* font = font_interface();
    const bool ok = check(
        drawing_.group_start.function(&drawing_, font, 0, VYM_GROUP_PLAIN, 0, nullptr, step_x, step_y, 0, 0, &kIdentity,
                                      nullptr, nullptr, &clip, VYM_TILED, nullptr, nullptr, &group->box),
        "group_start (tiled)");
    if (ok) hold_open(std::move(group));
    return ok;
}

bool Page::end_tile() {
    return end_group();
}

bool Page::finish() {
    if (!face_open_ || finished_) return false;
    while (!groups_.empty()) end_group();
    finished_ = true;
    face_open_ = false;
    const bool ok = check(drawing_.drawing_finish.function(&drawing_), "drawing_finish");
    if (document_) system_.document_finish.function(&system_, document_, nullptr);
    document_ = nullptr;
    if (started_) VELK_builder_shutdown(&system_, nullptr, nullptr);
    started_ = false;
    if (!ok) return false;
    if (receptor_->failed) {
        error_ = "rendering failed: " + receptor_->failure;
        return false;
    }
    if (receptor_->hardware) return receptor_->hardware_lists > 0 ? true : (error_ = "no list came", false);
    if (!receptor_->final_came) {
        error_ = "the final list never came";
        return false;
    }
    return true;
}

size_t Page::peak_memory() const {
    size_t peak = 0;
    if (arena_ && arena_->DebugPeakMemUsage) peak += arena_->DebugPeakMemUsage(arena_);
    if (list_arena_ && list_arena_->DebugPeakMemUsage) peak += list_arena_->DebugPeakMemUsage(list_arena_);
    return peak;
}

}  // namespace host
