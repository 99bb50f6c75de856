/*
 * Drives the builder through the function tables it fills in, with test::Host standing in for the
 * system around it: the receptor, the colour ticket, the allocators and the configuration.
 * Starting the host fills host.system; its start functions fill a drawing context table, and that
 * table's finish or discard ends the context before the host is stopped. Tests read what the
 * receptor heard from host.calls, and find leaks by counting ticket references, list pages and
 * arena blocks. Arena blocks are counted after the host has stopped or failed to start, since the
 * instance and its document hold memory until then.
 */
#include "builder/kwvl/kwvl.h"
#include "builder/kwvl/test_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

using test::Host;

// Skips the prefix the error record was set up with: a record with the prefix "X: " and the text
// "X: broken" gives "broken".
std::string text_of(const GER_Inst& errors) {
    return errors.text + errors.prefix_length;
}

TEST(Builder, StartsWithItsOwnDocumentAndEndsIt) {
    Host host;
    ASSERT_TRUE(host.start());
    VELK_Instance* instance = host.instance();
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->magic, KWVL_INSTANCE_MAGIC);
    EXPECT_EQ(host.system.filled, 1);
    EXPECT_EQ(host.system.version, 1u);
    ASSERT_NE(instance->dummy_document, nullptr);
    // The builder's own document has the id -1 and takes number 1, so the documents callers start
    // are numbered from 2.
    EXPECT_EQ(instance->dummy_document->id, -1);
    EXPECT_EQ(instance->dummy_document->number, 1u);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"document_start 1"}));
    host.stop();
    EXPECT_EQ(host.calls.back(), "document_finish 1");
    EXPECT_EQ(host.arena.blocks_out(), 0u);
}

// The error set inside the hook must reach the caller unchanged, not replaced by a more general
// one. The cache is made before the receptor is told of a document, so no call is recorded, and
// the failed start has already released its memory.
TEST(Builder, AFailedGlyphCacheLeavesOnlyItsOwnError) {
    KWVL_ModuleHooks modules{};
    modules.glyph_cache_new = [](GAM_Inst*, const GOS_Services*, GIO_Log*, GER_Inst* errors, GMM_Inst**) -> void* {
        GER_error_set(errors, 1, 1, 22000001, "KWGC: no room");
        return nullptr;
    };
    Host host(modules);
    EXPECT_FALSE(host.start());
    EXPECT_EQ(host.errors.code, 22000001u);
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(host.arena.blocks_out(), 0u);
}

TEST(Builder, EveryFailedStepOfStartUpUndoesTheEarlierOnes) {
    // Each round lets a later request fail, until a round in which no request failed shows that
    // start-up has been covered; 40 is only an upper bound. A start may succeed in spite of a
    // failed request, and then the host has to be stopped before blocks are counted.
    for (size_t n = 0; n < 40; ++n) {
        Host host;
        host.arena.fail_request(n);
        const bool started = host.start();
        if (started) {
            host.stop();
        } else {
            // The colour error record's allocator reports a sub-module's failure; everything else ran out.
            EXPECT_TRUE(host.errors.error_class == GER_CLASS_NO_MEMORY || host.errors.error_class == GER_CLASS_SYSTEM)
                << n << ": " << text_of(host.errors);
        }
        EXPECT_EQ(host.arena.blocks_out(), 0u) << n;
        if (!host.arena.has_failed()) break;
    }
}

TEST(Builder, DocumentsKeepACopyOfTheFontAndCountFromTheBuildersOwn) {
    Host host;
    ASSERT_TRUE(host.start());
    VYM_FontInterface font{};
    font.context = &host;
    KWVL_DocumentContext* first = nullptr;
    KWVL_DocumentContext* second = nullptr;
    ASSERT_TRUE(host.system.document_start.function(&host.errors, &host.system, &first, 40, &font, nullptr));
    ASSERT_TRUE(host.system.document_start.function(&host.errors, &host.system, &second, 41, nullptr, nullptr));
    EXPECT_EQ(first->number, 2u);
    EXPECT_EQ(second->number, 3u);
    // Changing the caller's font after the start shows that the document holds a copy: its context
    // must still be the host. A document started without a font keeps a null pointer.
    font.context = nullptr;
    ASSERT_NE(first->font, nullptr);
    EXPECT_EQ(first->font->context, &host);
    EXPECT_EQ(second->font, nullptr);
    EXPECT_TRUE(host.system.document_finish.function(&host.system, first, nullptr));
    EXPECT_TRUE(host.system.document_finish.function(&host.system, second, nullptr));
    host.stop();
}

