// The uniform pseudo-random numbers of the lattice-basis search: one generator, seeded with a
// fixed default so that a run (and a test) repeats exactly.
#pragma once

#include <cstdint>
#include <span>

namespace qem::indexing {

// xoshiro256** (D. Blackman and S. Vigna, "Scrambled linear pseudorandom number generators",
// ACM Trans. Math. Softw. 47 (2021) 36), its state filled from the seed by splitmix64.
class uniform_random {
public:
    static constexpr std::uint64_t default_seed = 20250119;

    explicit uniform_random(std::uint64_t seed = default_seed);

    // The next number, uniform on [0, 1): 24 random bits, so every value is a float exactly.
    float next();
    // Fills `out` with successive numbers.
    void fill(std::span<float> out);

private:
    std::uint64_t next_bits();
    std::uint64_t s_[4];
};

}  // namespace qem::indexing
