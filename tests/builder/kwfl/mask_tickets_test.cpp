/*
 * Checks how the font layer gets and gives back the two colour tickets it uses for masks.
 * KWFL_dl_start clones the list's ticket twice and moves the copies to one-bit output spaces, and
 * KWFL_dl_finish releases them. A fake host supplies the function table, notes each change on the
 * clone concerned and can fail a chosen call. The second test uses that to show that a failure at
 * any tried step releases the clones already made and leaves both context pointers null.
 */
#include "builder/kwfl/font_layer.h"
#include "builder/utilities/test_fill_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A colour-management host whose tickets are numbers: it records what each clone was changed to, and fails the n-th
// call of a kind when asked.
struct TicketHost {
    // Clones stay in the list after release, so tests can still read what was done to them.
    struct Clone {
        GCM_ColourFormat output{};
        uint32_t output_bits = 0;
        GCM_ColourFormat render{};
        uint32_t render_bits = 0;
        bool render_opacity = false;
        bool released = false;
    };
    std::vector<Clone> clones;
    std::string failing;  // "clone", "validate", "invalid", "output", "render"
    int fail_at = 0;      // of that kind, from 0
    int calls = 0;
    bool out_of_memory = false;
    GER_Inst status{};
    GCM_TicketInterface table{};

    // Counts calls of the chosen kind alone, since other kinds return before the counter moves.
    // With fail_at 1 the first such call passes, the second fails and later ones pass again.
    bool fails(const char* kind) {
        if (failing != kind) return false;
        return calls++ == fail_at;
    }
    // The table holds plain function pointers that cannot capture the host, so they reach it
    // through this pointer. It is set by the constructor, which means one host at a time, and the
    // host must not be moved.
    static TicketHost* self;
    // Tickets are numbered from 1, so a valid one is not null; ticket 1 is clones[0]. The list's
    // own ticket has no entry and must not be passed here.
    static Clone& clone_of(GCM_Ticket* ticket) { return self->clones[reinterpret_cast<uintptr_t>(ticket) - 1]; }

    TicketHost() {
        self = this;
        GER_init(&status, nullptr, nullptr);
        table.error_status = [](GCM_Ticket*) { return &self->status; };
        table.clone = [](GCM_Ticket*, GER_Inst*, uint32_t, GCM_Ticket** copy) {
            if (self->fails("clone")) return self->raise();
            // Adding first makes the new size the new ticket's number. It may also move the older
            // clones, so references to them should be taken after the last clone is made.
            self->clones.emplace_back();
            *copy = reinterpret_cast<GCM_Ticket*>(self->clones.size());
            return true;
        };
        table.release = [](GCM_Ticket* ticket) {
            EXPECT_FALSE(clone_of(ticket).released) << "released twice";
            clone_of(ticket).released = true;
            return true;
        };
        // Keeps two outcomes apart: "invalid" succeeds and reports a space that is not valid,
        // while "validate" fails the call itself and sets the status.
        table.validate = [](void*, const GCM_SpaceRequest*, GER_Inst*, bool* valid) {
            *valid = !self->fails("invalid");
            return self->fails("validate") ? self->raise() : true;
        };
        table.change_output_space = [](GCM_Ticket* ticket, const GCM_ColourFormat* format, uint32_t bits, bool, bool) {
            if (self->fails("output")) return self->raise();
            clone_of(ticket).output = *format, clone_of(ticket).output_bits = bits;
            return true;
        };
        // Both clones get this same three-channel answer, yet the inverted one must end up with
        // four render channels, so the layer has to choose the render space itself.
        table.render_space_info = [](GCM_Ticket*, GBC_PixelFormat* format, GCM_RenderOptions* options) {
            *format = {8, false, false, 3, GBC_MODEL_ADDITIVE};
            *options = {1, 1, 1, 0};
            return true;
        };
        table.change_render_space = [](GCM_Ticket* ticket, const GCM_SpaceRequest* request,
                                       const GCM_RenderOptions* options, uint32_t bits, bool opacity, bool) {
            EXPECT_EQ(options->convert_images, 1u) << "the options read are handed back";
            if (self->fails("render")) return self->raise();
            clone_of(ticket).render = *request->format, clone_of(ticket).render_bits = bits;
            clone_of(ticket).render_opacity = opacity;
            return true;
        };
    }
    // Sets the class that error_status will report and returns false, so that a table entry can
    // fail in one statement.
    bool raise() {
        status.error_class = out_of_memory ? GER_CLASS_NO_MEMORY : GER_CLASS_SYSTEM;
        return false;
    }
};
TicketHost* TicketHost::self = nullptr;

