// Reading predictor objects. "kind" may come anywhere among the members, and
// members that the kind does not define are ignored whatever they hold, so an
// object is read twice: a first pass finds the kind (skipping every other
// value), a second pass reads the kind's members.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fit/frame_codec.hpp"
#include "fit/member_set.hpp"

namespace zelvo::frame {

namespace {

// The result of the first pass, on which read_predictor switches to choose which members to read.
enum class Kind { Cr, Re, CrStable, Additive, Tensor, Linear, Cc, By, Tp };

// Exact, case-sensitive match of the tag. An unknown tag returns false and leaves kind unchanged,
// and find_kind reports it.
bool kind_from_tag(std::string_view tag, Kind& kind) {
  if (tag == "cr") kind = Kind::Cr;
  else if (tag == "re") kind = Kind::Re;
  else if (tag == "cr_stable") kind = Kind::CrStable;
  else if (tag == "additive") kind = Kind::Additive;
  else if (tag == "tensor") kind = Kind::Tensor;
  else if (tag == "linear") kind = Kind::Linear;
  else if (tag == "cc") kind = Kind::Cc;
  else if (tag == "by") kind = Kind::By;
  else if (tag == "tp") kind = Kind::Tp;
  else return false;
  return true;
}

// First pass: the object's "kind", present exactly once and one of the tags.
bool find_kind(json::Reader& reader, Kind& kind, bool as_term) {
  // Saved so the reader can be rewound to the opening brace once the kind is known.
  const std::size_t start = reader.value_offset();
  std::string tag;
  std::size_t tag_offset = 0;
  bool seen = false;
  const bool ok = reader.read_object([&](std::string_view key, std::size_t key_offset) {
    // Every other member is skipped in this pass; the second pass decides which of them to read.
    if (key != "kind") return reader.skip_value();
    // A second "kind" is refused even when it repeats the same tag.
    if (seen) return reader.fail(key_offset, "duplicate member \"kind\" in a predictor");
    seen = true;
    tag_offset = reader.value_offset();
    return reader.read_string(tag);
  });
  if (!ok) return false;
  if (!seen) return reader.fail(reader.position() - 1, "missing member \"kind\" in a predictor");
  if (!kind_from_tag(tag, kind)) {
    return reader.fail(tag_offset, "unknown predictor kind \"" + tag +
                                       "\" (expected \"cr\", \"re\", \"cr_stable\", \"additive\", \"tensor\", \"linear\", \"cc\", \"by\" or \"tp\")");
  }
  // read_additive and read_by both read their nested predictors with as_term true, so neither the
  // terms of an additive nor the smooths of a by may be additive.
  if (as_term && kind == Kind::Additive) {
    return reader.fail(tag_offset, "an additive predictor cannot be a term of an additive predictor");
  }
  // Rewinding lets the second pass read the same object from its start. Without it the reader
  // would already be past the object.
  reader.rewind(start);
  return true;
}

// A plain JSON array of numbers, not an array object; "[]" leaves out empty.
bool read_number_list(json::Reader& reader, Vector& out) {
  out.clear();
  return reader.read_array([&](std::size_t) {
    out.emplace_back();
    return reader.read_double(out.back());
  });
}

// Each value is read as a uint64 and then cast to size_t.
bool read_index_list(json::Reader& reader, std::vector<std::size_t>& out) {
  out.clear();
  return reader.read_array([&](std::size_t) {
    std::uint64_t value = 0;
    if (!reader.read_uint(value)) return false;
    out.push_back(static_cast<std::size_t>(value));
    return true;
  });
}

// Exactly two entries are required: [3,7] gives {3,7}, while [3] or [3,7,9] fails at the array's
// start. Nothing here checks the order of the two ends.
bool read_range(json::Reader& reader, std::pair<std::size_t, std::size_t>& out) {
  const std::size_t start = reader.value_offset();
  std::vector<std::size_t> ends;
  if (!read_index_list(reader, ends)) return false;
  if (ends.size() != 2) return reader.fail(start, "a column range must be [first, last_exclusive]");
  out = {ends[0], ends[1]};
  return true;
}

// Accepts only the two tags that margin_basis_tag writes, and reports any other at the string's
// offset.
bool read_margin_basis(json::Reader& reader, MarginBasis& out) {
  const std::size_t start = reader.value_offset();
  std::string tag;
  if (!reader.read_string(tag)) return false;
  if (tag == "cr") out = MarginBasis::Cr;
  else if (tag == "cc") out = MarginBasis::Cc;
  else return reader.fail(start, "unknown margin basis \"" + tag + "\" (expected \"cr\" or \"cc\")");
  return true;
}

bool read_size(json::Reader& reader, std::size_t& out) {
  std::uint64_t value = 0;
  if (!reader.read_uint(value)) return false;
  out = static_cast<std::size_t>(value);
  return true;
}

// Second pass: reads the members that `names` lists via read_member(index),
// skips the others, then requires every listed member.
// Members whose bit is set in `optional` may be absent.
template <class ReadMember>
bool read_members(json::Reader& reader, MemberSet members, ReadMember&& read_member, std::uint64_t optional = 0) {
  // Keys that the set does not list are skipped whatever their value, so members defined by other
  // kinds pass unread.
  const bool ok = reader.read_object([&](std::string_view key, std::size_t key_offset) {
    const int index = members.index_of(key);
    if (index < 0) return reader.skip_value();
    if (!members.take(reader, index, key_offset)) return false;
    return read_member(index);
  });
  // A missing listed member fails at the object's end unless its bit is set in optional; the bits
  // use the same indices as the names.
  return ok && members.require_all(reader, reader.position() - 1, optional);
}

// The context gives MemberSet's messages a phrase such as: a "tensor" predictor.
MemberSet members_for(std::initializer_list<std::string_view> names, const char* tag) {
  MemberSet members(names);
  members.set_context(std::string("a \"") + tag + "\" predictor");
  return members;
}

bool read_additive(json::Reader& reader, AdditivePredictor& p) {
  return read_members(reader, members_for({"term_predictors", "cols_used", "term_col_ranges"}, "additive"),
                      [&](int index) {
                        switch (index) {
                          case 0:
                            // Each term is read with as_term true, so an additive term fails in
                            // find_kind.
                            return reader.read_array([&](std::size_t) {
                              p.term_predictors.emplace_back();
                              return read_predictor(reader, p.term_predictors.back(), true);
                            });
                          case 1:
                            return reader.read_array([&](std::size_t) {
                              p.cols_used.emplace_back();
                              return read_index_list(reader, p.cols_used.back());
                            });
                          default:
                            return reader.read_array([&](std::size_t) {
                              p.term_col_ranges.emplace_back();
                              return read_range(reader, p.term_col_ranges.back());
                            });
                        }
                      });
}

// The third margin's four members are optional, but all or none: a frame
// with only some of them is refused.
constexpr std::uint64_t kThirdMarginMembers = 0xFULL << 9;

bool read_tensor(json::Reader& reader, TensorPredictor& p) {
  int third_seen = 0;
  const bool ok = read_members(
      reader,
      members_for({"col_a", "col_b", "bs_a", "bs_b", "knots_a", "knots_b", "xp_a", "xp_b", "centring", "col_c", "bs_c",
                   "knots_c", "xp_c"},
                  "tensor"),
      [&](int index) {
        // Indices 9 to 12 are col_c, bs_c, knots_c and xp_c, the members covered by
        // kThirdMarginMembers; third_seen counts how many of them appeared.
        if (index >= 9) ++third_seen;
        switch (index) {
          case 0: return read_size(reader, p.col_a);
          case 1: return read_size(reader, p.col_b);
          case 2: return read_margin_basis(reader, p.bs_a);
          case 3: return read_margin_basis(reader, p.bs_b);
          case 4: return read_vector(reader, p.knots_a);
          case 5: return read_vector(reader, p.knots_b);
          case 6: return read_matrix(reader, p.xp_a);
          case 7: return read_matrix(reader, p.xp_b);
          case 8: return read_matrix(reader, p.centring);
          case 9: return read_size(reader, p.col_c);
          case 10: return read_margin_basis(reader, p.bs_c);
          case 11: return read_vector(reader, p.knots_c);
          default: return read_matrix(reader, p.xp_c);
        }
      },
      kThirdMarginMembers);
  if (!ok) return false;
  // For example, col_c and bs_c alone give 2 and are refused. All four present with an empty
  // knots_c are refused too.
  if ((third_seen != 0 && third_seen != 4) || (third_seen == 4 && p.knots_c.empty())) {
    return reader.fail(reader.position() - 1,
                       "a \"tensor\" predictor's third margin needs all of \"col_c\", \"bs_c\", \"knots_c\" "
                       "and \"xp_c\", with knots");
  }
  return true;
}

bool read_by(json::Reader& reader, ByPredictor& p) {
  // Index 0 is "levels"; index 1, "smooths", reads each nested predictor as a term so that none
  // can be additive.
  return read_members(reader, members_for({"levels", "smooths"}, "by"), [&](int index) {
    if (index == 0) return read_number_list(reader, p.levels);
    return reader.read_array([&](std::size_t) {
      p.smooths.emplace_back();
      return read_predictor(reader, p.smooths.back(), true);
    });
  });
}

}  // namespace

// Two passes: find_kind scans the object and rewinds, then the matching branch reads that kind's
// members into a local p. out is assigned only on success, so a failure leaves it as it was.
bool read_predictor(json::Reader& reader, Predictor& out, bool as_term) {
  Kind kind = Kind::Cr;
  if (!find_kind(reader, kind, as_term)) return false;
  switch (kind) {
    case Kind::Cr: {
      CrPredictor p;
      // Index 0 is "knots" and index 1 is "centring"; the "cc" branch below uses the same layout.
      if (!read_members(reader, members_for({"knots", "centring"}, "cr"), [&](int index) {
            return index == 0 ? read_vector(reader, p.knots) : read_matrix(reader, p.centring);
          })) {
        return false;
      }
      out = Predictor(std::move(p));
      return true;
    }
    case Kind::Re: {
      RePredictor p;
      if (!read_members(reader, members_for({"levels"}, "re"),
                        [&](int) { return read_number_list(reader, p.levels); })) {
        return false;
      }
      out = Predictor(std::move(p));
      return true;
    }
    case Kind::CrStable: {
      CrStablePredictor p;
      // Index 0 is "knots", 1 is "centring" and 2 is "reparam_v".
      if (!read_members(reader, members_for({"knots", "centring", "reparam_v"}, "cr_stable"), [&](int index) {
            if (index == 0) return read_vector(reader, p.knots);
            return read_matrix(reader, index == 1 ? p.centring : p.reparam_v);
          })) {
        return false;
      }
      out = Predictor(std::move(p));
      return true;
    }
    case Kind::Additive: {
      AdditivePredictor p;
      if (!read_additive(reader, p)) return false;
      out = Predictor(std::move(p));
      return true;
    }
    case Kind::Tensor: {
      TensorPredictor p;
      if (!read_tensor(reader, p)) return false;
      out = Predictor(std::move(p));
      return true;
    }
    case Kind::Cc: {
      CcPredictor p;
      if (!read_members(reader, members_for({"knots", "centring"}, "cc"), [&](int index) {
            return index == 0 ? read_vector(reader, p.knots) : read_matrix(reader, p.centring);
          })) {
        return false;
      }
      out = Predictor(std::move(p));
      return true;
    }
    case Kind::Tp: {
      TpPredictor p;
      // Index 0 is "points", 1 is "radial" and 2 is "centring".
      if (!read_members(reader, members_for({"points", "radial", "centring"}, "tp"), [&](int index) {
            return read_matrix(reader, index == 0 ? p.points : index == 1 ? p.radial : p.centring);
          })) {
        return false;
      }
      out = Predictor(std::move(p));
      return true;
    }
    case Kind::By: {
      ByPredictor p;
      if (!read_by(reader, p)) return false;
      out = Predictor(std::move(p));
      return true;
    }
    case Kind::Linear: {
      // No members of its own; any others are ignored like everywhere else.
      if (!read_members(reader, members_for({}, "linear"), [](int) { return true; })) return false;
      out = Predictor(LinearPredictor{});
      return true;
    }
  }
  // Reached only if kind holds a value outside the enum.
  return false;
}

}  // namespace zelvo::frame
