"""Memory stays flat over many fits, predictions, round trips and failing
calls. Runs in a fresh interpreter so earlier tests do not blur the figures.

PyPy frees dropped objects only when its collector runs, so the workload
collects every few rounds; growth is measured over a second batch of rounds,
after the first has settled the allocator, caches and (on PyPy) the JIT."""

import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc (Linux)")

WORKLOAD = textwrap.dedent(
    """
    import gc, os, pickle, sys
    import numpy as np
    import zelvo

    PAGE = os.sysconf("SC_PAGE_SIZE")

    def rss_bytes():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * PAGE

    rng = np.random.default_rng(4)
    x = rng.uniform(size=(200, 2))
    y = np.sin(6 * x[:, 0]) + rng.normal(0, 0.3, 200)
    counts = np.array([rng.poisson(m) for m in np.exp(1 + x[:, 1])], dtype=float)
    grid = rng.uniform(size=(50, 2))
    unaligned = np.ndarray((200, 2), dtype=np.float64, buffer=bytearray(200 * 16 + 1), offset=1)
    unaligned[...] = x

    def one_round():
        f = zelvo.fit("gaussian", unaligned, y, k=12)
        g = zelvo.fit_additive("poisson", x, counts, [(0, "cr", 6), (1, "cr_stable", 5)])
        h = zelvo.fit_additive("gaussian", x, y, [((0, 1), "te", (4, 4))])
        for fit in (f, g, h):
            fit.predict(grid); fit.predict_response(grid); fit.evaluate_lpmatrix(grid)
            fit.predict_ci(grid, 0.9, "link"); fit.predict_diff(grid[:1], grid); fit.vcov()
            fit.beta; fit.rho; fit.term_col_ranges()
            pickle.loads(pickle.dumps(fit))
            zelvo.FittedGam.deserialize(fit.serialize())
        for bad in (lambda: zelvo.fit("gaussian", x, y, design="bogus"),
                    lambda: zelvo.fit("gaussian", x, y[:10]),
                    lambda: zelvo.fit("gaussian", x.tolist(), y),
                    lambda: zelvo.fit("negbin", x, counts, theta=float("inf")),
                    lambda: zelvo.fit_additive("gaussian", x, y, [(0, "cr"), object()]),
                    lambda: f.predict_ci(grid, 2.0),
                    lambda: f.predict_diff(grid[:2], grid),
                    lambda: zelvo.FittedGam.deserialize(b"ZELVO" + bytes(40))):
            try:
                bad()
            except (ValueError, TypeError):
                pass

    def rounds(count):
        for i in range(count):
            one_round()
            if i % 20 == 19:
                gc.collect()
        gc.collect()
        return rss_bytes()

    rounds(int(sys.argv[1]))  # warm-up
    settled = rounds(int(sys.argv[2]))
    print(rounds(int(sys.argv[3])) - settled)
    """
)


def test_rss_stays_flat_over_many_rounds():
    done = subprocess.run([sys.executable, "-c", WORKLOAD, "100", "200", "500"], capture_output=True,
                          text=True, timeout=900)
    assert done.returncode == 0, done.stderr
    growth = int(done.stdout.strip())
    # One leaked 200 x 2 copy per round would already be 500 * 3.2 kB = 1.6 MB;
    # a leaked fit (vcov, predictor, arrays) several times that.
    assert growth < 1_500_000, "RSS grew by %d bytes over 500 rounds" % growth
