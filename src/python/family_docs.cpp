#include "python/family_docs.hpp"

#include <string>
#include <string_view>

#include "family/registry.hpp"
#include "python/docstrings.hpp"

namespace zelvo::python {
namespace {

std::string with_slot(std::string text, std::string_view slot, const std::string& value) {
  const std::size_t at = text.find(slot);
  if (at != std::string::npos) text.replace(at, slot.size(), value);
  return text;
}

// "gaussian", "bernoulli/binomial", ...: a name with its aliases.
std::string slash_names(const FamilyRow& row) {
  std::string out(row.name);
  for (std::string_view alias : row.aliases) out += "/" + std::string(alias);
  return out;
}

// One line per row: its names, the typed family they select and the family
// arguments with their defaults and rules.
std::string family_lines() {
  std::string out;
  for (const FamilyRow& row : family_rows()) {
    std::string names = "\"" + std::string(row.name) + "\"";
    for (std::string_view alias : row.aliases) names += ", \"" + std::string(alias) + "\"";
    out += "  " + names + " -> " + std::string(row.constructor);
    for (const FamilyParam& p : row.params) {
      out += ", " + std::string(p.name) + "=" + std::string(p.default_text);
      if (!p.rule.empty()) out += " (" + std::string(p.rule) + ")";
    }
    out += "\n";
  }
  return out;
}

// "Families: ... ." and, while some families fit one smooth only, the
// sentence that sends them to fit().
std::string additive_families() {
  std::string taken, refused;
  for (const FamilyRow& row : family_rows()) {
    std::string& list = row.fits_additive ? taken : refused;
    if (!list.empty()) list += ", ";
    list += row.fits_additive ? slash_names(row) : std::string(row.name);
  }
  std::string out = "Families: " + taken + ".";
  if (!refused.empty()) {
    out += " The shape-managed single-smooth families (" + refused + ") are refused here; use fit() for them.";
  }
  return out;
}

std::string families_without_shape() {
  std::string out;
  for (const FamilyRow& row : family_rows()) {
    if (!row.reported.empty()) continue;
    if (!out.empty()) out += ", ";
    out += slash_names(row);
  }
  return out;
}

}  // namespace

const char* fit_docstring() {
  static const std::string doc = with_slot(doc::k_fit, "{families}", family_lines());
  return doc.c_str();
}

const char* fit_additive_docstring() {
  static const std::string doc = with_slot(doc::k_fit_additive, "{additive_families}", additive_families());
  return doc.c_str();
}

const char* shape_params_docstring() {
  static const std::string doc =
      with_slot(doc::k_shape_params, "{families_without_shape}", families_without_shape());
  return doc.c_str();
}

}  // namespace zelvo::python
