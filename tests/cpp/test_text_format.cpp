#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>

#include "model/text_format.hpp"

namespace {

using orv::Real;

class GeneralSix : public ::testing::TestWithParam<Real> {};

// Log lines promise the digits a default text stream writes for the value as a double.
TEST_P(GeneralSix, MatchesDefaultStreamOutputOfTheDouble) {
    std::ostringstream out;
    out << static_cast<double>(GetParam());
    EXPECT_EQ(orv::format_general6(GetParam()), out.str());
}

INSTANTIATE_TEST_SUITE_P(
    Values, GeneralSix,
    ::testing::Values(2.5L, -123.4567L, 1.5e-5L, 0.0L, -0.0L, 8.0L, 100000.0L, 999999.4L, 999999.5L,
                      1234567.0L, 1e-4L, 9.99999e-5L, -1e300L, 1e-320L,
                      // Beyond the range of double: narrowed to infinity first.
                      1e4000L, -1e4000L, std::numeric_limits<Real>::quiet_NaN()));

TEST(GeneralSixText, ExamplesWrittenOut) {
    EXPECT_EQ(orv::format_general6(2.5L), "2.5");
    EXPECT_EQ(orv::format_general6(-123.4567L), "-123.457");
    EXPECT_EQ(orv::format_general6(1.5e-5L), "1.5e-05");
    EXPECT_EQ(orv::format_general6(1234567.0L), "1.23457e+06");
    EXPECT_EQ(orv::format_general6(8.0L), "8");
}

} // namespace
