#!/usr/bin/env python3
"""Synthesises the two notification sounds of the client.

Both are raw 32-bit little-endian float, mono, 48000 Hz, no header, with a
peak of 0.5 so they sit well below a typical mix. Run from the source root:

    python3 scripts/make_sounds.py

The output is deterministic; the files in sounds/ are what this writes.
"""

import math
import os
import struct

RATE = 48000
PEAK = 0.5


def bell(freq, t, decay):
    """A soft bell: fundamental with two quiet, faster-decaying partials."""
    return (math.sin(2 * math.pi * freq * t) * math.exp(-t / decay)
            + 0.25 * math.sin(2 * math.pi * 2 * freq * t) * math.exp(-t / (decay * 0.5))
            + 0.08 * math.sin(2 * math.pi * 3 * freq * t) * math.exp(-t / (decay * 0.3)))


def attack(t, length):
    """Raised-cosine onset: no click at the start of a note."""
    if t >= length:
        return 1.0
    return 0.5 - 0.5 * math.cos(math.pi * t / length)


def render(notes, duration, fade):
    """notes: (start s, frequency Hz, decay s, gain). The tail fades to zero."""
    n = int(duration * RATE)
    out = [0.0] * n
    for start, freq, decay, gain in notes:
        first = int(start * RATE)
        for i in range(first, n):
            t = (i - first) / RATE
            out[i] += gain * attack(t, 0.006) * bell(freq, t, decay)
    fade_len = int(fade * RATE)
    for i in range(n - fade_len, n):
        out[i] *= 0.5 + 0.5 * math.cos(math.pi * (i - (n - fade_len)) / fade_len)
    peak = max(abs(x) for x in out)
    return [x * PEAK / peak for x in out]


def write(path, samples):
    with open(path, "wb") as f:
        f.write(struct.pack("<%df" % len(samples), *samples))


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sounds")
    os.makedirs(root, exist_ok=True)
    # New chat message: a soft two-note chime, G5 then C6.
    chime = render([(0.0, 783.99, 0.18, 1.0), (0.11, 1046.50, 0.22, 0.9)], 0.6, 0.08)
    write(os.path.join(root, "new_message_float32le_48kHz_1ch.raw"), chime)
    # New participant: a rising arpeggio C5, E5, G5.
    arpeggio = render([(0.0, 523.25, 0.16, 0.9), (0.09, 659.25, 0.16, 0.9), (0.18, 783.99, 0.26, 1.0)], 0.75, 0.1)
    write(os.path.join(root, "new_user_float32le_48kHz_1ch.raw"), arpeggio)


if __name__ == "__main__":
    main()
