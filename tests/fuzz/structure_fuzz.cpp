// Structure-aware libFuzzer target: the input is a recipe for a FittedGam
// (predictor kind, knot and level counts, matrix shapes that are usually
// consistent and sometimes off by one, arbitrary numbers). The record is
// serialised and the frame checked like any other input (frame_property.hpp).
// This reaches the extent checks and prediction on odd but well-formed
// models, which byte-level mutation of JSON text rarely does.
//
// A second property: a record built consistent (every extent as the design
// builders produce it) and holding only finite numbers must load.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "frame_property.hpp"

namespace {

using namespace zelvo;

// Largest knot count, level count and coefficient excess a recipe may ask for.
constexpr std::size_t kMaxKnots = 8;
constexpr std::size_t kMaxLevels = 6;

struct Recipe {
  FuzzedDataProvider& in;
  bool consistent = true;

  // An extent that is usually `n`, sometimes one more or one less.
  std::size_t extent(std::size_t n) {
    switch (in.ConsumeIntegralInRange<int>(0, 15)) {
      case 14: consistent = false; return n + 1;
      case 15: if (n > 0) { consistent = false; return n - 1; } return n;
      default: return n;
    }
  }
  double number() {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
      case 0: return std::bit_cast<double>(in.ConsumeIntegral<std::uint64_t>());
      case 1: return 0.0;
      case 2: return static_cast<double>(in.ConsumeIntegralInRange<int>(-3, 9));
      default: return in.ConsumeFloatingPointInRange<double>(-4.0, 4.0);
    }
  }
  Vector numbers(std::size_t n) {
    Vector v(n);
    for (double& x : v) {
      x = number();
      if (!std::isfinite(x)) consistent = false;  // written as null, refused on reading
    }
    return v;
  }
  Matrix matrix(std::size_t rows, std::size_t cols) {
    Matrix m(extent(rows), extent(cols));
    const Vector values = numbers(m.size());
    m.storage().assign(values.begin(), values.end());
    return m;
  }
  Vector knots() {
    Vector k = numbers(in.ConsumeIntegralInRange<std::size_t>(1, kMaxKnots));
    if (in.ConsumeBool()) std::sort(k.begin(), k.end());
    return k;
  }

  Predictor term(int kind) {
    switch (kind) {
      case 0: {
        Vector k = knots();
        const std::size_t n = k.size();
        return CrPredictor{std::move(k), matrix(n, n - 1)};
      }
      case 1: return RePredictor{numbers(in.ConsumeIntegralInRange<std::size_t>(0, kMaxLevels))};
      case 2: {
        Vector k = knots();
        const std::size_t n = k.size();
        return CrStablePredictor{std::move(k), matrix(n, n - 1), matrix(n - 1, n - 1)};
      }
      default: {
        TensorPredictor te;
        te.col_a = in.ConsumeIntegralInRange<std::size_t>(0, 3);
        te.col_b = in.ConsumeIntegralInRange<std::size_t>(0, 3);
        te.knots_a = knots();
        te.knots_b = knots();
        const std::size_t ka = te.knots_a.size();
        const std::size_t kb = te.knots_b.size();
        te.xp_a = matrix(ka, ka);
        te.xp_b = matrix(kb, kb);
        te.centring = matrix(ka * kb, ka * kb - 1);
        return te;
      }
    }
  }
  static std::size_t block_width(const Predictor& p) {
    if (const auto* cr = std::get_if<CrPredictor>(&p.value)) return cr->knots.size() - 1;
    if (const auto* re = std::get_if<RePredictor>(&p.value)) return re->levels.size();
    if (const auto* st = std::get_if<CrStablePredictor>(&p.value)) return st->knots.size() - 1;
    const auto& te = std::get<TensorPredictor>(p.value);
    return te.knots_a.size() * te.knots_b.size() - 1;
  }

  // Returns the predictor and sets width (model matrix columns) and m
  // (smoothing parameters) as a consistent record would have them.
  Predictor predictor(std::size_t& width, std::size_t& m) {
    if (!in.ConsumeBool()) {
      const int kind = in.ConsumeIntegralInRange<int>(0, 3);
      Predictor p = term(kind);
      width = 1 + block_width(p);
      m = kind == 3 ? 2 : 1;
      return p;
    }
    AdditivePredictor add;
    const std::size_t num_terms = in.ConsumeIntegralInRange<std::size_t>(0, 3);
    width = 1;
    m = 0;
    for (std::size_t t = 0; t < num_terms; ++t) {
      const int kind = in.ConsumeIntegralInRange<int>(0, 3);
      add.term_predictors.push_back(term(kind));
      const std::size_t w = block_width(add.term_predictors.back());
      add.cols_used.push_back(kind == 3 ? std::vector<std::size_t>{0, 2} : std::vector<std::size_t>{t % 3});
      if (in.ConsumeIntegralInRange<int>(0, 15) == 15) {
        add.cols_used.back().push_back(1);
        consistent = false;
      }
      add.term_col_ranges.emplace_back(extent(width), extent(width + w));
      width += w;
      m += kind == 3 ? 2 : 1;
    }
    return add;
  }

  FittedGam fit() {
    FittedGam f;
    std::size_t width = 0;
    std::size_t m = 0;
    f.predictor = predictor(width, m);
    f.beta = numbers(extent(width));
    f.vcov = matrix(width, width);
    f.rho = numbers(extent(m));
    f.lambda = numbers(extent(m));
    f.edf_per_term = numbers(extent(m));
    f.scale = number();
    f.edf_total = number();
    f.reml_value = number();
    consistent = consistent && std::isfinite(f.scale) && std::isfinite(f.edf_total) && std::isfinite(f.reml_value);
    f.n = in.ConsumeIntegral<std::uint64_t>();
    f.n_iters = in.ConsumeIntegral<std::uint64_t>();
    f.converged = in.ConsumeBool();
    f.link_kind = static_cast<LinkKind>(in.ConsumeIntegralInRange<int>(0, 2));
    f.shape_params = numbers(in.ConsumeIntegralInRange<std::size_t>(0, 3));
    return f;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Recipe recipe{in};
  const FittedGam fit = recipe.fit();
  const auto frame = serialize(fit).value();
  std::string why = fuzz::check_frame(frame.data(), frame.size());
  if (why.empty() && recipe.consistent) {
    auto loaded = deserialize(frame.data(), frame.size());
    if (!loaded.ok()) why = "a consistent record was refused: " + loaded.error().message();
  }
  if (!why.empty()) {
    std::fprintf(stderr, "frame property violated: %s\n", why.c_str());
    std::abort();
  }
  return 0;
}
