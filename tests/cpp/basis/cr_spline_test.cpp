#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "basis/cr_spline.hpp"
#include "numerics/linalg.hpp"

namespace zelvo {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- cr_knots / check_knots ----

struct KnotCase {
  std::string name;
  Vector column;
  std::size_t k;
  Vector expected;
};

class CrKnotsPlacement : public ::testing::TestWithParam<KnotCase> {};

TEST_P(CrKnotsPlacement, PlacesKnots) {
  const KnotCase& c = GetParam();
  auto knots = cr_knots(c.column, c.k);
  ASSERT_TRUE(knots.ok()) << knots.error().message();
  ASSERT_EQ(knots.value().size(), c.expected.size());
  for (std::size_t j = 0; j < c.expected.size(); ++j) {
    // Position arithmetic rounds at the level of the data: 4 ulps of the range.
    EXPECT_NEAR(knots.value()[j], c.expected[j], 4e-16 * std::fabs(c.expected.back())) << "knot " << j;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CrKnotsPlacement,
    ::testing::Values(
        KnotCase{"exactly_k_distinct_values_are_the_knots", {5, 1, 3, 2, 4, 3, 1}, 5, {1, 2, 3, 4, 5}},
        KnotCase{"more_values_interpolate_along_distinct", {0, 1, 2, 3, 4, 5, 6, 8, 9, 10}, 4, {0, 3, 6, 10}},
        KnotCase{"fractional_positions", {0, 1, 2, 4}, 3, {0, 1.5, 4}},
        KnotCase{"empty_column_spans_unit_interval", {}, 5, {0, 0.25, 0.5, 0.75, 1}},
        KnotCase{"within_tolerance_is_one_value", {0.0, 1e-13, 1.0, 2.0}, 3, {0, 1, 2}},
        KnotCase{"beyond_tolerance_is_two_values", {0.0, 2e-12, 1.0}, 3, {0, 2e-12, 1}},
        // Compared with the last kept value: 0 kept, 0.6e-12 merged, 1.2e-12 kept,
        // 1.8e-12 merged, 2.4e-12 kept. Chaining raw neighbours would merge all five.
        KnotCase{"tolerance_against_last_kept", {1.8e-12, 0.0, 1.2e-12, 0.6e-12, 2.4e-12}, 3, {0, 1.2e-12, 2.4e-12}}),
    [](const auto& info) { return info.param.name; });

TEST(CrKnots, ReadsStridedColumnWithoutModifyingIt) {
  const double data[] = {3, 99, 1, 99, 2, 99, 5, 99};
  auto knots = cr_knots(VectorView(data, 4, 2), 3);
  ASSERT_TRUE(knots.ok());
  EXPECT_EQ(knots.value(), (Vector{1, 2.5, 5}));
  EXPECT_EQ(data[0], 3);
}

// Knots by a plain comparison sort, collapse and placement: the reference
// the sorted-keys route must reproduce bit for bit.
Vector reference_knots(Vector v, std::size_t k) {
  std::sort(v.begin(), v.end());
  Vector u;
  for (double x : v)
    if (u.empty() || std::fabs(x - u.back()) > 1e-12) u.push_back(x);
  Vector knots(k);
  if (u.size() < k) {
    const double start = u.empty() ? 0.0 : u.front(), end = u.empty() ? 1.0 : u.back();
    for (std::size_t j = 0; j < k; ++j) knots[j] = static_cast<double>(j) * ((end - start) / (k - 1.0)) + start;
    return knots;
  }
  const std::size_t m = u.size();
  for (std::size_t j = 0; j < k; ++j) {
    const double pos = (static_cast<double>(j) / static_cast<double>(k - 1)) * static_cast<double>(m - 1);
    const auto i = static_cast<std::size_t>(std::floor(pos));
    knots[j] = i < m - 1 ? (1.0 - (pos - i)) * u[i] + (pos - i) * u[i + 1] : u[m - 1];
  }
  return knots;
}

// Zeros compare by value: the comparison sort leaves -0.0 and 0.0 in
// whatever order it meets them.
void expect_same_knots(const Vector& got, const Vector& want, const std::string& label) {
  ASSERT_EQ(got.size(), want.size()) << label;
  for (std::size_t j = 0; j < want.size(); ++j) {
    if (want[j] == 0.0) EXPECT_EQ(got[j], 0.0) << label << " knot " << j;
    else EXPECT_EQ(std::bit_cast<std::uint64_t>(got[j]), std::bit_cast<std::uint64_t>(want[j])) << label << " knot " << j;
  }
}

TEST(CrKnots, LargeColumnsMatchComparisonSortBitForBit) {
  std::mt19937_64 gen(5);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_int_distribution<int> pick(0, 6);
  const std::size_t n = 5000;
  std::vector<std::pair<std::string, Vector>> columns(6, {"", Vector(n)});
  const double specials[] = {-0.0, 0.0, 1e-300, -5e-324, 2.0, 2.0 + 4e-16, -1e-13};
  for (std::size_t r = 0; r < n; ++r) {
    const double z = normal(gen);
    columns[0].second[r] = z;                                     // mixed signs, all distinct
    columns[1].second[r] = std::round(z * 20.0) / 20.0;           // heavy ties
    columns[2].second[r] = pick(gen) < 4 ? specials[pick(gen)] : z;  // signed zeros, subnormals, near-duplicates
    columns[3].second[r] = z * 1e250;                             // extreme exponents
    columns[4].second[r] = std::floor(r / 1000.0) + z * 1e-13;    // five clusters inside the tolerance
    columns[5].second[r] = -std::exp(z);                          // negative only
  }
  const char* names[] = {"normal", "ties", "specials", "huge", "clusters", "negative"};
  for (std::size_t c = 0; c < columns.size(); ++c) {
    for (std::size_t k : {3u, 10u, 37u}) {
      auto knots = cr_knots(columns[c].second, k);
      const Vector want = reference_knots(columns[c].second, k);
      if (!knots.ok()) {
        // Refused for the data (fewer distinct values than k, or values too
        // large for the penalty), or where the reference knots are not
        // increasing either.
        const std::string& message = knots.error().message();
        const bool refused_for_data = message.rfind("k=", 0) == 0 || message.rfind("a smooth", 0) == 0;
        EXPECT_TRUE(refused_for_data || !check_knots(want).ok()) << names[c] << " k " << k << ": " << message;
        continue;
      }
      expect_same_knots(knots.value(), want, std::string(names[c]) + " k " + std::to_string(k));
    }
  }
}

// Knots depend on the sorted values only: the row order (signed zeros
// included) does not matter, and sorted blocks merged give the knots of the
// whole column.
TEST(CrKnots, RowOrderAndBlockwiseSortingDoNotChangeKnots) {
  std::mt19937_64 gen(9);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  Vector column(3000);
  for (std::size_t r = 0; r < column.size(); ++r) column[r] = r % 5 == 0 ? (r % 2 ? -0.0 : 0.0) : unit(gen);
  const Vector whole = cr_knots(column, 10).value();
  Vector shuffled = column;
  std::shuffle(shuffled.begin(), shuffled.end(), gen);
  const Vector again = cr_knots(shuffled, 10).value();
  for (std::size_t j = 0; j < whole.size(); ++j)
    EXPECT_EQ(std::bit_cast<std::uint64_t>(again[j]), std::bit_cast<std::uint64_t>(whole[j])) << j;

  const Vector first = sorted_values(VectorView(column.data(), 1000));
  const Vector rest = sorted_values(VectorView(column.data() + 1000, 2000));
  Vector merged(column.size());
  std::merge(first.begin(), first.end(), rest.begin(), rest.end(), merged.begin(),
             [](double a, double b) { return a < b || (a == b && std::signbit(a) && !std::signbit(b)); });
  EXPECT_EQ(cr_knots_from_distinct(distinct_sorted(merged), 10).value(), whole);
}

struct KnotErrorCase {
  std::string name;
  Vector column;
  std::size_t k;
  std::string message;
};

constexpr const char* kTooFewForASmooth1 =
    "a smooth needs a covariate with at least 3 distinct values; this one has 1 distinct value (values closer than "
    "1e-12 count as one): use it as a linear or factor term, or rescale it if its values differ by less than 1e-12";

class CrKnotsErrors : public ::testing::TestWithParam<KnotErrorCase> {};

TEST_P(CrKnotsErrors, ReportsMessage) {
  const KnotErrorCase& c = GetParam();
  auto knots = cr_knots(c.column, c.k);
  ASSERT_FALSE(knots.ok());
  EXPECT_EQ(knots.error().kind(), ZelvoError::Kind::InvalidParameter);
  EXPECT_EQ(knots.error().message(), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CrKnotsErrors,
    ::testing::Values(KnotErrorCase{"k2", {1, 2, 3, 4}, 2, "CR spline needs k ≥ 3 (got 2)"},
                      KnotErrorCase{"k0_whatever_the_data", {1, 1}, 0, "CR spline needs k ≥ 3 (got 0)"},
                      KnotErrorCase{"constant_column", Vector(20, 4.0), 10, kTooFewForASmooth1},
                      KnotErrorCase{"more_knots_than_distinct_values", {2, 6, 2, 3, 6}, 5,
                                    "k=5 is more than the 3 distinct values of the covariate (values closer than "
                                    "1e-12 count as one): use k=3 or less"},
                      KnotErrorCase{"values_within_tolerance", {1e-300, 2e-300, 3e-300, 4e-300}, 3, kTooFewForASmooth1},
                      KnotErrorCase{"nan_in_column", {1, 2, kNaN, 3, 4}, 3, "CR spline knots must be strictly increasing"},
                      KnotErrorCase{"inf_in_column", {1, 2, INFINITY, 3, 4}, 3, "CR spline knots must be finite"},
                      KnotErrorCase{"minus_inf_few_values", {-INFINITY, 2}, 5,
                                    "a smooth needs a covariate with at least 3 distinct values; this one has 2 "
                                    "distinct values (values closer than 1e-12 count as one): use it as a linear or "
                                    "factor term, or rescale it if its values differ by less than 1e-12"}),
    [](const auto& info) { return info.param.name; });

TEST(CheckKnots, RejectsShortAndNonIncreasing) {
  EXPECT_TRUE(check_knots(Vector{0, 1, 2}).ok());
  EXPECT_EQ(check_knots(Vector{0, 1}).error().message(), "CR spline needs k ≥ 3 (got 2)");
  for (const Vector& bad : {Vector{0, 1, 1}, Vector{0, 2, 1}, Vector{0, kNaN, 2}, Vector{kNaN, 1, 2}}) {
    EXPECT_EQ(check_knots(bad).error().message(), "CR spline knots must be strictly increasing");
  }
  EXPECT_EQ(check_knots(Vector{-INFINITY, 0, 1}).error().message(), "CR spline knots must be finite");
}

// ---- independent natural cubic spline ----

// Natural cubic spline through (knots, y) in the second-derivative form:
// unknown M_j = s''(knot_j), M_0 = M_{k-1} = 0, first-derivative continuity
// at the inner knots, solved densely by LU. Shares nothing with the basis code.
struct NaturalSpline {
  Vector knots, y, m;

  NaturalSpline(const Vector& kn, const Vector& values) : knots(kn), y(values), m(kn.size(), 0.0) {
    const std::size_t k = kn.size(), inner = k - 2;
    Matrix a(inner, inner, 0.0);
    Vector rhs(inner);
    for (std::size_t r = 0; r < inner; ++r) {
      const std::size_t j = r + 1;
      const double h0 = kn[j] - kn[j - 1], h1 = kn[j + 1] - kn[j];
      if (r > 0) a(r, r - 1) = h0;
      a(r, r) = 2 * (h0 + h1);
      if (r + 1 < inner) a(r, r + 1) = h1;
      rhs[r] = 6 * ((y[j + 1] - y[j]) / h1 - (y[j] - y[j - 1]) / h0);
    }
    const Vector inner_m = lu_solve(a, rhs).value();
    for (std::size_t r = 0; r < inner; ++r) m[r + 1] = inner_m[r];
  }

  double slope_left() const {
    const double h = knots[1] - knots[0];
    return (y[1] - y[0]) / h - h * (2 * m[0] + m[1]) / 6;
  }
  double slope_right() const {
    const std::size_t k = knots.size();
    const double h = knots[k - 1] - knots[k - 2];
    return (y[k - 1] - y[k - 2]) / h + h * (m[k - 2] + 2 * m[k - 1]) / 6;
  }
  double operator()(double x) const {
    const std::size_t k = knots.size();
    if (x < knots[0]) return y[0] + slope_left() * (x - knots[0]);
    if (x > knots[k - 1]) return y[k - 1] + slope_right() * (x - knots[k - 1]);
    std::size_t j = 0;
    while (j + 2 < k && x > knots[j + 1]) ++j;
    const double h = knots[j + 1] - knots[j], l = knots[j + 1] - x, r = x - knots[j];
    return m[j] * l * l * l / (6 * h) + m[j + 1] * r * r * r / (6 * h) + (y[j] / h - m[j] * h / 6) * l +
           (y[j + 1] / h - m[j + 1] * h / 6) * r;
  }
};

Vector uneven_knots(std::size_t k, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> gap(0.2, 2.0);
  Vector knots(k);
  knots[0] = -1.3;
  for (std::size_t j = 1; j < k; ++j) knots[j] = knots[j - 1] + gap(rng);
  return knots;
}

Vector unit(std::size_t k, std::size_t i) {
  Vector e(k, 0.0);
  e[i] = 1.0;
  return e;
}

class CrBasisAgainstDenseSpline : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CrBasisAgainstDenseSpline, MatchesCardinalSplinesInsideAndOutside) {
  const std::size_t k = GetParam();
  const unsigned seed = 11 + static_cast<unsigned>(k);
  const Vector knots = uneven_knots(k, seed);
  const double span = knots.back() - knots.front();
  Vector x;
  for (std::size_t r = 0; r <= 400; ++r) x.push_back(knots.front() - 0.3 * span + 1.6 * span * r / 400.0);
  x.insert(x.end(), knots.begin(), knots.end());
  const Matrix basis = cr_basis(knots, x);
  double worst = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    const NaturalSpline s(knots, unit(k, i));
    for (std::size_t r = 0; r < x.size(); ++r) worst = std::max(worst, std::fabs(basis(r, i) - s(x[r])));
  }
  // Both routes solve a well-conditioned (diagonally dominant) system; values are O(1).
  EXPECT_LT(worst, 1e-13) << "k " << k << " seed " << seed;
  RecordProperty("max_abs_discrepancy", std::to_string(worst));
  std::printf("[cr_basis vs dense natural spline] k=%zu max |diff| = %.3g\n", k, worst);
}

// The local form u' V[bin] rebuilds every row, inside the knots, at them and
// outside; u is a partition of unity (in [0, 1] inside the knots).
TEST_P(CrBasisAgainstDenseSpline, LocalFormRebuildsRows) {
  const std::size_t k = GetParam();
  const Vector knots = uneven_knots(k, 5 + static_cast<unsigned>(k));
  const double span = knots.back() - knots.front();
  Vector x;
  for (std::size_t r = 0; r <= 200; ++r) x.push_back(knots.front() - 0.3 * span + 1.6 * span * r / 200.0);
  x.insert(x.end(), knots.begin(), knots.end());
  const CrBasisTable table(knots);
  ASSERT_EQ(table.num_local_bins(), k + 1);
  std::vector<double> row(k), v(4 * k);
  double worst = 0.0;
  for (double xi : x) {
    double u[4];
    const std::size_t bin = table.local_row(xi, u);
    const bool inside = xi >= knots.front() && xi <= knots.back();
    EXPECT_EQ(bin == 0 || bin == k, !inside) << "x " << xi << " bin " << bin;
    EXPECT_NEAR(u[0] + u[1] + u[2] + u[3], 1.0, 1e-15 * (1.0 + std::fabs(u[1]))) << "x " << xi;
    if (inside)
      for (double c : u) EXPECT_TRUE(c >= 0.0 && c <= 1.0) << "x " << xi;
    table.local_bin_matrix(bin, v.data());
    table.eval_row(xi, row.data());
    for (std::size_t i = 0; i < k; ++i) {
      const double local = u[0] * v[i] + u[1] * v[k + i] + u[2] * v[2 * k + i] + u[3] * v[3 * k + i];
      worst = std::max(worst, std::fabs(local - row[i]) / (1.0 + std::fabs(xi - knots.front())));
    }
  }
  // Values O(1) (growing linearly outside): a few roundings of each route.
  EXPECT_LT(worst, 1e-14) << "k " << k;
}

INSTANTIATE_TEST_SUITE_P(Sizes, CrBasisAgainstDenseSpline, ::testing::Values(3, 4, 7, 12, 25));

TEST(CrBasis, UnitRowsAtKnotsRowsSumToOneAndNaN) {
  const Vector knots = uneven_knots(8, 3);
  const Matrix at_knots = cr_basis(knots, knots);
  for (std::size_t r = 0; r < 8; ++r)
    for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR(at_knots(r, i), r == i ? 1.0 : 0.0, 1e-14) << r << "," << i;
  const Vector x = {-50.0, knots[0] - 1e-9, 0.123, knots[7], 1e3};
  const Matrix b = cr_basis(knots, x);
  for (std::size_t r = 0; r < x.size(); ++r) {
    double sum = 0.0;
    for (std::size_t i = 0; i < 8; ++i) sum += b(r, i);
    EXPECT_NEAR(sum, 1.0, 1e-12 * (1 + std::fabs(x[r]))) << "x " << x[r];
  }
  const Matrix nan_row = cr_basis(knots, Vector{kNaN});
  for (std::size_t i = 0; i < 8; ++i) EXPECT_TRUE(std::isnan(nan_row(0, i)));
  EXPECT_EQ(cr_basis(knots, Vector{}).rows(), 0u);
}

TEST(CrBasis, LinearBeyondEndsWithContinuousSlope) {
  const Vector knots = uneven_knots(6, 5);
  const double h = 1e-5;
  for (double end : {knots.front(), knots.back()}) {
    const Matrix b = cr_basis(knots, Vector{end - 2 * h, end - h, end, end + h, end + 2 * h});
    for (std::size_t i = 0; i < 6; ++i) {
      const double slope_in = (b(2, i) - b(1, i)) / h, slope_out = (b(3, i) - b(2, i)) / h;
      EXPECT_NEAR(slope_in, slope_out, 1e-4) << "end " << end << " fn " << i;
      // The second difference vanishes on both sides (natural end, linear continuation).
      EXPECT_NEAR((b(0, i) - 2 * b(1, i) + b(2, i)) / (h * h), 0.0, 5e-3);
      EXPECT_NEAR((b(2, i) - 2 * b(3, i) + b(4, i)) / (h * h), 0.0, 5e-3);
    }
  }
}

// ---- cr_penalty ----

// Exact integral of s_i'' s_j'' from the independent spline: each s'' is
// piecewise linear through its M values, and the integral of a product of
// two linear pieces over length h is h/6 (2 a0 b0 + a0 b1 + a1 b0 + 2 a1 b1).
Matrix penalty_from_dense_splines(const Vector& knots) {
  const std::size_t k = knots.size();
  std::vector<Vector> m;
  for (std::size_t i = 0; i < k; ++i) m.push_back(NaturalSpline(knots, unit(k, i)).m);
  Matrix s(k, k, 0.0);
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < k; ++j)
      for (std::size_t q = 0; q + 1 < k; ++q) {
        const double h = knots[q + 1] - knots[q];
        s(i, j) += h / 6 * (2 * m[i][q] * m[j][q] + m[i][q] * m[j][q + 1] + m[i][q + 1] * m[j][q] +
                            2 * m[i][q + 1] * m[j][q + 1]);
      }
  return s;
}

