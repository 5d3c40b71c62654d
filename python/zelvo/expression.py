"""The expressions a formula may contain, checked before anything evaluates them.

A formula is data: every expression in it (the response, offsets, parametric
terms and the arguments of ``s()`` and ``te()``) is parsed with :mod:`ast`
and walked against the grammar below. Only these are accepted:

- column names (in backticks when they are not identifiers),
- numbers, unary and binary arithmetic, comparisons, ``and``/``or``/``not``,
- calls of the functions in :data:`FUNCTIONS`, written ``log(x)``,
  ``np.log(x)`` or ``numpy.log(x)``,
- in the parametric part, formulaic's transforms (``C``, ``I``, ``Q``,
  ``center``, ``scale``, ``poly``, ``bs``, ``lag``, ``hashed``) whose options
  are literal values, and the contrasts of ``C()``.

Everything else (attributes, subscripts, calls of any other callable, a
callee that is itself an expression, lambdas, comprehensions, f-strings,
starred arguments, ``:=``, names beginning with ``__``, text outside the
options of a transform) is refused with a ValueError before any data is read.
The response and offsets are then computed here, by walking the checked tree
(no ``eval``); the parametric part goes to formulaic only after the same check
of every factor formulaic will evaluate, with an evaluation context holding
nothing but the function table.
"""

import ast
import collections.abc
import functools
import math
import operator
import re
import types

import numpy as np

# The functions a formula may call: NumPy's elementwise functions of numbers.
# They take numbers only (text is refused), so none of them can reach a file.
FUNCTIONS = {
    "log": np.log, "log1p": np.log1p, "log2": np.log2, "log10": np.log10,
    "exp": np.exp, "expm1": np.expm1, "sqrt": np.sqrt, "abs": np.abs,
    "sin": np.sin, "cos": np.cos, "tan": np.tan, "arcsin": np.arcsin,
    "arccos": np.arccos, "arctan": np.arctan, "sinh": np.sinh, "cosh": np.cosh,
    "tanh": np.tanh, "square": np.square, "sign": np.sign, "floor": np.floor,
    "ceil": np.ceil, "round": np.round, "maximum": np.maximum, "minimum": np.minimum,
    "clip": np.clip, "where": np.where,
}
# ``np.log`` and ``numpy.log`` are the same functions as ``log``.
NUMPY_PREFIXES = ("np", "numpy")

# formulaic's transforms the parametric part may call. Their first argument is
# an expression (Q's is a column name in quotes); every other argument is a
# literal option (a number, text, True/False/None, or a list of those).
TRANSFORMS = ("C", "I", "Q", "center", "scale", "poly", "bs", "lag", "hashed")
# Contrasts C() may take: Treatment('b') or contr.treatment('b'), with literal options.
CONTRASTS = ("Treatment", "Sum", "Helmert", "Diff", "Poly")
CONTRAST_PREFIX = "contr"

_BINARY = {ast.Add: operator.add, ast.Sub: operator.sub, ast.Mult: operator.mul,
           ast.Div: operator.truediv, ast.FloorDiv: operator.floordiv, ast.Mod: operator.mod,
           ast.Pow: operator.pow}
_UNARY = {ast.UAdd: operator.pos, ast.USub: operator.neg, ast.Not: np.logical_not}
_COMPARE = {ast.Eq: operator.eq, ast.NotEq: operator.ne, ast.Lt: operator.lt,
            ast.LtE: operator.le, ast.Gt: operator.gt, ast.GtE: operator.ge}
_BOOL = {ast.And: np.logical_and, ast.Or: np.logical_or}

