#!/usr/bin/env python3
"""Turns the JSON output of the benchmark programs into docs/performance.md.

Usage: report.py --out docs/performance.md --plots docs JSON...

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
    it (every counter is a median too); a single run stands for itself. The
    repetitions themselves are kept too, by name, for their spread.
    """
    runs, medians, errors, context = {}, {}, {}, None
    reps = {}
    contexts = []
    for path in paths:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        context = context or data.get("context", {})
        contexts.append((os.path.basename(path).rsplit(".", 1)[0], data.get("context", {})))
        for bench in data.get("benchmarks", []):
            name = re.sub(r"/(real|manual)_time$", "", bench.get("run_name", bench["name"]))
            if bench.get("error_occurred"):
                errors.setdefault(name, bench.get("error_message", "no reason given"))
                continue
            if bench.get("run_type", "iteration") == "iteration":
                runs.setdefault(name, bench)
                reps.setdefault(name, []).append(bench)
            elif bench.get("aggregate_name") == "median":
                medians[name] = bench
    runs.update(medians)
    for name in runs:
        errors.pop(name, None)
    context["all"] = contexts
    return runs, reps, errors, context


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


def cpu_facts():
    """The processor's model name and whether it runs under a hypervisor."""
    cpu, virtual = "unknown", False
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name") and cpu == "unknown":
                    cpu = line.split(":", 1)[1].strip()
                if line.startswith("flags") and " hypervisor" in line:
                    virtual = True
    except OSError:
        pass
    return cpu, virtual


def machine_facts(report, context):
    cpu, virtual = cpu_facts()
    nproc = len(os.sched_getaffinity(0))
    loads = [f"{name} {', '.join(f'{x:.1f}' for x in ctx.get('load_avg', []))}"
             for name, ctx in context.get("all", []) if ctx.get("load_avg")]
    end = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    lines = [
        f"- Processor: {cpu}, {'a virtual machine (the processor reports a hypervisor)' if virtual else 'no hypervisor reported by the processor'}",
        f"- Processors the benchmarks may run on: {nproc}",
        f"- Kernel: {platform.system()} {platform.release()}",
        f"- Run at: {context.get('date', 'unknown')}",
        f"- Load average (1, 5, 15 minutes) as each program started: {'; '.join(loads) or 'not recorded'}; "
        f"as the report was written: {end}",
    ]
    null = report.spread("event/null_system_call", "real_time",
                         NS_PER_UNIT[report.runs.get("event/null_system_call", {}).get("time_unit", "ns")])
    if null:
        lines.append(f"- A null system call (`getppid`): {fmt_ns(null[0])} "
                     f"({fmt_ns(null[1])}–{fmt_ns(null[2])})")
    for p, where in Report.PLACES[:2]:
        wake = report.spread(f"event/eventfd_ping_pong/placement:{p}", "p50_ns", 0.5)
        spin = report.spread(f"event/spin_ping_pong/placement:{p}", "p50_ns", 0.5)
        if wake and spin:
            lines.append(f"- Waking a blocked thread on another processor ({where}, eventfd, one way): "
                         f"{fmt_ns(wake[0])} ({fmt_ns(wake[1])}–{fmt_ns(wake[2])}); handing an event "
                         f"to a spinning thread there: {fmt_ns(spin[0])} ({fmt_ns(spin[1])}–{fmt_ns(spin[2])})")
    lines.append(f"- Build: the `bench` preset (Release); Debian's Google Benchmark library reports "
                 f"itself as a {context.get('library_build_type', 'unknown')} build, which does not "
                 "touch the measured code")
    return lines


# Events of one repetition of the spaced benchmark, 2 ms apart.
SPACED_EVENTS = 600

# The system calls and the processor time a round the mount may take, to the floor's.
SYSCALLS_TO_FLOOR = 1.0
CPU_TO_FLOOR = 1.2


def outcome(low, high, limit, at_most=True):
    """met, missed or unsettled: whether the spread lies within the limit, beyond it or across it."""
    inside = (lambda v: v <= limit) if at_most else (lambda v: v >= limit)
    if inside(low) and inside(high):
        return "met"
    if not inside(low) and not inside(high):
        return "**missed**"
    return "unsettled (the spread crosses the limit)"