// Three-point Gauss-Legendre on each interval of second derivatives taken by
// central differences of cr_basis itself: ties the penalty to the basis.
Matrix penalty_by_quadrature(const Vector& knots) {
  const std::size_t k = knots.size();
  const double nodes[3] = {-std::sqrt(0.6), 0.0, std::sqrt(0.6)};
  const double weights[3] = {5.0 / 9, 8.0 / 9, 5.0 / 9};
  const double step = 1e-4;
  Matrix s(k, k, 0.0);
  for (std::size_t q = 0; q + 1 < k; ++q) {
    const double mid = 0.5 * (knots[q] + knots[q + 1]), half = 0.5 * (knots[q + 1] - knots[q]);
    for (int g = 0; g < 3; ++g) {
      const double x = mid + half * nodes[g];
      const Matrix b = cr_basis(knots, Vector{x - step, x, x + step});
      Vector d2(k);
      for (std::size_t i = 0; i < k; ++i) d2[i] = (b(0, i) - 2 * b(1, i) + b(2, i)) / (step * step);
      for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = 0; j < k; ++j) s(i, j) += weights[g] * half * d2[i] * d2[j];
    }
  }
  return s;
}

double max_abs(const Matrix& m) {
  double best = 0.0;
  for (double v : m.storage()) best = std::max(best, std::fabs(v));
  return best;
}