# What each refused construct is called in a message.
_REFUSED = {
    ast.Attribute: "attributes are not allowed",
    ast.Subscript: "subscripts are not allowed",
    ast.Lambda: "lambda is not allowed",
    ast.ListComp: "comprehensions are not allowed",
    ast.SetComp: "comprehensions are not allowed",
    ast.DictComp: "comprehensions are not allowed",
    ast.GeneratorExp: "comprehensions are not allowed",
    ast.JoinedStr: "f-strings are not allowed",
    ast.Starred: "starred arguments are not allowed",
    ast.NamedExpr: "':=' is not allowed",
    ast.IfExp: "'if ... else' is not allowed",
    ast.Dict: "dicts are not allowed",
    ast.List: "lists are allowed only as options of a transform",
    ast.Tuple: "tuples are allowed only as options of a transform",
    ast.Set: "braces are not allowed here",
}


def function_list():
    """The accepted functions, for messages."""
    return ", ".join(sorted(FUNCTIONS))


def accepted_text(parametric):
    text = ("a formula may use only column names (in backticks if they are not identifiers), "
            "numbers, arithmetic, comparisons and the functions %s (also written np.log)"
            % function_list())
    if parametric:
        text += ("; parametric terms may also use %s"
                 % ", ".join("%s()" % name for name in TRANSFORMS))
    return text


def shorten(text, limit=60):
    return text if len(text) <= limit else text[:limit - 3] + "..."


def backtick_key(index):
    return "__zelvo_col%d__" % index


_BACKTICK = re.compile(r"`([^`]*)`")


def quote_backticks(text):
    """Replace `column names` by Python identifiers; returns (text, names)."""
    names = {}

    def sub(match):
        key = backtick_key(len(names))
        names[key] = match.group(1)
        return key

    return _BACKTICK.sub(sub, text), names


def parse(text, where):
    """(tree, backtick map) of one expression, or ValueError naming ``where``."""
    code, names = quote_backticks(text.strip())
    try:
        tree = ast.parse(code, mode="eval").body
    except (SyntaxError, ValueError):
        raise ValueError("cannot read %s" % where) from None
    except (RecursionError, MemoryError):
        raise ValueError("cannot read %s: it is nested too deeply" % where) from None
    return tree, names


