// Random numbers of the generator, reproducible to the bit: a seeded std::mt19937_64 (whose
// sequence the C++ standard fixes) with our own transformations to uniform, normal and Poisson
// variates, and a counter-based hash for values that must not depend on the order of drawing.
#pragma once

#include <cstdint>
#include <random>

namespace qem::generator {

// SplitMix64 finaliser (Steele, Lea & Flood, "Fast splittable pseudorandom number generators",
// OOPSLA 2014): a bijective mix of 64 bits.
std::uint64_t mix64(std::uint64_t x);

// A hash of a seed and up to three integers, for per-reflection and per-frame streams.
std::uint64_t hash_seed(std::uint64_t seed, std::int64_t a, std::int64_t b = 0, std::int64_t c = 0);

// Uniform on [0, 1) with 53 random bits.
inline double uniform01(std::uint64_t bits) { return static_cast<double>(bits >> 11) * 0x1.0p-53; }

// A uniform variate on [0, 1) and a standard normal one fixed by a seed, a stream tag and two
// numbers (a record and a draw within it), independent of any order of drawing.
double hashed_uniform(std::uint64_t seed, std::uint64_t tag, std::int64_t i, std::int64_t j = 0);
double hashed_normal(std::uint64_t seed, std::uint64_t tag, std::int64_t i, std::int64_t j = 0);

class random_stream {
public:
    explicit random_stream(std::uint64_t seed) : engine_(seed) {}
    double uniform() { return uniform01(engine_()); }
    // Standard normal by the Box-Muller transformation (one of each pair used).
    double normal();
    // Poisson variate of mean `mean` (>= 0): inversion by sequential search below 10,
    // Hoermann's transformed rejection (PTRS) above.
    std::int64_t poisson(double mean);
    // The same variate with exp(-mean) supplied by the caller (used below 10 only), for pixel
    // loops whose means repeat from frame to frame.
    std::int64_t poisson(double mean, double exp_minus_mean);

private:
    std::mt19937_64 engine_;
};

// log(k!) for k >= 0, exact sums below 16 and Stirling's series above (errors below 1e-14).
double log_factorial(std::int64_t k);

}  // namespace qem::generator