TEST(CrPenalty, EqualsIntegratedSquaredSecondDerivative) {
  for (std::size_t k : {3u, 5u, 10u, 20u}) {
    const unsigned seed = 29 + static_cast<unsigned>(k);
    const Vector knots = uneven_knots(k, seed);
    const Matrix s = cr_penalty(knots);
    const Matrix exact = penalty_from_dense_splines(knots);
    const Matrix quad = penalty_by_quadrature(knots);
    double worst_exact = 0.0, worst_quad = 0.0;
    for (std::size_t e = 0; e < s.size(); ++e) {
      worst_exact = std::max(worst_exact, std::fabs(s.storage()[e] - exact.storage()[e]));
      worst_quad = std::max(worst_quad, std::fabs(s.storage()[e] - quad.storage()[e]));
    }
    const double scale = max_abs(exact);
    EXPECT_LT(worst_exact, 1e-13 * scale) << "k " << k << " seed " << seed;
    // Central second differences with step 1e-4 lose ~eps/step^2 = 2e-8 per value.
    EXPECT_LT(worst_quad, 1e-5 * scale) << "k " << k << " seed " << seed;
    std::printf("[cr_penalty] k=%zu |S| = %.3g, max |diff| exact-route %.3g, quadrature-route %.3g\n", k, scale,
                worst_exact, worst_quad);
  }
}

