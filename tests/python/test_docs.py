"""The Python examples of the user guide and the README run as written."""

import os
import re

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DOCS = os.path.join(ROOT, "docs")
PAGES = sorted(f for f in os.listdir(DOCS) if f.endswith(".md")) if os.path.isdir(DOCS) else []
BLOCK = re.compile(r"```python\n(.*?)```", re.S)


def run_page(path, tmp_path, monkeypatch):
    with open(path, encoding="utf-8") as fh:
        blocks = BLOCK.findall(fh.read())
    monkeypatch.chdir(tmp_path)  # examples that write files write them here
    # Examples read the repository's data sets as from a checkout: data/mcycle.csv.
    if not os.path.exists(os.path.join(str(tmp_path), "data")):
        os.symlink(os.path.join(ROOT, "data"), os.path.join(str(tmp_path), "data"))
    namespace = {"__name__": "__doc_example__"}
    for i, code in enumerate(blocks):
        exec(compile(code, "%s[block %d]" % (os.path.basename(path), i), "exec"), namespace)
    return len(blocks)


def needs_extras():
    for module in ("pandas", "formulaic", "scipy", "matplotlib", "sklearn"):
        pytest.importorskip(module)
    import matplotlib

    matplotlib.use("Agg")


@pytest.mark.parametrize("page", PAGES)
def test_guide_examples_run(page, tmp_path, monkeypatch):
    needs_extras()
    blocks = run_page(os.path.join(DOCS, page), tmp_path, monkeypatch)
    assert blocks > 0 or page == "README.md"


def test_readme_examples_run(tmp_path, monkeypatch):
    needs_extras()
    assert run_page(os.path.join(ROOT, "README.md"), tmp_path, monkeypatch) >= 1