class Checker:
    """Walks one expression tree and refuses anything outside the grammar.

    ``parametric`` also admits formulaic's transforms, ``^`` and ``{expr}``.
    After the walk, ``columns`` lists the column names the expression reads
    (backticks resolved; Q('name') included) and ``callees`` the names a
    callee is spelled with (``log``, ``np``, ``contr``, ``C``...), which no
    data column may shadow.
    """

    def __init__(self, names, where, parametric):
        self.names = names
        self.where = where
        self.parametric = parametric
        self.columns = []
        self.callees = []

    def refuse(self, node, why):
        raise ValueError("cannot evaluate %r in %s: %s; %s"
                         % (shorten(_unparse(node, self.names)), self.where, why,
                            accepted_text(self.parametric)))

    def unknown_function(self, name):
        extra = ", offsets offset(), factors C()" if self.parametric else ""
        raise ValueError("unknown function %r in %s; smooths are s() and te()%s, and %s may "
                         "transform columns" % (name, self.where, extra, function_list()))

    def column(self, name):
        if name not in self.columns:
            self.columns.append(name)

    # -- expressions ----------------------------------------------------------------

    def expr(self, node):
        if isinstance(node, ast.Name):
            self.name(node)
        elif isinstance(node, ast.Constant):
            if isinstance(node.value, int) and _fold(node) is None:
                self.refuse(node, _TOO_LARGE)
            if isinstance(node.value, str):
                self.refuse(node, "text is allowed only as an option of a transform "
                                  "(bs='cr', C(g, Treatment('b')))")
            if not isinstance(node.value, (int, float)):  # bool is an int
                self.refuse(node, _refusal(node))
        elif isinstance(node, ast.UnaryOp) and type(node.op) in _UNARY:
            self.expr(node.operand)
            self.bounded(node)
        elif isinstance(node, ast.BinOp) and (type(node.op) in _BINARY or (
                self.parametric and isinstance(node.op, ast.BitXor))):
            self.expr(node.left)
            self.expr(node.right)
            self.bounded(node)
        elif isinstance(node, ast.Compare) and all(type(op) in _COMPARE for op in node.ops):
            for part in [node.left] + node.comparators:
                self.expr(part)
        elif isinstance(node, ast.BoolOp):
            for part in node.values:
                self.expr(part)
        elif isinstance(node, ast.Call):
            self.call(node)
        elif self.parametric and isinstance(node, ast.Set) and len(node.elts) == 1:
            self.expr(node.elts[0])     # formulaic's {expr} quoting
        else:
            self.refuse(node, _refusal(node))

    def bounded(self, node):
        # Arithmetic on integers alone is done in Python integers by whatever evaluates
        # it, so 9**9**9 would run for hours: such a part must stay within float range.
        if _integers_only(node):
            value = _fold(node)
            if value is not None and math.isinf(value):
                self.refuse(node, _TOO_LARGE)

    def name(self, node):
        if node.id in self.names:
            self.column(self.names[node.id])
        elif node.id.startswith("__"):
            self.refuse(node, "names beginning with '__' are not allowed (write a column "
                              "named so in backticks)")
        else:
            self.column(node.id)

    # -- calls ----------------------------------------------------------------------

    def callee(self, func):
        """The function's name: 'log', 'np.log' -> 'log', or a transform's name."""
        if isinstance(func, ast.Name):
            if func.id in FUNCTIONS or (self.parametric and func.id in TRANSFORMS):
                self.callees.append(func.id)
                return func.id
            if func.id in ("s", "te", "ti", "offset"):
                raise ValueError("%s() must be a whole term of the formula, not part of %s"
                                 % (func.id, self.where))
            if func.id.startswith("__") or func.id in self.names:
                self.refuse(func, "only the functions listed here may be called")
            self.unknown_function(func.id)
        if (isinstance(func, ast.Attribute) and isinstance(func.value, ast.Name)
                and func.value.id in NUMPY_PREFIXES):
            if func.attr in FUNCTIONS:
                self.callees.append(func.value.id)
                return func.attr
            self.refuse(func, "%s.%s is not one of the functions a formula may call"
                        % (func.value.id, func.attr))
        if isinstance(func, ast.Lambda):
            self.refuse(func, _REFUSED[ast.Lambda])
        self.refuse(func, "only the functions listed here may be called, by name; the "
                          "function called may not be an expression")

    def call(self, node):
        name = self.callee(node.func)
        for arg in node.args:
            if isinstance(arg, ast.Starred):
                self.refuse(arg, _REFUSED[ast.Starred])
        for kw in node.keywords:
            if kw.arg is None:
                self.refuse(node, "'**' arguments are not allowed")
        if name in FUNCTIONS:
            if node.keywords:
                self.refuse(node, "%s() takes its arguments by position" % name)
            for arg in node.args:
                self.expr(arg)
            return
        self.transform(name, node)

    def transform(self, name, node):
        if not node.args:
            self.refuse(node, "%s() needs a column or an expression" % name)
        first, rest = node.args[0], node.args[1:]
        if name == "Q":
            if not (isinstance(first, ast.Constant) and isinstance(first.value, str)) \
                    or rest or node.keywords:
                self.refuse(node, "Q() takes one column name in quotes")
            self.column(first.value)
            return
        if name == "I" and (rest or node.keywords):
            self.refuse(node, "I() takes one expression")
        self.expr(first)
        for arg in rest:
            self.option(arg, contrast=(name == "C" and arg is rest[0]))
        for kw in node.keywords:
            if kw.arg.startswith("_"):
                self.refuse(node, "the option %r is not allowed" % kw.arg)
            self.option(kw.value, contrast=(name == "C" and kw.arg == "contrasts"))

    def option(self, node, contrast):
        if contrast and isinstance(node, ast.Call):
            func = node.func
            plain = isinstance(func, ast.Name) and func.id in CONTRASTS
            spelled = (isinstance(func, ast.Attribute) and isinstance(func.value, ast.Name)
                       and func.value.id == CONTRAST_PREFIX
                       and func.attr.capitalize() in CONTRASTS)
            if not (plain or spelled):
                self.refuse(node, "the contrasts of C() are %s or contr.treatment(...) and "
                                  "the like" % ", ".join("%s(...)" % c for c in CONTRASTS))
            self.callees.append(func.id if plain else CONTRAST_PREFIX)
            for arg in list(node.args) + [kw.value for kw in node.keywords]:
                if isinstance(arg, ast.Starred) or not _is_literal(arg):
                    self.refuse(arg, "the options of a contrast are literal values")
            if any(kw.arg is None or kw.arg.startswith("_") for kw in node.keywords):
                self.refuse(node, "the options of a contrast are named plainly")
            return
        if not _is_literal(node):
            self.refuse(node, "the options of a transform are literal values (numbers, text, "
                              "True, False, None or a list of those)")


