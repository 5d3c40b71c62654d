// The JSON pieces of the model frame body below the record level: array
// objects ({"v":1,"dim":[..],"data":[..]}) and predictor objects ("kind"
// tag followed by the variant's fields), plus the consistency check that a
// decoded record must pass before it is handed out.
//
// The readers consume exactly one JSON value from the reader and report
// failures through it (see json::Reader); they allocate only in proportion
// to the bytes actually read, never from a stored extent.
#pragma once

#include <string>

#include "design/predictor.hpp"
#include "fit/fitted_gam.hpp"
#include "fit/json.hpp"
#include "numerics/matrix.hpp"

namespace zelvo::frame {

void write_vector(std::string& out, const Vector& values);
void write_matrix(std::string& out, const Matrix& values);
void write_predictor(std::string& out, const Predictor& predictor);

bool read_vector(json::Reader& reader, Vector& out);
bool read_matrix(json::Reader& reader, Matrix& out);
// A predictor object; a term of an additive predictor (as_term) may not be
// additive itself.
bool read_predictor(json::Reader& reader, Predictor& out, bool as_term = false);

// Empty when the stored extents of the record agree with each other (matrix
// shapes against knot counts, column ranges against term widths, beta and
// vcov against the predictor's width, one smoothing parameter per edf);
// otherwise a description of the first disagreement.
std::string find_inconsistency(const FittedGam& fit);

}  // namespace zelvo::frame