class Report:
    def __init__(self, runs, errors, reps=None):
        self.runs = runs
        self.reps = reps or {}
        self.errors = errors
        self.out = []
        self.missing = []
        self.targets = []
        defaults = [int(m.group(1)) for n in runs
                    for m in [re.fullmatch(r"event/round_trip/placement:1/poll_us:(\d+)/slower:1", n)] if m]
        self.window_default = defaults[0] if defaults else 200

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

    PLACES = (("2", "distant processors"), ("1", "neighbouring processors"),
              ("0", "one processor"))

    def spread(self, name, key, scale=1.0):
        """Median, min and max of `key` over the repetitions of `name` (None if absent)."""
        values = sorted(rep[key] * scale for rep in self.reps.get(name, []) if key in rep)
        if not values:
            bench = self.runs.get(name)
            if not bench or key not in bench:
                return None
            values = [bench[key] * scale]
        n = len(values)
        median = values[n // 2] if n % 2 else (values[n // 2 - 1] + values[n // 2]) / 2
        return median, values[0], values[-1], n

    def cell(self, name, key, scale=1.0, fmt=fmt_ns):
        s = self.spread(name, key, scale)
        if s is None:
            return "–"
        median, low, high, n = s
        return fmt(median) if n == 1 else f"{fmt(median)} ({fmt(low)}–{fmt(high)})"

    def judge(self, label, ours, floor, key, limit, floor_scale=1.0, digits=2):
        """A target row: the ratio of medians, its range over our repetitions, the verdict."""
        a = self.spread(ours, key)
        b = self.spread(floor, key, floor_scale)
        if a is None or b is None:
            self.missing.append(ours if a is None else floor)
            return None
        ratio, low, high = a[0] / b[0], a[1] / b[0], a[2] / b[0]
        row = [label, f"{ratio:.{digits}f}x", f"{low:.{digits}f}–{high:.{digits}f}x",
               f"≤ {limit:.3g}x", outcome(low, high, limit)]
        self.targets.append(row)
        return row

    def judge_paired(self, label, name, key, limit):
        """A target row against a floor measured turn about with us in the same benchmark
        (its counters under "floor_"): the ratio of the medians over the repetitions, and
        the range of each repetition's own ratio."""
        reps = [r for r in self.reps.get(name, []) if key in r and r.get("floor_" + key)]
        a, b = self.spread(name, key), self.spread(name, "floor_" + key)
        if not reps or a is None or b is None:
            self.missing.append(name)
            return None
        ratios = [r[key] / r["floor_" + key] for r in reps]
        ratio, low, high = a[0] / b[0], min(ratios), max(ratios)
        row = [label, f"{ratio:.2f}x", f"{low:.2f}–{high:.2f}x", f"≤ {limit:g}x",
               outcome(low, high, limit)]
        self.targets.append(row)
        return row

    def judge_rate(self, label, name, key, limit, scale=1e-6, unit="M/s"):
        """A target on a rate that every repetition must reach."""
        s = self.spread(name, key)
        if s is None:
            self.missing.append(name)
            return None
        rate, low, high, _ = s
        row = [label, f"{rate * scale:.2f} {unit}", f"{low * scale:.2f}–{high * scale:.2f} {unit}",
               f"≥ {limit * scale:g} {unit} in every repetition", outcome(low, high, limit, False)]
        self.targets.append(row)
        return row

    def event_path(self, plots):
        self.emit("## Event path", "")
        self.emit(
            "Every figure is the median of the repetitions of its benchmark (run in random "
            "order among all benchmarks), with the lowest and highest repetition in brackets. "
            "A target's ratio is of our median to the floor's median in the same run, its range "
            "that of each of our repetitions to that median (where the floor is measured turn about "
            "with us, that of each repetition's own ratio); it is met or missed only when the "
            "whole range is on one side of the limit, and unsettled otherwise. Threads are pinned: *distant* are the first processor the "
            "process may use and the one half way along the list, *neighbouring* the first "
            "two, *one processor* both threads on the first.",
            "")
        self.floors()
        self.one_way(plots)
        self.window_sweep()
        self.spaced()
        self.throughput()

    def floors(self):
        self.emit("### Floors, measured in the same run", "")
        self.emit(
            "Two threads doing nothing but handing one event to each other: an eventfd and a "
            "futex ping-pong (each post wakes a blocked thread), and a counter the other "
            "thread spins on (on one processor the spinning thread gives the processor up "
            "every 2 µs, so there it is a `sched_yield` hand-off). One way is half a round "
            "trip. *null system call* is `getppid`.",
            "")
        header = ["floor, one way"] + [where for _, where in self.PLACES]
        rows = []
        for key, label in (("eventfd", "eventfd"), ("futex", "futex"),
                           ("spin", "spin (one processor: sched_yield) hand-off")):
            for pct, what in (("p50_ns", "median"), ("p99_ns", "p99")):
                rows.append([f"{label}, {what}"] +
                            [self.cell(f"event/{key}_ping_pong/placement:{p}", pct, 0.5)
                             for p, _ in self.PLACES])
        rows.append(["context switches per eventfd round trip"] +
                    [self.cell(f"event/eventfd_ping_pong/placement:{p}",
                               "switches_per_round_trip", fmt=lambda v: f"{v:.2f}")
                     for p, _ in self.PLACES])
        self.table(header, rows)
        null = self.get("event/null_system_call")
        if null:
            self.emit(f"A null system call: {self.cell('event/null_system_call', 'real_time', NS_PER_UNIT[null.get('time_unit', 'ns')])}.", "")

    def one_way(self, plots):
        self.emit("### One event, raise to `read_ready` on the component's thread", "")
        self.emit(
            "The backend thread takes the time and raises the handle's signal-context "
            "capability; the entrypoint thread dispatches (the handle's `_handle` sets the "
            "flag and wakes the VFS user), asks `read_ready` (true) and takes the time: one "
            "sample. Each thread keeps its times to itself, paired by the raise's number "
            "afterwards, so that taking them moves no cache line within the span. The component "
            "then runs the backend's event handling and bumps a counter that the "
            "backend thread spins on before the next raise, so the figure is the wake-up of "
            "the component alone. *polling on* is the default maximum window, *off* "
            "`poll_max(0)`. The median and the p99 with the raiser spinning are judged in a "
            "run of their own that takes the two turn about: after each event, the backend "
            "thread hands the component, now spinning on a counter, one more number, and both "
            "threads take their times as for an event. So the floor and our path see the same "
            "moment of the host, whose cost of moving a cache line between processors drifts "
            "several times over between runs; each repetition's ratio is of its own two "
            "medians. The p99 with the answer through an eventfd comes from the round trips "
            "below at the default window, against the spin ping-pong. *The raise itself* is the backend thread's call of `submit`. "
            "Context switches are the process's (`getrusage`); *wake-up "
            "writes* are the eventfd writes the raises made; CPU time is the process's, both "
            "threads, per event.",
            "")
        for p, where in self.PLACES:
            self.emit(f"#### {where.capitalize()}", "")
            rows = []
            for poll, label in (("1", "polling on"), ("0", "polling off")):
                name = f"event/one_way/placement:{p}/poll:{poll}"
                if not self.get(name):
                    continue
                rows.append([label, self.cell(name, "p50_ns"), self.cell(name, "p99_ns"),
                             self.cell(name, "p999_ns"), self.cell(name, "raise_p50_ns"),
                             self.cell(name, "switches_per_event", fmt=lambda v: f"{v:.2f}"),
                             self.cell(name, "wake_writes_per_event", fmt=lambda v: f"{v:.3f}"),
                             self.cell(name, "cpu_ns_per_event")])
            paired = f"event/one_way_paired/placement:{p}"
            if p != "0" and self.get(paired):
                rows.append(["polling on, turn about with the hand-off below",
                             self.cell(paired, "p50_ns"), self.cell(paired, "p99_ns"),
                             self.cell(paired, "p999_ns"), self.cell(paired, "raise_p50_ns"),
                             "", "", ""])
                rows.append(["spin hand-off, turn about with the row above",
                             self.cell(paired, "floor_p50_ns"), self.cell(paired, "floor_p99_ns"),
                             self.cell(paired, "floor_p999_ns"), "", "", "", ""])
            for key, label in (("spin", "spin hand-off, one way"),
                               ("eventfd", "eventfd ping-pong, one way")):
                floor = f"event/{key}_ping_pong/placement:{p}"
                rows.append([label, self.cell(floor, "p50_ns", 0.5), self.cell(floor, "p99_ns", 0.5),
                             self.cell(floor, "p999_ns", 0.5), "", "", "", ""])
            self.table(["path", "median", "p99", "p99.9", "the raise itself, median",
                        "context switches per event", "wake-up writes per event",
                        "CPU time per event"], rows)
            if p == "0":
                continue
            spin = f"event/spin_ping_pong/placement:{p}"
            reply = f"event/round_trip/placement:{p}/poll_us:{self.default_window()}/slower:1"
            targets = [self.judge_paired(f"{where}: one way, polling on, median", paired, "p50_ns", 2.0),
                       self.judge_paired(f"{where}: one way, polling on, p99, the raiser spinning for the answer",
                                         paired, "p99_ns", 10.0),
                       self.judge(f"{where}: one way, polling on, p99, the answer through an eventfd",
                                  reply, spin, "p99_ns", 10.0, 0.5)]
            targets = [t for t in targets if t]
            if targets:
                self.table(["target", "ratio to the spin hand-off one way", "range over the repetitions",
                            "limit", "result"], targets)
        series = []
        for p, where, png in (("1", "neighbouring processors", "event_latency.png"),
                              ("0", "one processor", "event_latency_one_cpu.png")):
            series = [(label, self.runs.get(f"event/one_way/placement:{p}/poll:{x}"), 1.0)
                      for x, label in (("1", "polling on"), ("0", "polling off"))]
            series.append(("eventfd ping-pong, one way",
                           self.runs.get(f"event/eventfd_ping_pong/placement:{p}"), 0.5))
            series.append(("spin hand-off, one way",
                           self.runs.get(f"event/spin_ping_pong/placement:{p}"), 0.5))
            series = [s for s in series if s[1]]
            if series and plot_latency(os.path.join(plots, png), where, series):
                self.emit(f"![One-way latency distribution, {where}]({png})", "")

    def default_window(self):
        return self.window_default

    def sweep(self, placement, slower):
        rows = {}
        for name in self.runs:
            m = re.fullmatch(rf"event/round_trip/placement:{placement}/poll_us:(\d+)/slower:{slower}", name)
            if m:
                rows[int(m.group(1))] = name
        return dict(sorted(rows.items()))

    def window_sweep(self):
        self.emit("### Choosing the default window", "")
        self.emit(
            "Round trips with a backend that blocks for the component's reply on an eventfd, as "
            "a device thread reacting to the component would: each wait of the component lasts "
            "the backend's wake-up and its raise, which polling catches only with a window as "
            "long. *one way* is the raise to `read_ready` within those round trips. With "
            "*slower* 10 the backend, once woken, waits nine times the eventfd one way it "
            "measured on the same pair just before, so that it reacts as late as on a host whose "
            "cross-processor wake-ups cost ten times more (the component's own wake-up, when it "
            "blocks, stays this host's). The default is `Hosted::Entrypoint::DEFAULT_POLL_MAX`.",
            "")
        chosen = {}
        for slower in (1, 10):
            sweep = self.sweep(2, slower)
            if not sweep:
                self.missing.append(f"event/round_trip/placement:2/*/slower:{slower}")
                continue
            rows = []
            for us, name in sweep.items():
                rows.append([str(us), self.cell(name, "round_trip_p50_ns"), self.cell(name, "p50_ns"),
                             self.cell(name, "p99_ns"), self.cell(name, "cpu_ns_per_event"),
                             self.cell(name, "wake_writes_per_event", fmt=lambda v: f"{v:.3f}")])
            reaction = self.spread(next(iter(sweep.values())), "reaction_ns")
            title = ("as this host wakes" if slower == 1 else
                     f"the backend reacting ten times later ({fmt_ns(reaction[0])} after its wake-up)"
                     if reaction else "the backend reacting ten times later")
            self.emit(f"#### Distant processors, {title}", "")
            self.table(["maximum window (µs)", "round trip, median", "one way, median", "one way, p99",
                        "CPU time per round trip", "wake-up writes per round trip"], rows)
            caught = [us for us, name in sweep.items()
                      if us > 0 and (self.spread(name, "wake_writes_per_event") or (1,))[0] < 0.1]
            chosen[slower] = min(caught) if caught else None
        default = self.window_default
        if 1 in chosen and 10 in chosen:
            def said(us):
                return f"{us} µs" if us is not None else "none of the windows swept"
            self.emit(
                f"The smallest window that lets fewer than one round trip in ten block: "
                f"{said(chosen[1])} as this host wakes, {said(chosen[10])} with the backend ten "
                f"times later. The default, {default} µs, "
                + ("covers both" if chosen[10] is not None and default >= chosen[10] else
                   "does not cover the slower host") + ". The window's rules: it starts at the "
                "maximum, doubles (from 2 µs) after a wait whose signal came after the window but "
                "within the maximum, halves after a wait that outlasted the maximum or ended by a "
                "descriptor, and is not used at all after a delivery raised by another thread on the "
                "waiter's own processor; events spaced beyond the maximum drive it to zero (below). "
                "While it polls, the wait gives the processor up at a pace that doubles, from 2 µs "
                "to 128 µs, while each yield comes back at once, and starts again at 2 µs once one "
                "lets another thread run.",
                "")
            row = ["default window catches the backend ten times later",
                   f"{default} µs", f"smallest catching: {said(chosen[10])}", "the default or less",
                   "met" if chosen[10] is not None and chosen[10] <= default else "**missed**"]
            self.targets.append(row)

    def spaced(self):
        self.emit("### Events spaced beyond the window, and an idle entrypoint", "")
        self.emit(
            "A raise every 2 ms between distant processors, beyond any poll window: what "
            "polling costs where it cannot help. CPU time is the process's per event "
            "(`getrusage`), both threads; the backend thread sleeps between raises. *Idle* "
            "is an entrypoint with polling on that waits one second with nothing to do: the "
            "share of one processor its thread used (`RUSAGE_THREAD`).",
            "")
        rows = []
        for poll, label in (("1", "polling on"), ("0", "polling off")):
            name = f"event/spaced/poll:{poll}/iterations:{SPACED_EVENTS}"
            if self.get(name):
                rows.append([label, self.cell(name, "p50_ns"), self.cell(name, "p99_ns"),
                             self.cell(name, "cpu_ns_per_event"),
                             self.cell(name, "wake_writes_per_event",
                                       fmt=lambda v: f"{v:.2f}")])
        self.table(["spaced events", "median", "p99", "CPU time per event",
                    "wake-up writes per event"], rows)
        on, off = (f"event/spaced/poll:{poll}/iterations:{SPACED_EVENTS}" for poll in ("1", "0"))
        targets = [self.judge("latency, median, polling on / off", on, off, "p50_ns", 1.1),
                   self.judge("CPU time per event, polling on / off", on, off,
                              "cpu_ns_per_event", 1.2)]
        idle = self.spread("event/idle/iterations:1", "cpu_share")
        if idle:
            share, low, high, _ = idle
            row = ["idle second, share of a processor", f"{share * 100:.3f}%",
                   f"{low * 100:.3f}–{high * 100:.3f}%", "< 1%", outcome(low, high, 0.01)]
            targets.append(row)
            self.targets.append(row)
        else:
            self.missing.append("event/idle/iterations:1")
        self.table(["target", "value", "range", "limit", "result"], [t for t in targets if t])

    def throughput(self):
        self.emit("### Throughput of one handle", "")
        rows = []
        if self.get("event/same_thread"):
            rows.append(["raise and dispatch on the entrypoint thread (wakes nothing)", "",
                         self.cell("event/same_thread", "items_per_second", 1e-6,
                                   fmt=lambda v: f"{v:.2f} M/s"), "", "1.00"])
        for p, where in self.PLACES:
            for poll, label in (("1", "polling on"), ("0", "polling off")):
                name = f"event/flood/placement:{p}/poll:{poll}"
                if self.get(name):
                    rows.append([f"raises flooded from another thread, {label}", where,
                                 self.cell(name, "dispatches", 1e-6, fmt=lambda v: f"{v:.2f} M/s"),
                                 self.cell(name, "raises", 1e-6, fmt=lambda v: f"{v:.2f} M/s"),
                                 self.cell(name, "raises_per_dispatch", fmt=lambda v: f"{v:.1f}")])
        self.table(["how", "placement", "dispatches", "raises", "raises per dispatch"], rows)
        self.emit(
            "What the flood counts: *dispatches* are calls of the handle's `dispatch` on the "
            "entrypoint's thread per second of wall time, each followed by the file's "
            "`read_ready` and the backend's event handling, while another thread raises the "
            "handle's capability back to back without waiting for any answer; *raises* are "
            "those raises per second. Raises that arrive while the context's delivery waits in "
            "its slot merge into it, so a dispatch carries every raise since the one before: "
            "the last column is raises made divided by dispatches made. A measurement that "
            "counts raises answered one by one (the raiser waiting for each) measures a round "
            "trip instead and compares with the one-way and round-trip figures above, not with "
            "these. The same-thread figure wakes nothing. That every raise is counted in some "
            "dispatch is proven by the stress tests, not here.", "")
        targets = []
        for p, where in self.PLACES[:2]:
            for poll, label in (("1", "polling on"), ("0", "polling off")):
                t = self.judge_rate(f"{where}: flood, {label}", f"event/flood/placement:{p}/poll:{poll}",
                                    "dispatches", 1e6)
                if t:
                    targets.append(t)
        shared = self.judge_at_least("one processor: flood, polling on / polling off",
                                     "event/flood/placement:0/poll:1", "event/flood/placement:0/poll:0",
                                     "dispatches", 0.9)
        if shared:
            targets.append(shared)
        if targets:
            self.table(["target", "value", "range over our repetitions", "limit", "result"], targets)

    def judge_at_least(self, label, ours, floor, key, limit):
        a, b = self.spread(ours, key), self.spread(floor, key)
        if a is None or b is None:
            self.missing.append(ours if a is None else floor)
            return None
        ratio, low, high = a[0] / b[0], a[1] / b[0], a[2] / b[0]
        row = [label, f"{ratio:.2f}x", f"{low:.2f}–{high:.2f}x", f"≥ {limit:g}x",
               outcome(low, high, limit, False)]
        self.targets.append(row)
        return row

    # One event through the FUSE mount

    def mount_poll(self):
        self.emit("## One event through the FUSE mount", "")
        self.emit(
            "What a Linux program sees: `vfs-host mount` (default configuration, sim "
            "backend, device delay 0) serves a fresh directory; a client thread of the "
            "benchmark program is blocked in `poll()` on the libusb file while the timing "
            "thread writes `usb-event` to `.control`. One sample runs from the start of that "
            "write until the client's `poll()` returns POLLIN; then `handle-events` is "
            "written and the file must poll without POLLIN again (untimed). The round "
            "starts only once the client's poll request has been answered and the client "
            "sleeps in its poll wait (the FUSE connection has no request in flight while "
            "the client sleeps inside poll()). The floor is the least "
            "any FUSE mount can do, measured with the same client in the same run: a "
            "minimal low-level libfuse file system (`fuse_floor`) with the same two files, "
            "which answers `poll` and calls `fuse_lowlevel_notify_poll` when its control "
            "file is written. *Polling off* is vfs-host with `--poll-us 0`, whose wait blocks at "
            "once as the floor's read does; it is shown, not judged. The floor runs in a process "
            "of its own, after every other "
            "benchmark of the event program (`bench/run.sh` runs it as `mount_floor`), so no "
            "polling server shares its processors. The client's two threads share one "
            "processor; the server runs on the other one of the placement (on one processor "
            "all three share it).",
            "")
        rows, targets = [], []
        for p, where in self.PLACES:
            mount = f"event/mount_poll/placement:{p}"
            floor = f"event/mount_floor/placement:{p}"
            blocking = f"event/mount_blocking/placement:{p}"
            for name, label in ((mount, "vfs-host mount"),
                                (blocking, "vfs-host mount, polling off"),
                                (floor, "libfuse floor")):
                if self.runs.get(name):
                    rows.append([where, label, self.cell(name, "p50_ns"),
                                 self.cell(name, "p99_ns"), self.cell(name, "p999_ns"),
                                 self.cell(name, "control_write_p50_ns"),
                                 self.cell(name, "server_syscalls_per_round",
                                           fmt=lambda v: f"{v:.1f}"),
                                 self.cell(name, "server_cpu_ns_per_round")])
                else:
                    self.missing.append(name)
                    reason = self.errors.get(name)
                    rows.append([where, label, f"skipped: {reason}" if reason
                                 else "not measured", "", "", "", "", ""])
            limit = 1.1 if p == "0" else 1.0
            # A call a round is 0.09 of the floor's 11: three places show a few in a hundred rounds.
            checks = ((f"mount, {where}, median", "p50_ns", limit, 2),
                      (f"mount, {where}, system calls a round, to the floor's",
                       "server_syscalls_per_round", SYSCALLS_TO_FLOOR, 3),
                      (f"mount, {where}, processor time a round, to the floor's",
                       "server_cpu_ns_per_round", CPU_TO_FLOOR, 2))
            for label, key, limit, digits in checks:
                t = self.judge(label, mount, floor, key, limit, digits=digits)
                if t:
                    targets.append(t)
        self.table(["placement", "server", "median", "p99", "p99.9", "control write",
                    "server system calls a round", "server processor time a round"], rows)
        if targets:
            self.table(["target", "value", "range over our repetitions", "limit",
                        "result"], targets)
        self.emit(
            "The server's system calls a round are all that vfs-host's (or the floor's) "
            "process and its threads enter in a round, counted by the kernel's "
            "`raw_syscalls:sys_enter` tracepoint: four requests (the client's poll, the "
            "two control writes, the untimed check) and one notification, which the floor "
            "serves with a blocking `read` and a `writev` each, 11 calls. The processor time "
            "a round is the server process's clock (`clock_getcpuclockid`), all its threads "
            "and the kernel's work for them, over the rounds. Both are judged against the "
            f"floor's in the same run: at most {SYSCALLS_TO_FLOOR:g} and {CPU_TO_FLOOR:g} "
            "times it.", "")
        self.mount_stat()

    def mount_stat(self):
        self.emit("### `stat` while the backend floods", "")
        self.emit(
            "`stat()` of `.control` through vfs-host's mount, timed per call, with the "
            "libusb file held open: once with the sim backend raising back to back without "
            "end (`--io-flood`), once raising nothing. vfs-host has two processors (its "
            "device thread and its entrypoint), the client a third. The entrypoint serves "
            "the FUSE session's descriptor after at most "
            "`Hosted::Entrypoint::FAIR_TURNS` dispatches, however many signals are pending.",
            "")
        flood, quiet = "event/mount_stat/flood:1", "event/mount_stat/flood:0"
        rows = []
        for name, label in ((flood, "while the backend floods"), (quiet, "without the flood")):
            if self.get(name):
                rows.append([label, self.cell(name, "p50_ns"), self.cell(name, "p99_ns"),
                             self.cell(name, "p999_ns")])
        self.table(["stat", "median", "p99", "p99.9"], rows)
        target = self.judge("p99 while flooding / without", flood, quiet, "p99_ns", 2.0)
        if target:
            self.table(["target", "ratio", "range", "limit", "result"], [target])

    # Configuration lookup

    def times(self, name):
        """Median, fastest and slowest time of `name` over its repetitions, or None."""
        s = self.spread(name, "real_time", NS_PER_UNIT[self.runs[name].get("time_unit", "ns")]) \
            if name in self.runs else None
        return None if s is None else s[:3]

    def lookup(self, plots):
        self.emit("## Configuration lookup", "")
        self.emit(
            "`attribute_or_default(\"name\", \"libusb\")` against general XML parsers "
            "doing the same job: parse the element, get the attribute `name`, copy its "
            "value (at most 63 characters). *ours* is the runtime's `Orbeln::Xml_node` "
            "made from the text plus the lookup; *ours, lookup only* is the lookup on a "
            "node made beforehand. Peers keep their parser between calls; *pugixml* parses "
            "with its default options, *pugixml_minimal* with `parse_minimal`, which does "
            "no entity, end-of-line or other work beyond ours (the like-for-like peer). "
            "The *scan floor* finds `name=\"` with `memmem` and the closing quote with "
            "`memchr` over the same text and copies the value: no parsing, no check of "
            "the text's shape. Each figure is the median of the repetitions, with the "
            "fastest and the slowest beside it. The targets compare the fastest peer's "
            "fastest repetition with our median and with our slowest repetition.",
            "")
        fixed = {"orbeln", "orbeln_lookup_only", "scan_floor"}
        peers = sorted({n.split("/")[1] for n in self.runs if n.startswith("lookup/")} - fixed)
        for tag, label, limit in (("small", "`<libusb name=\"usb0\"/>`", 3.0),
                                  ("attrs50", "50 attributes, `name` last", 1.5)):
            ours = self.times(f"lookup/orbeln/{tag}")
            if ours is None:
                self.missing.append(f"lookup/orbeln/{tag}")
            rows = []
            best = None
            for who, label_of in ([("orbeln", "ours"), ("orbeln_lookup_only", "ours, lookup only"),
                                   ("scan_floor", "scan floor")] +
                                  [(peer, peer) for peer in peers]):
                t = self.times(f"lookup/{who}/{tag}")
                if t is None:
                    continue
                rows.append([label_of, fmt_ns(t[0]), fmt_ns(t[1]), fmt_ns(t[2]),
                             f"{t[0] / ours[0]:.2f}" if ours else ""])
                if who in peers and (best is None or t[1] < best[1][1]):
                    best = (who, t)
            self.emit(f"### {label}", "")
            self.table(["parser", "median", "fastest", "slowest", "median / ours"], rows)
            targets = []
            if ours and best:
                for what, value in (("our median", ours[0]), ("our slowest repetition", ours[2])):
                    speedup = best[1][1] / value
                    targets.append([f"ahead of {best[0]}'s fastest repetition, {what}",
                                    f"{speedup:.2f}x", f"≥{limit:g}x", verdict(speedup >= limit)])
            floor = self.times(f"lookup/scan_floor/{tag}")
            if ours and floor and tag == "attrs50":
                ratio = ours[0] / floor[0]
                targets.append(["medians: ours / scan floor", f"{ratio:.2f}x", "≤1.5x",
                                verdict(ratio <= 1.5)])
            if targets:
                self.table(["target", "value", "limit", "result"], targets)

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
        rows = []
        for b, t in sizes:
            floor = next((self.times(n) for n, bench in self.runs.items()
                          if re.fullmatch(r"lookup/scan_floor/size/\d+", n)
                          and abs(int(n.rsplit("/", 1)[1]) - b) < 64), None)
            rows.append([f"{b:,}", fmt_ns(t), f"{t / b:.3f} ns",
                         fmt_ns(floor[0]) if floor else "–",
                         f"{t / floor[0]:.2f}x" if floor else "–"])
        self.table(["tag bytes", "time (node + lookup)", "per byte", "scan floor", "ours / floor"],
                   rows)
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
        self.emit(f"Measured through {via[1]}, against floors: the least work that gives the "
                  "same answer, inline where it is asked. The `stat` floor zeroes the record, "
                  "compares the path with the name character by character and fills in the "
                  "file's fields; the directory-read floor builds the one entry; the open+close "
                  "floor checks the path, allocates and frees the handle from the host's heap "
                  "and writes the two log lines with one `write` each, the cheapest way the "
                  "log's contract (one line per message, in order) allows. An open also "
                  "registers the handle's signal context and hands its capability to the "
                  "backend; the floor does neither. Each ratio is of medians, with its range "
                  "over our repetitions.", "")
        rows = []
        for op, label, limit in (("stat", "`stat` of the file", 1.3),
                                 ("dir_read", "one directory read", 1.3),
                                 ("open_close", "open and close of the file", 1.3)):
            row = self.judge(label, f"{via[0]}/{op}", f"floor/{op}", "real_time", limit)
            if row:
                ours, floor = self.times(f"{via[0]}/{op}"), self.times(f"floor/{op}")
                rows.append(row[:1] + [fmt_ns(ours[0]), fmt_ns(floor[0])] + row[1:])
        self.table(["operation", "time", "floor", "ratio", "range", "limit", "result"], rows)
        parts = [(label, self.times(name)) for label, name in (
            ("open and close of the file", f"{via[0]}/open_close"),
            ("its floor", "floor/open_close"),
            ("one line through the log (`log_message`)", "part/log_line"),
            ("a signal handler bound to the entrypoint and dissolved", "part/signal_handler"))]
        if all(t for _, t in parts):
            self.emit("Where an open and a close spend their time: the floor, and the two parts "
                      "an open does beyond it or more dearly (each line through the log instead "
                      "of a bare `write`, the signal handler it binds and its close dissolves), "
                      "each measured alone.", "")
            self.table(["what", "median", "fastest", "slowest"],
                       [[label, fmt_ns(t[0]), fmt_ns(t[1]), fmt_ns(t[2])] for label, t in parts])
        stat, floor, behind = (self.times(f"{via[0]}/stat"), self.times("floor/stat"),
                               self.times("floor/stat_behind_call"))
        if stat and floor and behind:
            self.emit("The host calls `stat` through the file system's virtual table, which the "
                      "inline floor does not: beside it stands the same floor behind one "
                      "indirect call the compiler cannot see through.", "")
            self.table(["what", "median", "fastest", "slowest", "ours / it"], [
                ["`stat` through the loaded plug-in", fmt_ns(stat[0]), fmt_ns(stat[1]),
                 fmt_ns(stat[2]), "1.00"],
                ["the floor, inline", fmt_ns(floor[0]), fmt_ns(floor[1]), fmt_ns(floor[2]),
                 f"{stat[0] / floor[0]:.2f}"],
                ["the floor behind one indirect call", fmt_ns(behind[0]), fmt_ns(behind[1]),
                 fmt_ns(behind[2]), f"{stat[0] / behind[0]:.2f}"]])
        else:
            self.missing.append("stat behind one call")
        ready = self.times(f"{via[0]}/read_ready")
        load = self.times("floor/read_ready")
        calls = self.times("floor/read_ready_two_calls")
        if ready and load and calls:
            self.emit("`read_ready` reaches the flag through two indirect calls the interface "
                      "fixes: the file system's `read_ready`, then the handle's. Beside one load "
                      "of the flag stands the same load behind two indirect calls the compiler "
                      "cannot see through.", "")
            self.table(["what", "median", "fastest", "slowest", "ours / it"], [
                ["`read_ready` through the file system", fmt_ns(ready[0]), fmt_ns(ready[1]),
                 fmt_ns(ready[2]), "1.00"],
                ["one load of the flag", fmt_ns(load[0]), fmt_ns(load[1]), fmt_ns(load[2]),
                 f"{ready[0] / load[0]:.2f}"],
                ["the load behind two indirect calls", fmt_ns(calls[0]), fmt_ns(calls[1]),
                 fmt_ns(calls[2]), f"{ready[0] / calls[0]:.2f}"]])
        else:
            self.missing.append("read_ready and its floors")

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
        for i, (label, bench, scale) in enumerate(series):
            path = os.path.join(tmp, f"s{i}.dat")
            with open(path, "w", encoding="utf-8") as f:
                for key, pct in PERCENTILES:
                    f.write(f"{100 - pct if pct < 100 else 0.1} {bench[key] * scale / 1e3}\n")
            plot_cmds.append(f"'{path}' using 1:2 with linespoints title '{label}'")
        script = f"""
set terminal pngcairo size 900,540
set output '{png}'
set title 'One-way latency, {subtitle}: share of events slower than a time'
set xlabel 'events slower (%, log)'
set ylabel 'one way (µs, log)'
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
    parser.add_argument("--command", default="bench/run.sh")
    parser.add_argument("json", nargs="+")
    args = parser.parse_args()

    runs, reps, errors, context = load(args.json)
    os.makedirs(args.plots, exist_ok=True)
    report = Report(runs, errors, reps)
    report.emit("# Performance", "",
                f"Generated by `bench/report.py` from the output of `{args.command}`, which "
                "builds the `bench` preset, runs every benchmark program and writes this "
                "file and its plots. `bench/run.sh --smoke` runs each benchmark briefly "
                "without writing anything. Targets are judged here only, never in tests.",
                "", "## Machine", "", *machine_facts(report, context), "")
    head = report.out
    report.out = []
    report.event_path(args.plots)
    report.mount_poll()
    report.lookup(args.plots)
    report.child_walk()
    report.vfs_ops()
    report.scale()
    body = report.out
    report.out = head
    report.emit("## Targets", "",
                "Every target of the event path, the mount and the per-operation costs, as judged in "
                "the sections below: the ratio of our median to the floor's median measured in the "
                "same run, and the range of the ratios of each of our repetitions to that median "
                "(for the one-way event, measured turn about with its floor, of each repetition's "
                "own ratio). A target is met when the whole range is within its limit, missed when the whole range "
                "is beyond it, and unsettled when the range crosses it.", "")
    report.table(["target", "value", "range", "limit", "result"], report.targets)
    counts = {k: sum(1 for t in report.targets if t[4].startswith(k)) for k in ("met", "**missed**", "unsettled")}
    report.emit(f"{counts['met']} met, {counts['**missed**']} missed, {counts['unsettled']} unsettled.", "")
    report.out.extend(body)
    if report.missing:
        report.emit("## Not measured in this run", "",
                    *[f"- `{name}`" for name in sorted(set(report.missing))], "")
    with open(args.out, "w", encoding="utf-8") as f:
        f.write("\n".join(report.out).rstrip() + "\n")


if __name__ == "__main__":
    main()