_TOO_LARGE = "numbers must stay within about 1e308, also in arithmetic on integers alone"


def _integers_only(node):
    """True for a part made of integer literals and integer arithmetic only."""
    if isinstance(node, ast.Constant):
        return isinstance(node.value, int)
    if isinstance(node, ast.UnaryOp):
        return isinstance(node.op, (ast.UAdd, ast.USub)) and _integers_only(node.operand)
    if isinstance(node, ast.BinOp):
        return (type(node.op) in _BINARY and not isinstance(node.op, ast.Div)
                and _integers_only(node.left) and _integers_only(node.right))
    return False


def _fold(node):
    """The value, in floating point, of a part made of numbers and arithmetic only.

    None when the part reads a column or calls a function, or when a number in it
    has no floating-point value (a huge integer literal); inf when the arithmetic
    overflows; NaN when it is undefined (a division by zero).
    """
    if isinstance(node, ast.Constant):
        try:
            return float(node.value) if isinstance(node.value, (int, float)) else None
        except OverflowError:
            return None
    if isinstance(node, ast.UnaryOp) and type(node.op) in _UNARY:
        value = _fold(node.operand)
        if value is None or isinstance(node.op, ast.Not):
            return None if value is None else float(not value)
        return -value if isinstance(node.op, ast.USub) else value
    if isinstance(node, ast.BinOp) and type(node.op) in _BINARY:
        left, right = _fold(node.left), _fold(node.right)
        if left is None or right is None:
            return None
        try:
            value = _BINARY[type(node.op)](left, right)
        except OverflowError:
            return math.inf
        except (ZeroDivisionError, ValueError):
            return math.nan
        return value if isinstance(value, float) else math.nan  # complex from (-8) ** 0.5
    return None


def _is_literal(node):
    if isinstance(node, ast.Constant):
        return isinstance(node.value, (int, float, str)) or node.value is None
    if isinstance(node, ast.UnaryOp) and isinstance(node.op, (ast.USub, ast.UAdd)):
        return isinstance(node.operand, ast.Constant) and isinstance(
            node.operand.value, (int, float)) and not isinstance(node.operand.value, bool)
    if isinstance(node, (ast.List, ast.Tuple)):
        return all(_is_literal(e) and not isinstance(e, (ast.List, ast.Tuple)) for e in node.elts)
    return False


def literal_value(node):
    """The value of a literal option node (checked by _is_literal first)."""
    if isinstance(node, (ast.List, ast.Tuple)):
        values = [literal_value(e) for e in node.elts]
        return tuple(values) if isinstance(node, ast.Tuple) else values
    if isinstance(node, ast.UnaryOp):
        value = node.operand.value
        return -value if isinstance(node.op, ast.USub) else value
    return node.value


def is_literal(node):
    return _is_literal(node)


