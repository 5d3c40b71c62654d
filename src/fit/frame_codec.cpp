/*
 * Turns vectors, matrices and predictor variants into JSON text appended to a caller's string, and
 * reads vectors and matrices back from a json::Reader. Every numeric block uses one array-object
 * shape with a version, a list of extents and a flat element list. The predictor writer dispatches
 * on the variant's alternative and recurses into nested predictors. Each writer appends a single
 * value and adds no separator of its own, so callers place commas and keys. Both readers go
 * through read_array_object, which checks the version, the number of extents and the extents'
 * product against the element count actually read before a vector or matrix is built.
 */
#include "fit/frame_codec.hpp"

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "fit/member_set.hpp"

namespace zelvo::frame {

namespace {

// The only version read_array_object accepts; write_array_object writes the literal "v":1 itself,
// so the two must change together.
constexpr std::uint64_t kArrayFormatVersion = 1;

// Appends a JSON array, with a comma before every element but the first; a count of 0 gives "[]".
void write_numbers(std::string& out, const double* values, std::size_t count) {
  out += '[';
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    json::append_number(out, values[i]);
  }
  out += ']';
}

// The shared array-object form: dim holds one extent for a vector or rows then cols for a matrix,
// and count elements are taken flat from data. For example, a 2x3 matrix gives
// {"v":1,"dim":[2,3],"data":[six numbers]}.
void write_array_object(std::string& out, std::initializer_list<std::size_t> dim, const double* data,
                        std::size_t count) {
  out += "{\"v\":1,\"dim\":[";
  bool first = true;
  for (const std::size_t extent : dim) {
    if (!first) out += ',';
    first = false;
    json::append_uint(out, extent);
  }
  out += "],\"data\":";
  write_numbers(out, data, count);
  out += '}';
}

// Column lists and two-entry column ranges, written as plain JSON arrays of unsigned integers
// rather than as array objects.
void write_index_list(std::string& out, const std::vector<std::size_t>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    json::append_uint(out, values[i]);
  }
  out += ']';
}

// Every basis other than Cc is written as "cr"; read_margin_basis accepts exactly these two tags.
std::string_view margin_basis_tag(MarginBasis bs) { return bs == MarginBasis::Cc ? "cc" : "cr"; }

// Writes a quoted key and its colon; the caller must append the value next.
void write_key(std::string& out, std::string_view key) {
  json::append_string(out, key);
  out += ':';
}

}  // namespace

void write_vector(std::string& out, const Vector& values) {
  write_array_object(out, {values.size()}, values.data(), values.size());
}

// Elements go out in the order of values.data(), and read_matrix assigns them back flat into
// storage of the same shape.
void write_matrix(std::string& out, const Matrix& values) {
  write_array_object(out, {values.rows(), values.cols()}, values.data(), values.size());
}

// Each alternative opens an object with its "kind" tag and then writes its fields; a single
// closing brace after the branches ends every one. The additive and by kinds recurse for nested
// predictors. The reader finds "kind" anywhere among the members, so this member order is not
// needed for decoding.
void write_predictor(std::string& out, const Predictor& predictor) {
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, CrPredictor>) {
          out += "{\"kind\":\"cr\",\"knots\":";
          write_vector(out, p.knots);
          out += ",\"centring\":";
          write_matrix(out, p.centring);
        } else if constexpr (std::is_same_v<T, RePredictor>) {
          out += "{\"kind\":\"re\",\"levels\":";
          write_numbers(out, p.levels.data(), p.levels.size());
        } else if constexpr (std::is_same_v<T, CrStablePredictor>) {
          out += "{\"kind\":\"cr_stable\",\"knots\":";
          write_vector(out, p.knots);
          out += ",\"centring\":";
          write_matrix(out, p.centring);
          out += ",\"reparam_v\":";
          write_matrix(out, p.reparam_v);
        } else if constexpr (std::is_same_v<T, AdditivePredictor>) {
          // Three arrays follow: the nested term predictors, each term's used-column list, and
          // each term's column range.
          out += "{\"kind\":\"additive\",\"term_predictors\":[";
          for (std::size_t t = 0; t < p.term_predictors.size(); ++t) {
            if (t > 0) out += ',';
            write_predictor(out, p.term_predictors[t]);
          }
          out += "],\"cols_used\":[";
          for (std::size_t t = 0; t < p.cols_used.size(); ++t) {
            if (t > 0) out += ',';
            write_index_list(out, p.cols_used[t]);
          }
          out += "],\"term_col_ranges\":[";
          for (std::size_t t = 0; t < p.term_col_ranges.size(); ++t) {
            if (t > 0) out += ',';
            // A range pair is written as [first, second], the two-entry form that read_range
            // demands.
            write_index_list(out, {p.term_col_ranges[t].first, p.term_col_ranges[t].second});
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, LinearPredictor>) {
          // This kind has no fields; the shared closing brace completes {"kind":"linear"}.
          out += "{\"kind\":\"linear\"";
        } else if constexpr (std::is_same_v<T, CcPredictor>) {
          out += "{\"kind\":\"cc\",\"knots\":";
          write_vector(out, p.knots);
          out += ",\"centring\":";
          write_matrix(out, p.centring);
        } else if constexpr (std::is_same_v<T, TpPredictor>) {
          out += "{\"kind\":\"tp\",\"points\":";
          write_matrix(out, p.points);
          out += ",\"radial\":";
          write_matrix(out, p.radial);
          out += ",\"centring\":";
          write_matrix(out, p.centring);
        } else if constexpr (std::is_same_v<T, ByPredictor>) {
          out += "{\"kind\":\"by\",\"levels\":";
          write_numbers(out, p.levels.data(), p.levels.size());
          out += ",\"smooths\":[";
          for (std::size_t l = 0; l < p.smooths.size(); ++l) {
            if (l > 0) out += ',';
            write_predictor(out, p.smooths[l]);
          }
          out += ']';
        } else {
          // A variant alternative with no branch above fails this static_assert at compile time.
          static_assert(std::is_same_v<T, TensorPredictor>);
          out += "{\"kind\":\"tensor\",";
          write_key(out, "col_a");
          json::append_uint(out, p.col_a);
          out += ",\"col_b\":";
          json::append_uint(out, p.col_b);
          out += ",\"bs_a\":";
          json::append_string(out, margin_basis_tag(p.bs_a));
          out += ",\"bs_b\":";
          json::append_string(out, margin_basis_tag(p.bs_b));
          out += ",\"knots_a\":";
          write_vector(out, p.knots_a);
          out += ",\"knots_b\":";
          write_vector(out, p.knots_b);
          out += ",\"xp_a\":";
          write_matrix(out, p.xp_a);
          out += ",\"xp_b\":";
          write_matrix(out, p.xp_b);
          out += ",\"centring\":";
          write_matrix(out, p.centring);
          // Written only when present, so two-margin frames keep their bytes.
          if (p.has_third_margin()) {
            out += ",\"col_c\":";
            json::append_uint(out, p.col_c);
            out += ",\"bs_c\":";
            json::append_string(out, margin_basis_tag(p.bs_c));
            out += ",\"knots_c\":";
            write_vector(out, p.knots_c);
            out += ",\"xp_c\":";
            write_matrix(out, p.xp_c);
          }
        }
        out += '}';
      },
      predictor.value);
}

