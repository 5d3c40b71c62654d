"""Optional dependencies, imported only when a feature needs them.

NumPy is the one required dependency of zelvo. The formula interface, the
plots and the scikit-learn estimators need further packages, installed with
the extras named below; asking for a feature whose packages are missing
raises ImportError naming the extra to install.
"""

import importlib

# Which extra brings which package (pyproject.toml, [project.optional-dependencies]).
EXTRA_OF = {
    "pandas": "formula",
    "formulaic": "formula",
    "scipy": "formula",
    "matplotlib": "plot",
    "sklearn": "sklearn",
    "dask": "dask",
    "distributed": "dask",
}

# Distribution names where they differ from the module name.
DIST_OF = {"sklearn": "scikit-learn"}


def require(module, feature):
    """Import ``module`` or raise ImportError saying how to get it.

    ``feature`` names what needed it (for example "zelvo.gam"); the message
    names the pip extra that installs the package.
    """
    try:
        return importlib.import_module(module)
    except ImportError as err:
        top = module.split(".")[0]
        extra = EXTRA_OF.get(top, "all")
        dist = DIST_OF.get(top, top)
        raise ImportError(
            "%s needs the optional package %s, which is not installed; "
            "install it with: pip install 'zelvo[%s]'" % (feature, dist, extra)
        ) from err


def available(module):
    """True when ``module`` can be imported."""
    try:
        importlib.import_module(module)
        return True
    except ImportError:
        return False
