"""Reading model formulas: ``"y ~ s(age, k=10) + te(lon, lat) + C(sex) + dose"``.

A formula is split at its top-level ``+`` signs into terms. ``s()`` and
``te()`` terms become native smooth terms, ``offset()`` terms are evaluated
into the offset, and everything else is the parametric part, which formulaic
encodes (factors as treatment-coded dummy columns, interactions, numeric
columns). This module only parses; it needs no optional package.
"""

import ast
import re

import numpy as np

from zelvo import expression as _expr
from zelvo.expression import quote_backticks  # noqa: F401 (part of this module's interface)

# Basis names a smooth may ask for, and what the native terms call them.
SMOOTH_BASES = ("cr", "cr_stable", "re")
TENSOR_BASES = ("cr",)
DEFAULT_K = 10

# Functions that may appear in the response, offsets and the parametric part
# (bare or as np.<name>); zelvo.expression holds the grammar that admits them.
NUMPY_FUNCTIONS = _expr.FUNCTIONS
# formulaic's own transforms, usable in the parametric part.
FORMULAIC_FUNCTIONS = _expr.TRANSFORMS


class SmoothSpec:
    """One ``s()`` or ``te()`` term of a formula.

    ``variables`` are column names (one, or two for ``te``); ``bs`` is the
    native basis ("cr", "cr_stable", "re", or "te" for tensor products);
    ``k`` an int (a pair for ``te``; None for "re").
    """

    def __init__(self, variables, bs, k):
        self.variables = tuple(variables)
        self.bs = bs
        self.k = k

    @property
    def label(self):
        name = "te" if self.bs == "te" else "s"
        return "%s(%s)" % (name, ",".join(self.variables))

    def __repr__(self):
        return "SmoothSpec(%r, bs=%r, k=%r)" % (self.variables, self.bs, self.k)

    def __eq__(self, other):
        return isinstance(other, SmoothSpec) and (self.variables, self.bs, self.k) == (
            other.variables, other.bs, other.k)


class FormulaSpec:
    """A parsed formula: response expression, smooths, parametric part, offsets."""

    def __init__(self, formula, response, smooths, parametric, offsets):
        self.formula = formula
        self.response = response          # expression text (usually a column name)
        self.smooths = smooths            # list of SmoothSpec
        self.parametric = parametric      # list of term texts for formulaic
        self.offsets = offsets            # list of expression texts

    @property
    def parametric_formula(self):
        """The parametric part as a formulaic right-hand side (always with intercept)."""
        return " + ".join(["1"] + self.parametric)

    def __repr__(self):
        return "FormulaSpec(%r)" % self.formula


def _split_top_level(text, sep):
    """Split at ``sep`` characters outside brackets, quotes and backticks."""
    parts, depth, quote, start = [], 0, None, 0
    for i, ch in enumerate(text):
        if quote:
            if ch == quote:
                quote = None
        elif ch in "'\"`":
            quote = ch
        elif ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
            if depth < 0:
                raise ValueError("unbalanced ')' in formula %r" % text)
        elif ch == sep and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    if depth != 0 or quote:
        raise ValueError("unbalanced brackets or quotes in formula %r" % text)
    parts.append(text[start:])
    return parts


def parse_expression(text):
    """Parse an expression term into (ast, backtick map), or raise ValueError."""
    return _expr.parse(text, "formula term %r" % text.strip())


def _column_name(node, names, where):
    if isinstance(node, ast.Name):
        return names.get(node.id, node.id)
    if isinstance(node, ast.Constant) and isinstance(node.value, str):
        return node.value
    raise ValueError("%s takes column names; got %s" % (where, ast.unparse(node)))


def _literal(node, what, where):
    if not _expr.is_literal(node):
        raise ValueError("%s: %s must be a literal value; got %s"
                         % (where, what, _expr.shorten(ast.unparse(node))))
    return _expr.literal_value(node)


def _positive_int(value, where):
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 1:
        raise ValueError("%s: k must be a positive integer; got %r" % (where, value))
    return int(value)


