// ZELVO_HOT_CLONES: marks a hot loop to be compiled twice, for the baseline
// x86-64 the library targets and for x86-64-v3 (AVX2, FMA), the clone chosen
// at load time by the CPU. Elsewhere it is empty. A given machine always
// runs the same clone, so results stay the same from run to run there.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__linux__)
#define ZELVO_HOT_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define ZELVO_HOT_CLONES
#endif
