// Free-format integers and reals: Fortran exponent letters, and tokens that are no number.
#include "toolkit/number_tokens.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace qem::toolkit {
namespace {

// Tokens go through parse_real_token and parse_int_token; the returned flag is checked first, and
// the value where a token is accepted.
TEST(NumberTokens, IntegersAndReals)
{
    float f;
    std::int32_t i;
    struct {
        const char* tok;
        bool ok;
        double v;
    } reals[] = {{"1", true, 1},         {"1.5", true, 1.5}, {"-.5", true, -0.5}, {"1e3", true, 1000},
                 {"2.5D-1", true, 0.25}, {"+7.", true, 7},   {"abc", false, 0},   {"1.2.3", false, 0},
                 {"1e", false, 0},       {"NY=", false, 0},  {"1e99", false, 0},  {"-", false, 0}};
    // "1e99" is refused although a double holds it, because the target is a float.
    for (const auto& c : reals) {
        EXPECT_EQ(parse_real_token(c.tok, f), c.ok) << c.tok;
        if (c.ok) {
            EXPECT_FLOAT_EQ(f, static_cast<float>(c.v)) << c.tok;
        }
    }
    EXPECT_TRUE(parse_int_token("-42", i));
    EXPECT_EQ(i, -42);
    EXPECT_TRUE(parse_int_token("+7", i));
    // Digits at the front are not enough: the ".0" makes the token no integer. The next one
    // exceeds 32 bits.
    EXPECT_FALSE(parse_int_token("1.0", i));
    EXPECT_FALSE(parse_int_token("99999999999", i));
}

}  // namespace
}  // namespace qem::toolkit
