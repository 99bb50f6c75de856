#include "renderer/output/instruction_sets.h"

namespace velk::output {

Isa widest_isa() {
#if defined(__x86_64__) || defined(__i386__)
    // Asked once; the answer does not change while the process runs.
    static const Isa widest = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                      __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx2")
                                  ? Isa::avx512
                              : __builtin_cpu_supports("avx2") ? Isa::avx2
                                                               : Isa::portable;
    return widest;
#else
    return Isa::portable;
#endif
}

}  // namespace velk::output
