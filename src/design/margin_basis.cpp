/*
 * Dispatches each margin operation on its basis kind: Cr goes to the cubic regression spline
 * table, knot check and penalty, any other kind to the cyclic ones.
 */
#include "design/margin_basis.hpp"

namespace zelvo {

MarginTable::MarginTable(MarginBasis bs, const Vector& knots) {
  if (bs == MarginBasis::Cr) cr_.emplace(knots);
  else cc_.emplace(knots);
}

Status check_margin_knots(MarginBasis bs, const VectorView& knots) {
  return bs == MarginBasis::Cr ? check_knots(knots) : check_cc_knots(knots);
}

std::size_t margin_functions(MarginBasis bs, std::size_t num_knots) {
  // A cyclic margin has one function fewer because its last knot repeats the first a period later.
  return bs == MarginBasis::Cr ? num_knots : num_knots - 1;
}

Matrix margin_penalty(MarginBasis bs, const VectorView& knots) {
  return bs == MarginBasis::Cr ? cr_penalty(knots) : cc_penalty(knots);
}

}  // namespace zelvo
