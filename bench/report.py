#!/usr/bin/env python3
"""Turns the JSON output of the benchmark programs into docs/performance.md.

Usage: report.py --out docs/performance.md --plots docs [--notes bench/findings.md] JSON...

Reads every benchmark of the given files, pairs each of our measurements
with its floor or its peers, computes the ratios, judges them against the
targets and writes a Markdown report with two PNG plots (made by gnuplot).
Benchmarks that a run did not contain are named as missing, not guessed.
Uses only the standard library; gnuplot draws the plots.
"""

import argparse
import json
import os
import platform
import re
import subprocess
import sys
import tempfile


def load(paths):
    """Benchmarks by name (without the /real_time suffix), the first context
    and the error message of each benchmark that skipped itself.

    With repetitions, the median of each benchmark's repetitions stands for
    it (every counter is a median too); a single run stands for itself.
    """
    runs, medians, errors, context = {}, {}, {}, None
    for path in paths:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        context = context or data.get("context", {})
        for bench in data.get("benchmarks", []):
            name = re.sub(r"/(real|manual)_time$", "", bench.get("run_name", bench["name"]))
            if bench.get("error_occurred"):
                errors.setdefault(name, bench.get("error_message", "no reason given"))
                continue
            if bench.get("run_type", "iteration") == "iteration":
                runs.setdefault(name, bench)
            elif bench.get("aggregate_name") == "median":
                medians[name] = bench
    runs.update(medians)
    for name in runs:
        errors.pop(name, None)
    return runs, errors, context


NS_PER_UNIT = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def time_ns(bench):
    return bench["real_time"] * NS_PER_UNIT[bench.get("time_unit", "ns")]


def fmt_ns(ns):
    if ns is None:
        return "–"
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} µs"
    return f"{ns:.1f} ns"


def verdict(met):
    return "met" if met else "**missed**"


def machine_facts(context):
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    nproc = len(os.sched_getaffinity(0))
    lines = [
        f"- CPU: {cpu}",
        f"- nproc: {nproc} (online processors the benchmarks may run on)",
        f"- Kernel: {platform.system()} {platform.release()}",
        f"- Run at: {context.get('date', 'unknown')}",
        f"- Build: the `bench` preset (Release); Debian's Google Benchmark library reports "
        f"itself as a {context.get('library_build_type', 'unknown')} build, which does not "
        "touch the measured code; "
        f"load average at start: {', '.join(f'{x:.2f}' for x in context.get('load_avg', []))}",
    ]
    return lines


