#!/usr/bin/env python3
"""Per loss level: datagrams dropped by nftables, recovered and damaged on
the uplink (server side) and the downlink (client side), the share of
concealed audio, and gaps heard in the client's output.

usage: loss_report.py LOGDIR SECONDS
"""
import sys

SAMPLES_PER_DATAGRAM = 72
RATE = 48000


def fields(line):
    return dict(kv.split("=", 1) for kv in line.split()[1:] if "=" in kv)


def main():
    d, seconds = sys.argv[1], float(sys.argv[2])
    client = open(f"{d}/client.log", errors="replace").read().split("\n")
    server = open(f"{d}/server.log", errors="replace").read().split("\n")
    phases = [l.split() for l in open(f"{d}/phases") if l.strip()]
    print(f"{'loss':>5} | {'dropped up/down':>15} | {'uplink rec/dmg':>14} {'rebuilt':>7} {'concealed':>9} | "
          f"{'downlink rec/dmg':>16} {'rebuilt':>7} {'concealed':>9} | {'bad 10ms blocks':>15} {'longest':>7} "
          f"{'xruns':>5}")
    for start, end in zip(phases[0::2], phases[1::2]):
        level = start[1]
        c0, c1, s0, s1 = int(start[2]), int(end[2]), int(start[3]), int(end[3])
        x = int(end[4]) - int(start[4])
        up_drop = int(end[5]) - int(start[5])
        down_drop = int(end[6]) - int(start[6])
        lv = [fields(l) for l in client[c0:c1] if l.startswith("LEVELS")]
        ck = [fields(l) for l in client[c0:c1] if l.startswith("CHECK")]
        sl = [fields(l) for l in server[s0:s1] if l.startswith("SLOT")]

        def delta(rows, key):
            return int(rows[-1][key]) - int(rows[0][key]) if len(rows) >= 2 else 0

        def share(rec, dmg):
            return f"{rec / (rec + dmg):7.1%}" if rec + dmg else f"{'-':>7}"

        span = seconds * RATE
        ur, ud = delta(sl, "rec"), delta(sl, "dmg")
        dr, dd = delta(lv, "rec"), delta(lv, "dmg")
        bad = delta(ck, "bad")
        blocks = bad + delta(ck, "good")
        longest = max((int(c["longest"]) for c in ck), default=0)
        print(f"{level:>4}% | {up_drop:>7}/{down_drop:<7} | {ur:>6}/{ud:<7} {share(ur, ud)} "
              f"{ud * SAMPLES_PER_DATAGRAM / span:9.3%} | {dr:>7}/{dd:<8} {share(dr, dd)} "
              f"{dd * SAMPLES_PER_DATAGRAM / span:9.3%} | {bad:>6}/{blocks:<8} {longest * 10:>5}ms {x:>5}")
    print("rebuilt = recovered / (recovered + damaged): the lost data datagrams rebuilt from parity;")
    print("concealed = damaged x 72 samples over the phase; longest = longest run of 10 ms output blocks")
    print("that did not match the input (a time-stretch step or xrun spoils one as well).")
    return 0


if __name__ == "__main__":
    sys.exit(main())
