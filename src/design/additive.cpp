#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>

#include "basis/cr_spline.hpp"
#include "design/assemble.hpp"
#include "design/cr_term.hpp"
#include "design/identifiability.hpp"
#include "design/re_term.hpp"
#include "design/smooth_terms.hpp"
#include "design/stable.hpp"
#include "design/tensor.hpp"
#include "design/term_blocks.hpp"
#include "design/term_spec.hpp"
#include "numerics/cancel.hpp"
#include "numerics/format.hpp"
#include "numerics/linalg.hpp"
#include "transform/sum_to_zero.hpp"

namespace zelvo {

namespace {

std::vector<std::size_t> columns_read(const TermSpec& term) {
  return std::visit(
      [](const auto& t) -> std::vector<std::size_t> {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, TensorTerm>) {
          if (t.has_c) return {t.col_a, t.col_b, t.col_c};
          return {t.col_a, t.col_b};
        } else if constexpr (std::is_same_v<T, ByTerm>) {
          return {t.col, t.by_col};
        } else if constexpr (std::is_same_v<T, FsTerm>) {
          return {t.col, t.group_col};
        } else if constexpr (std::is_same_v<T, TpTerm>) {
          return {t.col_a, t.col_b};
        } else {
          return {t.col};
        }
      },
      term);
}

Status check_columns(const std::vector<TermSpec>& terms, std::size_t num_cols) {
  for (std::size_t t = 0; t < terms.size(); ++t) {
    for (std::size_t c : columns_read(terms[t])) {
      if (c >= num_cols) {
        return ZelvoError::invalid_parameter("Additive term " + format_number(std::uint64_t{t}) + " reads column " +
                                             format_number(std::uint64_t{c}) + " but x has only " +
                                             format_number(std::uint64_t{num_cols}) + " columns");
      }
    }
  }
  return Ok{};
}

// Columns whose (centred) linear function a smooth term leaves unpenalised:
// a CR term (plain or stable) that of its column, a thin-plate term those
// of its two columns (its null space is the plane), a tensor term those of
// both margins (its two penalties share the null space {1, x_a, x_b,
// x_a x_b}); a random-effect ridge penalises every direction. Linear terms
// have checks of their own (check_linear_terms) and are not listed here.
// A cyclic term is fully penalised after centring (a periodic spline has
// no linear part); an interaction-only tensor's unpenalised part is a
// product of centred margins; by and fs terms carry their by variable.
std::vector<std::size_t> unpenalised_linear_columns(const TermSpec& term) {
  if (std::holds_alternative<CrTerm>(term) || std::holds_alternative<CrStableTerm>(term) ||
      std::holds_alternative<TpTerm>(term)) {
    return columns_read(term);
  }
  const auto* te = std::get_if<TensorTerm>(&term);
  if (te == nullptr || te->interaction_only) return {};
  std::vector<std::size_t> cols;
  if (te->opt_a.bs == MarginBasis::Cr) cols.push_back(te->col_a);
  if (te->opt_b.bs == MarginBasis::Cr) cols.push_back(te->col_b);
  if (te->has_c && te->opt_c.bs == MarginBasis::Cr) cols.push_back(te->col_c);
  return cols;
}

// Two smooth terms that both leave the linear function of one column unpenalised
// put the same direction twice into the model matrix with no penalty on
// either copy: the coefficients are not identifiable, and the penalised
// Hessian is singular for every smoothing parameter.
//
// A term of two or more columns (a tensor product or a thin-plate smooth)
// is made identifiable instead: it gives up the shared line (see
// constrain_shared_lines), whether it is written before or after a smooth
// of one column; of two such terms the later one gives it up. Only pairs of
// one-column smooths (s(x) + s(x, bs='cr_stable'), a term written twice)
// are refused.
bool takes_side_constraints(const TermSpec& term) {
  return std::holds_alternative<TensorTerm>(term) || std::holds_alternative<TpTerm>(term);
}

Status check_identifiable(const std::vector<TermSpec>& terms) {
  for (std::size_t j = 1; j < terms.size(); ++j) {
    if (takes_side_constraints(terms[j])) continue;
    const std::vector<std::size_t> later = unpenalised_linear_columns(terms[j]);
    for (std::size_t i = 0; i < j; ++i) {
      if (takes_side_constraints(terms[i])) continue;
      for (std::size_t c : unpenalised_linear_columns(terms[i])) {
        if (std::find(later.begin(), later.end(), c) == later.end()) continue;
        return ZelvoError::invalid_parameter("terms " + format_number(std::uint64_t{i}) + " and " +
                                             format_number(std::uint64_t{j}) +
                                             " both contain the unpenalised linear function of column " +
                                             format_number(std::uint64_t{c}));
      }
    }
  }
  return Ok{};
}

// The columns whose straight line term j (one that takes side constraints)
// gives up, ascending and distinct: those it shares with a one-column smooth
// anywhere in the list, and with an earlier term of several columns.
std::vector<std::size_t> shared_linear_columns(const std::vector<TermSpec>& terms, std::size_t j) {
  std::vector<std::size_t> shared;
  const std::vector<std::size_t> own = unpenalised_linear_columns(terms[j]);
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i == j || (i > j && takes_side_constraints(terms[i]))) continue;
    for (std::size_t c : unpenalised_linear_columns(terms[i])) {
      if (std::find(own.begin(), own.end(), c) != own.end() &&
          std::find(shared.begin(), shared.end(), c) == shared.end()) {
        shared.push_back(c);
      }
    }
  }
  std::sort(shared.begin(), shared.end());
  return shared;
}

