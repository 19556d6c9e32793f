#!/usr/bin/env python3
"""Mg against hypre's BoomerAMG-PCG on the recorded Newton systems, one
thread and eight, in alternated rounds: every round runs Mg on one thread,
hypre on one rank, Mg on eight threads and hypre on eight ranks, one after
the other, so that the machine's load falls on all four alike. Prints, per
case, the median over the rounds of setup, solve and their sum in seconds,
the iterations, the load average before each round, and whether Mg's
solution hashes agreed over the rounds.

    python3 bench/linear/compare_hypre.py [build dir] [rounds] [amg variant]
"""
import json
import os
import statistics
import subprocess
import sys

build = sys.argv[1] if len(sys.argv) > 1 else "build"
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
amg = sys.argv[3] if len(sys.argv) > 3 else "2"
program = os.path.join(build, "bin", "bench_linear_hypre")
mpi_env = {"OMPI_ALLOW_RUN_AS_ROOT": "1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM": "1"}


def run(threads, hypre):
    env = dict(os.environ, VORN_CPU_THREADS=str(threads), **mpi_env)
    pattern = f"BM_Hypre(Sequence)?/.*amg:{amg}/" if hypre else "BM_Mg"
    command = [program, f"--benchmark_filter={pattern}", "--benchmark_format=json"]
    if hypre and threads > 1:
        # Unbound ranks that yield while they wait: on a machine that other
        # work shares, a rank bound to a busy core, or spinning in a wait,
        # stalls every other rank.
        command = ["mpirun", "-np", str(threads), "--bind-to", "none", "--mca", "mpi_yield_when_idle", "1"] + command
    out = subprocess.run(command, env=env, capture_output=True, text=True, check=True).stdout
    # mpirun passes rank 0's report through; the other ranks print nothing.
    report = json.loads(out[out.index("{"):])
    cases = {}
    for b in report["benchmarks"]:
        if b.get("error_occurred"):
            continue
        name = b["name"].replace("/iterations:1/manual_time", "")
        cases[name] = {
            "setup": b["setup_s"],
            "solve": b["solve_s"],
            "total": b["setup_s"] + b["solve_s"],
            "iterations": b["iterations"],
            "hash": b.get("label", ""),
        }
    return cases


figures = {}
loads = []
for r in range(rounds):
    loads.append(os.getloadavg()[0])
    for threads, hypre in ((1, False), (1, True), (8, False), (8, True)):
        who = ("hypre x%d ranks" if hypre else "Mg x%d threads") % threads
        for name, f in run(threads, hypre).items():
            figures.setdefault((who, name), []).append(f)

print("load average before each round: " + " ".join("%.1f" % l for l in loads))
print("%-18s %-34s %8s %8s %8s %6s  %s" % ("solver", "case", "setup", "solve", "total", "its", "hashes"))
for (who, name), runs in figures.items():
    med = {k: statistics.median(f[k] for f in runs) for k in ("setup", "solve", "total", "iterations")}
    hashes = {f["hash"] for f in runs}
    agreed = "" if not runs[0]["hash"] else ("equal" if len(hashes) == 1 else "DIFFER")
    print("%-18s %-34s %8.3f %8.3f %8.3f %6.2f  %s" % (who, name, med["setup"], med["solve"], med["total"],
                                                    med["iterations"], agreed))
