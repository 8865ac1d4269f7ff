// Marks a function whose loops are compiled twice: for the AVX2 units of x86-64 processors
// (every one made since about 2013) and for the baseline instruction set. The loader picks the
// variant that the processor runs, so one binary is fast on new machines and still runs on old
// ones. Results are the same in both: floating-point contraction is off in every build.
// The thread sanitizer build has one variant: its instrumented code cannot run in the loader's
// choice of variant, which comes before the sanitizer's run-time is set up.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define QEM_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QEM_VECTOR_CLONES
#endif
