#!/usr/bin/env python3
"""Summary of a soak.sh run: server RSS over time, occupied slots, and the
recovered/damaged datagrams of every link.

usage: soak_report.py LOGDIR CLIENTS
"""
import glob
import sys


def fields(line):
    return dict(kv.split("=", 1) for kv in line.split()[1:] if "=" in kv)


def lines(path, prefix, end=None):
    try:
        text = open(path, errors="replace").read().split("\n")[:end]
        return [fields(l) for l in text if l.startswith(prefix)]
    except OSError:
        return []


def main():
    d, clients = sys.argv[1], int(sys.argv[2])
    try:
        end = int(open(f"{d}/mark.end").read().strip())
    except (OSError, ValueError):
        end = None
    server = lines(f"{d}/server.log", "SERVER", end)
    crowds = [lines(f, "CROWD") for f in sorted(glob.glob(f"{d}/crowd_*.log"))]
    crowds = [c for c in crowds if c]
    if not server or not crowds:
        print("no reports")
        return 1
    # The crowd processes' last reports, added up.
    crowd = [{key: str(sum(int(c[-1][key]) for c in crowds)) for key in ("joined", "admitted", "live", "rec", "dmg")
              if all(key in c[-1] for c in crowds)}]
    crowd[0]["t"] = crowds[0][-1]["t"]
    rss = [int(s["rss_kb"]) for s in server]
    minute = min(60, len(rss) - 1)
    print(f"== soak: {clients} emulated + 2 real clients, {crowd[-1]['t']} s ==")
    print(f"server RSS           start {rss[0]} kB, after 1 min {rss[minute]} kB, end {rss[-1]} kB, "
          f"max {max(rss)} kB (growth after the first minute {rss[-1] - rss[minute]:+d} kB)")
    active = [int(s["active"]) for s in server]
    want = clients + 2
    print(f"occupied slots       end {active[-1]} (expected {want}), max {max(active)}, "
          f"seconds at {want}: {sum(1 for a in active if a == want)} of {len(active)}")
    print(f"emulated clients     joined {crowd[-1]['joined']} in all, admitted {crowd[-1]['admitted']}, still mixed for {crowd[-1].get('live', '?')}, "
          f"downlink recovered {crowd[-1]['rec']}, damaged {crowd[-1]['dmg']}")
    for who in "ab":
        lv = lines(f"{d}/client_{who}.log", "LEVELS")
        if lv:
            print(f"real client {who}        downlink recovered {lv[-1]['rec']}, damaged {lv[-1]['dmg']}")
    slots = {}
    for l in open(f"{d}/server.log", errors="replace").read().split("\n")[:end]:
        if l.startswith("SLOT"):
            f = fields(l)
            slots[l.split()[1]] = f
    rec = sum(int(f["rec"]) for f in slots.values())
    dmg = sum(int(f["dmg"]) for f in slots.values())
    print(f"uplinks (last seen)  {len(slots)} slot indices used, recovered {rec}, damaged {dmg}")
    try:
        xr = sum(1 for l in open(f"{d}/jackd.log", errors="replace") if "XRun" in l)
        print(f"JACK xruns           {xr}")
    except OSError:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
