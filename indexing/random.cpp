// The seeded uniform generator of the lattice-basis search.
#include "indexing/random.hpp"

namespace qem::indexing {

namespace {

std::uint64_t splitmix64(std::uint64_t& x)
{
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// k must lie in 1 to 63: for 0 the right shift would be by 64 bits, which is undefined.
std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

uniform_random::uniform_random(std::uint64_t seed)
{
    std::uint64_t x = seed;
    // x advances with each call, so the four words come from different inputs and cannot all be
    // zero, a state the generator would never leave.
    for (std::uint64_t& s : s_) s = splitmix64(x);
}

std::uint64_t uniform_random::next_bits()
{
    // The result and t are taken before the state changes; the updates below depend on their
    // order.
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

float uniform_random::next() { return static_cast<float>(next_bits() >> 40) * 0x1.0p-24f; }

void uniform_random::fill(std::span<float> out)
{
    for (float& u : out) u = next();
}

}  // namespace qem::indexing