TEST(CrPenalty, SymmetricRankKMinus2AndBlindToLines) {
  const Vector knots = uneven_knots(9, 41);
  const Matrix s = cr_penalty(knots);
  for (std::size_t i = 0; i < 9; ++i)
    for (std::size_t j = 0; j < 9; ++j) EXPECT_NEAR(s(i, j), s(j, i), 1e-14 * max_abs(s));
  Vector line(9);
  for (std::size_t j = 0; j < 9; ++j) line[j] = 2.5 - 0.7 * knots[j];
  for (double v : mat_vec(s, line)) EXPECT_NEAR(v, 0.0, 1e-13 * max_abs(s));
  const Vector eig = symmetric_eigen(s).value().values;
  EXPECT_NEAR(eig[0], 0.0, 1e-12 * eig.back());
  EXPECT_NEAR(eig[1], 0.0, 1e-12 * eig.back());
  EXPECT_GT(eig[2], 1e-6 * eig.back());
}

// ---- basis norm from the sorted column, column sums from local sums ----

// The exhaustive statistics: every row evaluated, its absolute values added
// in column order, the largest kept; and the column sums in row order.
double exhaustive_norm(const CrBasisTable& table, const Vector& column) {
  Vector row(table.num_knots());
  double best = 0.0;
  for (double x : column) {
    table.eval_row(x, row.data());
    double s = 0.0;
    for (double v : row) s += std::fabs(v);
    best = std::max(best, s);
  }
  return best;
}

