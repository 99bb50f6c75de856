// Our side: the scene drawn through the reference host's page, and the final list rendered band by band into one
// set of band buffers that are reused, as a driver passes bands on to the engine. The renderer runs on an arena of
// its own so that its peak can be told apart from the builder's and the list's.
// For the threads measurement, documents of one builder drawn on several threads at once, through a small host of
// our own at the end of this file.
#include "drawers.h"

#include <revorav/codec.h>
#include <revorav/system.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace bench {
namespace {

host::Paint paint_of(const Colour& c) {
    return host::rgb(c.r, c.g, c.b, c.a);
}

host::Path outline(const Item& item, bool closed) {
    host::Path path;
    path.move_to(item.points[0].x, item.points[0].y);
    for (size_t k = 1; k < item.points.size(); ++k) path.line_to(item.points[k].x, item.points[k].y);
    if (closed) path.close();
    return path;
}

std::vector<host::Stop> stops_of(const Item& item) {
    std::vector<host::Stop> stops;
    for (size_t k = 0; k < item.stops.size(); ++k)
        stops.push_back({double(k) / double(item.stops.size() - 1), paint_of(item.stops[k])});
    return stops;
}

bool draw(const std::vector<Item>& items, const host::Image* picture, host::Page& page, host::Font& font,
          const Road& road);

bool draw_item(const Item& item, const host::Image* picture, host::Page& page, host::Font& font, const Road& road) {
    bool ok = true;
    switch (item.kind) {
        case Item::polygon: {
            host::Path path = outline(item, true);
            if (item.blend == VYM_BLEND_NORMAL) {
                ok = page.fill(path, paint_of(item.colour));
            } else {
                // A translucent object in a blend mode: its opacity on the group, its colour opaque inside.
                const Colour& c = item.colour;
                ok = page.begin_group(c.a, item.blend) && page.fill(path, host::rgb(c.r, c.g, c.b)) && page.end_group();
            }
            break;
        }
        case Item::polyline: {
            host::Path path = outline(item, false);
            ok = page.stroke(path, stroke_of(item), paint_of(item.colour));
            break;
        }
        case Item::text:
            ok = page.text(font, item.utf8, item.origin.x, item.origin.y, float(item.size), paint_of(item.colour),
                           road.glyph_bitmaps);
            break;
        case Item::picture: {
            const double sx = item.points[1].x / picture->width, sy = item.points[1].y / picture->height;
            ok = page.image(*picture, {sx, 0, 0, sy, 0, 0}, item.smooth);
            break;
        }
        case Item::linear: {
            host::Path area = outline(item, true);
            ok = page.linear_gradient(area, item.from, item.to, stops_of(item));
            break;
        }
        case Item::radial: {
            host::Path area = outline(item, true);
            ok = page.radial_gradient(area, item.from, item.radius, stops_of(item));
            break;
        }
        case Item::masked: {
            host::Path area = outline(item, true);
            ok = page.begin_mask(area, paint_of(item.colour), item.tiled ? &item.cell : nullptr) &&
                 draw(item.content, picture, page, font, road) && page.end_mask();
            break;
        }
        case Item::faded:
            ok = page.begin_group(item.colour.a) && draw(item.content, picture, page, font, road) && page.end_group();
            break;
    }
    return ok;
}

bool draw(const std::vector<Item>& items, const host::Image* picture, host::Page& page, host::Font& font,
          const Road& road) {
    for (const Item& item : items)
        if (!draw_item(item, picture, page, font, road)) return false;
    return true;
}

// The band buffers: one for interleaved output, one a channel for planar output. Screened planar output of several
// channels instead has one buffer whose lines hold one row of every channel, `plane_stride` bytes apart, as the
// packers write it.
struct Bands {
    std::vector<std::vector<uint8_t>> storage;
    std::vector<SO_OutBufDesc> buffers;
    uint32_t stride = 0;
    uint32_t plane_stride = 0;
    uint32_t width;  // pixels a line

