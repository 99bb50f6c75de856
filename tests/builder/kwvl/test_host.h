// A small host for the drawing interface: one colour ticket of chosen render and output spaces, a receptor that lends
// list memory and records what it is told, and a builder started on them.
#pragma once

#include "builder/kwvl/kwvl.h"
#include "builder/memory/recording_provider.h"
#include "support/test_arena.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace test {

// The test's own ticket, passed to the builder as an opaque GCM_Ticket pointer and cast back in
// the callbacks. The count starts at 1 for the owner's reference, and the two switches make keep
// or release fail without changing it.
struct Ticket {
    SO_PixelFormat render{8, false, false, 3, GBC_MODEL_ADDITIVE};
    SO_PixelFormat output{8, false, false, 3, GBC_MODEL_ADDITIVE};
    int references = 1;
    bool release_fails = false;
    bool keep_fails = false;
    std::shared_ptr<Ticket> clone;                // what the last clone made
    std::vector<std::shared_ptr<Ticket>> clones;  // every clone, alive while the builder may hold it
    uint32_t identifier = 1;
};

// The callbacks are plain function pointers, so they find their way back to this object through
// the receptor's context or the list handle, both of which are the Host itself. The public fields
// are the switches and records a test works with.
class Host {
public:
    // Only fills the interface tables; nothing of the builder runs until start().
    explicit Host(KWVL_ModuleHooks modules = kwvl_default_modules()) : modules_(modules) {
        tickets_.keep = [](GCM_Ticket* t) {
            if (of(t).keep_fails) return false;
            return ++of(t).references, true;
        };
        // Only counts. The memory of a ticket belongs to the Host or to the `clones` of its
        // parent, so reaching zero frees nothing.
        tickets_.release = [](GCM_Ticket* t) {
            if (of(t).release_fails) return false;
            --of(t).references;
            return true;
        };
        tickets_.render_space_info = [](GCM_Ticket* t, GBC_PixelFormat* f, GCM_RenderOptions*) {
            return *f = of(t).render, true;
        };
        tickets_.output_space_info = [](GCM_Ticket* t, GBC_PixelFormat* f) { return *f = of(t).output, true; };
        tickets_.grey_detection = [](GCM_Ticket*, uint8_t* mode, float* a, float* b) {
            *mode = 0;
            *a = *b = 0.5f;
            return true;
        };
        // The copy takes both spaces and the next identifier, but starts with a count of 1 and
        // with its failure switches off. Two clones of ticket 1 both get identifier 2, since the
        // parent's own number does not move.
        tickets_.clone = [](GCM_Ticket* t, GER_Inst*, uint32_t, GCM_Ticket** copy) {
            auto made = std::make_shared<Ticket>();
            made->render = of(t).render;
            made->output = of(t).output;
            made->identifier = of(t).identifier + 1;
            of(t).clone = made;
            of(t).clones.push_back(made);
            *copy = reinterpret_cast<GCM_Ticket*>(made.get());
            return true;
        };
        // The channels and the model come from the colour format, bits and opacity from the
        // arguments, and the result is never premultiplied.
        tickets_.change_output_space = [](GCM_Ticket* t, const GCM_ColourFormat* format, uint32_t bits, bool opacity,
                                          bool) {
            of(t).output = {bits, opacity, false, format->channels, model_of(*format)};
            return true;
        };
        tickets_.identifier = [](GCM_Ticket* t, uint32_t* id) {
            *id = of(t).identifier;
            return true;
        };
        tickets_.validate = [](void*, const GCM_SpaceRequest*, GER_Inst*, bool* valid) { return *valid = true, true; };
        tickets_.change_render_space = [](GCM_Ticket* t, const GCM_SpaceRequest* request, const GCM_RenderOptions*,
                                          uint32_t bits, bool opacity, bool) {
            of(t).render = {bits, opacity, false, request->format->channels, model_of(*request->format)};
            return true;
        };
        // Every conversion between tickets is an identity here.
        converters_.create_between_tickets = [](GCM_Ticket*, GCM_Ticket*, uint32_t, uint32_t, bool* identity,
                                                GCM_Converter** converter) {
            *identity = true;
            *converter = nullptr;
            return true;
        };
        colour_ = {&tickets_, &converters_, nullptr};
        receptor_.context = this;
        receptor_.document_start = [](const VELK_ReceptorInterface* r, uint32_t number, uint8_t* digireg_flag,
                                      KWVL_DigiregTable*) {
            self(r).calls.push_back("document_start " + std::to_string(number));
            *digireg_flag = self(r).digireg;
            return true;
        };
        receptor_.document_finish = [](const VELK_ReceptorInterface* r, uint32_t number, void*) {
            self(r).calls.push_back("document_finish " + std::to_string(number));
            return true;
        };
        // Makes the Host the handle of the list, which is what the later callbacks cast back. The
        // outputs are filled in even when the answer is a refusal.
        receptor_.list_start = [](const VELK_ReceptorInterface* r, void**, const VELK_SystemConfig*, uint32_t kind,
                                  uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint64_t,
                                  void** handle, uint32_t* list_form, VELK_BlockMemoryOps** blocks, GAM_Inst** second,
                                  VELK_ReusableMemory**, const uint8_t**, DigiShiftPoint*) {
            Host& h = self(r);
            h.calls.push_back("list_start " + std::to_string(kind));
            *handle = &h;
            *list_form = h.form;
            *blocks = &h.provider;
            *second = &h.list_arena;
            return h.list_start_succeeds;
        };
        // The call is logged before the decision, so a refused list shows up in `calls` too. On a
        // refusal on_notify does not run and the list is not deleted here.
        receptor_.notify = [](void* handle, uint8_t final, VELK_DisplayList* list, const DigiShiftPoint*) {
            Host& h = *static_cast<Host*>(handle);
            h.calls.push_back("notify " + std::to_string(final));
            if (!h.take_lists) return false;
            h.on_notify(list);
            return true;
        };
        // The function is tested before it is called, because calling an empty std::function
        // throws.
        receptor_.delayed_context_start = [](void* handle, VELK_DisplayList* list, void* first, void* second,
                                             void* third) {
            Host& h = *static_cast<Host*>(handle);
            h.calls.push_back("delayed_context_start");
            return h.on_delayed_start && h.on_delayed_start(list, first, second, third);
        };
        receptor_.cancel = [](void* handle, uint32_t document, uint32_t) {
            static_cast<Host*>(handle)->calls.push_back("cancel " + std::to_string(document));
            return true;
        };
        // The counters are used up in order: first the checks to let through, then the refusals,
        // then list_fits, and last memory_suffices. With checks_before_refusals 2 and refusals 1,
        // the first two checks get memory_suffices, the third is refused and the fourth goes on to
        // list_fits.
        receptor_.memory_required = [](void* handle, VELK_DisplayList* list, uint64_t*, uint64_t*) {
            Host& h = *static_cast<Host*>(handle);
            if (h.checks_before_refusals > 0) return --h.checks_before_refusals, h.memory_suffices;
            if (h.refusals > 0) return --h.refusals, false;
            if (h.list_fits && !h.list_fits(*list)) return false;
            return h.memory_suffices;
        };
        log_.context = this;
        log_.max_level = 4;
        // The line is copied into a string, so the record does not depend on the caller's buffer.
        log_.write = [](void* context, int, int, const char* line) {
            static_cast<Host*>(context)->log_lines.emplace_back(line);
        };
        GER_init(&errors, &log_, nullptr);
        services_ = {GOS_default_services(), nullptr, nullptr, &log_};
        // The default disposes of each list at once. A test that replaces it takes over that duty:
        // it must delete the list itself or put it into `held`.
        on_notify = [this](VELK_DisplayList* list) { render_and_delete(list); };
    }