struct NormCase {
  std::string name;
  std::size_t n;
  std::size_t k;
  double (*draw)(std::mt19937_64&);
  // Tolerance of the column sums per row. On a piece a million times
  // longer than its neighbour ("clustered") the direct evaluation
  // a + b t + c t^2 + d t^3 cancels terms of order 1e6 and the two routes
  // part at about 1e-10 per row; elsewhere at rounding.
  double sum_tol = 1e-13;
};

class CrSortedNorm : public ::testing::TestWithParam<NormCase> {};

// The branch and bound over the sorted values evaluates only a few rows, yet
// must return the largest computed row sum itself, bit for bit: the fit's
// penalty scaling follows it.
TEST_P(CrSortedNorm, IsTheLargestComputedRowSumAndLocalSumsGiveColumnSums) {
  const NormCase& c = GetParam();
  std::mt19937_64 gen(11);
  Vector column(c.n);
  for (double& v : column) v = c.draw(gen);
  auto placed = cr_knots_and_basis_norm(column, c.k);
  ASSERT_TRUE(placed.ok()) << placed.error().message();
  const Vector knots = cr_knots(column, c.k).value();
  ASSERT_EQ(placed.value().knots.size(), knots.size());
  for (std::size_t j = 0; j < knots.size(); ++j) EXPECT_EQ(placed.value().knots[j], knots[j]);
  const CrBasisTable table(knots);
  EXPECT_EQ(placed.value().basis_norm, exhaustive_norm(table, column));

  Vector bin_sums(CrBasisTable::kLocalCoords * table.num_local_bins(), 0.0);
  double u[CrBasisTable::kLocalCoords];
  for (double x : column) add_cr_local_row(bin_sums.data(), table.local_row(x, u), u);
  const Vector sums = cr_col_sums_from_local(table, bin_sums);
  const Matrix basis = cr_basis(knots, column);
  double total = 0.0;
  for (std::size_t j = 0; j < knots.size(); ++j) {
    double direct = 0.0;
    for (std::size_t r = 0; r < c.n; ++r) direct += basis(r, j);
    EXPECT_NEAR(sums[j], direct, c.sum_tol * static_cast<double>(c.n)) << "column " << j;
    total += sums[j];
  }
  EXPECT_NEAR(total, static_cast<double>(c.n), 1e-12 * static_cast<double>(c.n));  // rows sum to 1
}

