// Whole spans through the span compositor, on a renderer instance with a test allocator and fake fill writers.
#include "renderer/compositing/span_compositor.h"

#include <gtest/gtest.h>
#include <vym_velk/display_list.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "display_list/fills.h"
#include "display_list/levels.h"
#include "renderer/compositing/backdrop.h"
#include "renderer/compositing/composite_routines.h"
#include "renderer/compositing/node_pool.h"
#include "renderer/compositing/result_cache.h"
#include "support/pixel_formats.h"
#include "support/test_allocator.h"

namespace {

using namespace velk::compositing;

using test::format;

// A fill whose writer stores one 8-bit pixel value (colour channels, then opacity) in the node's layout.
struct TestFill {
    VELK_FillHandle handle{};
    std::vector<uint8_t> value;  // colour samples then the opacity
    uint8_t tag = 7;
    int writes = 0;
};

bool write_fill(SO_RenderSlot*, SO_ActiveLevel* level, int32_t, int32_t count, const SO_OutBufs* out) {
    auto* fill = reinterpret_cast<TestFill*>(level->fill);
    ++fill->writes;
    const uint32_t bytes = level->bytes_per_pixel;
    for (int32_t i = 0; i < count; ++i) {
        uint8_t* pixel = out->buffers[0].data + static_cast<size_t>(i) * bytes;
        for (size_t k = 0; k + 1 < fill->value.size(); ++k) pixel[k] = fill->value[k];
        pixel[bytes - 1] = fill->value.back();
    }
    return true;
}
bool write_tag(SO_RenderSlot*, SO_ActiveLevel* level, int32_t, int32_t count, const SO_OutBufs* out) {
    std::memset(out->attribute.data, reinterpret_cast<const TestFill*>(level->fill)->tag, static_cast<size_t>(count));
    return true;
}
bool write_digireg(SO_RenderSlot*, SO_ActiveLevel*, int32_t, int32_t count, const SO_OutBufs* out) {
    std::memset(out->digireg.data, 0, static_cast<size_t>(count));
    return true;
}

class Span : public ::testing::Test {
protected:
    void SetUp() override {
        GER_init(&errors_, nullptr, nullptr);
        ticket_.render_format = format(8, 3, true);
        ticket_.attribute_mode = SO_ATTRIBUTES_FLAG;
        ticket_.white_attribute = 0xFF;
        ticket_.band = {0, 0, 64, 8};
        list_.statistics.nesting_depth = 2;
        instance_->allocator = &allocator_;
        instance_->errors = &errors_;
        instance_->ticket = &ticket_;
        instance_->display_list = &list_;
        instance_->band = ticket_.band;
        instance_->output_components = 4;
        instance_->slot.instance = instance_.get();
        instance_->stack_writer_chooser = &write_fill;
        ASSERT_TRUE(SOCO_init(instance_.get()));
        pooled_ = free_count();
    }
    void TearDown() override { soco_free_nodes(slot()); }

    SO_RenderSlot* slot() { return &instance_->slot; }
    void use_format(SO_PixelFormat f) {
        ticket_.render_format = f;
        instance_->default_fetcher = choose_default_fetcher(f, ticket_.background_mode, false);
    }
    size_t free_count() {
        size_t n = 0;
        for (SO_CompositeBufs* node = slot()->free_nodes; node != nullptr; node = node->link) ++n;
        return n;
    }

    // A level of the given operator over the render format, with a fill (or none) and a group action.
    struct Level {
        VELK_ObjectLevel object{};
        SO_ActiveLevel active{};
    };
    Level& add(TestFill* fill, velk::GroupAction action = velk::GroupAction::none, SO_PixelFormat f = {},
               uint32_t slot_index = 2) {
        levels_.push_back(std::make_unique<Level>());
        Level& level = *levels_.back();
        if (f.bits == 0) f = ticket_.render_format;
        level.object.head.kind = velk::LevelKind::object;
        level.object.region_mask = 7;
        level.object.op = 13;
        level.object.group_action = action;
        level.object.group_flags = action == velk::GroupAction::push ? velk::kGroupStart : 0;
        level.active.level = &level.object;
        level.active.fill = fill ? &fill->handle : nullptr;
        level.active.stack = &write_fill;
        level.active.attribute = &write_tag;
        level.active.digireg = &write_digireg;
        level.active.format = f;
        level.active.bytes_per_pixel = static_cast<uint16_t>(compositing_bytes_per_pixel(f));
        level.active.node_bytes = level.active.bytes_per_pixel * 64u;
        level.active.composite = SOCO_composite_routines[slot_index + (f.bits > 8 ? 64 : 0)];
        if (levels_.size() > 1) {
            Level& below = *levels_[levels_.size() - 2];
            below.active.above = &level.active;
            level.active.below = &below.active;
        }
        return level;
    }
    bool composite(int32_t count, SO_CompositeBufs** out) {
        return SOCO_composite(slot(), &levels_.front()->active, 0, count, out);
    }