    Bands(const Output& output, uint32_t line_width) : width(line_width) {
        const uint32_t channels = output.space == host::Space::grey ? 1 : output.space == host::Space::rgb ? 3 : 4;
        const bool screened_planes = output.planar && output.dither && output.bits < 8 && channels > 1;
        const uint32_t count = output.planar && !screened_planes ? channels : 1;
        const SO_PixelFormat one =
            host::pixel_format(output.space, output.bits, false);  // the whole pixel; a plane is a channel of it
        const uint32_t plane_bytes = (width * output.bits + 7) / 8;
        if (screened_planes) plane_stride = plane_bytes;
        stride = screened_planes ? plane_bytes * channels
                 : output.planar ? plane_bytes
                                 : host::bytes_per_row(one, width);
        storage.assign(count, std::vector<uint8_t>(size_t(stride) * kBandHeight));
        buffers.resize(count);
        for (uint32_t b = 0; b < count; ++b)
            buffers[b].channels = int32_t(output.planar && !screened_planes ? 1 : channels);
    }
    void start(uint32_t lines) {
        for (size_t b = 0; b < buffers.size(); ++b) {
            buffers[b].data = storage[b].data();
            buffers[b].size = lines * stride;
            buffers[b].stride = int32_t(stride);
            buffers[b].offset = 0;
        }
    }
};

// Renders `list` band by band, into `lent` when it was made for the list's width, else into buffers of its own. False
// with the cause in `error`.
bool render_bands(VELK_DisplayList* list, GAM_Inst* arena, GMM_Inst* allocator, const Output& output, Picture* keep,
                  std::string* error, BandObserver* observer = nullptr, Bands* lent = nullptr) {
    const uint32_t width = list->width, height = list->height;
    SO_PixelFormat out = host::pixel_format(output.space, output.bits, false);
    SO_PixelFormat render = list->render_format;
    if (out.bits >= 8) render.bits = out.bits;
    SO_DitherMatrix* const dithers[1] = {output.dither};
    SO_RenderTicket ticket{};
    ticket.version = SO_TICKET_VERSION;
    ticket.output_format = out;
    ticket.render_format = render;
    ticket.background_mode = SO_BACKGROUND_WHITE;
    ticket.band = {0, 0, int32_t(width), int32_t(height)};
    ticket.dither_sets = output.dither ? dithers : nullptr;
    ticket.dither_set_count = output.dither ? 1 : 0;
    ticket.opacity_mode = SO_OPACITY_FULL;

    GER_Inst errors{};
    GER_init(&errors, nullptr, nullptr);
    std::optional<Bands> own;
    Bands& bands = lent && lent->width == width ? *lent : own.emplace(output, width);
    ticket.plane_stride = int32_t(bands.plane_stride);
    SO_OutBufs buffers{};
    buffers.buffer_count = int32_t(bands.buffers.size());
    buffers.buffers = bands.buffers.data();
    if (keep) *keep = Picture{width, height, std::vector<uint8_t>(size_t(width) * height * 3)};

    SO_Inst* renderer = SO_new(arena, allocator, &errors, GCD_default_services(), GOS_default_services());
    bool ok = renderer && SO_accept_dl(renderer, list, nullptr) && SO_init_render(renderer, &ticket, nullptr);
    for (uint32_t line = 0; ok && line < height; line += kBandHeight) {
        const uint32_t lines = std::min(kBandHeight, height - line);
        bands.start(lines);
        ok = SO_render(renderer, int32_t(lines), &buffers, nullptr) == int32_t(lines);
        if (ok && keep)
            for (uint32_t y = 0; y < lines; ++y)
                std::memcpy(&keep->pixels[(size_t(line) + y) * width * 3], &bands.storage[0][size_t(y) * bands.stride],
                            size_t(width) * 3);
        if (ok && observer) observer->band(bands.storage[0].data(), bands.stride, bands.plane_stride, line, lines);
    }
    SO_delete(renderer);
    if (!ok) *error = errors.level ? errors.text : "the renderer failed without a cause";
    return ok;
}

// The sizing host lends blocks of its own heap arena.
bool lend(void* context, void** first, uint32_t count, uint32_t, uint32_t) {
    auto* arena = static_cast<GAM_Inst*>(context);
    return arena->AllocBlock(arena, first, count, 0, 0);
}

void take_back(void* context, void* first, uint32_t count) {
    auto* arena = static_cast<GAM_Inst*>(context);
    arena->FreeBlock(arena, first, count);
}

// Sizes the list as a host that lends blocks would, and renders it on exactly those blocks: the renderer may grow
// only up to its upper estimate (and one block beyond), so success means it stayed within it.
void size_and_render(VELK_DisplayList* list, const Output& output, RendererMemory* memory) {
    Memory parent("bench sizing record"), lender("bench lent blocks");
    SO_MemReq* requirement = SO_calc_memory_init(parent.arena, parent.allocator, lender.arena, lend, take_back, 65536);
    if (!requirement) return;
    std::string error;
    if (SO_calc_memory_requirements(requirement, list)) {
        memory->upper_estimate = requirement->upper_estimate;
        memory->lower_estimate = requirement->lower_estimate;
        SO_calc_memory_commit(requirement);
        memory->within_estimate =
            render_bands(list, requirement->arena, requirement->allocator, output, nullptr, &error);
        memory->lent = requirement->obtained;
    }
    SO_calc_memory_cleanup(requirement);
}

}  // namespace