INSTANTIATE_TEST_SUITE_P(
    Columns, CrSortedNorm,
    ::testing::Values(
        NormCase{"uniform", 200000, 10, [](std::mt19937_64& g) { return std::uniform_real_distribution<>(0, 1)(g); }},
        NormCase{"skewed_wide_k", 50000, 40,
                 [](std::mt19937_64& g) { return std::exponential_distribution<>(0.01)(g); }},
        NormCase{"ties", 30000, 12,
                 [](std::mt19937_64& g) { return std::round(std::uniform_real_distribution<>(0, 400)(g)) / 40.0; }},
        NormCase{"few_values", 5000, 5,
                 [](std::mt19937_64& g) { return static_cast<double>(std::uniform_int_distribution<>(0, 4)(g)); }},
        NormCase{"clustered", 20000, 8,
                 [](std::mt19937_64& g) {
                   const double centre = std::bernoulli_distribution(0.9)(g) ? 0.0 : 1e3;
                   return centre + std::normal_distribution<>(0, 1e-3)(g);
                 },
                 1e-9},
        NormCase{"tiny_column", 7, 4, [](std::mt19937_64& g) { return std::normal_distribution<>(0, 1)(g); }},
        NormCase{"negative_and_signed_zero", 3000, 6,
                 [](std::mt19937_64& g) {
                   const double v = std::round(std::normal_distribution<>(0, 3)(g) * 10.0) / 10.0;
                   return v == 0.0 && std::bernoulli_distribution(0.5)(g) ? -0.0 : v;
                 }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zelvo