TEST(Builder, GroupStructureLeavesDocumentsWithoutDigitalRegistration) {
    // The host offers registration in both rounds; turning group structure on is enough to switch
    // it off, and the table then stays null too.
    for (uint8_t group_structure : {0, 1}) {
        Host host;
        host.digireg = 1;
        host.configuration.group_structure = group_structure;
        ASSERT_TRUE(host.start());
        KWVL_DocumentContext* document = host.instance()->dummy_document;
        EXPECT_EQ(document->digireg_on, group_structure ? 0 : 1);
        EXPECT_EQ(document->digireg_table != nullptr, group_structure == 0);
        host.stop();
    }
}

TEST(Builder, RefusesResources) {
    Host host;
    ASSERT_TRUE(host.start());
    VYM_Resource* resource = nullptr;
    EXPECT_FALSE(host.system.resource_start.function(&host.errors, &host.system, &resource));
    EXPECT_EQ(host.errors.error_class, GER_CLASS_INVALID);
    EXPECT_EQ(host.errors.code, 14704833u);
    // Searching backwards from position 0 can match only at the start, so this tests the beginning
    // of the message and leaves the rest of it free.
    EXPECT_EQ(text_of(host.errors).rfind("KWVL: Cannot handle resources.", 0), 0u);
    host.stop();
}

TEST(Face, RefusesTooLargeAFaceAndAMissingTicket) {
    Host host;
    ASSERT_TRUE(host.start());
    VYM_DrawingContextTable table{};
    // One more than 1048576, the width the next test opens successfully.
    EXPECT_FALSE(host.face(&table, 1048577, 10));
    EXPECT_EQ(host.errors.error_class, GER_CLASS_UNSUPPORTED);
    EXPECT_EQ(host.errors.code, 14704745u);
    // Cleared so that the error checked after the second call cannot be left over from the first.
    GER_error_clear(&host.errors);
    VYM_FaceDescription face{0, {1, 0, 0, 1, 0, 0}, 10, 10};
    EXPECT_FALSE(host.system.face_start.function(&host.errors, &host.system, host.instance()->dummy_document, &table,
                                                 nullptr, 1, &face, nullptr, 0));
    EXPECT_EQ(host.errors.error_class, GER_CLASS_INVALID);
    // The single call is the document start made by host.start().
    EXPECT_EQ(host.calls.size(), 1u) << "the receptor heard nothing of either";
    host.stop();
}

TEST(Face, ALargestFaceOpensItsListAndFinishesIntoTheReceptor) {
    Host host;
    ASSERT_TRUE(host.start());
    VYM_DrawingContextTable table{};
    VELK_DisplayList* seen = nullptr;
    uint32_t list_id = 0;
    host.on_notify = [&](VELK_DisplayList* list) {
        seen = list;
        // The id is copied because the list is deleted at the end of this callback; afterwards the
        // saved pointer may only be compared with null.
        list_id = list->list_id;
        EXPECT_EQ(list->magic, uint32_t{VELK_DISPLAY_LIST_MAGIC});
        EXPECT_STREQ(list->name, "velk-out");
        EXPECT_EQ(list->width, 1048576u);
        EXPECT_EQ(list->render_mode, 2u);
        EXPECT_EQ(list->not_final, 0);
        EXPECT_EQ(list->render_done, kwvl_render_done);
        host.render_and_delete(list);
    };
    ASSERT_TRUE(host.face(&table, 1048576, 16)) << text_of(host.errors);
    KWVL_ImplDrawingContext* context = static_cast<KWVL_ImplDrawingContext*>(table.drawing_finish.context);
    EXPECT_EQ(context->state, uint32_t{KWVL_STATE_READY});
    // Faces take even ids, while memory contexts take odd ones.
    EXPECT_EQ(context->id % 2, 0u);
    EXPECT_NE(KWVL_get_display_list(&table), nullptr);
    // One reference is the host's own and the other the context's, which the finish gives back.
    EXPECT_EQ(host.colour_ticket.references, 2);
    EXPECT_TRUE(table.drawing_finish.function(&table)) << text_of(host.errors);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(list_id, 2u);
    EXPECT_EQ(host.colour_ticket.references, 1);
    EXPECT_EQ(host.calls.back(), "notify 1");
    EXPECT_EQ(host.provider.pages_out(), 0u);
    host.stop();
    EXPECT_EQ(host.arena.blocks_out(), 0u);
}