TEST(MaskTickets, AListGetsAPlainAndAnInvertedOneBitTicket) {
    TicketHost host;
    test::TestFillMemory memory;
    GER_Inst errors{};
    GER_init(&errors, nullptr, nullptr);
    KWFL_ContextInstance context{};
    // Any non-null value will do, because the fake clone call does not look at its source.
    GCM_Ticket* list_ticket = reinterpret_cast<GCM_Ticket*>(0x99);
    ASSERT_TRUE(KWFL_dl_start(&context, &host.table, list_ticket, memory.memory(), &errors)) << errors.text;
    ASSERT_EQ(host.clones.size(), 2u);
    const TicketHost::Clone& plain = TicketHost::clone_of(context.mask_ticket);
    const TicketHost::Clone& inverted = TicketHost::clone_of(context.inverted_mask_ticket);
    // Grey grows towards light and K towards ink, so the same mask comes out with its bits
    // reversed. Each ticket renders in the matching family, RGB for grey and CMYK for K.
    EXPECT_EQ(plain.output.sub_code, uint32_t{GCM_SPACE_GREY});
    EXPECT_EQ(inverted.output.sub_code, uint32_t{GCM_SPACE_K});
    EXPECT_EQ(plain.output.channels, 1);
    EXPECT_EQ(plain.output_bits, 1u);
    EXPECT_EQ(plain.render.sub_code, uint32_t{GCM_SPACE_RGB});
    EXPECT_EQ(plain.render.channels, 3);
    EXPECT_EQ(inverted.render.sub_code, uint32_t{GCM_SPACE_CMYK});
    EXPECT_EQ(inverted.render.channels, 4);
    EXPECT_EQ(plain.render_bits, 8u);
    EXPECT_TRUE(plain.render_opacity);
    EXPECT_FALSE(inverted.render_opacity);
    KWFL_dl_finish(&context, &host.table);
    // Reading through these references is still valid, as finish adds no clones.
    EXPECT_TRUE(plain.released && inverted.released);
    EXPECT_EQ(context.mask_ticket, nullptr);
}

TEST(MaskTickets, AFailureKeepsNeitherTicket) {
    struct Case {
        const char* kind;
        int at;
        bool out_of_memory;
        int error_class;
        const char* message;
    };
    // The second column picks the failing call of its kind: "clone" 0 fails before there is
    // anything to release, "clone" 1 after the first copy exists. In the "invalid" row the host
    // reports no error, so the component class has to come from the layer.
    const Case cases[] = {
        {"clone", 0, true, GER_CLASS_NO_MEMORY, "KWVL: Insufficient memory to clone color ticket"},
        {"clone", 1, false, GER_CLASS_SYSTEM, "KWVL: Unable to clone color ticket"},
        {"validate", 0, true, GER_CLASS_NO_MEMORY, "KWVL: Could not validate CT, insufficient memory"},
        {"invalid", 1, false, GER_CLASS_COMPONENT, "KWVL: CSD for tiled mask group could not be validated."},
        {"output", 1, false, GER_CLASS_SYSTEM, "KWVL: Unable to change output space."},
        {"render", 0, true, GER_CLASS_NO_MEMORY, "KWVL: Cannot allocate memory while changing output space"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.at));
        TicketHost host;
        host.failing = c.kind, host.fail_at = c.at, host.out_of_memory = c.out_of_memory;
        test::TestFillMemory memory;
        GER_Inst errors{};
        GER_init(&errors, nullptr, nullptr);
        KWFL_ContextInstance context{};
        EXPECT_FALSE(KWFL_dl_start(&context, &host.table, nullptr, memory.memory(), &errors));
        EXPECT_EQ(errors.error_class, c.error_class);
        // A search that may match only at position 0 is a test for a prefix; the text can go on
        // after the message.
        EXPECT_EQ(std::string(errors.text).rfind(c.message, 0), 0u) << errors.text;
        // With "clone" 0 the list is empty and this loop checks nothing, so the two null checks
        // below carry that case.
        for (const TicketHost::Clone& clone : host.clones) EXPECT_TRUE(clone.released);
        EXPECT_EQ(context.mask_ticket, nullptr);
        EXPECT_EQ(context.inverted_mask_ticket, nullptr);
    }
}

}  // namespace
