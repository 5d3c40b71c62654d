"""zelvo against the Python GAM peers: time, peak memory, accuracy and coverage.

    python bench/bench_gam.py            # full run: n = 1e3 .. 1e6 (about 30 min)
    python bench/bench_gam.py --quick    # smoke run: n = 1e3, 1e4, short time limits
    python bench/bench_gam.py --render   # re-render results.md and the plot from results.json

Writes bench/results/results.md, results.json and time_vs_n.png (or --out DIR).
"""
from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cases  # noqa: E402
import report  # noqa: E402
import runner  # noqa: E402
import tools  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def parse_args(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="n = 1e3 and 1e4 only, short limits")
    ap.add_argument("--sizes", type=lambda s: [int(float(v)) for v in s.split(",")],
                    help="comma-separated sample sizes (overrides the default set)")
    ap.add_argument("--tools", default=",".join(tools.TOOLS), help="comma-separated tools")
    ap.add_argument("--cases", default=None,
                    help="comma-separated case keys, e.g. gaussian-k10-s1,poisson-k10-s3")
    ap.add_argument("--max-fit-seconds", type=float, default=None,
                    help="skip every peer at a size where one fit is estimated to take longer "
                         "(default: per tool, see runner.FULL_CAPS; 10 s with --quick)")
    ap.add_argument("--threads", type=int, default=1,
                    help="BLAS threads of every tool (OPENBLAS/OMP/MKL_NUM_THREADS), default 1; "
                         "0 leaves the libraries' own choice")
    ap.add_argument("--out", default=os.path.join(HERE, "results"), help="output directory")
    ap.add_argument("--render", action="store_true", help="only re-render from OUT/results.json")
    ap.add_argument("--readme", choices=("auto", "yes", "no"), default="auto",
                    help="rewrite the performance section of the top-level README from the results "
                         "(auto: only for a full run of every case and tool into bench/results)")
    args = ap.parse_args(argv)
    args.sizes = args.sizes or list(cases.SIZES_QUICK if args.quick else cases.SIZES_FULL)
    args.tools = args.tools.split(",")
    args.threads = args.threads or None
    if args.max_fit_seconds is not None:
        args.caps = {t: args.max_fit_seconds for t in tools.TOOLS}
        for tool in tools.ZELVO_TOOLS:
            args.caps[tool] = max(args.max_fit_seconds, runner.FULL_CAPS[tool])
    elif args.quick:
        args.caps = {t: runner.QUICK_CAP for t in tools.TOOLS}
        for tool in tools.ZELVO_TOOLS:
            args.caps[tool] = runner.FULL_CAPS[tool]
    else:
        args.caps = dict(runner.FULL_CAPS)
    all_cases = cases.all_cases()
    if args.cases:
        wanted = set(args.cases.split(","))
        all_cases = [c for c in all_cases if c.key in wanted]
    args.case_list = all_cases
    return args


def versions():
    found = {"python": platform.python_version()}
    for mod in ("numpy", "scipy", "pygam", "statsmodels", "zelvo"):
        try:
            found[mod] = getattr(__import__(mod), "__version__", "installed")
        except Exception as exc:  # a missing peer is reported, not fatal
            found[mod] = f"unavailable ({type(exc).__name__})"
    return ", ".join(f"{k} {v}" for k, v in found.items())


def blas_info():
    try:
        from threadpoolctl import threadpool_info
    except ImportError:
        return "threadpoolctl not installed"
    import numpy  # noqa: F401  (loads NumPy's BLAS so it is listed)

    return "; ".join(f"{i.get('internal_api')} {i.get('version')} ({i.get('architecture')}, "
                     f"{i.get('num_threads')} threads)" for i in threadpool_info()) or "none found"