// The receptor renders inside notify and calls render-done before notify returns; the context outlives the finish.
TEST(Face, ASecondFinishOrADiscardAfterAGoodFinishReleasesNothing) {
    // The callback only keeps the list, so rendering is still outstanding when the table is used
    // again and the context is still there to refuse the calls.
    Host host;
    ASSERT_TRUE(host.start());
    VYM_DrawingContextTable table{};
    host.on_notify = [&](VELK_DisplayList* list) { host.held.push_back(list); };
    ASSERT_TRUE(host.face(&table));
    ASSERT_TRUE(table.drawing_finish.function(&table));
    EXPECT_EQ(host.colour_ticket.references, 1);
    EXPECT_FALSE(table.drawing_finish.function(&table));
    EXPECT_EQ(host.errors.level, GER_LEVEL_FATAL);
    // The same code that state 4 gives in the DrawingState test. A discard is refused as well,
    // unlike the one after a failed finish, where the table no longer holds a context.
    EXPECT_EQ(host.errors.code, 14706027u);
    GER_error_clear(&host.errors);
    EXPECT_FALSE(table.drawing_discard.function(&table));
    EXPECT_EQ(host.colour_ticket.references, 1) << "the ticket was released once only";
    // The lists are rendered before the host stops, which lets go of what they still hold;
    // otherwise blocks would remain in the count below.
    for (VELK_DisplayList* list : host.held) host.render_and_delete(list);
    host.held.clear();
    host.stop();
    EXPECT_EQ(host.arena.blocks_out(), 0u);
}

// A global, since the counting hook is a lambda without captures.
int faces_done = 0;

// A discarded face, like a finished one, ends the glyphs the cache kept for the face.
TEST(Face, DiscardCancelsTheListWithTheDocumentNumber) {
    KWVL_ModuleHooks modules = kwvl_default_modules();
    modules.glyph_cache_face_done = [](void* cache, GER_Inst* errors) {
        ++faces_done;
        // Passes the call on to the default hook, so the cache still does its own work and the
        // test adds nothing but the count.
        return kwvl_default_modules().glyph_cache_face_done(cache, errors);
    };
    // Reset here because the global keeps its value when the test is repeated in the same process.
    faces_done = 0;
    Host host(modules);
    ASSERT_TRUE(host.start());
    VYM_DrawingContextTable table{};
    ASSERT_TRUE(host.face(&table));
    EXPECT_TRUE(table.drawing_discard.function(&table));
    EXPECT_EQ(host.calls.back(), "cancel 1");
    EXPECT_EQ(faces_done, 1);
    EXPECT_EQ(host.colour_ticket.references, 1);
    EXPECT_EQ(host.provider.pages_out(), 0u);
    host.stop();
    EXPECT_EQ(host.arena.blocks_out(), 0u);
}