namespace {

// Reads {"v":1,"dim":[...rank extents],"data":[...]} into its extents and
// elements. The element count is what was read; the extents are only
// compared with it, so a forged extent never sizes an allocation.
bool read_array_object(json::Reader& reader, std::size_t rank, std::vector<std::uint64_t>& dim, Vector& data) {
  const std::size_t start = reader.value_offset();
  // Member indices follow this order: 0 is "v", 1 is "dim" and 2 is "data". require_all later
  // checks that all three appeared.
  MemberSet members{"v", "dim", "data"};
  members.set_context("an array object");
  std::uint64_t version = 0;
  std::size_t version_offset = 0;
  // Both outputs start empty, so they hold only this object's entries.
  dim.clear();
  data.clear();
  const bool ok = reader.read_object([&](std::string_view key, std::size_t key_offset) {
    const int index = members.index_of(key);
    if (index < 0) {
      return reader.fail(key_offset, "unexpected member \"" + std::string(key) +
                                         "\" in an array object (expected \"v\", \"dim\" and \"data\")");
    }
    if (!members.take(reader, index, key_offset)) return false;
    if (index == 0) {
      version_offset = reader.value_offset();
      return reader.read_uint(version);
    }
    if (index == 1) {
      const std::size_t dim_offset = reader.value_offset();
      return reader.read_array([&](std::size_t i) {
        // A dim array longer than rank is refused at its first extra entry, so dim never grows
        // past rank; a dim that is too short is caught after the object.
        if (i >= rank) {
          return reader.fail(dim_offset, rank == 1 ? "\"dim\" of a vector must have 1 entry"
                                                   : "\"dim\" of a matrix must have 2 entries");
        }
        dim.emplace_back();
        return reader.read_uint(dim.back());
      });
    }
    // Index 2, "data": each element is appended as it is parsed, so memory grows only with the
    // bytes actually read.
    return reader.read_array([&](std::size_t) {
      data.emplace_back();
      return reader.read_double(data.back());
    });
  });
  // A missing member is reported at position() - 1, the last byte of the object.
  if (!ok || !members.require_all(reader, reader.position() - 1)) return false;
  // The version is checked only after the whole object is read, and the error points at v's value.
  if (version != kArrayFormatVersion) {
    return reader.fail(version_offset, "array object version \"v\" must be 1, got " + std::to_string(version));
  }
  if (dim.size() != rank) {
    return reader.fail(start, rank == 1 ? "\"dim\" of a vector must have 1 entry"
                                        : "\"dim\" of a matrix must have 2 entries");
  }
  // Product of the extents with an overflow check. For example, [2,3] needs 6 elements and [0,5]
  // needs an empty "data". An overflowing product fails instead of wrapping to a small count that
  // could happen to match.
  std::uint64_t count = 1;
  for (const std::uint64_t extent : dim) {
    if (__builtin_mul_overflow(count, extent, &count)) {
      return reader.fail(start, "\"dim\" extents overflow");
    }
  }
  if (count != data.size()) {
    return reader.fail(start, "\"data\" has " + std::to_string(data.size()) + " entries but \"dim\" calls for " +
                                  std::to_string(count));
  }
  return true;
}

}  // namespace

// dim is thrown away; read_array_object has already checked that its single extent equals
// out.size().
bool read_vector(json::Reader& reader, Vector& out) {
  std::vector<std::uint64_t> dim;
  return read_array_object(reader, 1, dim, out);
}

// Reads into temporaries, so out is replaced only after every check has passed.
bool read_matrix(json::Reader& reader, Matrix& out) {
  std::vector<std::uint64_t> dim;
  Vector data;
  if (!read_array_object(reader, 2, dim, data)) return false;
  // One extent may be zero with the other arbitrary: the element count
  // rows * cols equals data.size() (checked without overflow) in every case.
  Matrix m(static_cast<std::size_t>(dim[0]), static_cast<std::size_t>(dim[1]));
  // The lengths agree because read_array_object checked that rows * cols equals data.size().
  m.storage().assign(data.begin(), data.end());
  out = std::move(m);
  return true;
}

}  // namespace zelvo::frame