// One built term: its predictor and its term penalties in smoothing-parameter order.
struct BuiltTerm {
  Predictor predictor;
  std::vector<Matrix> penalties;
};

Result<BuiltTerm> build_term(const MatrixView& x, const TermSpec& spec) {
  if (const auto* cr = std::get_if<CrTerm>(&spec)) {
    ZELVO_TRY_ASSIGN(CrTermBlock b, build_cr_term(x, cr->col, cr->k));
    return BuiltTerm{Predictor(std::move(b.predictor)), {std::move(b.penalty)}};
  }
  if (const auto* st = std::get_if<CrStableTerm>(&spec)) {
    ZELVO_TRY_ASSIGN(CrStableTermBlock b, build_cr_stable_term(x, st->col, st->k));
    return BuiltTerm{Predictor(std::move(b.predictor)), {std::move(b.penalty)}};
  }
  if (const auto* re = std::get_if<ReTerm>(&spec)) {
    ZELVO_TRY_ASSIGN(ReTermBlock b, build_re_term(x, re->col));
    Matrix ridge = Matrix::identity(b.predictor.levels.size());
    return BuiltTerm{Predictor(std::move(b.predictor)), {std::move(ridge)}};
  }
  if (std::holds_alternative<LinearTerm>(spec)) return BuiltTerm{Predictor(LinearPredictor{}), {}};
  if (const auto* cc = std::get_if<CcTerm>(&spec)) {
    ZELVO_TRY_ASSIGN(SmoothTermBlock b, build_cc_term(x, cc->col, cc->k, cc->period));
    return BuiltTerm{std::move(b.predictor), std::move(b.penalties)};
  }
  if (const auto* by = std::get_if<ByTerm>(&spec)) {
    ZELVO_TRY_ASSIGN(SmoothTermBlock b, build_by_term(x, *by));
    return BuiltTerm{std::move(b.predictor), std::move(b.penalties)};
  }
  if (const auto* fs = std::get_if<FsTerm>(&spec)) {
    ZELVO_TRY_ASSIGN(SmoothTermBlock b, build_fs_term(x, *fs));
    return BuiltTerm{std::move(b.predictor), std::move(b.penalties)};
  }
  if (const auto* tp = std::get_if<TpTerm>(&spec)) {
    ZELVO_TRY_ASSIGN(SmoothTermBlock b, build_tp_term(x, *tp));
    return BuiltTerm{std::move(b.predictor), std::move(b.penalties)};
  }
  ZELVO_TRY_ASSIGN(TensorTermPenalties b, build_tensor_term(x, std::get<TensorTerm>(spec)));
  return BuiltTerm{Predictor(std::move(b.predictor)), std::move(b.penalties)};
}

// Appends the penalty on the directions the term's penalties leave free,
// when there are any (a random-effect ridge or a fully penalised term has none).
void add_null_space_penalty(std::vector<Matrix>& penalties) {
  if (penalties.empty()) return;
  Matrix total = penalties[0];
  for (std::size_t j = 1; j < penalties.size(); ++j) total = add(total, penalties[j]);
  Matrix null = null_space_penalty(total);
  bool any = false;
  for (double v : null.storage()) any = any || v != 0.0;
  if (any) penalties.push_back(std::move(null));
}