// A delayed memory context has no size of its own; its list start hands the receptor the list and the three values,
// and a receptor that refuses them fails the start, which cancels the list.
TEST(Face, ADelayedContextHandsItsValuesToTheReceptor) {
    for (const bool accepted : {true, false}) {
        SCOPED_TRACE(accepted);
        Host host;
        ASSERT_TRUE(host.start());
        int values[3] = {};
        // The list as the receptor sees it: a refused one is gone once the start returns.
        struct {
            // Width and height start at 1, so the zeros expected below prove that the callback ran
            // and wrote them.
            uint32_t width = 1, height = 1, kind = 0;
        } seen;
        void* handed[3] = {};
        host.on_delayed_start = [&](VELK_DisplayList* list, void* first, void* second, void* third) {
            seen = {list->width, list->height, list->context_kind};
            handed[0] = first, handed[1] = second, handed[2] = third;
            return accepted;
        };
        VYM_DrawingContextTable table{};
        const GGO_Xform identity{1, 0, 0, 1, 0, 0};
        const bool started = host.system.delayed_memory_context_start.function(
            &host.errors, &host.system, nullptr, &table, &identity, 1, 0, nullptr, host.ticket(), 0, &values[0],
            &values[1], &values[2]);
        EXPECT_EQ(started, accepted);
        EXPECT_EQ(seen.width, 0u);
        EXPECT_EQ(seen.height, 0u);
        EXPECT_EQ(seen.kind, uint32_t{VELK_CONTEXT_DELAYED_MEMORY});
        EXPECT_EQ(handed[0], &values[0]);
        EXPECT_EQ(handed[2], &values[2]);
        if (accepted) {
            // Only an accepted start leaves a context to discard; a refused one has already
            // cancelled its list and returned its ticket reference, so both ways end with one
            // reference.
            EXPECT_TRUE(table.drawing_discard.function(&table));
        } else {
            EXPECT_EQ(host.errors.code, 14702990u);
            EXPECT_EQ(host.errors.error_class, GER_CLASS_INVALID);
            EXPECT_EQ(host.calls.back().rfind("cancel", 0), 0u) << host.calls.back();
            GER_error_clear(&host.errors);
        }
        EXPECT_EQ(host.colour_ticket.references, 1);
        host.stop();
        EXPECT_EQ(host.arena.blocks_out(), 0u);
    }
}

// The configuration's thresholds and cache scope as a list takes them: the fine-line width counts only under its
// marker, text sizes in whole units, and an unknown scope is noted and read as the default.
TEST(Face, ListsReadTheirThresholdsAndCacheScopeFromTheConfiguration) {
    struct Row {
        uint32_t marker;
        float fine_line, small_text;
        uint32_t scope;
        uint32_t fine_hundredths, text_hundredths, scope_read;
        bool noted;
    };
    // A width of 0.5 becomes 50 hundredths under the marker and 0 without it. A text size of 6.75
    // is cut to 6 whole units, hence 600 and not 675. Negative values read as 0, and scope 7 falls
    // back to the default with a line in the log.
    const Row rows[] = {
        {VELK_FINE_LINE_MARKER, 0.5f, 6.75f, 1, 50, 600, 1, false},
        {0, 0.5f, 6.75f, 0, 0, 600, 0, false},
        {VELK_FINE_LINE_MARKER, -1.0f, -2.0f, 7, 0, 0, KWVL_CACHE_DEFAULT, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.scope);
        Host host;
        host.configuration.fine_line_marker = row.marker;
        host.configuration.fine_line_width = row.fine_line;
        host.configuration.small_text_size = row.small_text;
        host.configuration.image_cache_scope = row.scope;
        ASSERT_TRUE(host.start());
        VYM_DrawingContextTable table{};
        ASSERT_TRUE(host.face(&table));
        // The table's entries share one context, so any of them leads to the open list.
        const KWVL_InstPriv* list = static_cast<KWVL_ImplDrawingContext*>(table.get_error.context)->open_list;
        EXPECT_EQ(list->fine_line_hundredths, row.fine_hundredths);
        EXPECT_EQ(list->small_text_hundredths, row.text_hundredths);
        EXPECT_EQ(list->image_cache_scope, row.scope_read);
        const bool noted = std::find(host.log_lines.begin(), host.log_lines.end(),
                                     "KWVL: Unknown image cache scope supplied: 7") != host.log_lines.end();
        EXPECT_EQ(noted, row.noted);
        EXPECT_TRUE(table.drawing_discard.function(&table));
        host.stop();
    }
}

