/*
 * Blends or fills 32-bit pixels, opacity in the fourth byte, eight to a 256-bit register. Each of
 * the two entry points asks for the processor's instruction set at run time and hands the span to
 * its AVX2 loop, or reports no pixels done. The loops stop at the last whole group of eight, so a
 * caller goes on from the returned count. No state outlives a call.
 */
#include "renderer/compositing/wide_copies.h"

#include "renderer/output/instruction_sets.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace velk::compositing {
namespace {

#if defined(__x86_64__) || defined(__i386__)

// x * y / 255 rounded in each 16-bit lane, for x and y of at most 255: t = x y + 128, then (t + (t >> 8)) >> 8,
// which is t * 257 >> 16 since t + (t >> 8) is a whole number.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i mul255(__m256i x, __m256i y) {
    // At most 255 * 255 + 128 = 65153, so the sum still fits an unsigned 16-bit lane.
    const __m256i t = _mm256_add_epi16(_mm256_mullo_epi16(x, y), _mm256_set1_epi16(128));
    // The high half must be the unsigned one, as t can pass 32767. For 200 and 100, t = 20128 and
    // 20128 * 257 >> 16 = 78.
    return _mm256_mulhi_epu16(t, _mm256_set1_epi16(257));
}

// A step of 0 reads only the 4 bytes of one pixel; any other step reads 32 bytes, so eight whole
// pixels must lie at `at`. Neither needs alignment.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i load_pixels(const uint8_t* at, uint32_t step) {
    if (step == 0) {
        int32_t word;
        __builtin_memcpy(&word, at, 4);
        return _mm256_set1_epi32(word);
    }
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

[[gnu::target("avx2")]] int32_t copy_eights_avx2(int32_t count, const uint8_t* source, uint32_t source_step,
                                                 const uint8_t* backdrop, uint32_t backdrop_step, uint8_t* result) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i full = _mm256_set1_epi16(255);
    const __m256i opacity_bytes = _mm256_set1_epi32(static_cast<int32_t>(0xFF000000u));
    // Each pixel's opacity into its four 16-bit lanes, two pixels to each half of a register.
    const __m256i spread = _mm256_setr_epi8(6, 7, 6, 7, 6, 7, 6, 7, 14, 15, 14, 15, 14, 15, 14, 15,  //
                                            6, 7, 6, 7, 6, 7, 6, 7, 14, 15, 14, 15, 14, 15, 14, 15);
    int32_t i = 0;
    // A count of 21 gives 16, leaving five pixels to the caller; a count below 8 gives 0.
    for (; i + 8 <= count; i += 8) {
        const __m256i s = load_pixels(source + static_cast<size_t>(i) * source_step, source_step);
        const __m256i b = load_pixels(backdrop + static_cast<size_t>(i) * backdrop_step, backdrop_step);
        // Unpacking works within each 128-bit half, so the low part holds pixels 0, 1, 4, 5 and
        // the high part 2, 3, 6, 7; the pack below works by halves too and restores their order.
        const __m256i s_low = _mm256_unpacklo_epi8(s, zero), s_high = _mm256_unpackhi_epi8(s, zero);
        const __m256i b_low = _mm256_unpacklo_epi8(b, zero), b_high = _mm256_unpackhi_epi8(b, zero);
        const __m256i a_low = _mm256_shuffle_epi8(s_low, spread), a_high = _mm256_shuffle_epi8(s_high, spread);
        // The two products are at most a and 255 - a, so their sum never passes 255 and the pack
        // clips nothing. With source 200, a = 100 and backdrop 50: 78 + 30 = 108.
        const __m256i low = _mm256_add_epi16(mul255(s_low, a_low), mul255(b_low, _mm256_sub_epi16(full, a_low)));
        const __m256i high = _mm256_add_epi16(mul255(s_high, a_high), mul255(b_high, _mm256_sub_epi16(full, a_high)));
        // Colour from the mix; the opacity full, or the backdrop's own where the source has none.
        const __m256i colour = _mm256_andnot_si256(opacity_bytes, _mm256_packus_epi16(low, high));
        // At opacity 0 the mix is already the backdrop's colour, whatever the source's colour
        // bytes, so only the opacity byte needs a choice.
        const __m256i bare = _mm256_cmpeq_epi32(_mm256_and_si256(s, opacity_bytes), zero);
        const __m256i opacity = _mm256_blendv_epi8(opacity_bytes, _mm256_and_si256(b, opacity_bytes), bare);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(result + static_cast<size_t>(i) * 4),
                            _mm256_or_si256(colour, opacity));
    }
    return i;
}

[[gnu::target("avx2")]] int32_t take_flat_eights_avx2(int32_t count, const uint8_t* flat, const uint8_t* moving,
                                                      uint8_t* result) {
    int32_t word;
    __builtin_memcpy(&word, flat, 4);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i colour = _mm256_set1_epi32(word & 0x00FFFFFF);
    // The flat opacity in the low half of each pixel's word: the products of the high halves are 0.
    const __m256i flat_alpha = _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(word) >> 24));
    int32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(moving + static_cast<size_t>(i) * 4));
        const __m256i alpha = _mm256_srli_epi32(m, 24);
        // Opacities 64 and 128 give 32.
        const __m256i opacity = mul255(alpha, flat_alpha);
        const __m256i pixel = _mm256_or_si256(colour, _mm256_slli_epi32(opacity, 24));
        // The mask tests the moving opacity, not the product: opacities 1 and 100 round to 0, yet
        // that pixel keeps the flat colour bytes.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(result + static_cast<size_t>(i) * 4),
                            _mm256_andnot_si256(_mm256_cmpeq_epi32(alpha, zero), pixel));
    }
    return i;
}

#endif

}  // namespace

int32_t copy_over_opaque_eights(int32_t count, const uint8_t* source, uint32_t source_step, const uint8_t* backdrop,
                                uint32_t backdrop_step, uint8_t* result) {
#if defined(__x86_64__) || defined(__i386__)
    // The test must come before the call, since only the functions marked for AVX2 may hold its
    // instructions.
    if (output::widest_isa() >= output::Isa::avx2) {
        return copy_eights_avx2(count, source, source_step, backdrop, backdrop_step, result);
    }
#endif
    (void)count, (void)source, (void)source_step, (void)backdrop, (void)backdrop_step, (void)result;
    return 0;
}

int32_t take_flat_colour_eights(int32_t count, const uint8_t* flat, const uint8_t* moving, uint8_t* result) {
#if defined(__x86_64__) || defined(__i386__)
    if (output::widest_isa() >= output::Isa::avx2) return take_flat_eights_avx2(count, flat, moving, result);
#endif
    (void)count, (void)flat, (void)moving, (void)result;
    return 0;
}

}  // namespace velk::compositing
