// Running out, everywhere: over a page that carries every sample page at once, the n-th block request, colour call,
// image read or glyph request fails. Each run must end in the right page or a recorded error, and give back every
// block, ticket and converter it took. A hardware page cannot be rendered here: its lists must read back whole, with
// every group closed, and a page built without a layer must hold what the page built without a failure holds.
#include "host/host.h"
#include "support/hardware_list_reader.h"
#include "support/test_arena.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

enum class Site { none, block, list_block, colour, image_read, glyph };

const char* name_of(Site site) {
    switch (site) {
        case Site::none: return "nothing";
        case Site::block: return "block request";
        case Site::list_block: return "list page request";
        case Site::colour: return "colour call";
        case Site::image_read: return "image read";
        case Site::glyph: return "glyph request";
    }
    return "?";
}

// What one run fails, and what it saw. The library calls the host on the drawing thread only, so one plan at a time.
struct Plan {
    Site site = Site::none;
    size_t fail_at = SIZE_MAX;
    size_t colour_calls = 0, image_reads = 0, glyph_requests = 0;
    long tickets = 0, converters = 0;  // taken less given back
    bool failed = false;

    bool fails(Site at, size_t* count) {
        const size_t n = (*count)++;
        if (at != site || n != fail_at) return false;
        failed = true;
        return true;
    }
    bool colour() { return fails(Site::colour, &colour_calls); }
    bool glyph() { return fails(Site::glyph, &glyph_requests); }
};

Plan* plan = nullptr;

// ---- The host's colour interfaces, through the plan ----

const GCM_TicketInterface& host_tickets() {
    return *host::ticket_interface();
}
const GCM_ConverterInterface& host_converters() {
    return *host::converter_interface();
}

const GCM_TicketInterface kTickets = [] {
    GCM_TicketInterface t = host_tickets();
    t.clone = [](GCM_Ticket* ticket, GER_Inst* errors, uint32_t use, GCM_Ticket** copy) {
        if (plan->colour()) return false;
        const bool ok = host_tickets().clone(ticket, errors, use, copy);
        plan->tickets += ok;
        return ok;
    };
    t.keep = [](GCM_Ticket* ticket) {
        if (plan->colour()) return false;
        const bool ok = host_tickets().keep(ticket);
        plan->tickets += ok;
        return ok;
    };
    // Giving back never fails, so that what was taken can be counted home.
    t.release = [](GCM_Ticket* ticket) {
        --plan->tickets;
        return host_tickets().release(ticket);
    };
    t.change_render_space = [](GCM_Ticket* ticket, const GCM_SpaceRequest* request, const GCM_RenderOptions* options,
                               uint32_t bits, bool opacity, bool premultiplied) {
        return !plan->colour() &&
               host_tickets().change_render_space(ticket, request, options, bits, opacity, premultiplied);
    };
    t.change_output_space = [](GCM_Ticket* ticket, const GCM_ColourFormat* format, uint32_t bits, bool opacity,
                               bool premultiplied) {
        return !plan->colour() && host_tickets().change_output_space(ticket, format, bits, opacity, premultiplied);
    };
    t.grey_detection = [](GCM_Ticket* ticket, uint8_t* mode, float* rgb, float* cmyk) {
        return !plan->colour() && host_tickets().grey_detection(ticket, mode, rgb, cmyk);
    };
    t.render_space_info = [](GCM_Ticket* ticket, GBC_PixelFormat* format, GCM_RenderOptions* options) {
        return !plan->colour() && host_tickets().render_space_info(ticket, format, options);
    };
    t.output_space_info = [](GCM_Ticket* ticket, GBC_PixelFormat* format) {
        return !plan->colour() && host_tickets().output_space_info(ticket, format);
    };
    t.validate = [](void* context, const GCM_SpaceRequest* request, GER_Inst* errors, bool* valid) {
        return !plan->colour() && host_tickets().validate(context, request, errors, valid);
    };
    t.identifier = [](GCM_Ticket* ticket, uint32_t* identifier) {
        return !plan->colour() && host_tickets().identifier(ticket, identifier);
    };
    return t;
}();

// A converter made is counted when the call succeeded and handed one out.
bool made(bool ok, GCM_Converter** converter) {
    if (ok && *converter) ++plan->converters;
    return ok;
}