def _refusal(node):
    """Why a node outside the grammar is refused, in words."""
    if type(node) in _REFUSED:
        return _REFUSED[type(node)]
    if isinstance(node, ast.Compare):
        return "the comparisons allowed are ==, !=, <, <=, > and >="
    if isinstance(node, (ast.BinOp, ast.UnaryOp)):
        return "the operators allowed are +, -, *, /, //, %, ** and not"
    if isinstance(node, ast.Constant):
        return "only numbers are allowed as constants"
    kind = re.sub(r"(?<!^)([A-Z])", r" \1", type(node).__name__).lower()
    return "%s is not allowed" % kind


def _unparse(node, names):
    """Source text of a node with the backtick names put back."""
    text = ast.unparse(node)
    for key, name in names.items():
        text = text.replace(key, "`%s`" % name)
    return text


def check(tree, names, where, parametric=False):
    """Check one parsed expression; returns its Checker (columns read, callee names)."""
    checker = Checker(names, where, parametric)
    try:
        checker.expr(tree)
    except RecursionError:
        raise ValueError("cannot read %s: it is nested too deeply" % where) from None
    return checker


# -- formula operators in a parametric term ----------------------------------------------

def as_python(term):
    """A parametric term with formulaic's operators spelled as Python ones, for checking.

    ``a:b`` becomes ``a*b`` and ``%in%`` becomes ``%``, outside quotes and
    backticks; the other operators of a term (``*``, ``/``, ``**``, ``^``,
    ``-``, parentheses) already read as Python.
    """
    out, quote, i = [], None, 0
    while i < len(term):
        ch = term[i]
        if quote:
            quote = None if ch == quote else quote
        elif ch in "'\"`":
            quote = ch
        elif ch == ":":
            ch = "*"
        elif term.startswith("%in%", i):
            out.append("%")
            i += 4
            continue
        out.append(ch)
        i += 1
    return "".join(out)


# -- evaluating the response and offsets ---------------------------------------------------

class _Evaluator:
    """Computes a checked expression over a mapping of column arrays (no eval)."""

    def __init__(self, columns, names):
        self.columns = columns
        self.names = names

    def value(self, node):
        if isinstance(node, ast.Name):
            return self.columns[self.names.get(node.id, node.id)]
        if isinstance(node, ast.Constant):
            return node.value
        if isinstance(node, ast.UnaryOp):
            return _UNARY[type(node.op)](self.value(node.operand))
        if isinstance(node, ast.BinOp):
            return _BINARY[type(node.op)](self.value(node.left), self.value(node.right))
        if isinstance(node, ast.Compare):
            return self.compare(node)
        if isinstance(node, ast.BoolOp):
            values = [self.value(v) for v in node.values]
            return functools.reduce(_BOOL[type(node.op)], values)
        func = node.func
        name = func.id if isinstance(func, ast.Name) else func.attr
        return FUNCTIONS[name](*[self.value(a) for a in node.args])

    def compare(self, node):
        left, result = self.value(node.left), None
        for op, right_node in zip(node.ops, node.comparators):
            right = self.value(right_node)
            step = _COMPARE[type(op)](left, right)
            result = step if result is None else np.logical_and(result, step)
            left = right
        return result


def evaluate(text, columns, where=None):
    """Check, then compute, a response or offset expression over a mapping of columns."""
    where = where or "the expression %r" % text.strip()
    tree, names = parse(text, where)
    missing = [name for name in check(tree, names, where).columns if name not in columns]
    if missing:
        raise ValueError("unknown name %r in %r" % (missing[0], text.strip()))
    try:
        return np.asarray(_Evaluator(columns, names).value(tree), dtype=np.float64)
    except RecursionError:
        raise ValueError("cannot read %s: it is nested too deeply" % where) from None
    except (TypeError, ValueError, ArithmeticError) as err:  # -(y > 0), 0 ** -1 and the like
        raise ValueError("cannot evaluate %s: %s" % (where, err)) from None


