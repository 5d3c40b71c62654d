// The registry of the families with estimated shape parameters reachable by
// name: one row per family says how its starting value is made from the fit
// arguments and runs the fit driver with the shape-aware strategy on it.
#pragma once

#include <cstddef>
#include <optional>

#include "design/design.hpp"
#include "fit/entry.hpp"
#include "fit/fit_options.hpp"
#include "fit/fitted_gam.hpp"

namespace zelvo {

enum class ShapeFamilyKind { NegBin, TDist, Tweedie };

// Called after the design is built: the row counts, finite data, the
// family's arguments and its response domain are checked, in that order,
// before any fitting.
Result<FittedGam> fit_shape_family(ShapeFamilyKind kind, const FamilyArgs& args, Design design, std::size_t n_rows,
                                   const VectorView& y, const std::optional<VectorView>& weights,
                                   const FitOptions& options);

}  // namespace zelvo