    // Deletes the lists a test kept. This body runs before the members are destroyed, so the
    // arenas and the provider that lent list memory still exist.
    ~Host() {
        for (VELK_DisplayList* list : held) VELK_display_list_delete(list);
    }

    // The codecs, the configuration and create_image are passed on here, so a test sets them
    // before this call.
    bool start() {
        services_.codecs = codecs;
        return kwvl_builder_initialise_with(&system, &arena, &services_, &errors, &receptor_, &colour_, &configuration,
                                            create_image, modules_);
    }
    // The assertion marks the test as failed but returns only from this function, so the caller
    // carries on.
    void stop() { ASSERT_TRUE(VELK_builder_shutdown(&system, nullptr, nullptr)); }
    // Lets the builder cut every image into fragments, as a receptor's image check may.
    void fragment_images() {
        receptor_.image_check = [](uint32_t, void**, uint64_t, uint32_t, uint32_t, uint32_t, uint32_t, const GGO_Xform*,
                                   uint32_t*, uint32_t) -> uint32_t { return VELK_IMAGE_ACTION_FRAGMENT; };
    }

    // Read from the system table, so it is meaningful only after start() has succeeded.
    VELK_Instance* instance() { return static_cast<VELK_Instance*>(system.document_start.context); }
    // The counterpart of of(), which casts the pointer back. The builder sees only the pointer and
    // reads the ticket through the callbacks.
    GCM_Ticket* ticket() { return reinterpret_cast<GCM_Ticket*>(&colour_ticket); }
    // The host's converters, to be changed before start().
    VELK_ColourConverterInterface& converters() { return converters_; }

