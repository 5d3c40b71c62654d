/*
 * Builds the docstrings of fit, fit_additive and shape_params by putting text derived from the
 * family registry into slots of the templates in docstrings.hpp. Each public function builds its
 * string on the first call, keeps it in a function-local static and returns its c_str. The pointer
 * therefore stays valid for the rest of the process, which lets method and getset tables hold it.
 * The helpers read family_rows() in registry order. family_lines describes every row,
 * additive_families describes what fit_additive takes and refuses, and families_without_shape
 * names the rows that report no parameters.
 */
#include "python/family_docs.hpp"

#include <string>
#include <string_view>

#include "family/registry.hpp"
#include "python/docstrings.hpp"

namespace zelvo::python {
namespace {

// Only the first occurrence of slot is replaced. A template without the slot is returned
// unchanged.
std::string with_slot(std::string text, std::string_view slot, const std::string& value) {
  const std::size_t at = text.find(slot);
  if (at != std::string::npos) text.replace(at, slot.size(), value);
  return text;
}

// "gaussian", "bernoulli/binomial", ...: a name with its aliases.
std::string slash_names(const FamilyRow& row) {
  // A row without aliases gives its name alone.
  std::string out(row.name);
  for (std::string_view alias : row.aliases) out += "/" + std::string(alias);
  return out;
}

// One line per row: its names, the typed family they select and the family
// arguments with their defaults and rules.
std::string family_lines() {
  std::string out;
  for (const FamilyRow& row : family_rows()) {
    // A row with one alias and one parameter renders as two spaces, the quoted names separated by
    // ", ", " -> ", the constructor, then ", name=default" and the rule in parentheses. The
    // parenthesised rule is omitted when it is empty.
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

// Joins the names of the rows that pass `keep`, with `name_of` for each.
template <class Keep, class Name>
std::string joined(Keep&& keep, Name&& name_of) {
  // ", " goes only between kept names, so no row passing keep gives an empty string.
  std::string out;
  for (const FamilyRow& row : family_rows()) {
    if (!keep(row)) continue;
    if (!out.empty()) out += ", ";
    out += name_of(row);
  }
  return out;
}

// The families paragraph of fit_additive: which names it takes, with which
// arguments, and how the families with parameters of their own are fitted.
std::string additive_families() {
  const auto plain = [](const FamilyRow& row) { return std::string(row.name); };
  // taken and refused split the rows on fits_additive; taken lists aliases too, refused lists
  // names only.
  const std::string taken = joined([](const FamilyRow& row) { return row.fits_additive; }, slash_names);
  const std::string refused = joined([](const FamilyRow& row) { return !row.fits_additive; }, plain);
  std::string arguments;
  for (const FamilyRow& row : family_rows()) {
    // This collects the parameter names of every row in registry order, including rows that
    // fit_additive refuses.
    for (const FamilyParam& p : row.params) arguments += (arguments.empty() ? "" : ", ") + std::string(p.name);
  }
  const std::string shaped = joined(
      [](const FamilyRow& row) {
        // Rows whose criterion estimates shape parameters, either ShapeAware or Ordinal, and which
        // fit_additive takes.
        return row.fits_additive && (row.criterion == CriterionKind::ShapeAware || row.criterion == CriterionKind::Ordinal);
      },
      plain);
  const std::string quantile =
      joined([](const FamilyRow& row) { return row.fits_additive && row.criterion == CriterionKind::Quantile; }, plain);
  std::string out = "Families: every name fit() takes (" + taken + "), with the same family arguments (" +
                    arguments + ") and the same checks.";
  if (!shaped.empty()) {
    out += " For " + shaped + " the shape parameters are estimated jointly with every smoothing parameter.";
  }
  if (!quantile.empty()) out += " The quantile family (" + quantile + ") chooses every smoothing parameter for its loss.";
  // When any row is refused, out is replaced entirely by this shorter text. The arguments, shape
  // and quantile sentences built above are then left out.
  if (!refused.empty()) {
    out = "Families: " + taken + ". The families " + refused + " fit one smooth only and are refused here; use fit().";
  }
  return out;
}

// Rows with an empty reported list, each named with its aliases, joined by ", ".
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
  // The function-local static is initialised once, even under concurrent first calls (guaranteed
  // by C++11). The string lives until exit, so the returned pointer never dangles.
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