TEST(Face, AListTheReceptorCannotRenderFailsTheStartWithACancel) {
    Host host;
    // Makes the receptor report too little memory for the list, which the builder learns only
    // after the list has been started; hence the cancel.
    host.memory_suffices = false;
    ASSERT_TRUE(host.start());
    VYM_DrawingContextTable table{};
    EXPECT_FALSE(host.face(&table));
    EXPECT_EQ(host.errors.error_class, GER_CLASS_NO_MEMORY);
    EXPECT_EQ(host.errors.code, 14701432u);
    EXPECT_EQ(text_of(host.errors).rfind("KWVL: Insufficient render memory.", 0), 0u);
    // The id -1 of the builder's own document, read as an unsigned 32-bit number, is 4294967295. A
    // discard passes the document's number instead, as in "cancel 1".
    EXPECT_EQ(host.calls.back(), "cancel " + std::to_string(UINT32_MAX)) << "the document id";
    EXPECT_EQ(host.colour_ticket.references, 1);
    EXPECT_EQ(host.provider.pages_out(), 0u);
    host.stop();
    EXPECT_EQ(host.arena.blocks_out(), 0u);
}

TEST(Face, AFailedNotifyLeavesTheContextFinished) {
    Host host;
    host.take_lists = false;
    ASSERT_TRUE(host.start());
    VYM_DrawingContextTable table{};
    ASSERT_TRUE(host.face(&table));
    auto* context = static_cast<KWVL_ImplDrawingContext*>(table.drawing_finish.context);
    // The finish gives up the context's own reference even when it fails; this extra one keeps the
    // memory readable until the release below.
    ++context->references;  // to look at it afterwards
    EXPECT_FALSE(table.drawing_finish.function(&table));
    EXPECT_EQ(context->state, uint32_t{KWVL_STATE_FINISHED});
    EXPECT_EQ(host.errors.code, 14704018u);
    EXPECT_EQ(host.provider.pages_out(), 0u) << "the list nobody took is deleted";
    // The failed finish has emptied the table, so the discard finds no context and returns true
    // without touching anything.
    EXPECT_EQ(table.drawing_discard.context, nullptr);
    EXPECT_TRUE(table.drawing_discard.function(&table)) << "a discard after a failed finish does nothing";
    kwvl_context_release(context);
    host.stop();
}

TEST(Face, EveryFailedStepOfAContextStartLeavesNothingBehind) {
    // Source 0 fails the builder's arena, 1 the arena for lists and 2 the page provider. For each,
    // the failing request moves on by one until a start goes through without meeting a failure; 60
    // is only an upper bound.
    for (int source = 0; source < 3; ++source) {
        for (size_t n = 0; n < 60; ++n) {
            Host host;
            ASSERT_TRUE(host.start());
            const size_t calls = host.calls.size();
            // Armed only after host.start(), so that the failure falls in the context's start and
            // not in the builder's.
            if (source == 0) host.arena.fail_request(n);
            if (source == 1) host.list_arena.fail_request(n);
            if (source == 2) host.provider.fail_request(n);
            VYM_DrawingContextTable table{};
            const bool started = host.face(&table);
            // Read before the failing is switched off. It is switched off at all so that the
            // discard and the stop below run without a failure of their own.
            const bool failed = source == 0   ? host.arena.has_failed()
                                : source == 1 ? host.list_arena.has_failed()
                                              : host.provider.has_failed();
            host.arena.stop_failing();
            host.list_arena.stop_failing();
            host.provider.stop_failing();
            if (started) {
                EXPECT_TRUE(table.drawing_discard.function(&table));
            } else {
                EXPECT_NE(host.errors.level, GER_LEVEL_NONE) << source << " " << n;
                EXPECT_EQ(host.colour_ticket.references, 1) << source << " " << n;
                // Once the receptor has started the list it hears that the list will not come.
                if (host.calls.size() > calls + 1) {
                    EXPECT_EQ(host.calls.back().rfind("cancel", 0), 0u) << source << " " << n;
                }
            }
            // Pages and list blocks must be back as soon as the context is gone. The builder's
            // arena is checked only after the stop, because the instance still uses it here.
            EXPECT_EQ(host.provider.pages_out(), 0u) << source << " " << n;
            EXPECT_EQ(host.list_arena.blocks_out(), 0u) << source << " " << n;
            host.stop();
            EXPECT_EQ(host.arena.blocks_out(), 0u) << source << " " << n;
            if (!failed) break;
        }
    }
}