bool has_linear_term(const std::vector<TermSpec>& terms) {
  return std::any_of(terms.begin(), terms.end(),
                     [](const TermSpec& t) { return std::holds_alternative<LinearTerm>(t); });
}

}  // namespace

Status check_additive_terms(const std::vector<TermSpec>& terms, std::size_t num_cols) {
  ZELVO_TRY(check_columns(terms, num_cols));
  return check_identifiable(terms);
}

std::vector<std::size_t> term_columns(const TermSpec& term) { return columns_read(term); }

void add_additive_penalties(AdditivePredictor& additive, const std::vector<std::vector<Matrix>>& term_penalties,
                            std::size_t p, Design& design) {
  // Blocks are disjoint, so the rank of the summed penalties is the sum over
  // terms; a term with several penalties (a tensor term) contributes the rank
  // of their sum, not the sum of their ranks.
  std::size_t start = 1, total_rank = 0;
  for (std::size_t t = 0; t < term_penalties.size(); ++t) {
    const std::size_t width = term_block_width(additive.term_predictors[t]);
    additive.term_col_ranges.emplace_back(start, start + width);
    const std::size_t first_member = design.penalties.size();
    for (const Matrix& s : term_penalties[t]) {
      design.penalties.push_back(embed_penalty(s, start, p));
      const auto [rank, log_det] = term_penalty_rank_logdet(additive.term_predictors[t], s);
      design.penalty_ranks.push_back(rank);
      design.penalty_log_dets.push_back(log_det);
      if (term_penalties[t].size() == 1) total_rank += rank;
    }
    if (term_penalties[t].size() > 1) {
      design.penalty_groups.push_back(build_penalty_group(term_penalties[t], first_member, start));
      total_rank += design.penalty_groups.back().rank;
    }
    start += width;
  }
  design.penalty_null_dim = total_rank < p ? p - total_rank : 0;
}

namespace {

// A term between its data-dependent setup and its block: a cr term has only
// its knots until its single pass over the rows (centre_additive_cr); every
// other kind is built whole.
struct PendingTerm {
  std::optional<Vector> cr_knots;
  BuiltTerm built;
  std::size_t width = 0;
};

// Side constraints by construction: a tensor or thin-plate term whose
// unpenalised part holds the straight line of a column that another term
// also holds (s(x) + te(x, z), te(x, z) + s(x), s(x) + s(x, z)) is
// restricted to functions orthogonal, over the training rows, to that
// centred line, one constraint per shared column (shared_linear_columns):
// with block X and d = x_c - mean(x_c), its coefficients satisfy
// d' X beta = 0. Each constraint is applied as a further sum-to-zero
// transform of the constraint row in the current coefficients, folded into
// the term's centring, so the predictor rebuilds the constrained block; the
// penalties become Z' S Z. The other term keeps the line, and the model's
// function space is unchanged.
void constrain_shared_lines(const MatrixView& x, const std::vector<std::size_t>& term_cols,
                            const std::vector<std::size_t>& columns, BuiltTerm& term) {
  auto* tensor = std::get_if<TensorPredictor>(&term.predictor.value);
  Matrix& centring = tensor != nullptr ? tensor->centring : std::get<TpPredictor>(term.predictor.value).centring;
  const MatrixView input = term_input(x, term.predictor, term_cols);
  for (std::size_t c : columns) {
    const std::size_t w = centring.cols();
    Matrix block(x.rows, w);
    if (x.rows > 0) write_term_block(term.predictor, input, block.data(), w);
    const VectorView column = x.column(c);
    double mean = 0.0;
    for (std::size_t r = 0; r < x.rows; ++r) mean += column[r];
    mean = x.rows > 0 ? mean / static_cast<double>(x.rows) : 0.0;
    Vector constraint(w, 0.0);
    for (std::size_t r = 0; r < x.rows; ++r)
      for (std::size_t k = 0; k < w; ++k) constraint[k] += (column[r] - mean) * block(r, k);
    const Matrix z = sum_to_zero_transform(constraint);
    centring = mat_mul(centring, z);
    for (Matrix& s : term.penalties) s = congruence(z, s);
  }
}

Result<PendingTerm> start_term(const MatrixView& x, const TermSpec& spec) {
  if (const auto* cr = std::get_if<CrTerm>(&spec)) {
    ZELVO_TRY_ASSIGN(Vector knots, cr_knots(x.column(cr->col), cr->k));
    const std::size_t width = knots.size() - 1;
    return PendingTerm{std::move(knots), BuiltTerm{}, width};
  }
  ZELVO_TRY_ASSIGN(BuiltTerm built, build_term(x, spec));
  const std::size_t width = term_block_width(built.predictor);
  return PendingTerm{std::nullopt, std::move(built), width};
}

// The cr term whose block starts at column start >= 1: its raw basis rows
// go to columns [start - 1, start + k - 1) in the pass that takes its
// column sums, and are centred in place; column start - 1 belongs to the
// term before (or the intercept) and is written after this one.
BuiltTerm centre_additive_cr(Vector knots, const VectorView& column, Matrix& model_matrix, std::size_t start) {
  const std::size_t p = model_matrix.cols();
  double* raw = model_matrix.rows() > 0 ? model_matrix.data() + (start - 1) : nullptr;
  CentredCr cr = centre_cr_at_knots(std::move(knots), column, raw, p);
  if (raw != nullptr) centre_raw_cr_rows(cr.centring, model_matrix.rows(), raw, p);
  Matrix penalty = congruence(cr.centring, cr.scaled_penalty);
  return BuiltTerm{Predictor(CrPredictor{std::move(cr.knots), std::move(cr.centring)}), {std::move(penalty)}};
}



}  // namespace