def _smooth_from_call(call, names, text):
    func = call.func.id
    where = "%s" % text.strip()
    variables = [_column_name(a, names, func + "()") for a in call.args]
    options = {}
    for kw in call.keywords:
        if kw.arg not in ("k", "bs"):
            raise ValueError("%s: unknown argument %r; %s() takes column names, k= and bs="
                             % (where, kw.arg, func))
        options[kw.arg] = _literal(kw.value, kw.arg, where)
    if func == "s":
        if len(variables) != 1:
            raise ValueError("%s: s() takes one column; use te(a, b) for a smooth of two"
                             % where)
        bs = options.get("bs", "cr")
        if bs not in SMOOTH_BASES:
            raise ValueError("%s: bs must be one of %s; got %r"
                             % (where, ", ".join(repr(b) for b in SMOOTH_BASES), bs))
        k = None if bs == "re" else _positive_int(options.get("k", DEFAULT_K), where)
        return SmoothSpec(variables, bs, k)
    if len(variables) != 2:
        raise ValueError("%s: te() takes exactly two columns" % where)
    bs = options.get("bs", "cr")
    if not all(b in TENSOR_BASES for b in (bs if isinstance(bs, tuple) else (bs,))):
        raise ValueError("%s: te() margins use bs='cr'; got %r" % (where, bs))
    k = options.get("k", DEFAULT_K)
    if not isinstance(k, tuple):
        k = (k, k)
    if len(k) != 2:
        raise ValueError("%s: k must be an integer or a pair (k_a, k_b); got %r" % (where, k))
    return SmoothSpec(variables, "te", tuple(_positive_int(v, where) for v in k))


def _check_parametric_term(text):
    """Check a parametric term against the grammar; formulaic's operators read as Python."""
    where = "formula term %r" % text.strip()
    tree, names = _expr.parse(_expr.as_python(text), where)
    _expr.check(tree, names, where, parametric=True)


def parse_formula(formula):
    """Parse a formula string into a FormulaSpec, or raise ValueError."""
    if not isinstance(formula, str):
        raise TypeError("formula must be a str like 'y ~ s(x)'; got %s" % type(formula).__name__)
    sides = _split_top_level(formula, "~")
    if len(sides) != 2 or not sides[0].strip() or not sides[1].strip():
        raise ValueError("formula must have the form 'response ~ terms'; got %r" % formula)
    response = sides[0].strip()
    where = "the response %r" % response
    response_tree, names = _expr.parse(response, where)
    _expr.check(response_tree, names, where)
    smooths, parametric, offsets = [], [], []
    for piece in _split_top_level(sides[1], "+"):
        text = piece.strip()
        if not text:
            raise ValueError("empty term in formula %r" % formula)
        if text in ("0", "-1", "- 1") or re.search(r"(^|[^\w.])-\s*1\s*$", text):
            raise ValueError("zelvo models always have an intercept; remove %r from the formula"
                             % text)
        if text == "1":
            continue
        head = re.match(r"^(s|te|offset)\s*\(", text)
        if head:
            try:
                tree, names = parse_expression(text)
            except ValueError:
                tree, names = None, {}
            if not isinstance(tree, ast.Call) or not isinstance(tree.func, ast.Name):
                raise ValueError("%s() must be a whole term of the formula, not part of %r"
                                 % (head.group(1), text))
            if head.group(1) == "offset":
                if len(tree.args) != 1 or tree.keywords:
                    raise ValueError("offset() takes one expression; got %r" % text)
                _expr.check(tree.args[0], names, "formula term %r" % text)
                offsets.append(text[text.index("(") + 1:text.rindex(")")].strip())
            else:
                smooths.append(_smooth_from_call(tree, names, text))
            continue
        _check_parametric_term(text)
        parametric.append(text)
    labels = [s.label for s in smooths]
    for label in labels:
        if labels.count(label) > 1:
            raise ValueError("the smooth %s appears twice in formula %r" % (label, formula))
    return FormulaSpec(formula, response, smooths, parametric, offsets)


def expression_columns(text):
    """The column names an expression reads (backticks resolved), after checking it."""
    where = "the expression %r" % text.strip()
    tree, names = _expr.parse(text, where)
    return _expr.check(tree, names, where).columns


def evaluate_expression(text, columns):
    """Evaluate a response or offset expression over a mapping of columns.

    The expression is checked against the formula grammar first; then only
    column names, numbers, arithmetic and the functions of NUMPY_FUNCTIONS
    are computed, by walking its syntax tree (nothing is handed to eval).
    """
    return _expr.evaluate(text, columns)
