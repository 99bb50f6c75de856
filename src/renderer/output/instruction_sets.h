// The instruction sets that the writers' fast paths are built for, and the one place where the widest that this
// processor runs is chosen. Every fast path has a portable form; some have a form for the 256-bit vector
// instructions of later x86-64 processors, or for their 512-bit ones with byte permutes (AVX-512 F, BW and VBMI). A
// path without a form of its own for a set takes the widest that it has below it. Every form does the same IEEE
// arithmetic lane by lane (contraction into fused multiply-adds stays off), so all give the same samples.
#pragma once

namespace velk::output {

// Each a superset of the one before.
enum class Isa { portable, avx2, avx512 };

// The widest of them that this processor runs, asked once per process.
Isa widest_isa();

// A loop that needs no hand-written wide form, only the compiler's vectors at the wider width: `Kernel::run` is
// written once, always inlined, and compiled here for the portable set and for the 256-bit one.
#if defined(__x86_64__) || defined(__i386__)
template <class Kernel, class... Args>
[[gnu::target("avx2")]] auto run_avx2(Args... args) {
    return Kernel::run(args...);
}
#endif

template <class Kernel, class... Args>
auto run_with(Isa isa, Args... args) {
#if defined(__x86_64__) || defined(__i386__)
    if (isa >= Isa::avx2) return run_avx2<Kernel>(args...);
#endif
    (void)isa;
    return Kernel::run(args...);
}

template <class Kernel, class... Args>
auto run_widest(Args... args) {
    return run_with<Kernel>(widest_isa(), args...);
}

}  // namespace velk::output
