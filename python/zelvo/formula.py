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
SMOOTH_BASES = ("cr", "cr_stable", "cc", "re", "fs", "tp")
TENSOR_BASES = ("cr", "cc")
# Bases a smooth with a by variable may use.
BY_BASES = ("cr", "cc")
MAX_TENSOR_MARGINS = 3
DEFAULT_K = 10
# A surface needs more basis functions than a curve.
DEFAULT_TP_K = 30

# Functions that may appear in the response, offsets and the parametric part
# (bare or as np.<name>); zelvo.expression holds the grammar that admits them.
NUMPY_FUNCTIONS = _expr.FUNCTIONS
# formulaic's own transforms, usable in the parametric part.
FORMULAIC_FUNCTIONS = _expr.TRANSFORMS


class SmoothSpec:
    """One ``s()``, ``te()`` or ``ti()`` term of a formula.

    ``variables`` are column names (one; two for random slopes ``s(g, z,
    bs="re")``, factor-smooth interactions ``s(x, g, bs="fs")`` and
    isotropic thin-plate smooths ``s(a, b)``; two or three for
    ``te``/``ti``); ``bs`` is the native basis ("cr", "cr_stable", "cc",
    "re", "fs", "tp", or "te"/"ti" for tensor products); ``k``
    an int (a tuple for tensors; None for "re"). ``margins`` holds the
    margin bases of a tensor, ``period`` a (lo, hi) pair for a cyclic smooth
    (a tuple of pairs or None per margin for a tensor), ``by`` the name of
    the by variable and ``share`` whether the levels of a factor by share
    one smoothing parameter. Everything is plain data.
    """

    def __init__(self, variables, bs, k, margins=None, period=None, by=None, share=False,
                 expressions=()):
        self.variables = tuple(variables)
        self.bs = bs
        self.k = k
        self.margins = margins
        self.period = period
        self.by = by
        self.share = share
        self.expressions = tuple(expressions)  # the variables that are expressions of columns

    @property
    def label(self):
        name = self.bs if self.bs in ("te", "ti") else "s"
        inner = ",".join(self.variables)
        if self.by is not None:
            inner += ",by=" + self.by
        return "%s(%s)" % (name, inner)

    def _key(self):
        return (self.variables, self.bs, self.k, self.margins, self.period, self.by, self.share,
                self.expressions)

    def __repr__(self):
        return "SmoothSpec(%r, bs=%r, k=%r)" % (self.variables, self.bs, self.k)

    def __eq__(self, other):
        return isinstance(other, SmoothSpec) and self._key() == other._key()

    def __setstate__(self, state):
        # Specs pickled before the newer options existed read with their defaults.
        self.__dict__.update({"margins": None, "period": None, "by": None, "share": False,
                              "expressions": ()})
        self.__dict__.update(state)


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


def _smooth_literal(node):
    """A literal option, or a tuple of them one level deep (period=((0, 24), None))."""
    if isinstance(node, ast.Tuple):
        return all(_expr.is_literal(e) for e in node.elts)
    return _expr.is_literal(node)


def _literal(node, what, where):
    if not _smooth_literal(node):
        raise ValueError("%s: %s must be a literal value; got %s"
                         % (where, what, _expr.shorten(ast.unparse(node))))
    return _expr.literal_value(node)


def _positive_int(value, where):
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 1:
        raise ValueError("%s: k must be a positive integer; got %r" % (where, value))
    return int(value)


def _period(value, where):
    """None or a (lo, hi) pair of finite numbers with lo < hi."""
    if value is None:
        return None
    ok = isinstance(value, tuple) and len(value) == 2 and all(
        isinstance(v, (int, float)) and not isinstance(v, bool) for v in value)
    if not ok or not (np.isfinite(value[0]) and np.isfinite(value[1]) and value[0] < value[1]):
        raise ValueError("%s: period must be a pair (lo, hi) of finite numbers with lo < hi; got %r"
                         % (where, value))
    return (float(value[0]), float(value[1]))


_SMOOTH_OPTIONS = {"s": ("k", "bs", "period", "by", "share"),
                   "te": ("k", "bs", "period"), "ti": ("k", "bs", "period")}


