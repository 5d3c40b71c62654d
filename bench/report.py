"""Turns the benchmark's result records into results.md and time_vs_n.png."""
from __future__ import annotations

import math
import statistics

import tools

MIB = 2.0**20
# Target thresholds, as stated in the speed issue. Speed targets are judged on
# zelvo's single-thread figure ("zelvo"); the all-cores run ("zelvo-mt") is
# reported beside it.
XTX_FACTOR_TARGET = 5.0        # Gaussian k=10, n=1e6: fit <= 5 x one NumPy X'X
GLM_XTX_FACTOR_TARGET = 50.0   # Poisson/Bernoulli k=10, n=1e6: fit <= 50 x one NumPy X'X
ADDITIVE_SECONDS_TARGET = 10.0  # Poisson/Bernoulli, three smooths, n=1e6: fit <= 10 s
PYGAM_SPEEDUP_TARGET = 10.0    # every case, n >= 1e4: >= 10x faster than pyGAM
# Reported beside the speed-up (not a target): MSE ratio zelvo/pyGAM at most
# this. The two tools use different bases and criteria, so a 5% band counts as equal.
MSE_EQUAL_TOLERANCE = 1.05
MEMORY_FACTOR_TARGET = 4.0     # peak fit memory < 4 x model matrix (n p 8 bytes)
SINGLE, MULTI = "zelvo", "zelvo-mt"
EXPONENT_SIZES = (10_000, 100_000, 1_000_000)
BIG_N = 1_000_000


def index(results):
    return {(r["tool"], r["case"], r["n"]): r for r in results}


def ok(rec):
    return rec is not None and rec.get("status") == "ok"


def fmt_seconds(t):
    if t is None:
        return "–"
    return f"{t * 1e3:.3g} ms" if t < 1 else f"{t:.3g} s"


def fmt_ratio(r):
    if r is None or not math.isfinite(r):
        return "–"
    return f"{r:.3g}"


def loglog_slope(points):
    """Least-squares slope of log t against log n; None with fewer than 2 points."""
    if len(points) < 2:
        return None
    xs = [math.log(n) for n, _ in points]
    ys = [math.log(t) for _, t in points]
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    sxx = sum((x - mx) ** 2 for x in xs)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx


def zelvo_exponents(idx, case_list, key="seconds"):
    out = {}
    for case in case_list:
        pts = [(n, idx[(SINGLE, case.key, n)].get(key, idx[(SINGLE, case.key, n)]["seconds"]))
               for n in EXPONENT_SIZES if ok(idx.get((SINGLE, case.key, n)))]
        out[case.key] = (loglog_slope(pts), len(pts))
    return out


def _cell(rec, key, fmt):
    return fmt(rec[key]) if ok(rec) and key in rec else "–"


