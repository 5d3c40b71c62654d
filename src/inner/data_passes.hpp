// DataPasses: the one way the inner solvers and the final-fit code reach the
// rows of the data. Everything they need from the n rows is one of the
// passes below; what they keep between passes is p x p (X'WX, X'Wz) or
// length n (eta, mu, working weights and responses), never n x p.
//
// InMemoryPasses runs the passes over a model matrix held in memory, split
// into fixed row tasks (see weighted_products.hpp) on the thread pool, the
// partial sums added in task order. Another data source (model-matrix rows
// built chunk by chunk from raw covariates, or a map-reduce over data
// partitions) implements the same interface and is set on the FitContext
// as `passes`; it must add its partial sums in an order that depends on the
// data alone if its results are to be the same for any thread count.
//
// Every pass reads the prior weights and the offset of its data itself;
// vectors passed in and out are in row order, length n.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "numerics/matrix.hpp"

namespace zelvo {

struct FitContext;
struct LocalRows;

// What a Gaussian fit needs from its rows, W the prior weights and o the
// offset: X'WX, X'W(y - o) and (y - o)'W(y - o).
struct GaussianStatistics {
  Matrix gram;
  Vector cross;
  double response_ss = 0.0;
};

// Totals of the per-row work of a pass over some rows.
struct RowTotals {
  double deviance = 0.0;  // sum of prior weight x unit deviance
  bool finite = true;     // every eta, mu and unit deviance finite
};

// The family's per-row work of a PIRLS pass, supplied by the solver.
class RowKernel {
 public:
  virtual ~RowKernel() = default;
  // For the rows [begin, end): reads eta[0, end - begin), writes mu there
  // and, when w is non-null, the working weights w and responses z; adds
  // the rows' weighted deviances to totals.deviance one by one, in row order
  // (a task's sum is then the same however its rows are split into blocks),
  // and clears totals.finite on a non-finite value.
  virtual void evaluate(std::size_t begin, std::size_t end, const double* eta, double* mu, double* w, double* z,
                        RowTotals& totals) const = 0;
};

// Input and output of pirls_pass: eta is read (or written, when the pass
// computes it from beta); the rest is written. Without keep_rows, mu, w and
// z live only inside the pass (per block) and are left empty here.
struct PirlsPassState {
  Vector eta, mu, w, z;
  bool keep_rows = true;
  RowTotals totals;
  Matrix gram;   // X'WX, with_gram only
  Vector cross;  // X'W(z - o), with_gram only
};

class DataPasses {
 public:
  virtual ~DataPasses() = default;
  virtual std::size_t num_rows() const = 0;
  virtual std::size_t num_coefs() const = 0;

  virtual GaussianStatistics gaussian_statistics() const = 0;

  // The Gaussian residual pass at beta: r = y - o - X beta; returns r'Wr,
  // and writes eta = X beta + o and X'Wr when asked (non-null).
  virtual double residual_pass(const Vector& beta, Vector* eta, Vector* cross) const = 0;

  // eta = X beta + o (eta resized to n).
  virtual void linear_predictor(const Vector& beta, Vector& eta) const = 0;

  // X' diag(w) X for weights of any sign (weighted_gram_cross's rules) and,
  // when z is non-null, X' diag(w) (z - o) into cross.
  virtual Matrix weighted_gram(const Vector& w, const Vector* z, Vector* cross) const = 0;

  // Per-row products with p x p M and p x k D (k >= 0): quad_i = x_i' M x_i
  // and lin[c]_i = x_i' D[:, c], in one pass (quad and lin resized).
  virtual void row_products(const Matrix& m, const Matrix& d, Vector& quad, std::vector<Vector>& lin) const = 0;

  // X' v_c for every n-vector v_c of v (one p-vector each). The passes over
  // a model matrix do it in one pass; the default goes through weighted_gram
  // (unit weights, the offset cancelled by a second call), for sources that
  // have nothing better.
  virtual std::vector<Vector> transposed_products(const std::vector<Vector>& v) const;