// The list's form decides its render space before any module looks at it; the edge and level modules stay out.
TEST(Face, AHardwareListChangesTheRenderSpaceOnAClone) {
    // Begins with the default hooks and removes just the edge and level constructors, so the list
    // opens without those two modules.
    KWVL_ModuleHooks modules = kwvl_default_modules();
    modules.edges_new = nullptr;
    modules.levels_new = nullptr;
    Host host(modules);
    host.form = VELK_LIST_HARDWARE;
    host.configuration.memory_size = uint64_t{16} << 20;
    host.configuration.glyph_edges = 1;
    ASSERT_TRUE(host.start());
    VYM_DrawingContextTable table{};
    ASSERT_TRUE(host.face(&table)) << text_of(host.errors);
    VELK_DisplayList* list = KWVL_get_display_list(&table);
    // The hardware form gives the list an opacity channel and three colour channels. The ticket is
    // changed on a clone, which leaves the host's own as it was.
    EXPECT_TRUE(list->render_format.opacity);
    EXPECT_EQ(list->render_format.channels, 3u);
    ASSERT_NE(host.colour_ticket.clone, nullptr);
    EXPECT_EQ(list->colour_ticket, reinterpret_cast<GCM_Ticket*>(host.colour_ticket.clone.get()));
    EXPECT_EQ(host.colour_ticket.references, 1) << "a context with a clone keeps no reference to the host's ticket";
    EXPECT_EQ(list->statistics.nesting_depth, 16u);
    EXPECT_TRUE(table.drawing_discard.function(&table));
    // The host owns the clone object, so its count can still be read after the discard. Zero means
    // that the context held the last reference.
    EXPECT_EQ(host.colour_ticket.clone->references, 0);
    host.stop();
}

TEST(Face, ContextsOfOneDocumentLeaveItsListInAnyOrder) {
    Host host;
    ASSERT_TRUE(host.start());
    VYM_DrawingContextTable a{}, b{}, c{};
    ASSERT_TRUE(host.face(&a));
    ASSERT_TRUE(host.face(&b, 1, 1));
    VELK_MemoryContextWords words{1, 2, 3, 4};
    // Started after the second face, which has id 4, and yet given id 3: memory contexts are
    // numbered apart from faces. The last of the four words turns up as the list's attributes.
    ASSERT_TRUE(host.system.memory_context_start.function(&host.errors, &host.system, nullptr, &c, 8, 8, nullptr, 1, 0,
                                                          nullptr, host.ticket(), 0, &words));
    auto* ca = static_cast<KWVL_ImplDrawingContext*>(a.get_error.context);
    auto* cb = static_cast<KWVL_ImplDrawingContext*>(b.get_error.context);
    auto* cc = static_cast<KWVL_ImplDrawingContext*>(c.get_error.context);
    EXPECT_EQ(ca->id, 2u);
    EXPECT_EQ(cb->id, 4u);
    EXPECT_EQ(cc->id, 3u);
    // The 1 x 1 face is given placement 1 by force.
    EXPECT_EQ(cb->placement, 1u);
    EXPECT_EQ(cb->forced_placement, 1);
    EXPECT_EQ(KWVL_get_display_list(&c)->memory_context.attributes, 4u);
    // Moving one context to the drawn state marks its document as well; the mark is gone once both
    // faces have finished.
    kwvl_change_drawing_state(cb, KWVL_STATE_DRAWN);
    EXPECT_EQ(host.instance()->dummy_document->has_drawn, 1);
    EXPECT_TRUE(a.drawing_finish.function(&a));
    EXPECT_TRUE(b.drawing_finish.function(&b));
    EXPECT_EQ(host.instance()->dummy_document->has_drawn, 0);
    EXPECT_TRUE(c.drawing_discard.function(&c));
    KWVL_DocumentContext* document = host.instance()->dummy_document;
    // The head and tail are fixed end nodes, so a head that leads straight to the tail means an
    // empty list.
    EXPECT_EQ(document->head.next, &document->tail);
    host.stop();
    EXPECT_EQ(host.arena.blocks_out(), 0u);
}

