// Matrix storage: a fill value is honoured at every size (the huge-page path
// included), and large blocks start on a huge-page boundary.
#include <gtest/gtest.h>

#include <cstdint>

#include "numerics/matrix.hpp"

namespace zelvo {
namespace {

TEST(MatrixStorage, FillHonouredAcrossTheHugePageThreshold) {
  // 100 x 100 doubles stay small; 600 x 600 (2.7 MiB) take the aligned path.
  for (std::size_t side : {std::size_t{100}, std::size_t{600}}) {
    const Matrix zeros(side, side);
    const Matrix sevens(side, side, 7.0);
    for (std::size_t e = 0; e < zeros.size(); ++e) {
      ASSERT_EQ(zeros.data()[e], 0.0) << side;
      ASSERT_EQ(sevens.data()[e], 7.0) << side;
    }
    Matrix copy = sevens;
    EXPECT_EQ(copy, sevens);
  }
  const Matrix large(600, 600, 1.0);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(large.data()) % kHugePageBytes, 0u);
}

TEST(MatrixStorage, UninitialisedHasItsShapeAndTakesWrites) {
  Matrix m = Matrix::uninitialised(700, 500);
  EXPECT_EQ(m.rows(), 700u);
  EXPECT_EQ(m.cols(), 500u);
  EXPECT_EQ(m.size(), 350000u);
  for (std::size_t e = 0; e < m.size(); ++e) m.data()[e] = static_cast<double>(e);
  EXPECT_EQ(m(699, 499), 349999.0);
  EXPECT_TRUE(Matrix::uninitialised(0, 4).empty());
}

}  // namespace
}  // namespace zelvo