Result<Design> build_additive_design(const MatrixView& x, const std::vector<TermSpec>& terms, bool select) {
  ZELVO_TRY(check_columns(terms, x.cols));
  const bool with_linear = has_linear_term(terms);
  if (with_linear) ZELVO_TRY(check_linear_terms(x, terms));
  ZELVO_TRY(check_identifiable(terms));
  std::vector<PendingTerm> pending;
  std::vector<std::size_t> starts;
  std::size_t p = 1;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const TermSpec& spec = terms[t];
    ZELVO_TRY_ASSIGN(PendingTerm term, start_term(x, spec));
    if (takes_side_constraints(spec)) {
      const std::vector<std::size_t> shared = shared_linear_columns(terms, t);
      if (!shared.empty()) {
        constrain_shared_lines(x, columns_read(spec), shared, term.built);
        term.width = term_block_width(term.built.predictor);
      }
    }
    starts.push_back(p);
    p += term.width;
    pending.push_back(std::move(term));
  }

  // Blocks are written from the last term to the first, so a cr term may
  // borrow the column before its block for its raw basis. Every block comes
  // from the same functions, in the same row chunks, as the additive
  // predictor's, so the predictor rebuilds this matrix bit for bit.
  Design design;
  design.model_matrix = Matrix::uninitialised(x.rows, p);
  for (std::size_t t = terms.size(); t-- > 0;) {
    const std::vector<std::size_t> cols = columns_read(terms[t]);
    if (pending[t].cr_knots) {
      pending[t].built = centre_additive_cr(std::move(*pending[t].cr_knots), x.column(cols[0]), design.model_matrix,
                                            starts[t]);
    } else if (x.rows > 0) {
      const Predictor& term = pending[t].built.predictor;
      write_term_block(term, term_input(x, term, cols), design.model_matrix.data() + starts[t], p);
    }
    // A block cut short by a Ctrl-C is not a model matrix to go on with.
    ZELVO_TRY(check_cancelled());
  }
  for (std::size_t r = 0; r < x.rows; ++r) design.model_matrix(r, 0) = 1.0;

  AdditivePredictor additive;
  std::vector<std::vector<Matrix>> term_penalties;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    additive.term_predictors.push_back(std::move(pending[t].built.predictor));
    additive.cols_used.push_back(columns_read(terms[t]));
    term_penalties.push_back(std::move(pending[t].built.penalties));
  }
  if (select) {
    for (std::size_t t = 0; t < terms.size(); ++t) add_null_space_penalty(term_penalties[t]);
  }
  add_additive_penalties(additive, term_penalties, p, design);
  if (with_linear) {
    ZELVO_TRY(check_linear_identifiable(design.model_matrix, terms, additive.term_col_ranges, term_penalties));
  }
  design.predictor = Predictor(std::move(additive));
  design.local_rows = build_local_rows(design.predictor, x);
  return design;
}

}  // namespace zelvo
