#!/usr/bin/env python3
"""Runs every benchmark of the project and prints one table: each figure
beside the baseline measured in the same run, their ratio and its target.

    bench/report.py [--build DIR] [--quick]

DIR is a configured and built tree (default build/default). --quick runs
each benchmark briefly (a smoke run: the figures are noisy). Exit status 1
when a benchmark did not run, 2 when a ratio misses its target.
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
    options = parser.parse_args()
    bench = os.path.join(options.build, "bench")
    quick = options.quick

    rows = []  # figure, value, unit, baseline name, baseline value, ratio, target text, met (None: no target)
    problems = []

    def add(figure, value, unit, baseline, base_value, ratio, target=None, met=None):
        rows.append((figure, value, unit, baseline, base_value, ratio, target or "", met))

    def section(what, body):
        try:
            body()
        except Failed as failure:
            problems.append("%s: %s" % (what, failure))

    def platform():
        r = google_benchmark(os.path.join(bench, "platform", "qmd_platform_bench"),
                             ["BM_RawRoundTrip64", "BM_PipeRoundTrip64", "BM_RawSend1MiB", "BM_PipeSend1MiB",
                              "BM_RawReceive1MiB", "BM_PipeReceive1MiB"], quick)
        raw = per_item_us(r["BM_RawRoundTrip64"])
        add("raw socketpair round trip, 64 B", raw, "us", "-", None, 1.0)
        pipe = per_item_us(r["BM_PipeRoundTrip64"])
        add("our pipe round trip, 64 B", pipe, "us", "raw round trip", raw, pipe / raw)
        for direction in ("Send", "Receive"):
            ours = per_item_us(r["BM_Pipe%s1MiB" % direction], MIB)
            plain = per_item_us(r["BM_Raw%s1MiB" % direction], MIB)
            # A throughput ratio: raw time over ours, at least 0.7.
            ratio = plain / ours
            add("1 MiB through our pipe (%s), throughput" % direction.lower(), ours, "us", "raw 1 MiB", plain, ratio,
                ">= 0.7x raw", ratio >= 0.7)
        # Sender and receiver on one CPU: every thread hop is a context switch.
        one = google_benchmark(os.path.join(bench, "platform", "qmd_platform_bench"),
                               ["BM_RawSend1MiB", "BM_PipeSend1MiB", "BM_RawReceive1MiB", "BM_PipeReceive1MiB"], quick,
                               cpu=sorted(os.sched_getaffinity(0))[-1])
        for direction in ("Send", "Receive"):
            ours = per_item_us(one["BM_Pipe%s1MiB" % direction], MIB)
            plain = per_item_us(one["BM_Raw%s1MiB" % direction], MIB)
            ratio = plain / ours
            add("1 MiB on one CPU (%s), throughput" % direction.lower(), ours, "us", "raw 1 MiB, one CPU", plain,
                ratio, ">= 0.8x raw", ratio >= 0.8)

    def mojom():
        r = google_benchmark(os.path.join(bench, "mojom", "qmd_mojom_bench"),
                             ["BM_RawRoundTrip64", "BM_BindingsRoundTrip64", "BM_P2pCreateTaskRoundTrip"], quick)
        raw = per_item_us(r["BM_RawRoundTrip64"])
        for name, figure, bound in (("BM_BindingsRoundTrip64", "mojom request+reply, 64 B", 1.15),
                                    ("BM_P2pCreateTaskRoundTrip", "mojom create-task request+reply", 1.5)):
            ours = per_item_us(r[name])
            ratio = ours / raw
            add(figure, ours, "us", "raw round trip", raw, ratio, "<= %gx raw" % bound, ratio <= bound)

    def host():
        names = ["BM_HostColdStart", "BM_TrivialColdStart", "BM_LoadAndExit/host", "BM_LoadAndExit/trivial",
                 "BM_ClientP2pControlTask", "BM_ClientP2pUnit", "BM_RawSocketpairRoundTrip"]
        extra = ["--benchmark_repetitions=3"] if quick else []
        r = google_benchmark(os.path.join(bench, "host", "qmd_host_bench"), names, False, extra)
        ratio = r["BM_HostColdStart"]["us"] / r["BM_TrivialColdStart"]["us"]
        add("host cold start to first reply", r["BM_HostColdStart"]["us"], "us", "trivial program start",
            r["BM_TrivialColdStart"]["us"], ratio, "<= 2x", ratio <= 2.0)
        host, trivial = r["BM_LoadAndExit/host"], r["BM_LoadAndExit/trivial"]
        add("KorvaneHost load and exit", host["us"], "us", "trivial C++ program", trivial["us"],
            host["us"] / trivial["us"])
        add("KorvaneHost load and exit, page faults", host["counters"]["faults"], "", "trivial C++ program",
            trivial["counters"]["faults"], host["counters"]["faults"] / trivial["counters"]["faults"])
        raw = r["BM_RawSocketpairRoundTrip"]["us"]
        ratio = r["BM_ClientP2pControlTask"]["us"] / raw
        add("full client call through libqmd", r["BM_ClientP2pControlTask"]["us"], "us", "raw round trip", raw, ratio,
            "<= 3x raw", ratio <= 3.0)
        ratio = r["BM_ClientP2pUnit"]["us"] / raw
        add("client query blocking for its reply", r["BM_ClientP2pUnit"]["us"], "us", "raw round trip", raw, ratio,
            "<= 1.3x raw", ratio <= 1.3)

    def http(program, label):
        for body, (ours_wall, plain_wall, ours_cpu, plain_cpu) in sorted(
                http_table(os.path.join(bench, "http", program), quick).items()):
            add("%s, 100 downloads of %s, wall" % (label, body), ours_wall * 1e3, "us", "curl_multi_poll loop",
                plain_wall * 1e3, ours_wall / plain_wall)
            add("%s, 100 downloads of %s, CPU" % (label, body), ours_cpu * 1e3, "us", "curl_multi_poll loop",
                plain_cpu * 1e3, ours_cpu / plain_cpu)

    def plugin_config():
        r = google_benchmark(os.path.join(bench, "plugin_config", "qmd_plugin_config_bench"),
                             ["BM_PluginSdkInitWithBothDatabases"], False)
        counters = r["BM_PluginSdkInitWithBothDatabases"]["counters"]
        add("plugin_sdk_init with both databases", counters["init_ms"] * 1e3, "us", "one keyed open",
            counters["keyed_open_ms"] * 1e3, counters["init_per_keyed_open"])

    def database():
        r = google_benchmark(os.path.join(bench, "database", "qmd_database_bench"), ["BM_KeyedOpen", "BM_PooledRead"],
                             quick)
        add("pooled record read", r["BM_PooledRead"]["us"], "us", "one keyed open", r["BM_KeyedOpen"]["us"],
            r["BM_PooledRead"]["us"] / r["BM_KeyedOpen"]["us"])

    section("platform", platform)
    section("mojom", mojom)
    section("host", host)
    section("HTTP curl loop", lambda: http("qmd_http_loop_bench", "curl loop"))
    section("HTTP engine", lambda: http("qmd_http_engine_bench", "HTTP engine"))
    section("plugin configuration", plugin_config)
    section("database", database)

    print("Benchmark report (%s%s), load average %.1f on %d cores" %
          (options.build, ", quick: noisy" if quick else "", os.getloadavg()[0], os.cpu_count()))
    header = ("figure", "value", "baseline", "baseline value", "ratio", "target", "")
    widths = (46, 12, 22, 14, 8, 12, 4)
    print("  ".join(h.ljust(w) for h, w in zip(header, widths)))
    for figure, value, unit, baseline, base_value, ratio, target, met in rows:
        cells = (figure, "%.1f %s" % (value, unit), baseline, "" if base_value is None else "%.1f %s" % (base_value, unit),
                 "%.2fx" % ratio, target, "" if met is None else ("ok" if met else "MISS"))
        print("  ".join(c.ljust(w) for c, w in zip(cells, widths)))
    for problem in problems:
        print("NOT RUN: " + problem)
    if problems:
        return 1
    return 2 if any(met is False for *_, met in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
