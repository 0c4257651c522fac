#!/usr/bin/env python3
"""Runs every benchmark of the project and prints one table: each figure
beside its floor, the ratio and its target.

    bench/report.py [--build DIR] [--quick] [--repetitions N]

Every figure is measured interleaved with its floor: figure, floor, figure,
floor, ... each in a run of its own, N times (at least 5, the default), and
reported as the medians of both and the min / median / max of the N
pairwise ratios; a target is judged on the median ratio. The floors are
physical: another process over a plain socket pair with blocking read and
write, a trivial C program started from the same process. The load average
stands beside every figure. DIR is a configured and built tree (default
build/default). --quick runs each benchmark briefly (a smoke run: the
figures are noisy). Exit status 1 when a benchmark did not run, 2 when a
ratio misses its target.
"""
import argparse
import json
import os
import re
import subprocess
import sys

UNITS_US = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}


class Failed(Exception):
    pass


MIB = 1 << 20


def per_item_us(entry, item_bytes=None):
    """A batch benchmark's time for one of its items, from the rate it
    reports over real time: a round trip (items per second), or a message of
    item_bytes (bytes per second)."""
    counters = entry["counters"]
    rate = counters["bytes_per_second"] / item_bytes if item_bytes else counters["items_per_second"]
    return 1e6 / rate


def run(program, arguments, quick_arguments, quick, cpu=None):
    if not os.access(program, os.X_OK):
        raise Failed("not built: " + program)
    command = [program] + arguments + (quick_arguments if quick else [])
    if cpu is not None:
        command = ["taskset", "-c", str(cpu)] + command
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # The HTTP benchmarks end with 2 when a ratio is over their own bound:
    # the figures are still good, and judged here.
    if done.returncode not in (0, 2):
        raise Failed("%s ended with %d: %s" % (os.path.basename(program), done.returncode, done.stderr.strip()[-400:]))
    return done.stdout


def google_benchmark(program, names, quick, extra=(), cpu=None):
    """Median (or single) real time in microseconds and the counters, by name
    (a name may carry its argument, as BM_LoadAndExit/host)."""
    pattern = "^(" + "|".join(names) + ")(/|$)"
    quick_arguments = ["--benchmark_min_time=0.01", "--benchmark_repetitions=1"]
    out = run(program, ["--benchmark_format=json", "--benchmark_filter=" + pattern] + list(extra), quick_arguments,
              quick, cpu)
    found = {}
    for bench in json.loads(out)["benchmarks"]:
        if bench.get("error_occurred"):
            raise Failed("%s: %s" % (bench["name"], bench.get("error_message", "error")))
        run_name = bench.get("run_name", bench["name"])
        matching = [n for n in names if run_name == n or run_name.startswith(n + "/")]
        if not matching:
            continue
        name = max(matching, key=len)
        aggregate = bench.get("aggregate_name")
        if aggregate not in (None, "median"):
            continue
        if name in found and aggregate is None and found[name].get("aggregate") == "median":
            continue
        found[name] = {
            "us": bench["real_time"] * UNITS_US[bench.get("time_unit", "ns")],
            "aggregate": aggregate,
            "counters": bench,
        }
    missing = [name for name in names if name not in found]
    if missing:
        raise Failed("%s gave no figure for %s" % (os.path.basename(program), ", ".join(missing)))
    return found


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


class Paired:
    """A figure and its floor measured alternately: the values of each
    repetition, the pairwise ratios, and the load averages seen."""

    def __init__(self):
        self.figures, self.floors, self.loads = [], [], []

    def add(self, figure, floor):
        self.figures.append(figure)
        self.floors.append(floor)
        self.loads.append(os.getloadavg()[0])

    def ratios(self, rate=False):
        """figure / floor; for a rate (more is better) the figure's rate over
        the floor's."""
        return [(b / f if rate else f / b) for f, b in zip(self.figures, self.floors)]


def paired(measure_figure, measure_floor, repetitions):
    pairs = Paired()
    for _ in range(repetitions):
        figure = measure_figure()
        pairs.add(figure, measure_floor())
    return pairs


def benchmark_pairs(program, figure, floor, quick, repetitions, value=lambda e: e["us"], extra=(), cpu=None):
    """`figure` and `floor` of a Google benchmark program, each alone in a
    run of the program, alternately."""
    return paired(lambda: value(google_benchmark(program, [figure], quick, extra, cpu)[figure]),
                  lambda: value(google_benchmark(program, [floor], quick, extra, cpu)[floor]), repetitions)