Run run_library(const Scene& scene, host::Font& font, const Output& output, Picture* keep, bool sizing,
                BandObserver* observer) {
    Run run;
    if (keep && (output.space != host::Space::rgb || output.bits != 8 || output.planar)) {
        run.error = "a rendered page comes back only from 8-bit RGB output";
        return run;
    }
    host::PageOptions options;
    options.width = kPageWidth;
    options.height = kPageHeight;
    options.space = output.space;
    options.render.band_height = kBandHeight;
    options.font = &font;
    options.group_structure = output.road.group_structure;
    font.set_glyph_caching(output.road.glyph_cache);
    // The page's picture must arrive in the render space; a converted copy is made before the clock starts.
    host::Image converted;
    const host::Image* picture = scene.picture;
    if (picture && output.space != host::Space::rgb) {
        converted = *picture;
        converted.channels = output.space == host::Space::grey ? 1 : 4;
        converted.pixels.clear();
        for (size_t i = 0; i < picture->pixels.size(); i += 3) {
            const float rgb[3] = {picture->pixels[i] / 255.0f, picture->pixels[i + 1] / 255.0f,
                                  picture->pixels[i + 2] / 255.0f};
            for (float v : host::convert_device(host::Space::rgb, output.space, rgb))
                converted.pixels.push_back(uint8_t(std::lround(v * 255)));
        }
        picture = &converted;
    }
    Memory renderer("bench renderer");
    std::string error;
    // The host's band buffer is made, and its pages touched, before the clock starts, as the peers' are.
    Bands bands(output, kPageWidth);
    options.render.final_list = [&](VELK_DisplayList* list) {
        if (!renderer.allocator) return false;
        const bool ok = render_bands(list, renderer.arena, renderer.allocator, output, keep, &error, observer, &bands);
        if (ok && sizing) size_and_render(list, output, &run.renderer);
        return ok;
    };

    const auto start = std::chrono::steady_clock::now();
    host::Page page(options);
    run.ok = draw(scene.items, picture, page, font, output.road) && page.finish();
    run.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!run.ok) run.error = error.empty() ? page.error() : error;
    if (run.ok && page.layers() > 0) {
        run.ok = false;
        run.error = "the page fell back to layers";
    }
    font.set_glyph_caching(true);
    run.renderer.peak = renderer.peak();
    run.peak_bytes = page.peak_memory() + run.renderer.peak;
    return run;
}

}  // namespace bench

// ---- Documents of one builder on several threads ---------------------------------------------------------------
//
// The reference host's page starts a builder of its own; here one builder serves a document on each thread. The
// builder has one receptor, whose list start cannot tell documents apart, so it hands each list to the receptor of
// the thread that starts it: a document is drawn on one thread, and its lists are started and notified there.