def case_table(idx, case, sizes, tool_names):
    lines = [f"### {case.name}", "",
             ("| n | tool | fit time (median) | CPU time | runs | zelvo/tool time | peak MiB | "
              "MSE of mean | zelvo/tool MSE | 95% band coverage |"),
             "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for n in sizes:
        zrec = idx.get((SINGLE, case.key, n))
        for tool in tool_names:
            rec = idx.get((tool, case.key, n))
            if rec is None:
                continue
            if not ok(rec):
                what = rec["status"] + (f": {rec['error']}" if rec.get("error") else "")
                lines.append(f"| {n:,} | {tool} | {what} | | | | | | | |")
                continue
            t_ratio = mse_ratio = None
            if ok(zrec) and tool != SINGLE:
                t_ratio = zrec["seconds"] / rec["seconds"]
                mse_ratio = zrec["mse"] / rec["mse"] if rec["mse"] > 0 else None
            lines.append(
                f"| {n:,} | {tool} | {fmt_seconds(rec['seconds'])} | "
                f"{fmt_seconds(rec.get('cpu_seconds'))} | {len(rec['times'])} | "
                f"{fmt_ratio(t_ratio)} | {rec['peak_bytes'] / MIB:.1f} | {rec['mse']:.3g} | "
                f"{fmt_ratio(mse_ratio)} | {_cell(rec, 'coverage', lambda c: f'{c:.3f}')} |")
    return lines


def _cpu(rec):
    return rec.get("cpu_seconds", rec["seconds"])


def _mt_note(idx, key, n, base):
    """' (all cores: ...)' for the zelvo-mt record matching a zelvo one, or ''."""
    mt = idx.get((MULTI, key, n))
    if not ok(mt):
        return ""
    return f" (all cores: {fmt_seconds(mt['seconds'])}, {base['seconds'] / mt['seconds']:.2f}x)"


def _xtx_row(idx, key, label, factor):
    rec = idx.get((SINGLE, key, BIG_N))
    if not ok(rec):
        return None
    xtx_cpu = rec.get("xtx_cpu_seconds", rec["xtx_seconds"])
    wall, cpu = rec["seconds"] / rec["xtx_seconds"], _cpu(rec) / xtx_cpu
    measured = (f"fit {fmt_seconds(rec['seconds'])} wall / {fmt_seconds(_cpu(rec))} CPU vs X'X "
                f"{fmt_seconds(rec['xtx_seconds'])} wall / {fmt_seconds(xtx_cpu)} CPU: "
                f"{wall:.1f}x / {cpu:.1f}x" + _mt_note(idx, key, BIG_N, rec))
    return (f"{label} cr k=10, n=1e6: fit within {factor:g}x one NumPy X'X (1 thread)", measured,
            wall <= factor, cpu <= factor)


def _pygam_row(idx, case_list, sizes):
    compared, fast_wall, fast_cpu, accurate, notes = 0, 0, 0, 0, []
    for case in case_list:
        for n in sizes:
            z, p = idx.get((SINGLE, case.key, n)), idx.get(("pygam", case.key, n))
            if n < 10_000 or not (ok(z) and ok(p)):
                continue
            compared += 1
            speed_wall, speed_cpu = p["seconds"] / z["seconds"], _cpu(p) / _cpu(z)
            fast_wall += speed_wall >= PYGAM_SPEEDUP_TARGET
            fast_cpu += speed_cpu >= PYGAM_SPEEDUP_TARGET
            accurate += z["mse"] / p["mse"] <= MSE_EQUAL_TOLERANCE
            if speed_wall < PYGAM_SPEEDUP_TARGET or speed_cpu < PYGAM_SPEEDUP_TARGET:
                notes.append(f"{case.name} n={n:,}: {speed_wall:.1f}x / {speed_cpu:.1f}x")
    if not compared:
        return None
    measured = (f"met in {fast_wall}/{compared} case-sizes on wall time, {fast_cpu}/{compared} on CPU time; "
                f"MSE at most pyGAM's (x{MSE_EQUAL_TOLERANCE}) in {accurate}/{compared}")
    if notes:
        measured += "; short (speed-up wall / CPU): " + "; ".join(notes)
    return ("n >= 1e4: >= 10x faster than pyGAM gridsearch (1 thread)", measured,
            fast_wall == compared, fast_cpu == compared)


def _memory_row(idx, case_list, sizes):
    mem_checked, mem_fail = 0, []
    for case in case_list:
        rec = idx.get((SINGLE, case.key, max(sizes)))
        if ok(rec) and rec.get("model_matrix_bytes"):
            mem_checked += 1
            factor = rec["peak_bytes"] / rec["model_matrix_bytes"]
            if factor >= MEMORY_FACTOR_TARGET:
                mem_fail.append(f"{case.name}: {factor:.1f}x")
    if not mem_checked:
        return None
    measured = f"{mem_checked - len(mem_fail)}/{mem_checked} cases at n={max(sizes):,}"
    if mem_fail:
        measured += "; not met: " + "; ".join(mem_fail)
    return ("peak fit memory under 4x the model matrix (n p 8 bytes)", measured, not mem_fail, not mem_fail)


def target_rows(idx, case_list, sizes):
    """[(target, measured, met on wall time, met on CPU time)] for the speed
    and memory targets, judged on zelvo's single-thread runs. CPU time is
    shown beside wall time because on a shared machine the wall time also
    counts the time the fit waited for a core."""
    rows = [_xtx_row(idx, "gaussian-k10-s1", "Gaussian", XTX_FACTOR_TARGET)]
    for fam in ("poisson", "bernoulli"):
        rows.append(_xtx_row(idx, f"{fam}-k10-s1", fam.capitalize(), GLM_XTX_FACTOR_TARGET))
    for fam in ("poisson", "bernoulli"):
        rec = idx.get((SINGLE, f"{fam}-k10-s3", BIG_N))
        if ok(rec):
            rows.append((f"{fam.capitalize()} three smooths k=10, n=1e6: fit within 10 s (1 thread)",
                         f"{fmt_seconds(rec['seconds'])} wall / {fmt_seconds(_cpu(rec))} CPU"
                         + _mt_note(idx, f"{fam}-k10-s3", BIG_N, rec),
                         rec["seconds"] <= ADDITIVE_SECONDS_TARGET, _cpu(rec) <= ADDITIVE_SECONDS_TARGET))
    rows += [_pygam_row(idx, case_list, sizes), _memory_row(idx, case_list, sizes)]
    return [row for row in rows if row is not None]


def zelvo_detail_table(idx, case_list, sizes):
    n = max(sizes)
    lines = [(f"| case (n={n:,}) | p | fit (wall) | fit (CPU) | all cores (wall) | speed-up | "
              "NumPy X'X once (fastest) | fit / X'X (wall, CPU) | model matrix MiB | peak MiB | "
              "peak / matrix | outer iters | edf |"),
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for case in case_list:
        rec = idx.get((SINGLE, case.key, n))
        if not ok(rec) or "p" not in rec:
            lines.append(f"| {case.name} | – | | | | | | | | | | | |")
            continue
        mt = idx.get((MULTI, case.key, n))
        mt_time = fmt_seconds(mt["seconds"]) if ok(mt) else "–"
        speedup = f"{rec['seconds'] / mt['seconds']:.2f}x" if ok(mt) else "–"
        mm = rec["model_matrix_bytes"]
        lines.append(
            f"| {case.name} | {rec['p']} | {fmt_seconds(rec['seconds'])} | {fmt_seconds(_cpu(rec))} | "
            f"{mt_time} | {speedup} | "
            f"{fmt_seconds(rec['xtx_seconds'])} | {rec['seconds'] / rec['xtx_seconds']:.1f}, "
            f"{_cpu(rec) / rec.get('xtx_cpu_seconds', rec['xtx_seconds']):.1f} | "
            f"{mm / MIB:.1f} | {rec['peak_bytes'] / MIB:.1f} | {rec['peak_bytes'] / mm:.2f} | "
            f"{rec['n_iters']} | {rec['edf_total']:.2f} |")
    return lines


def render_markdown(results, case_list, sizes, tool_names, meta):
    idx = index(results)
    out = ["# zelvo benchmark results", ""]
    out += [f"- {k}: {v}" for k, v in meta.items()]
    out += ["", "## Targets", "", "| target | measured | met (wall) | met (CPU) |", "|---|---|---|---|"]
    for target, measured, met_wall, met_cpu in target_rows(idx, case_list, sizes):
        out.append(f"| {target} | {measured} | {'yes' if met_wall else '**no**'} | "
                   f"{'yes' if met_cpu else '**no**'} |")
    out += ["", f"## zelvo scaling exponent (log t vs log n over {', '.join(f'{n:g}' for n in EXPONENT_SIZES)})",
            "", "| case | exponent (wall) | exponent (CPU) | sizes used |", "|---|---:|---:|---:|"]
    exps = zelvo_exponents(idx, case_list)
    cpu_exps = zelvo_exponents(idx, case_list, "cpu_seconds")
    for case in case_list:
        slope, count = exps[case.key]
        out.append(f"| {case.name} | {fmt_ratio(slope)} | {fmt_ratio(cpu_exps[case.key][0])} | {count} |")
    valid = [s for s, c in exps.values() if s is not None]
    valid_cpu = [s for s, c in cpu_exps.values() if s is not None]
    if valid:
        out += ["", (f"Median exponent over all cases: **{statistics.median(valid):.2f}** (wall), "
                     f"**{statistics.median(valid_cpu):.2f}** (CPU).")]
    out += ["", "## zelvo at the largest n: against NumPy X'X and the model matrix size", ""]
    out += zelvo_detail_table(idx, case_list, sizes)
    out += ["", "## Per case", "",
            ("Fit time is wall time; CPU time adds up every thread of the process (it is the steadier "
            "figure on a busy machine). "
            "Ratios are zelvo/tool from the same run, zelvo being its single-thread run (time < 1 means "
            "zelvo is faster; MSE < 1 means zelvo is closer to the truth); on the zelvo-mt rows the time "
            "ratio is the speed-up from using every core. MSE is the mean squared difference between the fitted "
            "and the true mean at the training x; coverage is the share of the first 10,000 points "
            "where the truth lies inside the tool's 95% pointwise band for the mean."), ""]
    for case in case_list:
        out += case_table(idx, case, sizes, tool_names) + [""]
    return "\n".join(out) + "\n"


def render_plot(results, case_list, sizes, tool_names, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    idx = index(results)
    cols = 3
    rows = math.ceil(len(case_list) / cols)
    fig, axes = plt.subplots(rows, cols, figsize=(5 * cols, 3.8 * rows), squeeze=False)
    styles = {"zelvo": ("C0", "o"), "zelvo-mt": ("C4", "v"), "pygam": ("C1", "s"), "statsmodels": ("C2", "^"),
              "scipy": ("C3", "D")}
    for ax, case in zip(axes.flat, case_list):
        for tool in tool_names:
            pts = [(n, idx[(tool, case.key, n)]["seconds"]) for n in sizes
                   if ok(idx.get((tool, case.key, n)))]
            if pts:
                color, marker = styles.get(tool, ("k", "x"))
                ax.plot(*zip(*pts), marker=marker, color=color, label=tools.make(tool).label)
        xtx = [(n, idx[(SINGLE, case.key, n)]["xtx_seconds"]) for n in sizes
               if ok(idx.get((SINGLE, case.key, n)))]
        if xtx:
            ax.plot(*zip(*xtx), linestyle="--", color="0.5", label="NumPy X'X once")
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_title(case.name)
        ax.set_xlabel("n")
        ax.set_ylabel("fit time (s)")
        ax.grid(True, which="both", alpha=0.3)
    for ax in list(axes.flat)[len(case_list):]:
        ax.axis("off")
    handles, labels = [], []
    for ax in axes.flat:
        for h, lab in zip(*ax.get_legend_handles_labels()):
            if lab not in labels:
                handles.append(h)
                labels.append(lab)
    fig.legend(handles, labels, loc="lower center", ncol=len(labels), frameon=False)
    fig.tight_layout(rect=(0, 0.07, 1, 1))
    fig.savefig(path, dpi=110)
    plt.close(fig)


README_BEGIN = "<!-- performance: written by bench/bench_gam.py from bench/results; do not edit by hand -->"
README_END = "<!-- end of performance -->"


def readme_section(results, case_list, sizes, meta):
    """The performance section of the top-level README: the targets table of
    the run and pointers to the full tables and the plot."""
    idx = index(results)
    out = [README_BEGIN, "",
           f"Measured by `./bench/run` on {meta.get('date', '?')} ({meta.get('machine', '?')}), "
           "one BLAS thread for every tool; zelvo runs on one thread of its own (the figure the "
           "targets are judged on) and again on every core (zelvo-mt). Full tables: "
           "[bench/results/results.md](bench/results/results.md); method: [bench/README.md](bench/README.md).",
           "", "| target | measured | met (wall) | met (CPU) |", "|---|---|---|---|"]
    for target, measured, met_wall, met_cpu in target_rows(idx, case_list, sizes):
        out.append(f"| {target} | {measured} | {'yes' if met_wall else '**no**'} | "
                   f"{'yes' if met_cpu else '**no**'} |")
    out += ["", "![fit time against n](bench/results/time_vs_n.png)", "", README_END]
    return "\n".join(out)


def update_readme(path, section):
    """Replaces the marked performance section of the README at path (appends
    one under a "## Performance" heading when there is none yet)."""
    with open(path) as fh:
        text = fh.read()
    if README_BEGIN in text and README_END in text:
        head, rest = text.split(README_BEGIN, 1)
        tail = rest.split(README_END, 1)[1]
        text = head + section + tail
    else:
        text = text.rstrip("\n") + "\n\n## Performance\n\n" + section + "\n"
    with open(path, "w") as fh:
        fh.write(text)