    test::TestAllocator allocator_;
    GER_Inst errors_{};
    SO_RenderTicket ticket_{};
    VELK_DisplayList list_{};
    std::unique_ptr<SO_Inst> instance_ = std::make_unique<SO_Inst>();
    std::vector<std::unique_ptr<Level>> levels_;
    size_t pooled_ = 0;
};

TEST_F(Span, TranslucentCopyOverWhiteIsOneConstantPixel) {
    TestFill red{{}, {255, 0, 0, 128}};
    red.handle.constant = 1;
    add(&red);
    SO_CompositeBufs* out = nullptr;
    ASSERT_TRUE(composite(40, &out));
    EXPECT_TRUE(out->constant_run);
    // Over opaque white: mul(S, as) + mul(P, 255 - as), opacity full.
    EXPECT_EQ(out->pixels()[0], 255);
    EXPECT_EQ(out->pixels()[1], 127);
    EXPECT_EQ(out->pixels()[3], 255);
    EXPECT_EQ(out->tags()[0], 7 & 0xFF);
    give_back_chain(slot(), out);
    EXPECT_EQ(free_count(), pooled_);
}

TEST_F(Span, GroupsOpenAndCloseWithTheFreeListWhole) {
    TestFill blue{{}, {0, 0, 255, 200}};
    struct Case {
        const char* what;
        std::vector<velk::GroupAction> actions;
        bool grey_group;
    };
    using A = velk::GroupAction;
    const Case cases[] = {
        {"nested groups", {A::push, A::push, A::none, A::pop, A::pop}, false},
        {"an end without a start", {A::pop, A::none}, false},
        {"a bottom group in another format", {A::push, A::none, A::pop}, true},
        {"a fill-less start", {A::push, A::pop}, false},
    };
    for (const Case& c : cases) {
        levels_.clear();
        for (A action : c.actions) {
            const bool in_group = c.grey_group && action != A::pop;
            add(action == A::push ? nullptr : &blue, action, in_group ? format(8, 1, true) : SO_PixelFormat{});
        }
        SO_CompositeBufs* out = nullptr;
        ASSERT_TRUE(composite(16, &out)) << c.what << ": " << errors_.text;
        EXPECT_EQ(out->colour_channels, 3) << c.what;
        give_back_chain(slot(), out);
        EXPECT_EQ(free_count(), allocator_.live_allocations()) << c.what;
    }
}

// Whatever the nodes held before, a span gives the same pixels and tags: nothing reads what nobody wrote.
TEST_F(Span, GarbageInTheFreeListChangesNothing) {
    TestFill green{{}, {0, 255, 0, 90}}, pattern{{}, {255, 255, 255, 255}};
    using A = velk::GroupAction;
    add(&green);
    add(nullptr, A::push);
    Level& rop3 = add(&green);
    rop3.object.head.kind = velk::LevelKind::rop3;
    rop3.object.rop3 = 0xB8;
    rop3.object.pattern = &pattern.handle;
    add(&green, A::pop);
    std::vector<uint8_t> results[2];
    for (int pass = 0; pass < 2; ++pass) {
        for (SO_CompositeBufs* node = slot()->free_nodes; node != nullptr; node = node->link) {
            std::memset(node->pixels(), pass ? 0xFF : 0x00, node->capacity() + 2 * 64);
        }
        SO_CompositeBufs* out = nullptr;
        ASSERT_TRUE(composite(8, &out)) << errors_.text;
        for (int i = 0; i < (out->constant_run ? 1 : 8); ++i) {
            for (int k = 0; k < 4; ++k) results[pass].push_back(out->pixels()[i * 4 + k]);
            results[pass].push_back(out->tags()[out->tag_constant ? 0 : i]);
        }
        give_back_chain(slot(), out);
    }
    EXPECT_EQ(results[0], results[1]);
}

// Every node the compositor takes goes back, whichever allocation fails.
TEST_F(Span, AFailedTakeLeavesEveryNodeOnTheFreeList) {
    TestFill grey{{}, {9, 9, 9, 100}};
    using A = velk::GroupAction;
    for (A action : {A::push, A::none, A::push, A::none, A::pop, A::pop}) add(&grey, action);
    // Nodes larger than the pool's make every take allocate until the span's own nodes come back.
    for (auto& level : levels_) level->active.node_bytes = 64 * 64;
    bool failed_once = false;
    for (size_t n = 0; n < 16; ++n) {
        allocator_.fail_request(n);
        SO_CompositeBufs* out = nullptr;
        const bool ok = composite(4, &out);
        failed_once = failed_once || !ok;
        if (ok) {
            give_back_chain(slot(), out);
        } else {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(errors_.code, 245u);
            GER_error_clear(&errors_);
        }
        EXPECT_EQ(free_count(), allocator_.live_allocations()) << "failing request " << n;
    }
    allocator_.stop_failing();
    EXPECT_TRUE(failed_once);
}

TEST_F(Span, ALevelWithoutAnOperationFailsBeforeAnythingRuns) {
    TestFill grey{{}, {9, 9, 9, 100}};
    Level& blend = add(&grey);
    blend.object.operator_type = velk::OperatorType::nonseparable_blend;
    blend.object.op = 7;
    blend.active.composite = SOCO_composite_routines[18];
    SO_CompositeBufs* out = nullptr;
    EXPECT_FALSE(composite(4, &out));
    EXPECT_EQ(errors_.error_class, 2);
    EXPECT_EQ(free_count(), pooled_);

    // Microcode programs know 8-bit pixels only; flattening serves any format.
    GER_error_clear(&errors_);
    levels_.clear();
    use_format(format(16, 3, true));
    Level& program = add(&grey, velk::GroupAction::none, ticket_.render_format);
    program.object.operator_type = velk::OperatorType::microcode;
    program.object.op = 2;
    program.active.composite = &SOCO_composite_gpc;
    EXPECT_FALSE(composite(4, &out));
    EXPECT_EQ(errors_.error_class, 2);
    GER_error_clear(&errors_);
    program.object.op = 0;
    ASSERT_TRUE(composite(4, &out));
    give_back_chain(slot(), out);
    EXPECT_EQ(free_count(), pooled_);
}

// A ternary level with pattern transparency keeps what lies below where the pattern is white and the source is not;
// white is the model's in every colour sample, at either depth.
TEST_F(Span, TransparentPatternsKeepWhatLiesBelow) {
    for (uint32_t bits : {8u, 16u}) {
        const uint32_t max = bits == 8 ? 255 : 65535;
        levels_.clear();
        use_format(format(bits, 3, true));
        TestFill green{{}, {0, 255, 0, 255}}, black{{}, {0, 0, 0, 255}}, white{{}, {255, 255, 255, 255}};
        for (TestFill* f : {&green, &black, &white}) f->handle.constant = f->handle.opaque = 1;
        // The fake writer stores bytes: a 16-bit sample of 0xFFFF needs both, so write words by hand instead.
        add(&green, velk::GroupAction::none, ticket_.render_format);
        Level& rop3 = add(&black, velk::GroupAction::none, ticket_.render_format);
        rop3.object.head.kind = velk::LevelKind::rop3;
        rop3.object.rop3 = 0xF0;
        rop3.object.pattern = &white.handle;
        rop3.object.pattern_transparent = 1;
        if (bits == 16) {
            for (TestFill* f : {&green, &black, &white}) {
                std::vector<uint8_t> wide;
                for (uint8_t v : f->value) wide.insert(wide.end(), {v, v});
                f->value = wide;
            }
        }
        SO_CompositeBufs* out = nullptr;
        ASSERT_TRUE(composite(4, &out)) << errors_.text;
        auto sample = [&](int k) -> uint32_t {
            if (bits == 8) return out->pixels()[k];
            uint16_t v;
            std::memcpy(&v, out->pixels() + 2 * k, 2);
            return v;
        };
        EXPECT_EQ(sample(0), 0u) << bits;
        EXPECT_EQ(sample(1), max) << bits << ": the green below shows through";
        EXPECT_EQ(sample(2), 0u) << bits;
        give_back_chain(slot(), out);
    }
}

// Where a transparent pattern lets the previous result through, the result is only as opaque as that result.
TEST_F(Span, TransparentPatternsAreOnlyAsOpaqueAsWhatTheyShow) {
    list_.transparent_backdrop = 1;
    use_format(ticket_.render_format);
    instance_->default_fetcher = choose_default_fetcher(ticket_.render_format, 0, true);
    TestFill faint{{}, {0, 255, 0, 100}}, black{{}, {0, 0, 0, 255}}, white{{}, {255, 255, 255, 255}};
    for (TestFill* f : {&faint, &black, &white}) f->handle.constant = 1;
    black.handle.opaque = white.handle.opaque = 1;
    add(&faint);
    Level& rop3 = add(&black);
    rop3.object.head.kind = velk::LevelKind::rop3;
    rop3.object.rop3 = 0xF0;
    rop3.object.pattern = &white.handle;
    rop3.object.pattern_transparent = 1;
    SO_CompositeBufs* out = nullptr;
    ASSERT_TRUE(composite(4, &out)) << errors_.text;
    EXPECT_FALSE(out->opaque);
    EXPECT_EQ(out->pixels()[3], 100);
    give_back_chain(slot(), out);
}

// A ternary level selecting the source where the pattern is set and the destination elsewhere, over bare paper in
// full opacity: where the pattern picks one half in every colour bit the pixel is that half, opacity included, so
// the paper it leaves alone stays transparent; a pattern of mixed colour bits is merged bit by bit.
TEST_F(Span, APatternThatPicksOneHalfTakesItsOpacityToo) {
    ticket_.opacity_mode = SO_OPACITY_FULL;
    list_.transparent_backdrop = 1;
    instance_->default_fetcher = choose_default_fetcher(ticket_.render_format, 0, true);
    struct Case {
        const char* what;
        std::vector<uint8_t> pattern, expected;
    };
    const Case cases[] = {
        {"clear and opaque: the paper", {0, 0, 0, 255}, {0, 0, 0, 0}},
        {"set and opaque: the source", {255, 255, 255, 255}, {102, 102, 102, 255}},
        {"set and transparent: the source", {255, 255, 255, 0}, {102, 102, 102, 255}},
        {"mixed: bit by bit", {255, 0, 255, 255}, {102, 0, 102, 255}},
    };
    for (const Case& c : cases) {
        levels_.clear();
        TestFill grey{{}, {102, 102, 102, 255}}, pattern{{}, c.pattern};
        grey.handle.constant = grey.handle.opaque = pattern.handle.constant = 1;
        Level& rop3 = add(&grey);
        rop3.object.head.kind = velk::LevelKind::rop3;
        rop3.object.rop3 = 0xCA;
        rop3.object.pattern = &pattern.handle;
        SO_CompositeBufs* out = nullptr;
        ASSERT_TRUE(composite(4, &out)) << c.what << ": " << errors_.text;
        EXPECT_EQ(std::vector<uint8_t>(out->pixels(), out->pixels() + 4), c.expected) << c.what;
        give_back_chain(slot(), out);
    }
}

// Only a format with opacity has its pattern opacity made all or nothing; in 16-bit CMYK the last sample is black.
TEST_F(Span, PatternThresholdsLeaveFormatsWithoutOpacityAlone) {
    use_format(format(16, 4, false, GBC_MODEL_SUBTRACTIVE));
    TestFill cyan{{}, {0xFF, 0xFF, 0, 0, 0, 0, 0, 0}}, pattern{{}, {0, 0, 0, 0, 0, 0, 0x00, 0x40}};
    cyan.handle.constant = pattern.handle.constant = 1;
    Level& rop3 = add(&cyan, velk::GroupAction::none, ticket_.render_format, 32);
    rop3.object.head.kind = velk::LevelKind::rop3;
    rop3.object.rop3 = 0xF0;
    rop3.object.pattern = &pattern.handle;
    SO_CompositeBufs* out = nullptr;
    ASSERT_TRUE(composite(4, &out)) << errors_.text;
    uint16_t black;
    std::memcpy(&black, out->pixels() + 6, 2);
    EXPECT_EQ(black, 0x4000);
    give_back_chain(slot(), out);
}

// The render-buffer writer goes a span at a time, and each round writes where the last one stopped.
struct Written {
    int32_t x, count;
    uint8_t* at;
};

TEST_F(Span, RenderBufferOutputMovesOnByEachRound) {
    std::vector<Written> written;
    std::vector<uint8_t> host(5000 * 4);
    SO_OutBufDesc buffer{host.data(), static_cast<uint32_t>(host.size()), 0, 4, 0};
    SO_OutBufs out{};
    out.buffer_count = 1;
    out.buffers = &buffer;
    struct Recorder {
        static bool write(SO_RenderSlot* s, SO_CompositeBufs*, int32_t x, int32_t count, const SO_OutBufs* o) {
            auto* list = static_cast<std::vector<Written>*>(s->temp_allocation);
            list->push_back({x, count, o->buffers[0].data});
            return true;
        }
    };
    slot()->temp_allocation = &written;
    instance_->band = {0, 0, 6000, 8};
    instance_->stack_writer_folding = &Recorder::write;
    ticket_.output_format = format(8, 3, true);
    ASSERT_TRUE(SOCO_output_general_from_render_buffer(slot(), nullptr, 10, 5000, &out));
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[1].x, 10 + 2048);
    EXPECT_EQ(written[2].count, 904);
    EXPECT_EQ(written[2].at, host.data() + 4096 * 4);
    EXPECT_EQ(buffer.data, host.data()) << "the host's own pointers stay";
    EXPECT_EQ(free_count(), allocator_.live_allocations());
}

