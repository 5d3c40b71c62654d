"""Fits, and predictions on large inputs, let other Python threads run; fits
in separate threads give the results they give alone; Ctrl-C stops a long
fit with KeyboardInterrupt and leaves nothing behind."""

import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import zelvo
from conftest import IS_PYPY, SEED, interrupt_child


def counts_along(x, seed=SEED):
    """Integer counts with a smooth log mean in x[:, 0]. Only scalar-parameter
    draws: on PyPy, NumPy's draws with array parameters abort the interpreter
    when the collector finalises them."""
    rng = np.random.default_rng(seed)
    return np.floor(2.0 * np.exp(np.sin(6.0 * x[:, 0])) * rng.uniform(0.0, 1.0, len(x)))


def fit_cases():
    rng = np.random.default_rng(SEED)
    x = rng.uniform(0.0, 1.0, (3000, 2))
    y = np.sin(6.0 * x[:, 0]) + 0.5 * x[:, 1] + rng.normal(0.0, 0.3, 3000)
    counts = counts_along(x)
    return {
        "poisson": lambda: zelvo.fit("poisson", x, counts, k=15),
        "additive": lambda: zelvo.fit_additive("gaussian", x, y, [(0, "cr", 12), (1, "cr_stable", 8)]),
        "negbin": lambda: zelvo.fit("negbin", x[:, :1], counts, k=12),
    }


def same_fit(a, b):
    return all(np.array_equal(getattr(a, name), getattr(b, name), equal_nan=True)
               for name in ("beta", "rho", "edf_per_term", "shape_params")) and \
        np.array_equal(a.vcov(), b.vcov(), equal_nan=True) and a.reml_value == b.reml_value


@pytest.mark.parametrize("name", sorted(fit_cases()))
def test_fits_in_two_threads_match_fits_alone(name):
    run = fit_cases()[name]
    alone = run()
    results, errors = [None, None], []

    def work(i):
        try:
            results[i] = run()
        except BaseException as e:  # reported below, not lost in the thread
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    # One BLAS thread per call and no shared state: bit for bit the same.
    assert all(same_fit(alone, r) for r in results)


def stamps_while(call, seconds=0.05):
    """Runs call() on this thread while another thread stamps the clock
    every millisecond; returns how many stamps fall strictly inside the call,
    more than `seconds` after it began. A call that kept the interpreter lock
    would allow none that late."""
    stamps, stop = [], threading.Event()

    def stamp():
        while not stop.is_set():
            stamps.append(time.monotonic())
            time.sleep(0.001)

    helper = threading.Thread(target=stamp)
    helper.start()
    time.sleep(0.01)
    start = time.monotonic()
    call()
    end = time.monotonic()
    stop.set()
    helper.join()
    return sum(start + seconds < s < end for s in stamps)


def test_other_threads_run_during_a_fit():
    x = np.random.default_rng(SEED).uniform(0.0, 1.0, (60000, 1))
    counts = counts_along(x)
    assert stamps_while(lambda: zelvo.fit("poisson", x, counts, k=20)) >= 3


@pytest.mark.parametrize("method", ["predict", "predict_ci", "evaluate_lpmatrix"])
def test_other_threads_run_during_a_large_prediction(method):
    rng = np.random.default_rng(SEED)
    x = rng.uniform(0.0, 1.0, (2000, 2))
    fit = zelvo.fit_additive("gaussian", x, np.sin(6.0 * x[:, 0]) + rng.normal(0.0, 0.3, 2000),
                             [(0, "cr", 20), (1, "cr", 20)])
    rows = 300000 if method == "evaluate_lpmatrix" else 1000000
    x_new = rng.uniform(0.0, 1.0, (rows, 2))
    assert stamps_while(lambda: getattr(fit, method)(x_new), seconds=0.02) >= 3


