#include "numerics/checked_size.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "fit/frame_fixtures.hpp"
#include "fit/predict.hpp"
#include "numerics/matrix.hpp"

namespace zelvo {
namespace {

std::string allocation_message(void (*make)()) {
  try {
    make();
  } catch (const AllocationError& e) {
    return e.what();
  }
  return "no AllocationError";
}

TEST(CheckedSize, ProductsThatWrapAreRefused) {
  EXPECT_EQ(checked_product(3, 4, "a matrix"), 12u);
  EXPECT_EQ(checked_product(0, std::numeric_limits<std::size_t>::max(), "a matrix"), 0u);
  // 2^59 x 32 doubles wraps to 0 elements; 2^61 elements overflow the byte count.
  EXPECT_EQ(allocation_message([] { Matrix m(std::size_t{1} << 59, 32); }),
            "cannot allocate a matrix of 576460752303423488 x 32 doubles: the size overflows");
  EXPECT_EQ(allocation_message([] { Matrix m(std::size_t{1} << 61, 1); }),
            "cannot allocate a matrix of 2305843009213693952 x 1 doubles: the size overflows");
}

TEST(CheckedSize, PredictionOnAHugeStrideZeroInputFailsCleanly) {
  // Every row reads the same element (stride 0), as NumPy's as_strided allows:
  // the lpmatrix of 2^59 rows cannot exist, and must not be written into a
  // buffer sized by a wrapped product.
  const FittedGam fit = testing::re_fit();
  const double value = 2.0;
  const MatrixView x(&value, std::size_t{1} << 59, 1, 0, 0);
  EXPECT_THROW((void)predict(fit, x), AllocationError);
  EXPECT_THROW((void)evaluate_lpmatrix(fit, x), AllocationError);
  EXPECT_THROW((void)predict_ci(fit, x, 0.9, "link"), AllocationError);
  EXPECT_THROW((void)predict_diff(fit, x, MatrixView(&value, 1, 1, 0, 0), 0.9), AllocationError);
}

}  // namespace
}  // namespace zelvo