namespace bench {
namespace {

constexpr GGO_Xform kIdentity{1, 0, 0, 1, 0, 0};

thread_local host::Receptor* t_receptor = nullptr;

// The processor time of the calling thread so far.
double thread_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

bool list_start_on_thread(const VELK_ReceptorInterface*, void** receptor_word, const VELK_SystemConfig* configuration,
                          uint32_t context_kind, uint32_t face_flag, uint32_t width, uint32_t height,
                          uint32_t render_channels, uint32_t render_bytes_per_channel, uint32_t render_opacity,
                          uint32_t reserved32, uint64_t reserved64, void** list_handle, uint32_t* form,
                          VELK_BlockMemoryOps** block_memory, GAM_Inst** second_arena, VELK_ReusableMemory** reusable,
                          const uint8_t** attribute_map, DigiShiftPoint* shifts) {
    if (!t_receptor) return false;
    const VELK_ReceptorInterface* own = t_receptor->interface();
    return own->list_start(own, receptor_word, configuration, context_kind, face_flag, width, height, render_channels,
                           render_bytes_per_channel, render_opacity, reserved32, reserved64, list_handle, form,
                           block_memory, second_arena, reusable, attribute_map, shifts);
}

// The builder, its memory and its routing receptor; 8-bit RGB pages, the host configuration and road of the other
// pages.
struct SharedBuilder {
    const Road road;
    GIO_Log log = GIO_log_to_file(stderr, 1);
    GER_Inst errors{};
    VELK_HostServices services{GOS_default_services(), GCD_default_services(), nullptr, &log};
    GAM_Inst* arena = GAM_new_heap(65536, 0);
    std::unique_ptr<host::Receptor> idle;  // the dummy document's, and the template of the routing receptor
    VELK_ReceptorInterface receptor{};
    VELK_ColourInterfaces colour{host::ticket_interface(), host::converter_interface(), nullptr};
    VELK_SystemConfig configuration{};
    VYM_SystemTable system{};
    bool started = false;
    // Documents of one builder are started and finished one at a time: the builder counts them without a lock.
    std::mutex documents;

    SharedBuilder() {
        GER_init(&errors, &log, nullptr);
        if (!arena) return;
        idle = std::make_unique<host::Receptor>(arena, arena, &services, &errors);
        receptor = *idle->interface();
        receptor.list_start = list_start_on_thread;
        configuration.group_structure = road.group_structure ? 1 : 0;
        started = VELK_builder_initialise(&system, nullptr, arena, &services, &errors, &receptor, &colour,
                                          &configuration, SO_create_image);
    }
    ~SharedBuilder() {
        if (started) VELK_builder_shutdown(&system, nullptr, nullptr);
        idle.reset();
        if (arena) arena->Delete(arena);
    }
};

// One thread's document: its own error record, list memory, renderer memory and receptor.
class Desk {
public:
    Desk(SharedBuilder& builder, host::Font& font)
        : builder_(builder), font_(font), lists_("bench desk lists"), renderer_("bench desk renderer") {
        GER_init(&errors_, &builder.log, nullptr);
        receptor_ = std::make_unique<host::Receptor>(lists_.arena, renderer_.arena, &builder.services, &errors_);
        receptor_->render.final_list = [this](VELK_DisplayList* list) {
            return render_bands(list, renderer_.arena, renderer_.allocator, Output{}, nullptr, &error_);
        };
    }

    bool pages(const Scene& scene, uint32_t count, int32_t id) {
        t_receptor = receptor_.get();
        KWVL_DocumentContext* document = nullptr;
        {
            const std::lock_guard lock(builder_.documents);
            if (!builder_.system.document_start.function(&errors_, &builder_.system, &document, id, font_.interface(),
                                                         nullptr))
                return fail("document_start", &errors_);
        }
        bool ok = true;
        for (uint32_t p = 0; ok && p < count; ++p) ok = page(scene, document, p + 1);
        {
            const std::lock_guard lock(builder_.documents);
            builder_.system.document_finish.function(&builder_.system, document, nullptr);
        }
        t_receptor = nullptr;
        return ok;
    }