// Without the host's attribute plane the background's tags are the white attribute, whatever the node held.
TEST_F(Span, RenderBufferOutputWithoutAPlaneTagsWhite) {
    std::vector<uint8_t> host(64 * 4);
    SO_OutBufDesc buffer{host.data(), static_cast<uint32_t>(host.size()), 0, 4, 0};
    SO_OutBufs out{};
    out.buffer_count = 1;
    out.buffers = &buffer;
    for (SO_CompositeBufs* node = slot()->free_nodes; node != nullptr; node = node->link) {
        std::memset(node->tags(), 0x77, 64);
    }
    struct Tags {
        bool constant;
        uint8_t first, last;
    };
    struct Recorder {
        static bool write(SO_RenderSlot* s, SO_CompositeBufs* node, int32_t, int32_t count, const SO_OutBufs*) {
            *static_cast<Tags*>(s->temp_allocation) = {node->tag_constant != 0, node->tags()[0],
                                                       node->tags()[node->tag_constant ? 0 : count - 1]};
            return true;
        }
    };
    Tags seen{false, 0, 0};
    slot()->temp_allocation = &seen;
    instance_->stack_writer_folding = &Recorder::write;
    ticket_.output_format = format(8, 3, true);
    ASSERT_TRUE(SOCO_output_general_from_render_buffer(slot(), nullptr, 0, 64, &out));
    EXPECT_TRUE(seen.constant);
    EXPECT_EQ(seen.first, ticket_.white_attribute);
    EXPECT_EQ(seen.last, ticket_.white_attribute);
}

}  // namespace