const GCM_ConverterInterface kConverters = [] {
    GCM_ConverterInterface c = host_converters();
    c.create_from_space = [](GCM_Ticket* ticket, uint32_t intent, uint32_t space, uint32_t flags, uint32_t bits,
                             bool opacity, bool premultiplied, uint32_t render_bits, uint32_t r1, uint32_t r2,
                             bool* identity, GCM_Converter** converter) {
        return !plan->colour() &&
               made(host_converters().create_from_space(ticket, intent, space, flags, bits, opacity, premultiplied,
                                                        render_bits, r1, r2, identity, converter),
                    converter);
    };
    c.create_from_format = [](GCM_Ticket* ticket, const GCM_ColourFormat* format, uint32_t intent, uint32_t bits,
                              bool opacity, bool premultiplied, uint32_t render_bits, uint32_t flags, uint32_t r1,
                              uint32_t r2, uint32_t r3, bool* identity, GCM_Converter** converter) {
        return !plan->colour() &&
               made(host_converters().create_from_format(ticket, format, intent, bits, opacity, premultiplied,
                                                         render_bits, flags, r1, r2, r3, identity, converter),
                    converter);
    };
    c.create_between_tickets = [](GCM_Ticket* source, GCM_Ticket* destination, uint32_t intent, uint32_t flags,
                                  bool* identity, GCM_Converter** converter) {
        return !plan->colour() &&
               made(host_converters().create_between_tickets(source, destination, intent, flags, identity, converter),
                    converter);
    };
    c.destroy = [](GCM_Ticket* ticket, GCM_Converter* converter) {
        --plan->converters;
        host_converters().destroy(ticket, converter);
    };
    c.convert_colour = [](GCM_Converter* converter, const GBC_Color* source, GBC_Color* destination, uint32_t flags) {
        return !plan->colour() && host_converters().convert_colour(converter, source, destination, flags);
    };
    c.convert_run = [](GCM_Converter* converter, const void* source, void* destination, size_t a, size_t b, size_t d,
                       size_t e, uint32_t f, uint32_t count, uint32_t g, uint32_t h) {
        return !plan->colour() &&
               host_converters().convert_run(converter, source, destination, a, b, d, e, f, count, g, h);
    };
    return c;
}();

const VELK_ColourInterfaces kColour{&kTickets, &kConverters, nullptr};

// ---- The host's font, through the plan ----

const VYM_FontInterface* host_font = nullptr;

VYM_FontInterface font_through_plan(const VYM_FontInterface* font) {
    host_font = font;
    VYM_FontInterface f = *font;
    f.string_start = [](void* context, const GFI_Font* face, const GGO_Xform* transform, uint32_t x, uint32_t y,
                        const void* string, double flatness, uint32_t* handle, GGO_Xform* matrix, uint32_t* flags) {
        return !plan->glyph() &&
               host_font->string_start(context, face, transform, x, y, string, flatness, handle, matrix, flags);
    };
    f.glyph_index_get = [](void* context, bool* more, uint32_t* id, uint32_t* variant, GGO_Point* advance,
                           GGO_Box* box) {
        return !plan->glyph() && host_font->glyph_index_get(context, more, id, variant, advance, box);
    };
    f.glyph_get = [](void* context, uint32_t id, bool* changed, GGO_Xform* matrix, uint32_t* flags, GFI_Glyph* glyph) {
        return !plan->glyph() && host_font->glyph_get(context, id, changed, matrix, flags, glyph);
    };
    f.glyph_get_fixed_format = [](void* context, uint32_t kind, bool* more, bool* restore, GGO_Xform* matrix,
                                  uint32_t* flags, GFI_Glyph* glyph) {
        return !plan->glyph() && host_font->glyph_get_fixed_format(context, kind, more, restore, matrix, flags, glyph);
    };
    return f;
}

// ---- The host's counter, started afresh for each run ----

// Clip and group ids come from the host's counter. A clip's id picks its slot in the builder's clip table, and each
// slot's level list fills pages of its own, so the list memory a page takes, where its layers fall and which glyphs
// are asked for again after them all depend on the ids the page was given. A process-wide counter would give each
// run other ids than the clean run had; this one gives every run the same.
uint32_t next_id = 0;

const GOS_Services kServices = [] {
    GOS_Services os = *GOS_default_services();
    os.global_counter = [] { return next_id++; };
    return os;
}();

// ---- One run ----

constexpr double kScale = 0.25;  // a Letter page at 25 dpi

enum class Form { plain, group_structured, hardware, hardware_layered };

bool is_hardware(Form form) {
    return form == Form::hardware || form == Form::hardware_layered;
}