# -- the parametric part, as formulaic will evaluate it ------------------------------------

def formulaic_context():
    """What formulaic may resolve besides the data: the function table, and ``np`` as a
    namespace holding only that table (formulaic's own ``np`` is the whole module)."""
    table = types.SimpleNamespace(**FUNCTIONS)
    context = dict(FUNCTIONS)
    for prefix in NUMPY_PREFIXES:
        context[prefix] = table
    return context


# Options of formulaic's transforms that set how many columns a term has, by
# name and by position: a term with more columns than the data has rows can never
# be estimated, and a huge value (poly(x, 100000), hashed(g, 10**9)) would first
# spend minutes or gigabytes building it.
SIZE_OPTIONS = {"poly": {"degree": 1}, "bs": {"df": 1, "degree": 3}, "hashed": {"levels": 1}}


def _size_options(tree, names):
    """(call text, option, value) of every numeric column-count option in ``tree``."""
    for node in ast.walk(tree):
        if not (isinstance(node, ast.Call) and isinstance(node.func, ast.Name)
                and node.func.id in SIZE_OPTIONS):
            continue
        options = SIZE_OPTIONS[node.func.id]
        given = [(kw.arg, kw.value) for kw in node.keywords if kw.arg in options]
        given += [(name, node.args[at]) for name, at in options.items() if at < len(node.args)]
        for name, value in given:
            if _is_literal(value) and not isinstance(value, (ast.List, ast.Tuple)):
                number = literal_value(value)
                if isinstance(number, (int, float)) and not isinstance(number, bool):
                    yield _unparse(node, names), name, number


def check_formulaic_factors(formula, columns, where, num_rows=None):
    """Check every factor of a formulaic formula before formulaic evaluates any of them.

    ``formula`` is what formulaic will materialise (a parsed formula or a model
    spec's); ``columns`` the data's column names. A factor is a column looked
    up by name, a literal, or Python code: the code must pass the grammar and
    read only columns of the data (a name that is not a column would otherwise
    fall through to Python's builtins), and no column may hide a function it calls.
    With ``num_rows`` (the training data's), no option in SIZE_OPTIONS may ask
    for more columns than there are rows.
    """
    columns = set(columns)
    terms = list(formula) if isinstance(formula, collections.abc.Sequence) else [None]
    if not all(hasattr(term, "factors") for term in terms):
        raise ValueError("cannot evaluate the parametric part of %s: it is not a single "
                         "formula" % where)
    for term in terms:
        for factor in term.factors:
            method = str(getattr(factor.eval_method, "value", factor.eval_method))
            expr = str(factor.expr)
            if method == "literal":
                tree, names = parse(expr, "the term %r of %s" % (expr, where))
                if not _is_literal(tree):
                    raise ValueError("cannot evaluate %r in %s: not a literal" % (expr, where))
                continue
            if method == "lookup":
                _require_columns([expr], columns, expr, where)
                continue
            tree, names = parse(expr, "the term %r of %s" % (expr, where))
            checker = check(tree, names, "the term %r of %s" % (expr, where), parametric=True)
            _require_columns(checker.columns, columns, expr, where)
            for call, name, value in (_size_options(tree, names) if num_rows is not None else ()):
                if value > num_rows:
                    raise ValueError("%s in %s asks for %s=%s, more columns than the %d rows of the "
                                     "data can estimate; give a %s of at most %d"
                                     % (shorten(call), where, name, value, num_rows, name, num_rows))
            hidden = sorted(set(checker.callees) & columns)
            if hidden:
                raise ValueError("the data column %r has the name of a function the term %r "
                                 "calls; rename the column" % (hidden[0], expr))


def _require_columns(needed, columns, expr, where):
    missing = [n for n in needed if n not in columns]
    if missing:
        raise ValueError("data has no column %s (needed by the term %r of %s)"
                         % (", ".join(repr(n) for n in missing), expr, where))