TEST(DrawingState, RefusesCallsByStateAndPendingError) {
    Host host;
    ASSERT_TRUE(host.start());
    VYM_DrawingContextTable table{};
    ASSERT_TRUE(host.face(&table));
    auto* context = static_cast<KWVL_ImplDrawingContext*>(table.get_error.context);
    struct Row {
        uint32_t state;
        bool valid;
        uint32_t code;
    };
    // States 1 to 3 allow calls. State 0 refuses without setting an error, state 4 gives the error
    // for a context already finished, and an unknown value such as 9 has a code of its own.
    for (Row row : {Row{1, true, 0}, Row{2, true, 0}, Row{3, true, 0}, Row{0, false, 0}, Row{4, false, 14706027},
                    Row{9, false, 14706041}}) {
        // Written directly, because kwvl_change_drawing_state would turn an unknown value into 0,
        // as the 77 below shows.
        context->state = row.state;
        EXPECT_EQ(kwvl_drawing_state_is_valid(context), row.valid) << row.state;
        EXPECT_EQ(host.errors.code, row.code) << row.state;
        if (row.code) {
            EXPECT_EQ(host.errors.level, GER_LEVEL_FATAL);
        }
        // A pending error alone makes the check fail, so one left by a refused state would spoil
        // the next row.
        GER_error_clear(&host.errors);
    }
    context->state = KWVL_STATE_DRAWN;
    GER_error_set(&host.errors, 1, 7, 5, "pending");
    EXPECT_FALSE(kwvl_drawing_state_is_valid(context));
    GER_error_clear(&host.errors);
    kwvl_change_drawing_state(context, 77);
    EXPECT_EQ(context->state, 0u);
    // Restored because the state is 0 after the unknown value, and a context in state 0 refuses
    // calls; the discard needs a usable one.
    context->state = KWVL_STATE_READY;
    EXPECT_TRUE(table.drawing_discard.function(&table));
    host.stop();
}

TEST(ErrorLevel, RaisesAndLowersKeepingClassCodeAndText) {
    GER_Inst errors;
    GER_init(&errors, nullptr, "X: ");
    // With no error pending, the call still raises the level to 2, and the text is then nothing
    // but the added note.
    kwvl_set_primary_error_at_least(false, 2, &errors);
    EXPECT_EQ(errors.level, 2);
    EXPECT_EQ(text_of(errors), " - error level increased");
    GER_error_clear(&errors);
    GER_error_set(&errors, 1, 6, 42, "broken");
    // A true flag leaves the error at level 1 with its text unchanged; the same call with false
    // raises it to 2. That is why the note about the increase appears only once in the text below.
    kwvl_set_primary_error_at_least(true, 2, &errors);
    EXPECT_EQ(errors.level, 1);
    kwvl_set_primary_error_at_least(false, 2, &errors);
    EXPECT_EQ(errors.level, 2);
    EXPECT_EQ(errors.error_class, 6);
    EXPECT_EQ(errors.code, 42u);
    EXPECT_EQ(std::string(errors.text), "X: broken - error level increased");
    // Takes the level from 2 back to 1 and adds its own note after the earlier one, so the text
    // records both changes in order.
    kwvl_lower_error_after_failed_start(&errors);
    EXPECT_EQ(errors.level, 1);
    EXPECT_EQ(std::string(errors.text), "X: broken - error level increased - error level adjusted");
}

}  // namespace