def cpu_model():
    try:
        with open("/proc/cpuinfo") as fh:
            for line in fh:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def metadata(args, started, elapsed, load_before):
    load_after = os.getloadavg() if hasattr(os, "getloadavg") else None
    return {
        "date": started.strftime("%Y-%m-%d %H:%M"),
        "machine": f"{cpu_model()}, {os.cpu_count()} logical CPUs, load average "
                   f"{load_before[0]:.1f} at start, {load_after[0]:.1f} at end" if load_after else cpu_model(),
        "versions": versions(),
        "BLAS libraries (defaults of the parent process; workers get --threads)": blas_info(),
        "BLAS threads per tool": (str(args.threads) if args.threads else "library default")
        + (f" (NumPy's BLAS default here: {os.cpu_count()})" if not args.threads else ""),
        "zelvo threads": (f"zelvo: ZELVO_NUM_THREADS=1 (the targets' figure); zelvo-mt: "
                          f"ZELVO_NUM_THREADS={os.cpu_count()} (all cores); BLAS as above for both"),
        "sizes": ", ".join(f"{n:,}" for n in args.sizes),
        "protocol": (f"each (tool, case, n) in a fresh process; median of up to "
                     f"{max(runner.MAX_REPS.values())} fits (fewer when a fit is slow, budget "
                     f"{runner.REP_BUDGET_SECONDS:.0f} s); peak memory = peak RSS during the first fit "
                     f"minus RSS before it; a tool is skipped at a size where its fit is estimated "
                     f"(from its smaller sizes) above its cap: "
                     + ", ".join(f"{t} {c:.0f} s" for t, c in args.caps.items())
                     + f"; a worker is stopped after 2 x cap + {10 if args.quick else 60} s"),
        "total run time": f"{elapsed / 60:.1f} min" if elapsed is not None else "(re-rendered)",
    }


def write_outputs(results, args, meta):
    os.makedirs(args.out, exist_ok=True)
    md = report.render_markdown(results, args.case_list, args.sizes, args.tools, meta)
    with open(os.path.join(args.out, "results.md"), "w") as fh:
        fh.write(md)
    with open(os.path.join(args.out, "meta.json"), "w") as fh:
        json.dump(meta, fh, indent=1)
    try:
        report.render_plot(results, args.case_list, args.sizes, args.tools,
                           os.path.join(args.out, "time_vs_n.png"))
    except ImportError as exc:
        print(f"no plot: {exc}")
    if wants_readme(args):
        readme = os.path.join(os.path.dirname(HERE), "README.md")
        report.update_readme(readme, report.readme_section(results, args.case_list, args.sizes, meta))
        print(f"updated the performance section of {readme}")
    return md


def wants_readme(args):
    """A smoke or partial run must not replace the published figures."""
    if args.readme != "auto":
        return args.readme == "yes"
    full = (list(args.sizes) == list(cases.SIZES_FULL) and len(args.case_list) == len(cases.all_cases())
            and list(args.tools) == list(tools.TOOLS))
    return full and os.path.abspath(args.out) == os.path.join(HERE, "results")


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    os.makedirs(args.out, exist_ok=True)
    raw_path = os.path.join(args.out, "results.json")
    if args.render:
        with open(raw_path) as fh:
            results = json.load(fh)
        meta_path = os.path.join(args.out, "meta.json")
        if os.path.exists(meta_path):
            with open(meta_path) as fh:
                meta = json.load(fh)
        else:
            meta = metadata(args, datetime.datetime.now(), None, (0, 0, 0))
        write_outputs(results, args, meta)
        return 0
    started, t0 = datetime.datetime.now(), time.perf_counter()
    load_before = os.getloadavg()
    print(f"benchmark: {len(args.case_list)} cases, sizes {args.sizes}, tools {args.tools}")
    results = runner.run_all(args.case_list, args.tools, args.sizes, args.caps,
                             args.quick, args.threads, raw_path)
    meta = metadata(args, started, time.perf_counter() - t0, load_before)
    md = write_outputs(results, args, meta)
    print()
    print(md.split("## Per case")[0])
    print(f"written: {os.path.join(args.out, 'results.md')}, {os.path.join(args.out, 'time_vs_n.png')}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