# A child interpreter: a long three-smooth Poisson fit that a SIGINT (sent
# to the process `delay` seconds after it starts) interrupts, then further
# fits in the same process. The fit reads its rows from memory, or through
# the chunked route from the arrays or from a block function. Three smooths
# of k = 20 make every pass a dense product of 58 columns: a fit of a single
# smooth forms X'WX from the spline's local coordinates, and a fast machine
# fits millions of such rows within the second the signal waits.
INTERRUPTED = textwrap.dedent(
    """
    import os, sys, time
    import numpy as np
    import zelvo
    import zelvo.chunked

    n, rounds = int(sys.argv[1]), int(sys.argv[2])
    route = sys.argv[3] if len(sys.argv) > 3 else "memory"
    rng = np.random.default_rng(1)
    x = rng.uniform(0.0, 1.0, (n, 3))
    y = np.floor(2.0 * np.exp(np.sin(6.0 * x[:, 0]) + 0.5 * x[:, 1]) * rng.uniform(0.0, 1.0, n))
    terms = [(0, "cr", 20), (1, "cr", 20), (2, "cr", 20)]

    def blocks():
        return ((x[i:i + 20000], y[i:i + 20000]) for i in range(0, n, 20000))

    def long_fit():
        if route == "memory":
            zelvo.fit_additive("poisson", x, y, terms)
        else:
            zelvo.chunked.fit_additive_chunked("poisson", (x, y) if route == "arrays" else blocks, terms)

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    def interrupted_fit():
        print("fitting", flush=True)
        try:
            long_fit()
        except KeyboardInterrupt:
            print("interrupted", time.monotonic(), flush=True)
            return
        sys.exit("the fit ended before the SIGINT")

    for _ in range(rounds):
        interrupted_fit()
    after_first = rss()
    for _ in range(rounds):
        interrupted_fit()
    after_more = rss()
    again = zelvo.fit("poisson", x[:500, :1], y[:500])
    print(after_more - after_first, again.converged)
    """
)


def run_child(rows, delay, rounds, route="memory"):
    latencies, lines = interrupt_child(INTERRUPTED, [rows, rounds, route], delay)
    assert len(latencies) == 2 * rounds
    growth, converged = lines[-1].split()
    return max(latencies), int(growth), converged == "True"


@pytest.mark.parametrize("route, rows", [("memory", 2000000), ("arrays", 2000000), ("blocks", 400000)])
def test_ctrl_c_interrupts_a_long_fit_and_the_process_fits_again(route, rows):
    # The fits take many seconds even on a fast machine; the SIGINT comes
    # after one.
    latency, _, converged = run_child(rows, 1.0, 1, route)
    assert latency < 2.0
    assert converged


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc (Linux)")
@pytest.mark.skipif(IS_PYPY, reason="PyPy's collector makes RSS too noisy for this bound")
@pytest.mark.skipif(os.environ.get("ZELVO_SANITIZED") == "1",
                    reason="AddressSanitizer holds freed blocks in quarantine, so RSS grows without a leak")
def test_interrupted_fits_leak_nothing():
    # Each interrupted fit has built a 600000 x 58 design (280 MB) and its
    # work buffers; one leaked one would add ten times the bound.
    _, growth, _ = run_child(600000, 0.3, 3)
    assert growth < 24 * 2**20


def test_a_signal_handler_that_does_not_raise_lets_the_fit_finish():
    script = textwrap.dedent(
        """
        import os, signal, threading
        import numpy as np
        import zelvo
        x = np.random.default_rng(1).uniform(0.0, 1.0, (100000, 1))
        y = np.floor(2.0 * np.exp(np.sin(6.0 * x[:, 0])) * np.random.default_rng(2).uniform(0.0, 1.0, len(x)))
        seen = []
        signal.signal(signal.SIGINT, lambda *args: seen.append(args[0]))
        timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
        timer.start()
        fit = zelvo.fit("poisson", x, y, k=20)
        timer.join()
        print(seen == [signal.SIGINT], fit.converged)
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True", "True"]


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_process_forked_after_a_fit_fits_in_its_own_threads():
    # The child of a fork has none of its parent's worker threads; its first
    # fit used to wait for them for ever (as a multiprocessing pool's worker).
    script = textwrap.dedent(
        """
        import os, signal
        import numpy as np
        import zelvo
        zelvo.set_num_threads(2)
        rng = np.random.default_rng(3)
        x = rng.uniform(0.0, 1.0, (20000, 1))
        y = np.sin(6.0 * x[:, 0]) + rng.normal(0.0, 0.3, 20000)
        parent = zelvo.fit("gaussian", x, y, k=40)
        pid = os.fork()
        if pid == 0:
            signal.alarm(60)
            child = zelvo.fit("gaussian", x, y, k=40)
            os._exit(0 if np.array_equal(child.beta, parent.beta) else 3)
        print(os.waitpid(pid, 0)[1])
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0"], "child wait status %s (14: stopped by its alarm)" % done.stdout