def _smooth_from_call(call, names, text):
    func = call.func.id
    where = "%s" % text.strip()
    variables, expressions = [], []
    for arg in call.args:
        if isinstance(arg, (ast.Name, ast.Constant)):
            variables.append(_column_name(arg, names, func + "()"))
        else:
            # An expression of columns (s(log(income))): checked against the same
            # allow-list as responses and offsets, evaluated from the data at fit
            # and at prediction.
            _expr.check(arg, names, where)
            text = _restore_backticks(ast.unparse(arg), names)
            variables.append(text)
            expressions.append(text)
    options = {}
    allowed = _SMOOTH_OPTIONS[func]
    for kw in call.keywords:
        if kw.arg not in allowed:
            raise ValueError("%s: unknown argument %r; %s() takes column names and %s"
                             % (where, kw.arg, func, ", ".join(a + "=" for a in allowed)))
        if kw.arg == "by":
            options["by"] = _column_name(kw.value, names, func + "() by=")
        else:
            options[kw.arg] = _literal(kw.value, kw.arg, where)
    if func == "s":
        spec = _univariate_smooth(variables, options, where)
    else:
        spec = _tensor_smooth(func, variables, options, where)
    if expressions and spec.bs in ("re", "fs"):
        raise ValueError("%s: a random effect or fs group must be a column, not an expression"
                         % where)
    spec.expressions = tuple(expressions)
    return spec


def _restore_backticks(text, names):
    for key, name in names.items():
        text = text.replace(key, "`%s`" % name)
    return text


def _univariate_smooth(variables, options, where):
    # s() of two columns without a basis is the isotropic thin-plate smooth.
    bs = options.get("bs", "tp" if len(variables) == 2 else "cr")
    if bs not in SMOOTH_BASES:
        raise ValueError("%s: bs must be one of %s; got %r"
                         % (where, ", ".join(repr(b) for b in SMOOTH_BASES), bs))
    by, share = options.get("by"), bool(options.get("share", False))
    if bs == "fs" and len(variables) != 2:
        raise ValueError("%s: s(x, g, bs='fs') takes a covariate and a grouping factor" % where)
    if bs == "tp" and len(variables) != 2:
        raise ValueError("%s: s(a, b, bs='tp') takes two columns; got %d" % (where, len(variables)))
    if bs not in ("re", "fs", "tp") and len(variables) == 2:
        raise ValueError("%s: s() of two columns is s(a, b) (an isotropic thin-plate smooth), "
                         "s(g, z, bs='re') (random slopes) or s(x, g, bs='fs') (one curve per "
                         "level); got bs=%r" % (where, bs))
    if len(variables) not in (1, 2):
        raise ValueError("%s: s() takes one or two columns; use te(a, b, c) for a smooth of three"
                         % where)
    if by is not None and bs not in BY_BASES:
        raise ValueError("%s: by= works with bs='cr' or bs='cc'; got bs=%r" % (where, bs))
    if "share" in options and by is None:
        raise ValueError("%s: share= applies to a smooth with a factor by= variable" % where)
    period = _period(options.get("period"), where)
    if period is not None and bs != "cc":
        raise ValueError("%s: period= applies to cyclic smooths (bs='cc'); got bs=%r" % (where, bs))
    k = None if bs == "re" else _positive_int(
        options.get("k", DEFAULT_TP_K if bs == "tp" else DEFAULT_K), where)
    return SmoothSpec(variables, bs, k, period=period, by=by, share=share)


def _tensor_smooth(func, variables, options, where):
    count = len(variables)
    if count not in (2, MAX_TENSOR_MARGINS):
        raise ValueError("%s: %s() takes two or three columns; got %d" % (where, func, count))
    bs = options.get("bs", "cr")
    margins = bs if isinstance(bs, tuple) else (bs,) * count
    if len(margins) != count or not all(b in TENSOR_BASES for b in margins):
        raise ValueError("%s: %s() margins use bs='cr' or 'cc' (one, or one per column); got %r"
                         % (where, func, bs))
    k = options.get("k", DEFAULT_K)
    if not isinstance(k, tuple):
        k = (k,) * count
    if len(k) != count:
        raise ValueError("%s: k must be an integer or one per column; got %r" % (where, k))
    period = options.get("period")
    if period is not None:
        if not (isinstance(period, tuple) and len(period) == count):
            raise ValueError("%s: period must hold one (lo, hi) pair or None per column; got %r"
                             % (where, period))
        period = tuple(_period(p, where) for p in period)
        for p, b in zip(period, margins):
            if p is not None and b != "cc":
                raise ValueError("%s: period= applies to cyclic margins (bs='cc')" % where)
    # All-cr margins are the default and are left unstated.
    margins = None if all(b == "cr" for b in margins) else tuple(margins)
    return SmoothSpec(variables, func, tuple(_positive_int(v, where) for v in k),
                      margins=margins, period=period)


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
        head = re.match(r"^(s|te|ti|offset)\s*\(", text)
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
