#!/usr/bin/env python3
"""Summary of one roundtrip.sh run: the measured round trip, its stages from
the buffers' levels, their sum, drift over the run, xruns and dropouts.

usage: roundtrip_report.py LOGDIR PERIOD JITTER SECONDS GUI
"""
import re
import statistics
import sys

RATE = 48.0  # samples per ms
TICK_PHASE = 24.0  # a datagram waits half a tick on average for the receiver's tick


def lines_after(path, mark_path):
    with open(path, errors="replace") as f:
        lines = f.read().replace("\r", "\n").split("\n")
    try:
        with open(mark_path) as m:
            start = int(m.read().strip() or 0)
    except OSError:
        start = 0
    return lines[:start], lines[start:]


def frames(lines):
    out = []
    for line in lines:
        m = re.match(r"\s*([0-9.]+) frames\s+([0-9.]+) ms total roundtrip latency", line)
        if m:
            out.append(float(m.group(1)))
    return out


def buf(field):
    m = re.match(r"(\d+)\.\.(\d+)/(\d+)~(-?[0-9.]+)", field)
    return tuple(float(x) for x in m.groups()) if m else None


def fields(line):
    return dict(kv.split("=", 1) for kv in line.split()[1:] if "=" in kv)


DESIGN = []  # designed mean level of each stage, in the order summarized


def summarize(name, rows, designed=True, design_mean=None, tick_side=False, design_spread=96):
    """rows: (min, max, jitter, mean) per report. Returns the mean level.

    The designed level of an adjusted buffer: its minimum sits at half the
    jitter window (the larger of the setting and the observed spread). A buffer
    filled by the sound card's periods rises and falls evenly, so its mean sits
    half the spread above the floor; one filled and emptied only at the server's
    ticks (72 in on two ticks of three, 48 out every tick) holds between ticks
    its after-read levels, floor, floor + 24, floor + 48: mean floor + 24.
    design_spread is the spread the clocks alone make (a period against
    ticks); the spread observed beyond it is what the machine added."""
    rows = [r for r in rows if r and r[3] >= 0]
    if not rows:
        print(f"  {name:28s} no data")
        DESIGN.append(0.0)
        return 0.0
    mean = statistics.mean(r[3] for r in rows)
    lo = min(r[0] for r in rows)
    hi = max(r[1] for r in rows)
    jit = rows[-1][2]
    spread = statistics.median(r[1] - r[0] for r in rows)
    text = f"  {name:28s} {mean:7.1f} samples {mean / RATE:6.2f} ms   observed {lo:.0f}..{hi:.0f}"
    if designed:
        h = max(jit, spread) // 2
        top = 3 * h + 96
        hd = max(jit, design_spread) // 2
        want = hd + 24 if tick_side else hd + design_spread / 2
        inside = sum(1 for r in rows if r[0] >= h - 48 and r[1] <= top) / len(rows)
        text += (f"   designed mean {want:.0f} (jitter {jit:.0f}, floor {h:.0f}, ceiling {top:.0f}; "
                 f"{inside:.0%} of reports inside)")
    else:
        want = design_mean if design_mean is not None else mean
        text += f"   designed mean {want:.0f}"
    DESIGN.append(want)
    print(text)
    return mean


def quietest(rt, levels, slots, checks, jack, span=60):
    """The span of seconds with the fewest xruns: the figure closest to what a
    steadier sound server would give. jack_iodelay's readings carry no time, so
    they are spread evenly over the measurement."""
    t = [float(c["t"]) for c in checks]
    x = [int(c["xruns"]) for c in checks]
    if len(t) < span + 2:
        return
    best = min(range(len(t) - span), key=lambda i: x[i + span] - x[i])
    t0, t1 = t[best], t[best + span]
    lv = [l for l in levels if t0 <= float(l["t"]) <= t1]
    first_t = float(levels[0]["t"]) if levels else t0
    last_t = float(levels[-1]["t"]) if levels else t1
    a = int((t0 - first_t) / max(1.0, last_t - first_t) * len(rt))
    b = int((t1 - first_t) / max(1.0, last_t - first_t) * len(rt))
    part = rt[max(0, a):max(a + 1, b)]
    if not part or not lv:
        return
    mean = lambda key: statistics.mean(buf(l[key])[3] for l in lv)
    # The server's slot lines interleave with its own clock; take the same share of them.
    k = len(slots)
    sv = slots[int(k * a / max(1, len(rt))):max(1, int(k * b / max(1, len(rt))))] or slots
    s_in = statistics.mean(buf(l["in"])[3] for l in sv)
    s_out = statistics.mean(buf(l["out"])[3] for l in sv)
    total = jack + mean("local") + mean("out") + 2 * TICK_PHASE + s_in + s_out + mean("in")
    fr = (int(checks[best + span]["frames"]) - int(checks[best]["frames"])) / (t1 - t0) if "frames" in checks[0] else 0
    print(f"quietest {span} s        t={t0:.0f}..{t1:.0f}: {x[best + span] - x[best]} xruns, JACK clock {fr:.0f}/s; "
          f"round trip median {statistics.median(part):.0f} frames = {statistics.median(part) / RATE:.2f} ms; "
          f"stages local {mean('local'):.0f}, server in {s_in:.0f}, server out {s_out:.0f}, client in {mean('in'):.0f}; "
          f"sum {total:.0f}")


