// Bookkeeping for the known members of one JSON object of the model frame:
// which names are known, which have been read, and the duplicate / missing
// failures. Members may come in any order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "fit/json.hpp"

namespace zelvo::frame {

class MemberSet {
 public:
  MemberSet(std::initializer_list<std::string_view> names) : names_(names) {}

  // Index of a known name, or -1.
  int index_of(std::string_view key) const {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == key) return static_cast<int>(i);
    }
    return -1;
  }
  // Marks member `index` as read; a second occurrence is a failure.
  bool take(json::Reader& reader, int index, std::size_t key_offset) {
    const std::uint64_t bit = std::uint64_t{1} << index;
    if (seen_ & bit) {
      return reader.fail(key_offset, "duplicate member \"" + std::string(names_[static_cast<std::size_t>(index)]) +
                                         "\"" + context_suffix());
    }
    seen_ |= bit;
    return true;
  }
  bool has(int index) const { return (seen_ >> index) & 1U; }
  // Fails at `offset` naming the first known member not read, skipping the
  // ones listed in `optional`.
  bool require_all(json::Reader& reader, std::size_t offset, std::uint64_t optional = 0) const {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      const std::uint64_t bit = std::uint64_t{1} << i;
      if (!(seen_ & bit) && !(optional & bit)) {
        return reader.fail(offset, "missing member \"" + std::string(names_[i]) + "\"" + context_suffix());
      }
    }
    return true;
  }
  // Names the object in messages, e.g. " in a \"cr\" predictor".
  void set_context(std::string context) { context_ = std::move(context); }

 private:
  std::string context_suffix() const { return context_.empty() ? std::string() : " in " + context_; }
  std::vector<std::string_view> names_;
  std::uint64_t seen_ = 0;
  std::string context_;
};

}  // namespace zelvo::frame