namespace {

// An instance with only what the compositor's set-up reads: its memory, errors, ticket, list and band.
std::unique_ptr<SO_Inst> bare_instance(GMM_Inst& allocator, GER_Inst& errors, SO_RenderTicket& ticket,
                                       VELK_DisplayList& list) {
    auto instance = std::make_unique<SO_Inst>();
    instance->allocator = &allocator;
    instance->errors = &errors;
    instance->ticket = &ticket;
    instance->display_list = &list;
    instance->band = ticket.band;
    instance->slot.instance = instance.get();
    return instance;
}

TEST(CompositingSetUp, RefusesUnknownAttributeModesAndReportsAFailedPool) {
    test::TestAllocator allocator;
    GER_Inst errors{};
    GER_init(&errors, nullptr, nullptr);
    SO_RenderTicket ticket{};
    ticket.render_format = format(8, 4, true, GBC_MODEL_SUBTRACTIVE);
    ticket.band = {0, 0, 100, 1};
    VELK_DisplayList list{};
    list.statistics.nesting_depth = 16;
    const auto instance = bare_instance(allocator, errors, ticket, list);
    ticket.attribute_mode = 5;
    EXPECT_FALSE(SOCO_init(instance.get()));
    ticket.attribute_mode = SO_ATTRIBUTES_HALVEX;
    allocator.fail_request(20);
    EXPECT_FALSE(SOCO_init(instance.get()));
    EXPECT_EQ(errors.code, 245u) << "the record keeps the first cause: the node, then the pool";
    soco_free_nodes(&instance->slot);
    allocator.stop_failing();
    GER_error_clear(&errors);
    ASSERT_TRUE(SOCO_init(instance.get()));
    size_t pooled = 0;
    for (SO_CompositeBufs* node = instance->slot.free_nodes; node != nullptr; node = node->link) {
        ++pooled;
        EXPECT_GE(node->capacity(), 16u * 100u) << "room for 16 bits and 8 components";
    }
    EXPECT_EQ(pooled, 2u * 16 + 6);
    soco_free_nodes(&instance->slot);
}

// Hands out blocks filled with a pattern, as a heap that reuses memory does.
struct ScribblingAllocator : GMM_Inst {
    static constexpr uint8_t kScribble = 0xA5;
    static const GMM_Operations kOperations;
    std::vector<void*> live;
    ScribblingAllocator() : GMM_Inst{&kOperations} {}
    ~ScribblingAllocator() {
        for (void* block : live) std::free(block);
    }
    static ScribblingAllocator& self(GMM_Inst* a) { return *static_cast<ScribblingAllocator*>(a); }
    void* allocate(size_t size) {
        void* block = std::malloc(size ? size : 1);
        if (block) std::memset(block, kScribble, size), live.push_back(block);
        return block;
    }
    void release(void* block) {
        std::erase(live, block);
        std::free(block);
    }
};
const GMM_Operations ScribblingAllocator::kOperations{
    .alloc = [](GMM_Inst* a, size_t size) { return self(a).allocate(size); },
    .realloc = [](GMM_Inst*, void*, size_t) -> void* { return nullptr; },
    .free = [](GMM_Inst* a, void* block) { self(a).release(block); },
    .free_all = [](GMM_Inst*) {},
    .destroy = [](GMM_Inst*) {},
    .register_minimise = [](GMM_Inst*, GMM_MinimiseFn, void*) { return true; },
};

// Writers leave the padding of a pixel's four-sample group alone, and the kernels compare whole pixels, so a pooled
// node must not start with what the heap held: a render would read it, and carry it from node to node.
TEST(CompositingSetUp, PooledNodesHoldNothingTheHeapLeftInThem) {
    ScribblingAllocator allocator;
    GER_Inst errors{};
    GER_init(&errors, nullptr, nullptr);
    SO_RenderTicket ticket{};
    ticket.render_format = format(8, 4, true, GBC_MODEL_SUBTRACTIVE);
    ticket.attribute_mode = SO_ATTRIBUTES_FLAG;
    ticket.band = {0, 0, 100, 1};
    VELK_DisplayList list{};
    list.statistics.nesting_depth = 1;
    const auto instance = bare_instance(allocator, errors, ticket, list);
    ASSERT_TRUE(SOCO_init(instance.get())) << errors.text;
    size_t scribbled = 0;
    for (SO_CompositeBufs* node = instance->slot.free_nodes; node != nullptr; node = node->link) {
        scribbled +=
            size_t(std::count(node->pixels(), node->pixels() + node->capacity(), ScribblingAllocator::kScribble));
        scribbled += size_t(std::count(node->tags(), node->tags() + 100, ScribblingAllocator::kScribble));
        scribbled += size_t(std::count(node->digireg(), node->digireg() + 100, ScribblingAllocator::kScribble));
    }
    EXPECT_EQ(scribbled, 0u);
    soco_free_nodes(&instance->slot);
}

// What a span's result node says, for comparing two routes to it.
struct Outcome {
    std::vector<uint8_t> pixel;
    std::vector<uint8_t> flags;