def main():
    d, period, jitter, seconds, gui = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5] == "1"
    base = frames(open(f"{d}/baseline.log", errors="replace").read().replace("\r", "\n").split("\n"))
    _, io = lines_after(f"{d}/iodelay.log", f"{d}/mark.iodelay")
    rt = frames(io)
    print(f"== round trip, period {period}, jitter {jitter} ms, {seconds} s measured ==")
    if not rt:
        print("no round trip readings (jack_iodelay heard no signal)")
        return 1
    jack = statistics.median(base) if base else float(period)
    med = statistics.median(rt)
    n = len(rt)
    head = statistics.median(rt[: max(1, n // 10)])
    tail = statistics.median(rt[-max(1, n // 10):])
    print(f"measured round trip  median {med:.1f} frames = {med / RATE:.2f} ms   "
          f"min {min(rt):.1f}  max {max(rt):.1f}  readings {n}")
    print(f"stability            first tenth {head:.1f}, last tenth {tail:.1f} frames (change {tail - head:+.1f})")

    pre_c, cl = lines_after(f"{d}/client.log", f"{d}/mark.client")
    pre_s, sv = lines_after(f"{d}/server.log", f"{d}/mark.server")
    levels = [fields(l) for l in cl if l.startswith("LEVELS")]
    checks = [fields(l) for l in pre_c + cl if l.startswith("CHECK")]
    slots = [fields(l) for l in sv if l.startswith("SLOT")]

    print("stages:")
    print(f"  {'JACK (loop period)':28s} {jack:7.1f} samples {jack / RATE:6.2f} ms   (jack_iodelay looped onto itself)")
    total = jack
    if levels:
        total += summarize("client local_audio", [buf(x.get("local", "")) for x in levels],
                           design_spread=period + 48)
        # 48 in per tick, 72 out on two ticks of three: it never needs more than 48 ahead.
        total += summarize("client out_audio (packets)", [buf(x.get("out", "")) for x in levels], designed=False,
                           design_mean=24.0)
    total += TICK_PHASE
    print(f"  {'uplink to server tick':28s} {TICK_PHASE:7.1f} samples {TICK_PHASE / RATE:6.2f} ms   (half a tick, designed)")
    if slots:
        total += summarize("server in_audio", [buf(x.get("in", "")) for x in slots], tick_side=True)
        total += summarize("server out_audio (packets)", [buf(x.get("out", "")) for x in slots], tick_side=True)
    total += TICK_PHASE
    print(f"  {'downlink to client tick':28s} {TICK_PHASE:7.1f} samples {TICK_PHASE / RATE:6.2f} ms   (half a tick, designed)")
    if levels:
        total += summarize("client in_audio", [buf(x.get("in", "")) for x in levels], design_spread=period + 72)
        print(f"sum of stages        {total:.1f} frames = {total / RATE:.2f} ms   "
              f"measured/sum = {med / total:.3f}")
        design = jack + 2 * TICK_PHASE + sum(DESIGN)
        print(f"designed round trip  {design:.1f} frames = {design / RATE:.2f} ms (every stage at its designed mean)")
    else:
        print("(window client: no client buffer levels; sum not formed)")

    _, jl = lines_after(f"{d}/jackd.log", "/dev/null")
    try:
        x0 = int(open(f"{d}/mark.xruns").read().strip() or 0)
    except (OSError, ValueError):
        x0 = 0
    xr = sum(1 for l in jl if "XRun" in l)
    print(f"JACK xruns           {xr - x0} during the measurement ({xr} since jackd started)")
    if levels:
        first, last = levels[0], levels[-1]
        print(f"downlink datagrams   recovered {int(last['rec']) - int(first['rec'])}, "
              f"damaged {int(last['dmg']) - int(first['dmg'])} during the measurement")
    if slots:
        print(f"uplink datagrams     recovered {slots[-1]['rec']}, damaged {slots[-1]['dmg']} since connecting")
    if len(checks) >= 2:
        a = next((c for c in checks if int(c["good"]) > 0), checks[0])
        b = checks[-1]
        k = {key: int(b[key]) - int(a[key]) for key in ("good", "bad", "dropouts", "steps", "xruns")}
        blocks = k["good"] + k["bad"]
        if "frames" in a and "frames" in b:
            rate = (int(b["frames"]) - int(a["frames"])) / (float(b["t"]) - float(a["t"]))
            print(f"JACK clock           {rate:.0f} frames per second of wall time ({rate / 48000 - 1:+.2%}; "
                  f"the ticks can follow +-0.10%)")
        quietest(rt, levels, slots, checks, jack)
        print(f"output check         {blocks} blocks of 10 ms: {k['bad']} not matching the input "
              f"({k['dropouts']} dropouts, {k['steps']} time-stretch steps), lag {b['lag']} frames; "
              f"client-side xrun callbacks {k['xruns']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