// A layered hardware page has its list pages of 4 KB under a budget, which makes it render layers to fit.
struct Case {
    const char* name;
    Form form;
    size_t list_pages = 0;  // the budget of a layered page
};

const Case kCases[] = {
    {"Plain", Form::plain},
    {"GroupStructured", Form::group_structured},
    {"Hardware", Form::hardware},
    // 600 KB: ten layers.
    {"HardwareInLayers", Form::hardware_layered, 150},
    // 584 KB, the least that holds the page: sixteen layers, and fallbacks that fail while they finish a layer or
    // start the list after it must give back every ticket, the open groups' too.
    {"HardwareInLayersOf584KB", Form::hardware_layered, 146},
    // 720 KB: the list is nearly full when the builder renders and reads the blends that it turns into images; a
    // shortage there must start a layer as any other does.
    {"HardwareInLayersOf720KB", Form::hardware_layered, 180},
    // 824 and 848 KB: a shortage can meet a soft mask's finish after its pops joined the level list that its
    // wrapper and content share; a layer must not finish it again into that list, leaving two pops too many.
    {"HardwareInLayersOf824KB", Form::hardware_layered, 206},
    {"HardwareInLayersOf848KB", Form::hardware_layered, 212},
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// What a hardware list holds, apart from where its memory came from.
struct ListShape {
    uint32_t levels = 0;
    size_t records = 0;
    bool operator==(const ListShape&) const = default;
};

struct Outcome {
    bool ok = false;
    std::string error;
    std::vector<uint8_t> pixels;
    std::vector<ListShape> lists;  // hardware
    size_t block_requests = 0, list_block_requests = 0;
    size_t blocks_left = 0;
    int layers = 0;
};

Outcome run(Plan& p, const Case& c, host::Font& font) {
    const Form form = c.form;
    plan = &p;
    test::TestArena arena(16384);
    // A hardware list takes the raster hardware's pages of 4 KB from an arena of its own.
    test::TestArena list_pages(4096);
    test::TestArena& list_arena = is_hardware(form) ? list_pages : arena;
    if (form == Form::hardware_layered) list_pages.set_limit(c.list_pages);
    if (p.site == Site::block) arena.fail_request(p.fail_at);
    if (p.site == Site::list_block) list_pages.fail_request(p.fail_at);
    const VYM_FontInterface fonts = font_through_plan(font.interface());
    host::PageOptions options;
    options.guarded_buffers = true;
    options.width = uint32_t(850 * kScale);
    options.height = uint32_t(1100 * kScale);
    options.group_structure = form == Form::group_structured;
    if (form == Form::hardware_layered) options.list_memory_limit = c.list_pages * list_pages.block_size();
    options.font = &font;
    options.arena = &arena;
    options.list_arena = &list_arena;
    options.colour = &kColour;
    options.font_interface = &fonts;
    next_id = 1u << 31;
    options.os = &kServices;
    options.image_read_fails = [](void*) { return plan->fails(Site::image_read, &plan->image_reads); };
    Outcome outcome;
    if (is_hardware(form)) {
        options.hardware_lists = [&outcome, height = options.height](const VELK_DisplayList& list) {
            const test::ReadList r = test::read_list(list, 0);
            test::expect_well_formed(r, height, "hardware list");
            test::expect_groups_closed(r, "hardware list");
            outcome.lists.push_back({r.levels, r.records.size()});
        };
    }
    {
        host::Page page(options);
        bool ok = true;
        for (const host::SamplePage& sample : host::sample_pages()) ok = ok && sample.draw(page, font, kScale);
        ok = page.finish() && ok;
        outcome.ok = ok;
        outcome.error = page.error();
        if (ok) outcome.pixels = page.raster().pixels;
        outcome.layers = page.layers();
    }
    if (p.site == Site::block) p.failed = arena.has_failed();
    if (p.site == Site::list_block) p.failed = list_pages.has_failed();
    outcome.block_requests = arena.requests();
    outcome.list_block_requests = is_hardware(form) ? list_pages.requests() : 0;
    outcome.blocks_left = arena.blocks_out() + (is_hardware(form) ? list_pages.blocks_out() : 0);
    plan = nullptr;
    return outcome;
}

// Every n below `count` when there are few; otherwise the first and last few and a seeded sample between.
std::vector<size_t> choose(size_t count, size_t most, uint32_t seed) {
    std::vector<size_t> chosen;
    if (count <= most) {
        for (size_t n = 0; n < count; ++n) chosen.push_back(n);
        return chosen;
    }
    for (size_t n = 0; n < 4; ++n) chosen.push_back(n), chosen.push_back(count - 1 - n);
    std::mt19937 random(seed);
    std::uniform_int_distribution<size_t> pick(4, count - 5);
    while (chosen.size() < most) chosen.push_back(pick(random));
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    return chosen;
}

// How many runs of one site a test takes at most, where every n would be slow: fewer under a sanitizer, which
// makes each run some twenty times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kSampled = 64;
#else
constexpr size_t kSampled = 400;
#endif

class AllocationFailure : public testing::TestWithParam<Case> {};

TEST_P(AllocationFailure, EveryRunEndsInTheRightPageOrARecordedErrorAndGivesEverythingBack) {
    const Case& c = GetParam();
    std::string error;
    const auto font = host::Font::open(host::default_font_path(), &error);
    ASSERT_TRUE(font) << error;

    Plan clean;
    const Outcome reference = run(clean, c, *font);
    ASSERT_TRUE(reference.ok) << reference.error;
    EXPECT_EQ(reference.blocks_left, 0u) << "a run without a failure kept blocks";
    EXPECT_EQ(clean.tickets, 0) << "a run without a failure kept tickets";
    EXPECT_EQ(clean.converters, 0) << "a run without a failure kept converters";
    if (c.form == Form::hardware_layered) {
        ASSERT_GT(reference.layers, 0);
    }
    ASSERT_GT(clean.image_reads, 0u);
    ASSERT_GT(clean.glyph_requests, 0u);
    const Site sites[] = {Site::block, Site::list_block, Site::colour, Site::image_read, Site::glyph};
    const size_t counts[] = {reference.block_requests, reference.list_block_requests, clean.colour_calls,
                             clean.image_reads, clean.glyph_requests};

    for (int s = 0; s < 5; ++s) {
        int wrong = 0, failed_runs = 0;
        // Glyph requests come in thousands; a sample of them keeps the test short. Block requests are few and
        // decide the most, so every one of them fails in turn.
        const bool every = sites[s] == Site::block || sites[s] == Site::list_block;
        for (size_t n : choose(counts[s], every ? SIZE_MAX : kSampled, 17 + s)) {
            Plan p;
            p.site = sites[s];
            p.fail_at = n;
            const std::string where =
                std::string(name_of(sites[s])) + " " + std::to_string(n) + " of " + std::to_string(counts[s]) + ": ";
            SCOPED_TRACE(where);  // for what the reader finds in a hardware list
            const Outcome outcome = run(p, c, *font);
            EXPECT_TRUE(p.failed) << where << "the request never came";
            EXPECT_EQ(outcome.blocks_left, 0u) << where << "blocks were kept";
            EXPECT_EQ(p.tickets, 0) << where << "tickets were kept";
            EXPECT_EQ(p.converters, 0) << where << "converters were kept";
            if (outcome.ok) {
                // A translucent group that a layer cuts in two composites differently, as the builder warns; only a
                // page that went without a layer must match to the bit.
                const bool same = outcome.pixels == reference.pixels && outcome.lists == reference.lists;
                if (outcome.layers == 0 && !same && ++wrong <= 3)
                    ADD_FAILURE() << where << "reported success with a page that differs";
            } else {
                ++failed_runs;
                EXPECT_NE(outcome.error, "") << where << "failed without a recorded error";
                // A refused block is a shortage, never a failing host source, whichever source met it.
                if (every) {
                    EXPECT_EQ(outcome.error.find("(class 6,"), std::string::npos)
                        << where << "a shortage was reported as a failing source: " << outcome.error;
                }
            }
        }
        EXPECT_EQ(wrong, 0) << name_of(sites[s]);
        RecordProperty(std::string(name_of(sites[s])) + " failures", failed_runs);
    }

    // The failed runs left nothing behind that a run could see: one more without a failure makes the requests and
    // the page that the first made.
    Plan again;
    const Outcome repeat = run(again, c, *font);
    const size_t repeated[] = {repeat.block_requests, repeat.list_block_requests, again.colour_calls, again.image_reads,
                               again.glyph_requests};
    for (int s = 0; s < 5; ++s)
        EXPECT_EQ(repeated[s], counts[s]) << name_of(sites[s]) << "s of a clean run after the failed runs";
    EXPECT_TRUE(repeat.ok && repeat.pixels == reference.pixels && repeat.lists == reference.lists)
        << "a clean run after the failed runs made another page";
}

INSTANTIATE_TEST_SUITE_P(Lists, AllocationFailure, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& c) { return std::string(c.param.name); });

}  // namespace