class Report:
    def __init__(self, runs, errors):
        self.runs = runs
        self.errors = errors
        self.out = []
        self.missing = []

    def get(self, name):
        bench = self.runs.get(name)
        if bench is None:
            self.missing.append(name)
        return bench

    def emit(self, *lines):
        self.out.extend(lines)

    def table(self, header, rows):
        self.emit("| " + " | ".join(header) + " |", "|" + "---|" * len(header))
        for row in rows:
            self.emit("| " + " | ".join(str(c) for c in row) + " |")
        self.emit("")

    # Event path

    def event_path(self, plots):
        self.emit("## Event path", "")
        self.emit(
            "One round trip: the backend thread raises the handle's signal-context "
            "capability (`Hosted::Signal_transmitter`); the entrypoint thread dispatches, "
            "the handle's `_handle` sets the flag and wakes the VFS user, the host asks "
            "`read_ready` (true), the backend's event handling clears the flag, and the "
            "entrypoint thread posts the reply on an eventfd that the backend thread waits "
            "on. The floors are the same two threads waking each other through an eventfd "
            "or a futex, both ways. Every round trip is timed on the raising thread; the "
            "percentiles are over all round trips of the run. Both threads are pinned, "
            "either to two processors or both to one: on a virtual machine a wake-up that "
            "crosses to an idle processor costs several times one on the same processor, "
            "and unpinned threads wander between the two cases from run to run. The "
            "context switches are the whole process's (`getrusage`); two per round trip is "
            "the least two blocking threads can do. With repetitions, every figure is the "
            "median over the repetitions (round trips: those of one repetition).",
            "",
        )
        placements = (("2", "two processors", "event_latency.png"),
                      ("1", "one processor", "event_latency_one_cpu.png"))
        for cpus, where, png in placements:
            event = self.get(f"event/round_trip/cpus:{cpus}")
            eventfd = self.get(f"event/eventfd_ping_pong/cpus:{cpus}")
            futex = self.get(f"event/futex_ping_pong/cpus:{cpus}")
            self.emit(f"### Both threads pinned, to {where}", "")
            rows = []
            for label, bench in (("event path", event), ("eventfd ping-pong", eventfd),
                                 ("futex ping-pong", futex)):
                if bench:
                    rows.append([label, fmt_ns(bench["p50_ns"]), fmt_ns(bench["p99_ns"]),
                                 fmt_ns(bench["p999_ns"]), int(bench["samples"]),
                                 f"{bench.get('switches_per_round_trip', 0):.2f}"])
            if rows:
                self.table(["path", "median", "p99", "p99.9", "round trips",
                            "context switches per round trip"], rows)
            if not (event and eventfd):
                continue
            median = event["p50_ns"] / eventfd["p50_ns"]
            p99 = event["p99_ns"] / eventfd["p99_ns"]
            self.table(["target", "ratio to the eventfd ping-pong", "limit", "result"], [
                ["median", f"{median:.2f}x", "1.15x", verdict(median <= 1.15)],
                ["p99", f"{p99:.2f}x", "1.5x", verdict(p99 <= 1.5)],
            ])
            series = [("event path", event), ("eventfd ping-pong", eventfd)]
            if futex:
                series.append(("futex ping-pong", futex))
            if plot_latency(os.path.join(plots, png), f"pinned to {where}", series):
                self.emit(f"![Round-trip latency distribution, {where}]({png})", "")

        same = self.get("event/same_thread")
        flood = self.get("event/flood")
        if same or flood:
            self.emit("### Throughput of one handle", "")
            rows = []
            if same:
                rows.append(["raise and dispatch on the entrypoint thread",
                             f"{same['items_per_second'] / 1e6:.2f} M/s", fmt_ns(time_ns(same)),
                             "1.00"])
            if flood:
                rows.append(["raises flooded from the backend thread",
                             f"{flood['dispatches'] / 1e6:.2f} M dispatches/s, "
                             f"{flood['raises'] / 1e6:.2f} M raises/s",
                             fmt_ns(time_ns(flood)) + " per dispatch",
                             f"{flood['raises_per_dispatch']:.2f}"])
            self.table(["how", "events", "time per event", "raises per dispatch"], rows)
            self.emit(
                "Raises that arrive while the context is pending merge into its one "
                "delivery: the last column is raises made divided by dispatches made.",
                "")

    # One event through the FUSE mount

    def mount_poll(self):
        self.emit("## One event through the FUSE mount", "")
        self.emit(
            "What a Linux program sees: `vfs-host mount` (default configuration, sim "
            "backend, device delay 0) serves a fresh directory; a client thread of the "
            "benchmark program is blocked in `poll()` on the libusb file while the timing "
            "thread writes `usb-event` to `.control`. One sample runs from the start of that "
            "write until the client's `poll()` returns POLLIN; then `handle-events` is "
            "written and the file must poll without POLLIN again (untimed). The figure "
            "includes the control write through the kernel's FUSE device and vfs-host's "
            "request handling, the backend's raise, the entrypoint's dispatch to the handle, "
            "`fuse_lowlevel_notify_poll`, the kernel's wake-up of the polling thread and the "
            "poll request the woken `poll()` sends once more to learn POLLIN. The event "
            "path above measures only the middle of this: the raise, the dispatch and the "
            "handle turning read-ready. *control write* is "
            "the median time until the write itself returned. The client's two threads "
            "share one processor; with two processors vfs-host runs on the second, with "
            "one all three share it. The eventfd ping-pong of the same placement and the "
            "same run is the floor of one wake-up each way; no target is set for this "
            "figure.",
            "")
        for cpus, where in (("2", "two processors"), ("1", "one processor")):
            name = f"event/mount_poll/cpus:{cpus}"
            mount = self.runs.get(name)
            eventfd = self.runs.get(f"event/eventfd_ping_pong/cpus:{cpus}")
            self.emit(f"### Pinned to {where}", "")
            if not mount:
                self.missing.append(name)
                reason = self.errors.get(name)
                self.emit(f"Skipped in this run: {reason}." if reason
                          else "Not measured in this run.", "")
                continue
            rows = [["poll() client through the mount", fmt_ns(mount["p50_ns"]),
                     fmt_ns(mount["p99_ns"]), fmt_ns(mount["p999_ns"]), int(mount["samples"]),
                     fmt_ns(mount.get("control_write_p50_ns"))]]
            if eventfd:
                rows.append(["eventfd ping-pong", fmt_ns(eventfd["p50_ns"]),
                             fmt_ns(eventfd["p99_ns"]), fmt_ns(eventfd["p999_ns"]),
                             int(eventfd["samples"]), "–"])
            self.table(["path", "median", "p99", "p99.9", "rounds", "control write"], rows)
            if eventfd:
                self.table(["figure", "ratio to the eventfd ping-pong"], [
                    ["median", f"{mount['p50_ns'] / eventfd['p50_ns']:.2f}x"],
                    ["p99", f"{mount['p99_ns'] / eventfd['p99_ns']:.2f}x"],
                ])

    # Configuration lookup

    def lookup(self, plots):
        self.emit("## Configuration lookup", "")
        self.emit(
            "`attribute_or_default(\"name\", \"libusb\")` against general XML parsers "
            "doing the same job: parse the element, get the attribute `name`, copy its "
            "value (at most 63 characters). *ours* is the runtime's `Orbeln::Xml_node` "
            "made from the text plus the lookup; *ours, lookup only* is the lookup on a "
            "node made beforehand. Peers keep their parser between calls.",
            "")
        peers = sorted({n.split("/")[1] for n in self.runs if n.startswith("lookup/")} -
                       {"orbeln", "orbeln_lookup_only"})
        for tag, label, limit in (("small", "`<libusb name=\"usb0\"/>`", 5.0),
                                  ("attrs50", "50 attributes, `name` last", 1.5)):
            ours = self.get(f"lookup/orbeln/{tag}")
            only = self.runs.get(f"lookup/orbeln_lookup_only/{tag}")
            rows = []
            if only:
                rows.append(["ours, lookup only", fmt_ns(time_ns(only)), ""])
            if ours:
                rows.append(["ours", fmt_ns(time_ns(ours)), "1.00x"])
            best = None
            for peer in peers:
                bench = self.runs.get(f"lookup/{peer}/{tag}")
                if not bench:
                    continue
                ratio = time_ns(bench) / time_ns(ours) if ours else None
                rows.append([peer, fmt_ns(time_ns(bench)),
                             f"{ratio:.2f}" if ratio else ""])
                if best is None or time_ns(bench) < time_ns(best[1]):
                    best = (peer, bench)
            self.emit(f"### {label}", "")
            self.table(["parser", "time per lookup", "peer time / ours"], rows)
            if ours and best:
                speedup = time_ns(best[1]) / time_ns(ours)
                self.table(["target", "fastest peer", "speed-up", "limit", "result"], [
                    [label, best[0], f"{speedup:.1f}x", f"≥{limit:g}x",
                     verdict(speedup >= limit)]])

        sizes = []
        for name, bench in self.runs.items():
            m = re.fullmatch(r"lookup/orbeln/size/(\d+)", name)
            if m:
                sizes.append((int(bench.get("tag_bytes", m.group(1))), time_ns(bench)))
        sizes.sort()
        self.emit("### Growth over the size of the start tag", "")
        if len(sizes) < 2:
            self.missing.append("lookup/orbeln/size/*")
            return
        rows = [[f"{b:,}", fmt_ns(t), f"{t / b:.3f} ns"] for b, t in sizes]
        self.table(["tag bytes", "time (node + lookup)", "per byte"], rows)
        per_byte = [t / b for b, t in sizes]
        spread = max(per_byte) / min(per_byte)
        self.table(["target", "largest / smallest time per byte", "limit", "result"], [
            ["linear from 1 KB to 1 MB", f"{spread:.2f}", "1.20", verdict(spread <= 1.2)]])
        if plot_sizes(plots, sizes):
            self.emit("![Lookup time over tag size](lookup_scaling.png)", "")

    def child_walk(self):
        self.emit("### Walking the child nodes of a configuration", "")
        self.emit("The node of `<vfs>` holding `<libusb></libusb>` children, made from the "
                  "text, and the walk over all its children, as vfs-host walks a configuration.",
                  "")
        walks = []
        for name, bench in self.runs.items():
            m = re.fullmatch(r"config/children/(\d+)", name)
            if m:
                walks.append((int(bench.get("config_bytes", m.group(1))), bench))
        walks.sort(key=lambda x: x[0])
        if len(walks) < 2:
            self.missing.append("config/children/*")
            return
        self.table(["configuration bytes", "children", "node + walk", "per byte"],
                   [[f"{b:,}", f"{bench.get('children', 0):,.0f}", fmt_ns(time_ns(bench)),
                     f"{time_ns(bench) / b:.2f} ns"] for b, bench in walks])
        per_byte = [time_ns(bench) / b for b, bench in walks]
        spread = max(per_byte) / min(per_byte)
        first, last = walks[0][0], walks[-1][0]
        self.table(["target", "largest / smallest time per byte", "limit", "result"], [
            [f"linear from {round(first / 2**20)} MiB to {round(last / 2**20)} MiB", f"{spread:.2f}",
             "1.20", verdict(spread <= 1.2)]])

    # Per-operation cost

    def vfs_ops(self):
        self.emit("## Per-operation cost", "")
        via = None
        for prefix, text in (("vfs/plugin", "the loaded plug-in `vfs_libusb.lib.so` (dlopen)"),
                             ("vfs/static", "the `libusb_fs` library linked statically")):
            if any(n.startswith(prefix + "/") for n in self.runs):
                via = (prefix, text)
                break
        if not via:
            self.missing.append("vfs/*")
            self.emit("Not measured in this run.", "")
            return
        self.emit(f"Measured through {via[1]}, against a direct call of an inline "
                  "function that gives the same answer (the floor).", "")
        rows = []
        for op, label, limit in (("stat", "`stat` of the file", 3.0),
                                 ("read_ready", "`read_ready`", 3.0),
                                 ("dir_read", "one directory read", 5.0)):
            ours = self.get(f"{via[0]}/{op}")
            floor = self.get(f"floor/{op}")
            if ours and floor:
                ratio = time_ns(ours) / time_ns(floor)
                rows.append([label, fmt_ns(time_ns(ours)), fmt_ns(time_ns(floor)),
                             f"{ratio:.2f}x", f"{limit:g}x", verdict(ratio <= limit)])
        self.table(["operation", "time", "floor", "ratio", "limit", "result"], rows)

    # Scale

    def scale(self):
        self.emit("## Scale", "")
        def by_n(prefix):
            out = []
            for name, bench in self.runs.items():
                m = re.fullmatch(prefix + r"/(\d+)", name)
                if m:
                    out.append((int(m.group(1)), bench))
            return sorted(out, key=lambda x: x[0])
        opens = by_n("scale/open_close")
        dispatches = by_n("scale/dispatch")
        if not opens and not dispatches:
            self.missing.append("scale/*")
            self.emit("Not measured in this run.", "")
            return
        if opens:
            self.emit("Open N handles of the file (all open at once), then close them all; "
                      "time per handle.", "")
            self.table(["N", "open", "close", "handle (heap bytes)",
                        "runtime records (usable bytes)", "process heap growth"],
                       [[f"{n:,}", fmt_ns(b["open_ns"]), fmt_ns(b["close_ns"]),
                         f"{b['heap_bytes_per_handle']:.0f}",
                         f"{b['record_bytes_per_handle']:.0f}",
                         f"{b['malloc_bytes_per_handle']:.0f}"] for n, b in opens])
            self.emit("Memory per open handle, at the largest N (at small N the allocator's "
                      "per-thread caches and the backend's one kept capability distort the "
                      "per-handle figures): the handle as the host's `Hosted::Heap` counts it "
                      "(bytes outstanding), the runtime's records for its signal context (live "
                      "blocks of the global operator new, by `malloc_usable_size`, counted by a "
                      "replacement operator new in the benchmark program), and the growth of "
                      "the process heap (`mallinfo2`), which adds the heap's block header and "
                      "the allocator's chunk overhead.", "")
        if dispatches:
            self.emit("One raise and its dispatch to one handle while N are open.", "")
            self.table(["N", "raise + dispatch"],
                       [[f"{n:,}", fmt_ns(time_ns(b))] for n, b in dispatches])
        rows = []
        if len(opens) >= 2:
            first, last = opens[0], opens[-1]
            cost = lambda b: b["open_ns"] + b["close_ns"]
            ratio = cost(last[1]) / cost(first[1])
            rows.append([f"open + close per handle, N={last[0]:,} / N={first[0]:,}",
                         f"{ratio:.2f}x", "1.5x", verdict(ratio <= 1.5)])
        if len(dispatches) >= 2:
            first, last = dispatches[0], dispatches[-1]
            ratio = time_ns(last[1]) / time_ns(first[1])
            rows.append([f"dispatch, N={last[0]:,} / N={first[0]:,}", f"{ratio:.2f}x", "1.5x",
                         verdict(ratio <= 1.5)])
        if opens:
            n, b = opens[-1]
            mem = b["heap_bytes_per_handle"] + b["record_bytes_per_handle"]
            rows.append([f"memory per open handle: handle + runtime records (N={n:,})",
                         f"{mem:.0f} B", "256 B", verdict(mem <= 256)])
            heap = b["malloc_bytes_per_handle"]
            rows.append([f"the same as process heap growth (N={n:,})", f"{heap:.0f} B", "256 B",
                         verdict(heap <= 256)])
        self.table(["target", "value", "limit", "result"], rows)


