// Long fills of one byte value, such as a band's white background.
#include <cstdint>
#include <cstring>

#include "renderer/output/instruction_sets.h"
#include "renderer/output/store/replicate.h"

namespace velk::output {

namespace {

// The run's first and last vectors unaligned, and between them aligned vectors four at a time; the stores overlap
// where the run's length is not a multiple of the vector.
template <class Vector>
[[gnu::always_inline]] inline void fill_vectors(unsigned char* bytes, unsigned char value, size_t total) {
    constexpr size_t kBytes = sizeof(Vector);
    constexpr size_t kWords = kBytes / 8;
    const uint64_t word = uint64_t{value} * 0x0101010101010101u;
    Vector v;
    for (size_t i = 0; i < kWords; ++i) v[i] = word;
    std::memcpy(bytes, &v, kBytes);
    std::memcpy(bytes + total - kBytes, &v, kBytes);
    unsigned char* at = bytes + (kBytes - reinterpret_cast<uintptr_t>(bytes) % kBytes);
    unsigned char* const end = bytes + total - kBytes;
    for (; at + 4 * kBytes <= end; at += 4 * kBytes) {
        auto* aligned = static_cast<unsigned char*>(__builtin_assume_aligned(at, kBytes));
        for (size_t i = 0; i < 4; ++i) std::memcpy(aligned + i * kBytes, &v, kBytes);
    }
    for (; at < end; at += kBytes) std::memcpy(at, &v, kBytes);
}

using Vector16 = uint64_t __attribute__((vector_size(16)));

#if defined(__x86_64__) || defined(__i386__)
using Vector32 = uint64_t __attribute__((vector_size(32)));

[[gnu::target("avx2")]] void fill_avx2(unsigned char* bytes, unsigned char value, size_t total) {
    fill_vectors<Vector32>(bytes, value, total);
}
#endif

}  // namespace

namespace replication {

void fill_long_with(Isa isa, unsigned char* bytes, unsigned char value, size_t total) {
#if defined(__x86_64__) || defined(__i386__)
    if (isa >= Isa::avx2) {
        fill_avx2(bytes, value, total);
        return;
    }
#endif
    (void)isa;
    fill_vectors<Vector16>(bytes, value, total);
}

void fill_long(unsigned char* bytes, unsigned char value, size_t total) {
    fill_long_with(widest_isa(), bytes, value, total);
}

}  // namespace replication

}  // namespace velk::output
