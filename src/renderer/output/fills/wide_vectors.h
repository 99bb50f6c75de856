// The few loops of the fill writers that gain from vectors wider than the build's baseline are compiled for both,
// and the wider form is chosen once, when the library is loaded, where the machine has it. Both forms do the same
// IEEE arithmetic lane by lane (contraction into fused multiply-adds stays off), so they give the same samples.
// Elsewhere than x86-64 ELF systems the baseline form is the only one.
#pragma once

#if defined(__x86_64__) && defined(__ELF__) && defined(__GNUC__)
#define VELK_WIDE_VECTORS __attribute__((target_clones("avx2", "default")))
#else
#define VELK_WIDE_VECTORS
#endif