    bool operator==(const Outcome&) const = default;
};
Outcome outcome_of(const SO_CompositeBufs* node) {
    return {std::vector<uint8_t>(node->pixels(), node->pixels() + node->bytes_per_pixel),
            {node->bits, node->bytes_per_pixel, node->colour_channels, node->components, node->written_components,
             node->model, node->constant_run, node->opaque, node->tag_constant, node->digireg_constant,
             node->group_start, node->knockout_group, node->outbufs.pad_to_four,
             static_cast<uint8_t>(node->colour.channels), node->tags()[0], node->digireg()[0]}};
}

// Seeded stacks of flat colours in raster operations and blend modes, in and out of groups (knockout ones too), over
// white or nothing, with and without a bottom written directly: a stack met again takes its kept result without a
// single fill being written, and that result is the full walk's, byte for byte and flag for flag.
TEST_F(Span, KeptResultsAreTheFullWalksByteForByte) {
    using A = velk::GroupAction;
    ticket_.opacity_mode = SO_OPACITY_FULL;
    std::mt19937 random(1607);
    int kept = 0;
    for (int trial = 0; trial < 400; ++trial) {
        levels_.clear();
        std::vector<std::unique_ptr<TestFill>> fills;
        list_.transparent_backdrop = random() % 3 == 0;
        instance_->default_fetcher = choose_default_fetcher(ticket_.render_format, 0, list_.transparent_backdrop);
        int open = 0;
        for (int i = 0, n = 1 + random() % 14; i < n; ++i) {
            const uint32_t pick = random() % 8;
            const A action = open > 0 && pick == 0 ? A::pop : pick == 1 ? A::push : A::none;
            open += action == A::push ? 1 : action == A::pop ? -1 : 0;
            TestFill* fill = nullptr;
            if (action != A::push || random() % 2) {
                const uint8_t alpha = random() % 4 == 0 ? 255 : static_cast<uint8_t>(random());
                fills.push_back(std::make_unique<TestFill>(TestFill{
                    {}, {uint8_t(random()), uint8_t(random()), uint8_t(random()), alpha}, uint8_t(random() % 4)}));
                fill = fills.back().get();
                fill->handle.kind = velk::FillKind::direct8;
                fill->handle.constant = 1;
                fill->handle.opaque = alpha == 255;
            }
            const bool blend = random() % 2;
            Level& level = add(fill, action, {}, blend ? 10 : 2);
            level.object.operator_type = blend ? velk::OperatorType::separable_blend : velk::OperatorType::raster;
            level.object.op = static_cast<uint8_t>(blend ? 1 + random() % 11 : 1 + random() % 16);
            level.object.region_mask = static_cast<uint8_t>(random() % 3 == 0 ? 1 + random() % 7 : 7);
            level.object.knockout = random() % 2;
            if (action == A::push && random() % 3 == 0) level.object.group_flags |= velk::kKnockoutGroupStart;
        }
        for (int direct = 0; direct < 2; ++direct) {
            levels_.front()->object.state.direct_output = static_cast<uint8_t>(direct);
            SO_CompositeBufs* out = nullptr;
            slot()->results_refused = true;
            ASSERT_TRUE(composite(24, &out)) << trial << ": " << errors_.text;
            const Outcome plain = outcome_of(out);
            give_back_chain(slot(), out);
            slot()->results_refused = false;
            // The same levels in the records of another chain, as when a span's stack is built anew.
            std::vector<SO_ActiveLevel> copies;
            for (const auto& level : levels_) copies.push_back(level->active);
            for (size_t i = 0; i < copies.size(); ++i) {
                copies[i].below = i > 0 ? &copies[i - 1] : nullptr;
                copies[i].above = i + 1 < copies.size() ? &copies[i + 1] : nullptr;
            }
            SO_ActiveLevel* const chains[] = {&levels_.front()->active, &levels_.front()->active, &copies.front()};
            for (int round = 0; round < 3; ++round) {
                int writes = 0;
                for (const auto& fill : fills) writes -= fill->writes;
                ASSERT_TRUE(SOCO_composite(slot(), chains[round], 0, round == 0 ? 24 : 7, &out)) << trial;
                for (const auto& fill : fills) writes += fill->writes;
                EXPECT_TRUE(outcome_of(out) == plain)
                    << "trial " << trial << ", direct " << direct << ", round " << round;
                if (round > 0) {
                    EXPECT_EQ(writes, 0) << "trial " << trial << ", round " << round << ": the stack was walked again";
                    kept += writes == 0;
                }
                give_back_chain(slot(), out);
            }
            forget_chain(slot(), &copies.front());
        }
        // The next trial's levels may reuse these addresses.
        free_result_cache(slot());
    }
    EXPECT_EQ(kept, 1600);
}

// A colour converter between 8-bit formats of one and three colour channels, each side padded or not, which counts
// its calls: grey becomes a colour of three different samples, three samples their weighted grey, and a format into
// itself is inverted, so that a conversion missed or run twice shows.
struct TestConverter {
    int calls = 0;
};

bool test_convert(void* context, void* source, void* destination, uint32_t count, uint8_t, uint8_t source_padded,
                  uint8_t destination_padded, const SO_PixelFormat* from, const SO_PixelFormat* to) {
    ++static_cast<TestConverter*>(context)->calls;
    const auto stride = [](const SO_PixelFormat& f, bool padded) {
        const uint32_t used = f.channels + (f.opacity ? 1u : 0u);
        return padded ? (used + 3) / 4 * 4 : used;
    };
    const uint32_t in = stride(*from, source_padded), out = stride(*to, destination_padded);
    // In place the pixels may grow: read them all first.
    const std::vector<uint8_t> read(static_cast<uint8_t*>(source), static_cast<uint8_t*>(source) + size_t(in) * count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* s = read.data() + size_t(i) * in;
        uint8_t* d = static_cast<uint8_t*>(destination) + size_t(i) * out;
        std::memset(d, 0, out);
        if (from->channels == to->channels) {
            for (uint32_t c = 0; c < to->channels; ++c) d[c] = uint8_t(255 - s[c]);
        } else if (to->channels == 1) {
            d[0] = uint8_t((s[0] + 2 * s[1] + s[2] + 2) / 4);
        } else {
            d[0] = s[0], d[1] = uint8_t(s[0] / 2), d[2] = uint8_t(255 - s[0]);
        }
        if (to->opacity) d[out - 1] = from->opacity ? s[in - 1] : 255;
    }
    return true;
}

// A flat fill written as the node is laid out: padded to four samples with the opacity last, or the source
// format's samples back to back where the source arrives unpadded before its conversion.
bool write_laid_out_fill(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out) {
    if (out->pad_to_four) return write_fill(slot, level, x, count, out);
    auto* fill = reinterpret_cast<TestFill*>(level->fill);
    ++fill->writes;
    for (int32_t i = 0; i < count; ++i)
        std::memcpy(out->buffers[0].data + size_t(i) * fill->value.size(), fill->value.data(), fill->value.size());
    return true;
}

// A constant 8-bit result's colour samples and opacity, without the padding between them that no step writes.
Outcome samples_of(const SO_CompositeBufs* node) {
    Outcome o = outcome_of(node);
    o.pixel.resize(node->colour_channels);
    o.pixel.push_back(node->pixels()[node->bytes_per_pixel - 1]);
    return o;
}

// Seeded stacks of flat colours over an RGB page with every kind of conversion the walk makes: groups in grey that
// convert their backdrop in and their result out, sources that arrive in grey, and conversions within the level's
// own format. A stack met again takes its kept result without a fill written or a conversion run, and that result is
// the full walk's, byte for byte and flag for flag; a source converted from 16 bits is composited every time.
TEST_F(Span, KeptResultsOfConvertingStacksAreTheFullWalksByteForByte) {
    using A = velk::GroupAction;
    ticket_.opacity_mode = SO_OPACITY_FULL;
    const SO_PixelFormat rgb = format(8, 3, true), grey = format(8, 1, true), grey_source = format(8, 1, false),
                         deep_source = format(16, 1, false);
    use_format(rgb);
    TestConverter converter;
    std::mt19937 random(4111);
    int kept = 0, walked = 0;
    for (int trial = 0; trial < 300; ++trial) {
        levels_.clear();
        std::vector<std::unique_ptr<TestFill>> fills;
        list_.transparent_backdrop = random() % 3 == 0;
        instance_->default_fetcher = choose_default_fetcher(rgb, 0, list_.transparent_backdrop);
        const bool deep = trial % 10 == 9;
        bool in_group = false;
        const auto flat_fill = [&](const SO_PixelFormat& f) {
            const uint8_t alpha = !f.opacity || random() % 4 == 0 ? 255 : static_cast<uint8_t>(random());
            std::vector<uint8_t> value;
            for (uint32_t c = 0; c < f.channels; ++c) value.push_back(uint8_t(random()));
            if (f.opacity) value.push_back(alpha);
            fills.push_back(std::make_unique<TestFill>(TestFill{{}, value, uint8_t(random() % 4)}));
            TestFill* fill = fills.back().get();
            fill->handle.kind = velk::FillKind::direct8;
            fill->handle.constant = 1;
            fill->handle.opaque = alpha == 255;
            return fill;
        };
        for (int i = 0, n = 2 + random() % 8; i < n; ++i) {
            const uint32_t pick = random() % 6;
            if (!in_group && pick == 0) {
                // A group in grey: its backdrop converted in at the start, its result out at the end.
                Level& start = add(random() % 2 ? flat_fill(grey) : nullptr, A::push, grey);
                start.object.group_format = &levels_.back()->active.format;
                start.object.convert = &test_convert;
                start.object.convert_context = &converter;
                in_group = true;
            } else if (in_group && pick == 1) {
                Level& end = add(random() % 2 ? flat_fill(rgb) : nullptr, A::pop, rgb);
                end.object.convert = &test_convert;
                end.object.convert_context = &converter;
                in_group = false;
            } else {
                const SO_PixelFormat own = in_group ? grey : rgb;
                const uint32_t conversion = in_group ? 0 : random() % 3;  // none, from a grey source, within itself
                const SO_PixelFormat& source = deep && conversion == 1 ? deep_source : grey_source;
                Level& level = add(flat_fill(conversion == 1 ? source : own), A::none, own);
                level.active.stack = &write_laid_out_fill;
                if (conversion != 0) {
                    level.object.convert = &test_convert;
                    level.object.convert_context = &converter;
                    level.object.source_format = conversion == 1 ? &source : nullptr;
                }
            }
            Level& level = *levels_.back();
            level.object.op = static_cast<uint8_t>(random() % 3 == 0 ? 1 + random() % 16 : 13);
        }
        bool deep_source_met = false;
        for (const auto& level : levels_) deep_source_met |= level->object.source_format == &deep_source;
        for (int direct = 0; direct < 2; ++direct) {
            levels_.front()->object.state.direct_output = static_cast<uint8_t>(direct);
            SO_CompositeBufs* out = nullptr;
            slot()->results_refused = true;
            ASSERT_TRUE(composite(24, &out)) << trial << ": " << errors_.text;
            const Outcome plain = samples_of(out);
            give_back_chain(slot(), out);
            slot()->results_refused = false;
            for (int round = 0; round < 3; ++round) {
                int work = -converter.calls;
                for (const auto& fill : fills) work -= fill->writes;
                ASSERT_TRUE(composite(round == 0 ? 24 : 7, &out)) << trial;
                work += converter.calls;
                for (const auto& fill : fills) work += fill->writes;
                EXPECT_TRUE(samples_of(out) == plain)
                    << "trial " << trial << ", direct " << direct << ", round " << round;
                give_back_chain(slot(), out);
                if (round == 0) continue;
                if (deep_source_met) {
                    EXPECT_GT(work, 0) << "trial " << trial << ": a source converted from 16 bits was kept";
                    walked += work > 0;
                } else {
                    EXPECT_EQ(work, 0) << "trial " << trial << ", round " << round << ": the stack was walked again";
                    kept += work == 0;
                }
            }
        }
        free_result_cache(slot());
    }
    EXPECT_GT(walked, 0);
    EXPECT_GT(kept, 800);
}

// Records that go back to the pool come out again for other stacks: what was kept for their old chain is forgotten.
TEST_F(Span, AChainGivenBackForgetsItsResult) {
    ticket_.opacity_mode = SO_OPACITY_FULL;
    TestFill red{{}, {200, 0, 0, 120}}, green{{}, {0, 200, 0, 120}}, blue{{}, {0, 0, 200, 120}};
    for (TestFill* fill : {&red, &green, &blue}) {
        fill->handle.kind = velk::FillKind::direct8;
        fill->handle.constant = 1;
    }
    add(&red);
    Level& top = add(&green);
    Level other = top;
    other.active.fill = &blue.handle;
    other.object.op = 7;
    SO_CompositeBufs* out = nullptr;
    ASSERT_TRUE(composite(16, &out));
    const Outcome before = outcome_of(out);
    give_back_chain(slot(), out);

    // The chain goes back to the pool and its records come out again, the top one now for another level.
    forget_chain(slot(), &levels_.front()->active);
    top.active.level = &other.object;
    top.active.fill = other.active.fill;
    slot()->results_refused = true;
    ASSERT_TRUE(composite(16, &out));
    const Outcome plain = outcome_of(out);
    give_back_chain(slot(), out);
    slot()->results_refused = false;
    ASSERT_FALSE(plain == before);
    ASSERT_TRUE(composite(16, &out));
    EXPECT_TRUE(outcome_of(out) == plain);
    give_back_chain(slot(), out);
}

// A kept result is found by the stack's levels, but what makes it keepable is in the records: a chain of the same
// levels whose records read an input that varies along the line never takes it, and is composited in full.
TEST_F(Span, AChainOfKeptLevelsWithAnInputThatVariesTakesNoKeptResult) {
    ticket_.opacity_mode = SO_OPACITY_FULL;
    TestFill red{{}, {200, 0, 0, 120}}, green{{}, {0, 200, 0, 120}}, ramp{{}, {0, 0, 200, 120}};
    for (TestFill* fill : {&red, &green, &ramp}) {
        fill->handle.kind = velk::FillKind::direct8;
        fill->handle.constant = 1;
    }
    ramp.handle.kind = velk::FillKind::ramp;
    add(&red);
    add(&green);
    SO_CompositeBufs* out = nullptr;
    ASSERT_TRUE(composite(16, &out));
    give_back_chain(slot(), out);
    std::vector<SO_ActiveLevel> copies;
    for (const auto& level : levels_) copies.push_back(level->active);
    copies[0].above = &copies[1];
    copies[1].below = &copies[0];
    copies[1].fill = &ramp.handle;
    ASSERT_TRUE(SOCO_composite(slot(), &copies.front(), 0, 16, &out));
    EXPECT_EQ(ramp.writes, 1) << "a kept result was taken";
    give_back_chain(slot(), out);
    forget_chain(slot(), &copies.front());
}

// Where a step depends on the span's place, or an input is not one colour, every span is composited in full.
TEST_F(Span, StacksThatVaryAlongTheLineAreNotKept) {
    ticket_.opacity_mode = SO_OPACITY_FULL;
    TestFill flat{{}, {10, 20, 30, 100}}, ramp{{}, {40, 50, 60, 100}};
    flat.handle.kind = velk::FillKind::direct8;
    flat.handle.constant = ramp.handle.constant = 1;
    ramp.handle.kind = velk::FillKind::ramp;
    struct Case {
        const char* what;
        bool ramp, limited_opacity;
    };
    for (const Case& c : {Case{"a ramp fill", true, false}, Case{"limited opacity, which dithers", false, true}}) {
        levels_.clear();
        ticket_.opacity_mode = c.limited_opacity ? 0 : SO_OPACITY_FULL;
        free_result_cache(slot());
        add(&flat);
        add(c.ramp ? &ramp : &flat);
        for (int round = 0; round < 2; ++round) {
            const int before = flat.writes + ramp.writes;
            SO_CompositeBufs* out = nullptr;
            ASSERT_TRUE(composite(16, &out)) << c.what;
            EXPECT_EQ(flat.writes + ramp.writes, before + 2) << c.what << ", round " << round;
            give_back_chain(slot(), out);
        }
    }
}

// A fill whose pixels vary along the line in runs: pixel x is entry x / run of its table, colour samples then the
// opacity, in samples of the level's depth.
struct MovingFill {
    TestFill base;
    std::vector<std::vector<uint32_t>> table;
    uint32_t run = 1;
};

bool write_moving_fill(SO_RenderSlot*, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out) {
    auto* fill = reinterpret_cast<MovingFill*>(level->fill);
    ++fill->base.writes;
    const uint32_t bytes = level->bytes_per_pixel, size = level->format.bits > 8 ? 2 : 1;
    for (int32_t i = 0; i < count; ++i) {
        const std::vector<uint32_t>& value = fill->table[(uint32_t(x + i) / fill->run) % fill->table.size()];
        uint8_t* pixel = out->buffers[0].data + static_cast<size_t>(i) * bytes;
        std::memset(pixel, 0, bytes);
        for (size_t k = 0; k < value.size(); ++k) {
            const size_t at = k + 1 == value.size() ? bytes - size : k * size;
            if (size == 1) {
                pixel[at] = uint8_t(value[k]);
            } else {
                const uint16_t v = uint16_t(value[k]);
                std::memcpy(pixel + at, &v, 2);
            }
        }
    }
    return true;
}

// The routine of a slot called through a function of its own, which the walk does not know for what it is: a chain
// of these is composited step by step, each step's result in full.
template <uint32_t Slot>
void forwarded(SO_RenderSlot* slot, uint32_t op, uint32_t flags, const SO_ActiveLevel* level, int32_t x, int32_t count,
               const SO_CompositeBufs* source, const SO_CompositeBufs* reference, const SO_CompositeBufs* previous,
               SO_CompositeBufs* result) {
    SOCO_composite_routines[Slot](slot, op, flags, level, x, count, source, reference, previous, result);
}
constexpr SOCO_CompositeFn kForwarded[] = {&forwarded<2>, &forwarded<34>, &forwarded<66>, &forwarded<98>};

// Seeded chains of the masks' and tiles' steps (copies that keep the source-only region over the page, copies of
// the overlap alone, no-ops and other raster operations, in and out of groups) over flat and moving fills, in grey,
// RGB and CMYK at 8 and 16 bits: where the walk sees that a step's colour is never read, or fuses steps, the span
// comes out byte for byte and flag for flag as when every step is worked in full.
TEST_F(Span, StepsWhoseColourIsNeverReadGiveTheFullChainsPixels) {
    using A = velk::GroupAction;
    ticket_.opacity_mode = SO_OPACITY_FULL;
    std::mt19937 random(2917);
    struct Space {
        uint32_t channels, model;
    };
    const Space spaces[] = {{1, GBC_MODEL_ADDITIVE}, {3, GBC_MODEL_ADDITIVE}, {4, GBC_MODEL_SUBTRACTIVE}};
    constexpr int32_t kCount = 40;
    for (int trial = 0; trial < 600; ++trial) {
        const Space space = spaces[trial % 3];
        const uint32_t bits = (trial / 3) % 2 ? 16 : 8, max = bits == 8 ? 255 : 65535;
        const bool subtractive = space.model == GBC_MODEL_SUBTRACTIVE;
        const uint32_t slot_index = 2 + (subtractive ? 32 : 0);
        use_format(format(bits, space.channels, true, space.model));
        list_.transparent_backdrop = random() % 3 == 0;
        instance_->default_fetcher =
            choose_default_fetcher(ticket_.render_format, ticket_.background_mode, list_.transparent_backdrop);
        levels_.clear();
        std::vector<std::unique_ptr<MovingFill>> fills;
        const auto value = [&](bool opaque) {
            std::vector<uint32_t> v;
            for (uint32_t k = 0; k < space.channels; ++k) v.push_back(random() % (max + 1));
            const uint32_t pick = random() % 4;
            v.push_back(opaque || pick == 0 ? max : pick == 1 ? 0 : random() % (max + 1));
            return v;
        };
        // Every other trial starts as a tiled mask does: the page, a cell copied over it into a group, and the object
        // through the cell's opacity.
        const bool as_mask = (trial / 6) % 2 == 0;
        int open = 0;
        for (int i = 0, n = 2 + random() % 7; i < n; ++i) {
            const uint32_t pick = as_mask && i < 3 ? (i == 1 ? 1 : 2) : random() % 6;
            const A action = open > 0 && pick == 0 ? A::pop : pick == 1 ? A::push : A::none;
            open += action == A::push ? 1 : action == A::pop ? -1 : 0;
            MovingFill* fill = nullptr;
            if (action != A::pop || random() % 2) {
                fills.push_back(std::make_unique<MovingFill>());
                fill = fills.back().get();
                const bool moving = as_mask && i == 1 ? true : random() % 2;
                const bool opaque = as_mask && i == 0 ? true : random() % 3 == 0;
                for (int e = 0, entries = moving ? 1 + random() % 9 : 1; e < entries; ++e)
                    fill->table.push_back(value(opaque));
                fill->run = 1 + random() % 6;
                fill->base.handle.kind = moving ? velk::FillKind::ramp : velk::FillKind::direct8;
                fill->base.handle.constant = !moving;
                fill->base.handle.opaque = opaque;
            }
            Level& level = add(fill ? &fill->base : nullptr, action, {}, slot_index);
            level.active.stack = &write_moving_fill;
            level.object.operator_type = velk::OperatorType::raster;
            const uint32_t op_pick = random() % 4;
            level.object.op = static_cast<uint8_t>(op_pick < 2 ? 13 : op_pick == 2 ? 11 : 1 + random() % 16);
            const uint8_t masks[] = {1, 3, 7, 5};
            level.object.region_mask = as_mask && i < 3 ? masks[2 - i] : masks[random() % 4];
            if (as_mask && i < 3) level.object.op = 13;
            level.object.knockout = random() % 5 == 0;
            if (action == A::push && random() % 2) level.object.group_flags = 0;
            if (action == A::push && random() % 5 == 0) level.object.group_flags |= velk::kKnockoutGroupStart;
        }
        slot()->results_refused = true;
        // Each pixel's colour and opacity; the samples between them in two units are whatever the node held.
        const auto outcome = [&](const SO_CompositeBufs* node) {
            Outcome o = outcome_of(node);
            o.pixel.clear();
            const uint32_t size = bits / 8, samples = node->bytes_per_pixel / size;
            for (int32_t i = 0; i < (node->constant_run ? 1 : kCount); ++i) {
                const uint8_t* pixel = node->pixels() + static_cast<size_t>(i) * node->bytes_per_pixel;
                for (uint32_t k = 0; k < samples; ++k)
                    if (k < node->colour_channels || k + 1 == samples)
                        o.pixel.insert(o.pixel.end(), pixel + k * size, pixel + (k + 1) * size);
            }
            return o;
        };
        SO_CompositeBufs* out = nullptr;
        ASSERT_TRUE(composite(kCount, &out)) << trial << ": " << errors_.text;
        const Outcome seen = outcome(out);
        give_back_chain(slot(), out);
        for (auto& level : levels_) level->active.composite = kForwarded[(bits == 16 ? 2 : 0) + (subtractive ? 1 : 0)];
        ASSERT_TRUE(composite(kCount, &out)) << trial << ": " << errors_.text;
        EXPECT_TRUE(outcome(out) == seen) << "trial " << trial;
        give_back_chain(slot(), out);
    }
}

}  // namespace