    const std::string& error() const { return error_; }

private:
    bool page(const Scene& scene, KWVL_DocumentContext* document, uint32_t number) {
        GCM_Ticket* ticket = host::new_ticket(host::pixel_format(host::Space::rgb, 8, true),
                                              host::pixel_format(host::Space::rgb, 8, false));
        const VYM_FaceDescription face{0, kIdentity, kPageWidth, kPageHeight};
        VYM_DrawingContextTable drawing{};
        receptor_->final_came = false;
        bool ok = builder_.system.face_start.function(&errors_, &builder_.system, document, &drawing, font_.interface(),
                                                      number, &face, ticket, GPA_PLACE_CENTRES);
        if (!ok) {
            host::release_ticket(ticket);
            return fail("face_start", &errors_);
        }
        for (size_t i = 0; ok && i < scene.items.size(); ++i) ok = paint(drawing, scene.items[i]);
        if (!ok) {
            if (error_.empty()) fail("object_paint", drawing.get_error.function(&drawing));
            drawing.drawing_discard.function(&drawing);
        } else if (!drawing.drawing_finish.function(&drawing)) {
            ok = fail("drawing_finish", drawing.get_error.function(&drawing));
        }
        host::release_ticket(ticket);
        if (!ok) return false;
        if (receptor_->failed) return fail("rendering", &errors_);
        if (receptor_->layers > 0) return fail("the page fell back to layers", nullptr);
        return receptor_->final_came || fail("the final list never came", nullptr);
    }

    // An item as draw() paints it on the reference host's page, through this desk's face.
    bool paint(VYM_DrawingContextTable& drawing, const Item& item) {
        GSH_Shape shape{};
        GSH_ShapeHolder holder{&shape, {nullptr}, nullptr};
        host::Path path;
        const host::Stroke stroke = stroke_of(item);  // the shape points at its dashes
        const host::Text string{item.utf8, builder_.road.glyph_bitmaps};
        switch (item.kind) {
            case Item::polygon:
                if (item.blend != VYM_BLEND_NORMAL) return fail("a polygon in a blend mode is not drawn here", nullptr);
                path = outline(item, true);
                shape = host::path_shape();
                holder.path = path.get();
                break;
            case Item::polyline:
                path = outline(item, false);
                shape = host::stroke_shape(stroke);
                holder.path = path.get();
                break;
            case Item::text:
                shape = host::text_shape(item.origin.x, item.origin.y);
                holder.font = font_.font(float(item.size));
                holder.string = &string;
                break;
            default: return fail("only polygons, polylines and text are drawn here", nullptr);
        }
        GOP_Operand colour = host::colour_operand(host::Space::rgb, paint_of(item.colour));
        VYM_Operand operand{};
        operand.operand = &colour;
        return drawing.object_paint.function(&drawing, 0, 0, nullptr, &holder, GPA_PLACE_CENTRES, nullptr, &operand,
                                             nullptr, nullptr);
    }

    bool fail(const char* what, const GER_Inst* errors) {
        if (error_.empty())
            error_ = std::string(what) + (errors && errors->level ? ": " + std::string(errors->text) : "");
        return false;
    }

    SharedBuilder& builder_;
    host::Font& font_;
    Memory lists_, renderer_;
    GER_Inst errors_{};
    std::unique_ptr<host::Receptor> receptor_;
    std::string error_;
};

}  // namespace

DocumentsRun run_documents(const Scene& scene, const std::vector<host::Font*>& fonts, uint32_t pages) {
    DocumentsRun run;
    SharedBuilder builder;
    if (!builder.started) {
        run.error = builder.errors.level ? builder.errors.text : "the builder did not start";
        return run;
    }
    std::vector<std::unique_ptr<Desk>> desks;
    for (host::Font* font : fonts) desks.push_back(std::make_unique<Desk>(builder, *font));
    std::vector<char> done(desks.size(), 0);
    std::vector<double> cpu(desks.size(), 0);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (size_t t = 0; t < desks.size(); ++t)
        threads.emplace_back([&, t] {
            done[t] = desks[t]->pages(scene, pages, int32_t(t + 1));
            cpu[t] = thread_seconds();
        });
    for (std::thread& thread : threads) thread.join();
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.ok = true;
    for (size_t t = 0; t < desks.size(); ++t) {
        run.cpu_seconds += cpu[t];
        if (done[t]) continue;
        run.ok = false;
        if (run.error.empty()) run.error = desks[t]->error();
    }
    run.pages = run.ok ? uint32_t(desks.size()) * pages : 0;
    return run;
}

}  // namespace bench
