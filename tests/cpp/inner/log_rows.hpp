// A log-link row kernel for tests of the data passes: mu = exp(eta), a
// squared-error deviance, w = pw mu, z = eta + (y - mu) / mu, over the
// context's y and prior weights (which must be present).
#pragma once

#include <cmath>
#include <cstddef>

#include "inner/data_passes.hpp"
#include "inner/fit_context.hpp"

namespace zelvo::testing {

class LogRows final : public RowKernel {
 public:
  explicit LogRows(const FitContext& ctx) : ctx_(ctx) {}
  void evaluate(std::size_t begin, std::size_t end, const double* eta, double* mu, double* w, double* z,
                RowTotals& t) const override {
    for (std::size_t i = begin; i < end; ++i) {
      const double m = std::exp(eta[i - begin]);
      mu[i - begin] = m;
      t.deviance += (*ctx_.weights)[i] * (ctx_.y[i] - m) * (ctx_.y[i] - m);
      if (w) {
        w[i - begin] = (*ctx_.weights)[i] * m;
        z[i - begin] = eta[i - begin] + (ctx_.y[i] - m) / m;
      }
    }
  }

 private:
  const FitContext& ctx_;
};

}  // namespace zelvo::testing
