"""SHA-256 of the saved frame of every fit in the fit table, one line per case.

``python bench/frame_hashes.py > before.txt`` on one build and again on another,
then ``diff`` the two: a reshaping that keeps the arithmetic keeps every line.
"""
import hashlib
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))

import fit_table  # noqa: E402


def frame_of(zelvo, case):
    name, family, n, columns, args = case
    x, y = fit_table.case_data(family, n, columns, seed=sum(map(ord, name)))
    if columns == 1:
        fitted = zelvo.fit(family, x, y, k=10, **args)
    else:
        fitted = zelvo.fit_additive(family, x, y, terms=[(c, "cr", 8) for c in range(columns)])
    return fitted.serialize()


def main():
    import zelvo

    for case in fit_table.CASES:
        print("%-32s %s" % (case[0], hashlib.sha256(frame_of(zelvo, case)).hexdigest()))


if __name__ == "__main__":
    main()