  // One pass of PIRLS. With beta non-null, eta = X beta + o first; without
  // it state.eta is taken as given (a step-halving candidate, a start). Then
  // the kernel's mu and deviance for every row, and with_gram its w and z
  // with X'WX and X'W(z - o) at them (without, state.w and state.z are left
  // as they were): all block by block, so each block of X is read once.
  // mu, w and z are stored only with state.keep_rows.
  virtual void pirls_pass(const Vector* beta, const RowKernel& kernel, bool with_gram,
                          PirlsPassState& state) const = 0;
};

// The rows of a pass's data other than the model matrix; weights and offset
// absent mean 1 and 0.
struct PassRows {
  VectorView y;
  std::optional<VectorView> weights, offset;
  double weight(std::size_t i) const { return weights ? (*weights)[i] : 1.0; }
  double offset_at(std::size_t i) const { return offset ? (*offset)[i] : 0.0; }
};

// The passes over a model matrix reached one fixed task of rows at a time
// (see weighted_products.hpp): every pass runs its tasks on the thread pool
// and adds their partial sums in task order. A subclass only says where a
// task's model-matrix rows are: held in memory, or built from raw
// covariates. The arithmetic is the same either way, so two subclasses whose
// rows agree give the same bits.
class TaskPasses : public DataPasses {
 public:
  GaussianStatistics gaussian_statistics() const override;
  double residual_pass(const Vector& beta, Vector* eta, Vector* cross) const override;
  void linear_predictor(const Vector& beta, Vector& eta) const override;
  Matrix weighted_gram(const Vector& w, const Vector* z, Vector* cross) const override;
  void row_products(const Matrix& m, const Matrix& d, Vector& quad, std::vector<Vector>& lin) const override;
  std::vector<Vector> transposed_products(const std::vector<Vector>& v) const override;
  void pirls_pass(const Vector* beta, const RowKernel& kernel, bool with_gram, PirlsPassState& state) const override;

 protected:
  virtual PassRows rows() const = 0;
  // The model matrix in local form, when the source has it (see
  // design/local_rows.hpp): the passes that form X'WX take it where it pays.
  virtual const LocalRows* local_rows() const { return nullptr; }
  // The local coordinates of the rows [begin, end) of one task, in a form
  // with local_rows()'s structure (only called when that is non-null): held
  // ones, first set to begin, or ones built into scratch from the task's
  // rows, first set to 0. With rows_follow the task reads task_rows next.
  virtual const LocalRows& task_local_rows(std::size_t begin, std::size_t end, LocalRows& scratch,
                                           std::size_t& first, bool rows_follow) const;
  // The model-matrix rows [begin, end) of one task, row-major with
  // num_coefs() columns: held rows, or rows built into scratch (which the
  // caller keeps until it is done with them).
  virtual const double* task_rows(std::size_t begin, std::size_t end, Matrix& scratch) const = 0;
};

// The passes over a context's own model matrix, prior weights and offset
// (held by reference: the context must outlive this object).
class InMemoryPasses final : public TaskPasses {
 public:
  explicit InMemoryPasses(const FitContext& ctx);
  std::size_t num_rows() const override;
  std::size_t num_coefs() const override;

 protected:
  PassRows rows() const override;
  const LocalRows* local_rows() const override;
  const double* task_rows(std::size_t begin, std::size_t end, Matrix& scratch) const override;

 private:
  const FitContext& ctx_;
};

// The passes of a context: its `passes` when set, else an InMemoryPasses
// over its model matrix. Lives on the solver's stack.
class ContextPasses {
 public:
  explicit ContextPasses(const FitContext& ctx);
  ContextPasses(const ContextPasses&) = delete;
  ContextPasses& operator=(const ContextPasses&) = delete;
  const DataPasses& operator*() const { return *passes_; }
  const DataPasses* operator->() const { return passes_; }

 private:
  std::optional<InMemoryPasses> local_;
  const DataPasses* passes_;
};

}  // namespace zelvo
