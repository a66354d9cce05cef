#!/usr/bin/env python3
"""Runs bin-packing instances through pako itself, /H with /N, several at once.

Each instance (the OR-Library format of ../shared/bench/bpp) becomes a folder
volume of C*512*k bytes and one sparse file of w*512*k bytes per weight, k as
large as a 1440K volume allows (1 above a capacity of 2880), as
bench/bpp_pako.sh does; pako then plans with /H SECONDS and lists the plan
(/N: nothing is copied). The times are read off pako's console lines as they
arrive, from the line of the theoretic minimum (planning has begun; the
start-up and the look at every file come before it): "to best" is the last
"Best so far" line, "ended" the first line of the listing, when planning was
over. Planning ends before its budget only where the plan meets a bound, so
"proved" is an end more than 1 % before the budget.

  bench/bpp_pako_set.py [--seconds S] [--build DIR] [--jobs N] [--label L]
                        INSTANCE_OR_DIR...

Prints a line per instance and, per label (by default the instance's
directory), the count at the best known, proved, the mean and slowest time to
best and the longest run past the budget.
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

VOLUME = 1474560


def read_instance(path):
    with open(path) as f:
        values = [l.strip() for l in f if l.strip() and not l.startswith("//")]
    n, c, best = int(values[0]), values[1], int(values[2])
    weights = values[3:3 + n]
    scale = 1
    while scale < 1000:
        if all(abs(float(v) * scale - round(float(v) * scale)) < 1e-9 for v in [c] + weights):
            break
        scale *= 10
    return round(float(c) * scale), [round(float(w) * scale) for w in weights], best


def run(path, seconds, build):
    cap, weights, best = read_instance(path)
    k = max(1, VOLUME // (cap * 512))
    work = tempfile.mkdtemp(prefix="bpp_pako.")
    try:
        src, drive = os.path.join(work, "src"), os.path.join(work, "drive")
        os.mkdir(src)
        os.mkdir(drive)
        names = []
        for i, w in enumerate(weights):
            name = "f%d" % i
            with open(os.path.join(src, name), "wb") as f:
                f.truncate(w * 512 * k)
            names.append(name)
        env = dict(os.environ, PAKO_DRIVE_A=drive, PAKO_DRIVE_A_SIZE=str(cap * 512 * k),
                   PAKO_MAX_FILE_SIZE=str(cap * 512 * k))
        start = time.monotonic()
        p = subprocess.Popen([os.path.join(build, "pako"), "/H", str(seconds), "/N"] + names + ["A:"],
                             cwd=src, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, bufsize=1)
        minimum = found = None
        begun = to_best = ended = None
        last_volume = 0
        for line in p.stdout:
            now = time.monotonic() - start
            m = re.match(r"Theoretic minimum number of diskettes is (\d+)", line)
            if m:
                minimum, begun = int(m.group(1)), now
            m = re.match(r"Best so far is (\d+) disks", line)
            if m:
                found, to_best = int(m.group(1)), now
            m = re.match(r"(\d+)\t", line)
            if m:
                if ended is None:
                    ended = now
                last_volume = max(last_volume, int(m.group(1)))
        p.wait()
        if p.returncode != 0 or found is None or ended is None or begun is None:
            return dict(name=path, error="pako exited %d" % p.returncode)
        if last_volume != found:
            return dict(name=path, error="listing on %d volumes, plan of %d" % (last_volume, found))
        return dict(name=os.path.basename(path).rsplit(".", 1)[0], items=len(weights), best=best,
                    minimum=minimum, found=found, to_best=to_best - begun, ended=ended - begun,
                    start=begun, proved=ended - begun < 0.99 * seconds)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=15)
    ap.add_argument("--build", default="build")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--label")
    ap.add_argument("paths", nargs="+")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    jobs = []
    for p in a.paths:
        if os.path.isdir(p):
            for f in sorted(os.listdir(p)):
                if f.endswith(".txt") and f != "README.md":
                    jobs.append((a.label or os.path.basename(os.path.normpath(p)), os.path.join(p, f)))
        else:
            jobs.append((a.label or os.path.basename(os.path.dirname(os.path.abspath(p))), p))
    results = {}
    print("%-10s %-22s %5s %5s %5s %5s %6s %9s %8s %8s" %
          ("set", "instance", "items", "best", "min", "found", "proved", "to best s", "ended s",
           "start s"))
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        futures = {pool.submit(run, path, a.seconds, build): label for label, path in jobs}
        for fut in concurrent.futures.as_completed(futures):
            r = fut.result()
            label = futures[fut]
            results.setdefault(label, []).append(r)
            if "error" in r:
                print("%-10s %s: %s" % (label, r["name"], r["error"]), flush=True)
                continue
            print("%-10s %-22s %5d %5s %5d %5d %6s %9.3f %8.3f %8.3f" %
                  (label, r["name"], r["items"], r["best"] if r["best"] >= 0 else "-", r["minimum"],
                   r["found"], "yes" if r["proved"] else "no", r["to_best"], r["ended"],
                   r["start"]), flush=True)
    for label, rs in results.items():
        ok = [r for r in rs if "error" not in r]
        known = [r for r in ok if r["best"] >= 0]
        at_best = sum(r["found"] <= r["best"] for r in known)
        proved = sum(r["proved"] for r in ok)
        times = [r["to_best"] for r in ok]
        past = max([r["ended"] - a.seconds for r in ok if not r["proved"]], default=None)
        print("%s: %d instances, %d errors; at the best known %d of %d; proved %d; to best mean "
              "%.3f s, slowest %.3f s; longest past the budget %s" %
              (label, len(rs), len(rs) - len(ok), at_best, len(known), proved,
               sum(times) / max(1, len(times)), max(times, default=0),
               "-" if past is None else "%.3f s" % past))
    return 0


if __name__ == "__main__":
    sys.exit(main())
