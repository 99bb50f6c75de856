#include "renderer/output/stack/stack_writers.h"

#include <cstring>
#include <type_traits>
#include <utility>

#include "renderer/output/instruction_sets.h"
#include "renderer/output/store/deal.h"
#include "renderer/output/store/store.h"
#include "revorav/support/numeric.h"

namespace velk::output {
namespace {

constexpr bool is_named(StackKind kind) {
    return kind < StackKind::nch_add;
}

constexpr Named named_of(StackKind kind) {
    return static_cast<Named>(static_cast<int>(kind));
}

template <class T>
void fold_in_place(SO_CompositeBufs& node, int32_t pixels, bool subtractive) {
    const int step = node.bytes_per_pixel / static_cast<int>(sizeof(T));
    T* pixel = reinterpret_cast<T*>(node.pixels());
    for (int32_t i = 0; i < pixels; ++i, pixel += step) {
        const uint32_t a = node.has_opacity() ? pixel[step - 1] : kFull<T>;
        for (int c = 0; c < node.colour_channels; ++c) pixel[c] = static_cast<T>(fold<T>(pixel[c], a, subtractive));
    }
}

// The n-channel conversions. `components` are the output's; with `opacity` the last of them is the opacity.
template <class T>
void convert_n_channel(const T* pixel, const SO_CompositeBufs& node, bool subtractive_stack, bool subtractive_output,
                       bool opacity, int components, T* out) {
    constexpr uint32_t F = kFull<T>;
    const int colours = components - (opacity ? 1 : 0);
    const uint32_t fill = subtractive_output ? 0 : F;
    int written = 0;
    auto put = [&](uint32_t v) {
        if (written < colours) out[written++] = static_cast<T>(v);
    };
    if (subtractive_stack == subtractive_output) {
        // The stored samples in order, as many as the stack holds and the output takes.
        int k = node.colour_channels + (node.has_opacity() ? 1 : 0);
        if (k > components) k = components;
        if (opacity) --k;
        for (int i = 0; i < k; ++i) put(pixel[i]);
    } else if (subtractive_output) {
        const uint32_t c = F - pixel[0], m = F - pixel[1], y = F - pixel[2];
        const uint32_t k = c < m ? (c < y ? c : y) : (m < y ? m : y);
        for (uint32_t v : {c - k, m - k, y - k, k}) put(v);
    } else {
        for (int i = 0; i < 3; ++i) put(additive_of<T>(pixel[i], pixel[3]));
    }
    while (written < colours) out[written++] = static_cast<T>(fill);
    if (opacity) {
        const int last = node.bytes_per_pixel / static_cast<int>(sizeof(T)) - 1;
        out[colours] = static_cast<T>(node.has_opacity() ? pixel[last] : F);
    }
}

// A run from a stack of the output's own model and channels, unfolded: its colour samples copied, which is what
// converting a pixel to its own model and channels gives, in the widest instruction set. False, with nothing
// written, where that is not the conversion or no copy fits.
template <class T, StackKind K, bool Fold, bool SubtractiveStack>
[[gnu::noinline]] bool copy_own_colours(const SO_CompositeBufs& node, const Run<T>& run, int32_t pixels) {
    constexpr bool kOwnModel = (K == StackKind::cmyk && SubtractiveStack) || (K == StackKind::rgb && !SubtractiveStack);
    if constexpr (Fold || !kOwnModel) {
        return false;
    } else {
        constexpr int kChannels = samples_of(named_of(K));
        if (node.colour_channels != kChannels || run.step != kChannels || run.opacity) return false;
        const int from = node.bytes_per_pixel / static_cast<int>(sizeof(T));
        T* to = reinterpret_cast<T*>(run.first);
        const T* source = reinterpret_cast<const T*>(node.pixels());
        switch (from) {
            case 4: run_widest<StridedSamples<T, kChannels, 4>>(to, source, pixels); return true;
            case 8: run_widest<StridedSamples<T, kChannels, 8>>(to, source, pixels); return true;
            default: return false;
        }
    }
}

// A constant run of a named layout, written straight: its one pixel folded and converted in registers and filled
// over the run at once, where the store lands it in pixels of exactly its samples; otherwise put and replicated as
// the pixel-by-pixel path would. The node's pixel is left unfolded. A pixel of one word filled straight is noted in
// `filled`, for the spans after this one that show the same result.
template <class T, StackKind K, bool Fold, bool SubtractiveStack>
void write_constant(const SO_CompositeBufs* node, const Store<T>& store, SO_FilledPixel& filled) {
    Colour colour = read_stack_pixel(reinterpret_cast<const T*>(node->pixels()), *node, SubtractiveStack);
    if constexpr (Fold) {
        // The samples that folding the node would change: its colour channels, of those read.
        const int read = node->colour_channels == 1 ? 1 : (SubtractiveStack ? 4 : 3);
        for (int i = 0; i < read && i < node->colour_channels; ++i) {
            colour.v[i] = fold<T>(colour.v[i], colour.a, SubtractiveStack);
        }
    }
    const auto samples = convert<T, named_of(K)>(colour);
    if (store.fill_with(samples)) {
        if constexpr (sizeof(samples) <= sizeof(filled.bytes)) {
            std::memcpy(filled.bytes, samples.data(), sizeof(samples));
            filled.size = sizeof(samples);
        }
        return;
    }
    store.run().put(0, samples);
    store.commit_constant();
}

template <class T, StackKind K, bool Fold, bool SubtractiveStack>
bool write_stack(SO_RenderSlot* slot, SO_CompositeBufs* node, int32_t x, int32_t count, const SO_OutBufs* out,
                 bool packed) {
    SO_Inst* instance = slot->instance;
    constexpr bool kNamed = is_named(K);
    constexpr bool kOpacity =
        kNamed ? has_opacity(named_of(K)) : (K == StackKind::nch_add_op || K == StackKind::nch_sub_op);
    const int components = kNamed ? samples_of(named_of(K)) : static_cast<int>(instance->output_components);
    if (components <= 0 || components > 64) return false;
    const Layout layout{components - (kOpacity ? 1 : 0), kOpacity};
    const Screen screen{node->tags(), node->digireg(), node->tag_constant, node->digireg_constant, false};
    Store<T> store(*slot, *out, layout, x, count, packed ? &screen : nullptr);
    if (!store.ok()) return false;

    const SO_RenderTicket& ticket = *instance->ticket;
    if constexpr (kNamed) {
        if (!packed && node->constant_run && count > 0 && !ticket.post_render_convert) {
            write_constant<T, K, Fold, SubtractiveStack>(node, store, slot->filled);
            return true;
        }
    }
    const int32_t pixels = node->constant_run ? (count > 0 ? 1 : 0) : count;
    if constexpr (Fold) fold_in_place<T>(*node, pixels, SubtractiveStack);
    const Run<T>& run = store.run();
    if (ticket.post_render_convert) {
        SOUT_post_render_convert(instance, node->pixels(), run.first, pixels, node->tags(), node->tag_constant);
    } else if (copy_own_colours<T, K, Fold, SubtractiveStack>(*node, run, pixels)) {
        // Straight to the buffer, or staged for the packer, by whole vectors.
    } else {
        const int step = node->bytes_per_pixel / static_cast<int>(sizeof(T));
        const T* pixel = reinterpret_cast<const T*>(node->pixels());
        if constexpr (kNamed) {
            // A pixel of four samples that repeats the one before converts as it did, and is only put again.
            using Word = std::conditional_t<sizeof(T) == 1, uint32_t, uint64_t>;
            const bool whole_words = node->bytes_per_pixel == sizeof(Word);
            Word last = 0;
            decltype(convert<T, named_of(K)>(Colour{})) converted{};
            for (int32_t i = 0; i < pixels; ++i, pixel += step) {
                bool repeats = false;
                if (whole_words) {
                    const Word now = revorav::load<Word>(pixel);
                    repeats = i > 0 && now == last;
                    last = now;
                }
                if (!repeats) converted = convert<T, named_of(K)>(read_stack_pixel(pixel, *node, SubtractiveStack));
                run.put(i, converted);
            }
        } else {
            for (int32_t i = 0; i < pixels; ++i, pixel += step) {
                T samples[64];
                constexpr bool kSubtractiveOutput = K == StackKind::nch_sub || K == StackKind::nch_sub_op;
                convert_n_channel(pixel, *node, SubtractiveStack, kSubtractiveOutput, kOpacity, components, samples);
                run.put_samples(i, samples);
            }
        }
    }
    if (node->constant_run) {
        store.commit_constant();
    } else {
        store.commit();
    }
    return true;
}

// A member of a depth class: 8 and 16 bits write at their depth, the packed classes at the render depth.
template <int DepthClass, StackKind K, bool Fold, bool SubtractiveStack>
bool stack_member(SO_RenderSlot* slot, SO_CompositeBufs* node, int32_t x, int32_t count, const SO_OutBufs* out) {
    if constexpr (DepthClass == SO_DEPTH_8) {
        return write_stack<uint8_t, K, Fold, SubtractiveStack>(slot, node, x, count, out, false);
    } else if constexpr (DepthClass == SO_DEPTH_16) {
        return write_stack<uint16_t, K, Fold, SubtractiveStack>(slot, node, x, count, out, false);
    } else {
        if (slot->instance->ticket->render_format.bits <= 8) {
            return write_stack<uint8_t, K, Fold, SubtractiveStack>(slot, node, x, count, out, true);
        }
        return write_stack<uint16_t, K, Fold, SubtractiveStack>(slot, node, x, count, out, true);
    }
}

struct StackCell {
    bool filled;
    StackKind kind;
    bool fold;
};

// The fill rule of each half of a depth class: by output model, channel count, opacity and fold.
constexpr StackCell stack_cell(bool subtractive, int channels, bool opacity, bool fold) {
    if (fold && opacity) return {false, StackKind::alpha, false};
    auto cell = [fold](StackKind kind) { return StackCell{true, kind, fold}; };
    const StackKind nch = subtractive ? (opacity ? StackKind::nch_sub_op : StackKind::nch_sub)
                                      : (opacity ? StackKind::nch_add_op : StackKind::nch_add);
    switch (channels) {
        case 0: return opacity && !subtractive && !fold ? cell(StackKind::alpha) : StackCell{false, {}, false};
        case 1:
            if (subtractive) return opacity ? StackCell{false, {}, false} : cell(StackKind::d);
            return cell(opacity ? StackKind::la : StackKind::l);
        case 3: return subtractive ? cell(nch) : cell(opacity ? StackKind::rgba : StackKind::rgb);
        case 4: return subtractive ? cell(opacity ? StackKind::cmyka : StackKind::cmyk) : cell(nch);
        default: return cell(nch);
    }
}

template <size_t I>
constexpr SOUT_StackOutputFn stack_entry() {
    constexpr int kClass = static_cast<int>(I / 128);
    constexpr bool kSubtractiveStack = (I & 64) != 0;
    constexpr StackCell kCell = stack_cell((I & 16) != 0, static_cast<int>((I >> 1) & 7), (I & 1) != 0, (I & 32) != 0);
    if constexpr (!kCell.filled) {
        return nullptr;
    } else {
        return &stack_member<kClass, kCell.kind, kCell.fold, kSubtractiveStack>;
    }
}

template <size_t... I>
constexpr std::array<SOUT_StackOutputFn, sizeof...(I)> make_stack_table(std::index_sequence<I...>) {
    return {stack_entry<I>()...};
}

}  // namespace
}  // namespace velk::output

using namespace velk::output;

const std::array<SOUT_StackOutputFn, 640> SOUT_output_from_stack = make_stack_table(std::make_index_sequence<640>());