def gnuplot(script):
    try:
        subprocess.run(["gnuplot"], input=script, text=True, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        return True
    except (OSError, subprocess.CalledProcessError) as e:
        print(f"report.py: gnuplot failed: {e}", file=sys.stderr)
        return False


PERCENTILES = [("p01_ns", 1), ("p10_ns", 10), ("p25_ns", 25), ("p50_ns", 50), ("p75_ns", 75),
               ("p90_ns", 90), ("p99_ns", 99), ("p999_ns", 99.9)]


def plot_latency(png, subtitle, series):
    with tempfile.TemporaryDirectory() as tmp:
        plot_cmds = []
        for i, (label, bench) in enumerate(series):
            path = os.path.join(tmp, f"s{i}.dat")
            with open(path, "w", encoding="utf-8") as f:
                for key, pct in PERCENTILES:
                    f.write(f"{100 - pct if pct < 100 else 0.1} {bench[key] / 1e3}\n")
            plot_cmds.append(f"'{path}' using 1:2 with linespoints title '{label}'")
        script = f"""
set terminal pngcairo size 900,540
set output '{png}'
set title 'Round-trip latency, {subtitle}: share of round trips slower than a time'
set xlabel 'round trips slower (%, log)'
set ylabel 'round trip (µs, log)'
set logscale xy
set xrange [100:0.05]
set grid
set key top left
plot {", ".join(plot_cmds)}
"""
        return gnuplot(script)


def plot_sizes(plots, sizes):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "sizes.dat")
        with open(path, "w", encoding="utf-8") as f:
            for b, t in sizes:
                f.write(f"{b} {t / 1e3}\n")
        b0, t0 = sizes[0]
        script = f"""
set terminal pngcairo size 900,540
set output '{os.path.join(plots, "lookup_scaling.png")}'
set title 'Node + lookup time over the size of the start tag'
set xlabel 'start tag (bytes, log)'
set ylabel 'time (µs, log)'
set logscale xy
set grid
set key top left
plot '{path}' using 1:2 with linespoints title 'measured', \\
     {t0 / 1e3 / b0}*x with lines dashtype 2 title 'linear from the smallest tag'
"""
        return gnuplot(script)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--plots", required=True)
    parser.add_argument("--notes", help="hand-written findings, appended as they stand")
    parser.add_argument("--command", default="bench/run.sh")
    parser.add_argument("json", nargs="+")
    args = parser.parse_args()

    runs, errors, context = load(args.json)
    os.makedirs(args.plots, exist_ok=True)
    report = Report(runs, errors)
    report.emit("# Performance", "",
                f"Generated by `bench/report.py` from the output of `{args.command}`, which "
                "builds the `bench` preset, runs every benchmark program and writes this "
                "file and its plots. `bench/run.sh --smoke` runs each benchmark briefly "
                "without writing anything. Targets are judged here only, never in tests.",
                "", "## Machine", "", *machine_facts(context), "")
    report.event_path(args.plots)
    report.mount_poll()
    report.lookup(args.plots)
    report.child_walk()
    report.vfs_ops()
    report.scale()
    if args.notes and os.path.exists(args.notes):
        with open(args.notes, encoding="utf-8") as f:
            report.emit(f.read().rstrip(), "")
    if report.missing:
        report.emit("## Not measured in this run", "",
                    *[f"- `{name}`" for name in sorted(set(report.missing))], "")
    with open(args.out, "w", encoding="utf-8") as f:
        f.write("\n".join(report.out).rstrip() + "\n")


if __name__ == "__main__":
    main()