def http_table(program, quick):
    """The warm rows of an HTTP benchmark's table (the loop's rows are all
    warm; the engine's cold rows are left out): body -> wall and CPU ms,
    ours and plain."""
    arguments = ["--rounds", "15"] + (["--size", "65536"] if quick else [])
    out = run(program, arguments, [], False)
    rows = {}
    for line in out.splitlines():
        match = re.match(r"^(\S+)(?: warm)?\s+([\d.]+)ms\s+([\d.]+)ms\s+([\d.]+)ms\s+([\d.]+)ms", line)
        if match:
            rows[match.group(1)] = tuple(float(match.group(i)) for i in range(2, 6))
    if not rows:
        raise Failed("%s printed no warm rows" % os.path.basename(program))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--build", default=os.path.join(root, "build", "default"))
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--repetitions", type=int, default=5)
    options = parser.parse_args()
    bench = os.path.join(options.build, "bench")
    quick = options.quick

    repetitions = max(5, options.repetitions)
    rows = []  # figure, pairs, unit, baseline, rate, target text, met (None: no target)
    problems = []

    def add(figure, pairs, unit, baseline, target=None, bound=None, rate=False):
        """One row; `bound` judges the median ratio (at most, or for a rate at
        least)."""
        ratio = median(pairs.ratios(rate))
        met = None if bound is None else (ratio >= bound if rate else ratio <= bound)
        rows.append((figure, pairs, unit, baseline, rate, target or "", met))

    def section(what, body):
        try:
            body()
        except Failed as failure:
            problems.append("%s: %s" % (what, failure))

    def platform():
        program = os.path.join(bench, "platform", "qmd_platform_bench")
        add("our pipe round trip, 64 B",
            benchmark_pairs(program, "BM_PipeRoundTrip64", "BM_RawRoundTrip64", quick, repetitions, per_item_us), "us",
            "raw socketpair round trip")
        for direction in ("Send", "Receive"):
            pairs = benchmark_pairs(program, "BM_Pipe%s1MiB" % direction, "BM_Raw%s1MiB" % direction, quick,
                                    repetitions, lambda e: per_item_us(e, MIB))
            # A throughput: the floor's time over ours.
            add("1 MiB through our pipe (%s), throughput" % direction.lower(), pairs, "us", "raw 1 MiB",
                ">= 0.7x raw", 0.7, rate=True)
        # Sender and receiver on one CPU: every thread hop is a context switch.
        cpu = sorted(os.sched_getaffinity(0))[-1]
        for direction in ("Send", "Receive"):
            pairs = benchmark_pairs(program, "BM_Pipe%s1MiB" % direction, "BM_Raw%s1MiB" % direction, quick,
                                    repetitions, lambda e: per_item_us(e, MIB), cpu=cpu)
            add("1 MiB on one CPU (%s), throughput" % direction.lower(), pairs, "us", "raw 1 MiB, one CPU",
                ">= 0.8x raw", 0.8, rate=True)

    def launch():
        program = os.path.join(bench, "platform", "qmd_launch_bench")
        for name, figure in (("BM_LaunchProcess/plain", "LaunchProcess from a 20 MB client, 4 threads"),
                             ("BM_LaunchProcess/host", "the same with a group and the death signal")):
            add(figure, benchmark_pairs(program, name, "BM_PosixSpawn", quick, repetitions), "us",
                "posix_spawn, same process")

    def mojom():
        program = os.path.join(bench, "mojom", "qmd_mojom_bench")
        for name, figure, bound in (("BM_BindingsRoundTrip64", "mojom request+reply, 64 B", 1.15),
                                    ("BM_P2pCreateTaskRoundTrip", "mojom create-task request+reply", 1.5)):
            add(figure, benchmark_pairs(program, name, "BM_RawRoundTrip64", quick, repetitions, per_item_us), "us",
                "raw round trip", "<= %gx raw" % bound, bound)

    def host():
        program = os.path.join(bench, "host", "qmd_host_bench")

        def pairs(figure, floor, value=lambda e: e["us"]):
            return benchmark_pairs(program, figure, floor, quick, repetitions, value)

        add("KorvaneHost launch to first reply", pairs("BM_HostColdStart", "BM_TrivialColdStart/trivial"), "us",
            "trivial C program, same driver", "<= 2x", 2.0)
        add("the same against the trivial program with the C++ runtime",
            pairs("BM_HostColdStart", "BM_TrivialColdStart/cxx_runtime"), "us", "trivial C program + C++ runtime")
        add("KorvaneHost load and exit", pairs("BM_LoadAndExit/host", "BM_LoadAndExit/trivial"), "us",
            "trivial C program")
        # What any C++ program pays before main: the shared C++ runtime's load.
        add("trivial C program with the C++ runtime, load and exit",
            pairs("BM_LoadAndExit/cxx_runtime", "BM_LoadAndExit/trivial"), "us", "trivial C program")
        add("KorvaneHost load and exit, page faults",
            pairs("BM_LoadAndExit/host", "BM_LoadAndExit/trivial", lambda e: e["counters"]["faults"]), "",
            "trivial C program")
        add("client cold start: get_plugin_service(1000) to first sync call",
            pairs("BM_ClientColdStart", "BM_ClientForkExecTrivial"), "us", "fork+exec trivial C, same client",
            "<= 2.5x", 2.5)
        add("four plugins' hosts requested at once, four threads",
            pairs("BM_ClientHostsAtOnce/4", "BM_ClientHostsAtOnce/1"), "us", "one host", "<= 1.5x", 1.5)
        add("synchronous zorp2p_unit", pairs("BM_ClientP2pUnit", "BM_RawSocketpairRoundTrip"), "us",
            "64 B blocking request/reply", "<= 1.5x", 1.5)
        add("async zorp2p_control_task to its callback", pairs("BM_ClientP2pControlTask", "BM_RawHandoffRoundTrip"),
            "us", "same, reader thread hand-off", "<= 1.8x", 1.8)
        # A rate: time per call (all threads together), the floor's over ours.
        add("four client threads issuing async calls, rate",
            pairs("BM_ClientFourThreadsAsync", "BM_RawHandoffFourThreads",
                  lambda e: 1e6 / e["counters"]["items_per_second"]), "us/call", "hand-off floor, four threads",
            ">= 0.4x", 0.4, rate=True)

    def http(program, label):
        # The program measures ours and the plain way in one run: one pair per run.
        runs = [http_table(os.path.join(bench, "http", program), quick) for _ in range(repetitions)]
        for body in sorted(runs[0]):
            wall, cpu = Paired(), Paired()
            for run_rows in runs:
                ours_wall, plain_wall, ours_cpu, plain_cpu = run_rows[body]
                wall.add(ours_wall * 1e3, plain_wall * 1e3)
                cpu.add(ours_cpu * 1e3, plain_cpu * 1e3)
            add("%s, 100 downloads of %s, wall" % (label, body), wall, "us", "curl_multi_poll loop")
            add("%s, 100 downloads of %s, CPU" % (label, body), cpu, "us", "curl_multi_poll loop")

    def plugin_config():
        program = os.path.join(bench, "plugin_config", "qmd_plugin_config_bench")
        pairs = Paired()
        for _ in range(repetitions):
            counters = google_benchmark(program, ["BM_PluginSdkInitWithBothDatabases"],
                                        False)["BM_PluginSdkInitWithBothDatabases"]["counters"]
            pairs.add(counters["init_ms"] * 1e3, counters["keyed_open_ms"] * 1e3)
        add("plugin_sdk_init with both databases", pairs, "us", "one keyed open")

    def database():
        program = os.path.join(bench, "database", "qmd_database_bench")
        add("pooled record read", benchmark_pairs(program, "BM_PooledRead", "BM_PlainRead", quick, repetitions), "us",
            "plain read on an open connection")

    section("platform", platform)
    section("launch", launch)
    section("mojom", mojom)
    section("host", host)
    section("HTTP curl loop", lambda: http("qmd_http_loop_bench", "curl loop"))
    section("HTTP engine", lambda: http("qmd_http_engine_bench", "HTTP engine"))
    section("plugin configuration", plugin_config)
    section("database", database)

    print("Benchmark report (%s%s), %d interleaved pairs per figure, %d cores; load average now %.1f" %
          (options.build, ", quick: noisy" if quick else "", repetitions, os.cpu_count(), os.getloadavg()[0]))
    header = ("figure", "value (median)", "floor", "floor (median)", "ratio min/median/max", "target", "", "load")
    widths = (58, 14, 34, 14, 22, 10, 4, 11)
    print("  ".join(h.ljust(w) for h, w in zip(header, widths)))
    for figure, pairs, unit, baseline, rate, target, met in rows:
        ratios = pairs.ratios(rate)
        cells = (figure, "%.1f %s" % (median(pairs.figures), unit), baseline,
                 "%.1f %s" % (median(pairs.floors), unit),
                 "%.2f/%.2f/%.2fx" % (min(ratios), median(ratios), max(ratios)), target,
                 "" if met is None else ("ok" if met else "MISS"),
                 "%.1f-%.1f" % (min(pairs.loads), max(pairs.loads)))
        print("  ".join(c.ljust(w) for c, w in zip(cells, widths)))
    for problem in problems:
        print("NOT RUN: " + problem)
    if problems:
        return 1
    return 2 if any(met is False for *_, met in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