    // Opens face 7 of `document` (the builder's own when none) with the host's ticket, its text drawn in `font`.
    bool face(VYM_DrawingContextTable* table, uint32_t width = 100, uint32_t height = 80,
              KWVL_DocumentContext* document = nullptr, const VYM_FontInterface* font = nullptr,
              uint32_t placement = 0) {
        // The face has an identity transform, so its units are the page's pixels.
        VYM_FaceDescription face{0, {1, 0, 0, 1, 0, 0}, width, height};
        // The fallback document is read from the instance, so this too needs a started builder.
        return system.face_start.function(&errors, &system, document ? document : instance()->dummy_document, table,
                                          font, 7, &face, ticket(), placement);
    }

    // What a host does with a list it took: render it (here: nothing to draw), tell the builder, delete it.
    void render_and_delete(VELK_DisplayList* list) {
        // Comes before the delete, because the callback and its three arguments are read from the
        // list itself.
        list->render_done(list->drawing_context, list->document_number, list->list_id);
        VELK_display_list_delete(list);
    }

    static Host& self(const VELK_ReceptorInterface* r) { return *static_cast<Host*>(r->context); }
    // CMYK and K count as inks; every other space is treated as additive, whatever its channels.
    static uint32_t model_of(const GCM_ColourFormat& format) {
        const bool inks = format.sub_code == GCM_SPACE_CMYK || format.sub_code == GCM_SPACE_K;
        return inks ? GBC_MODEL_SUBTRACTIVE : GBC_MODEL_ADDITIVE;
    }
    static Ticket& of(GCM_Ticket* t) { return *reinterpret_cast<Ticket*>(t); }

    // The memory is declared ahead of the fields that may refer to it, and members are destroyed
    // in reverse order, so it goes after them.
    TestArena arena{16384};
    TestArena list_arena{16384};
    RecordingProvider provider{4096};
    GER_Inst errors{};
    VELK_SystemConfig configuration{};
    VYM_SystemTable system{};
    Ticket colour_ticket;
    std::vector<std::string> calls;
    // Lists kept past their notification, owned by the Host until its destructor deletes them.
    std::vector<VELK_DisplayList*> held;
    std::function<void(VELK_DisplayList*)> on_notify;
    // What the receptor answers when a delayed memory context opens its list; none refuses.
    std::function<bool(VELK_DisplayList*, void*, void*, void*)> on_delayed_start;
    // Handed to the builder each time a list starts, so a change takes effect with the next list.
    uint32_t form = VELK_LIST_SOFTWARE;
    uint8_t digireg = 0;
    bool list_start_succeeds = true;
    bool memory_suffices = true;
    int refusals = 0;                                        // memory checks to refuse before answering memory_suffices
    int checks_before_refusals = 0;                          // memory checks answered before the refusals begin
    std::function<bool(const VELK_DisplayList&)> list_fits;  // when set, a list it refuses does not fit
    std::vector<std::string> log_lines;
    bool take_lists = true;
    const GCD_Services* codecs = nullptr;  // none: nothing is compressed
    VELK_ImageCreateFn create_image = nullptr;

private:
    KWVL_ModuleHooks modules_;
    VELK_ColourTicketInterface tickets_{};
    VELK_ColourConverterInterface converters_{};
    // Holds the addresses of the two tables above, as the receptor holds the Host's own. A Host
    // must therefore stay where it was constructed; a copy would still point into the first one.
    VELK_ColourInterfaces colour_{};
    VELK_ReceptorInterface receptor_{};
    VELK_HostServices services_{};
    GIO_Log log_{};
};

// Starts a plain group in the ticket of its parent, under `op` and with `operand` as its group operand where they are
// given.
inline bool start_plain_group(VYM_DrawingContextTable& table, const VYM_Operator* op = nullptr,
                              VYM_Operand* operand = nullptr, const GGO_Xform* transform = nullptr,
                              KWVL_ClipInEffect* clips = nullptr, const GGO_Box* box = nullptr) {
    // The null ticket leaves the group in its parent's ticket. The zeros include the steps and the
    // tiling word, so the group is not tiled, and the optional arguments are handed on as they
    // came, null where not given.
    return table.group_start.function(&table, nullptr, 0, VYM_GROUP_PLAIN, 0, nullptr, 0, 0, 0, 0, transform, op,
                                      operand, clips, 0, nullptr, nullptr, box);
}

}  // namespace test
