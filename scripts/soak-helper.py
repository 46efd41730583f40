#!/usr/bin/env python3
"""The soak run's two pieces of arithmetic (scripts/soak.sh calls them).

  soak-helper.py listen [--rate R] [--threshold T]
      Reads a recording as raw signed 16-bit mono PCM on standard input (from
      `pw-record ... -`) and prints, with the wall-clock time it saw them,
      the moments sound starts and stops and the moments the stream stalls
      (no data for a while: the recorder is not linked to a running source)
      and resumes. At the end of input it prints how much it read.

  soak-helper.py report DIR
      Reads the logs a soak run left in DIR and prints the figures as a
      Markdown table.

Every time stamp is seconds since the epoch (bash's $EPOCHREALTIME), so the
logs of the different processes line up.
"""

import argparse
import os
import re
import select
import sys
import time
from array import array

BLOCK_SECONDS = 0.010
# Data that stops for this long means the recorder is not being fed: the
# source went away or the graph stopped. A running stream delivers a buffer
# at least every quantum (well under 100 ms here).
STALL_SECONDS = 0.5
# A run of silence shorter than this is not a gap: one skipped plug-in cycle
# (a busy lock) or a resampler's edge, which nobody hears.
GAP_MIN_SECONDS = 0.1
# Delivery counts as back once sound then lasts this long without a gap.
STEADY_SECONDS = 5.0


def emit(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def listen(args):
    fd = sys.stdin.fileno()
    block = max(1, int(args.rate * BLOCK_SECONDS))
    threshold = int(args.threshold * 32768)
    pending = b""
    samples = 0
    sound_samples = 0
    sounding = None  # unknown until the first block
    stalled = False
    last_data = time.time()
    emit(f"{last_data:.6f} open")
    while True:
        ready, _, _ = select.select([fd], [], [], STALL_SECONDS / 4)
        now = time.time()
        if not ready:
            if not stalled and now - last_data >= STALL_SECONDS:
                stalled = True
                emit(f"{last_data:.6f} stall")
            continue
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        if stalled:
            stalled = False
            emit(f"{now:.6f} flow")
        previous = last_data
        last_data = now
        pending += chunk
        usable = (len(pending) // (2 * block)) * 2 * block
        if usable == 0:
            continue
        data = array("h")
        data.frombytes(pending[:usable])
        pending = pending[usable:]
        if sys.byteorder != "little":
            data.byteswap()
        count = len(data) // block
        for i in range(count):
            part = data[i * block:(i + 1) * block]
            loud = max(part) >= threshold or -min(part) >= threshold
            # The blocks of one read arrived together; spread them back over
            # the time they cover, ending now.
            at = max(previous, now - (count - 1 - i) * BLOCK_SECONDS)
            if loud != sounding:
                sounding = loud
                emit(f"{at:.6f} {'sound' if loud else 'silence'}")
            samples += block
            if loud:
                sound_samples += block
    emit(f"{time.time():.6f} end samples={samples} sound={sound_samples} rate={args.rate}")


# --- report -------------------------------------------------------------------------


def read_lines(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def stamped(path):
    """Lines "<epoch> <text>" as (time, text)."""
    out = []
    for line in read_lines(path):
        head, _, rest = line.partition(" ")
        try:
            out.append((float(head), rest))
        except ValueError:
            continue
    return out


def fmt_s(value):
    return "n/a" if value is None else f"{value:.2f} s"


def mib(kib):
    return "n/a" if kib is None else f"{int(kib) / 1024:.1f} MiB"


class Senders:
    """Totals over every velmora-send run (one summary file per run)."""

    def __init__(self, directory):
        self.runs = 0
        self.ended = {"finished": 0, "stopped": 0}
        self.gave_up = 0
        self.answered = 0
        self.answers = {}
        self.lost = 0
        self.reconnects = 0
        self.accepted_samples = 0
        self.windows = []  # (start, end, packets answered 200)
        for name in sorted(os.listdir(directory)) if os.path.isdir(directory) else []:
            if not name.endswith(".out"):
                continue
            self.read_run(os.path.join(directory, name))

    def read_run(self, path):
        meta = {}
        ok = 0
        for line in read_lines(path):
            m = re.match(r"^# (\w+) (\S+)", line)
            if m:
                meta[m.group(1)] = m.group(2)
                continue
            m = re.match(r"^packets sent: (\d+)", line)
            if m:
                self.answered += int(m.group(1))
            m = re.match(r"^answers: (.*)", line)
            if m:
                for status, count in re.findall(r"(\d+) × (\d+)", m.group(1)):
                    self.answers[int(status)] = self.answers.get(int(status), 0) + int(count)
                    if status == "200":
                        ok += int(count)
            m = re.match(r"^audio accepted: [\d.]+ s \((\d+) samples\)", line)
            if m:
                self.accepted_samples += int(m.group(1))
            m = re.match(r"^connections lost: (\d+); reconnects: (\d+)", line)
            if m:
                self.lost += int(m.group(1))
                self.reconnects += int(m.group(2))
            if "giving up" in line:
                self.gave_up += 1
        if "start" not in meta:
            return
        self.runs += 1
        self.ended["stopped" if meta.get("stopped") == "yes" else "finished"] += 1
        start = float(meta["start"])
        end = float(meta.get("end", start))
        self.windows.append((start, end, ok))


def intervals_of(events, bad_words, good_words, start, end):
    """Turns a time-ordered list of (time, word) into the intervals during
    which the last word seen was a bad one, clipped to [start, end]."""
    out = []
    bad_since = None
    for t, word in events:
        if word in bad_words and bad_since is None:
            bad_since = t
        elif word in good_words and bad_since is not None:
            out.append((max(bad_since, start), min(t, end)))
            bad_since = None
    if bad_since is not None:
        out.append((max(bad_since, start), end))
    return [(a, b) for a, b in out if b > a]


def overlap(a0, a1, intervals):
    total = 0.0
    for b0, b1 in intervals:
        lo, hi = max(a0, b0), min(a1, b1)
        if hi > lo:
            total += hi - lo
    return total


def report(args):
    d = args.dir
    events = stamped(os.path.join(d, "events.log"))
    meta = {}
    restarts = []  # [kind, stopped at, started at, answered at]
    rss = {}
    rss_all = []
    for t, text in events:
        words = text.split()
        if not words:
            continue
        if words[0] in ("begin", "finish"):
            meta[words[0]] = t
        elif words[0] == "rss" and len(words) >= 4:
            # rss <label> <process> <kib>
            rss[(words[1], words[2])] = words[3]
            rss_all.append(((words[1], words[2]), words[3]))
        elif words[0] == "down":
            restarts.append({"kind": words[1], "down": t, "up": None, "answering": None})
        elif words[0] == "up" and restarts and restarts[-1]["kind"] == words[1]:
            restarts[-1]["up"] = t
        elif words[0] == "answering" and restarts and restarts[-1]["kind"] == words[1]:
            restarts[-1]["answering"] = t
    begin = meta.get("begin")
    finish = meta.get("finish")
    if begin is None or finish is None:
        print("soak-helper: the run did not record its start and end", file=sys.stderr)
        return 1

    # velmora's own view: its status lines (push failures and recoveries).
    status_events = []
    progress = []  # (time, packets) of velmora's once-a-second lines
    for t, text in stamped(os.path.join(d, "velmora.log")):
        m = re.match(r"^Level \d+%.* (\d+) packets$", text)
        if m:
            progress.append((t, int(m.group(1))))
        if text.startswith("Status: "):
            status = text[len("Status: "):]
            if status.startswith("Couldn't send audio"):
                status_events.append((t, "failing"))
            elif status.startswith("Receiving"):
                status_events.append((t, "delivering"))
            elif status.startswith("Waiting for Watch"):
                status_events.append((t, "waiting"))
            else:
                status_events.append((t, "other"))
    failing = intervals_of(status_events, {"failing"}, {"delivering", "waiting", "other"}, begin, finish)
    # With eight senders there is always a packet within the second: a
    # "Waiting for Watch" or a progress line that comes late means velmora's
    # threads stood still.
    first_receiving = next((t for t, w in status_events if w == "delivering"), None)
    waits = [t for t, w in status_events if w == "waiting" and first_receiving and first_receiving < t < finish - 2]
    # velmora prints no progress line while its pushes fail; a late line only
    # means it stood still when the packet count also hardly moved meanwhile.
    rates = sorted((n1 - n0) / (t1 - t0) for (t0, n0), (t1, n1) in zip(progress, progress[1:]) if t1 > t0)
    usual = rates[len(rates) // 2] if rates else 0.0
    pauses = [(t0, t1) for (t0, n0), (t1, n1) in zip(progress, progress[1:])
              if t1 - t0 > 2.5 and t1 < finish - 1 and (n1 - n0) / (t1 - t0) < usual / 5]

    # The recording: sound, silence, stalls, and the recorder's own restarts.
    rec = stamped(os.path.join(d, "recording.log"))
    rec_words = [(t, text.split()[0]) for t, text in rec if text]
    recorded = 0
    sound = 0
    rate = 16000
    for _, text in rec:
        m = re.match(r"end samples=(\d+) sound=(\d+) rate=(\d+)", text)
        if m:
            recorded += int(m.group(1))
            sound += int(m.group(2))
            rate = int(m.group(3))
    # No sound from a silence, a stall or a recorder that ended, until sound
    # comes back. The first sound opens the measurement.
    first_sound = next((t for t, w in rec_words if w == "sound"), None)
    quiet = []
    if first_sound is not None:
        quiet = intervals_of([e for e in rec_words if e[0] >= first_sound],
                             {"silence", "stall", "end", "open"}, {"sound"}, first_sound, finish)
    gaps = [(a, b) for a, b in quiet if b - a >= GAP_MIN_SECONDS]

    def near_restart(a, b):
        for r in restarts:
            end = r["answering"] or r["up"] or r["down"]
            if a <= end + 30 and b >= r["down"]:
                return True
        return False

    def steady_sound_after(quiet_spans, since, until):
        """The end of the last gap after `since` that is followed by at least
        STEADY_SECONDS of sound (or by the end of the run)."""
        t = since
        for a, b in quiet_spans:
            if b < t or b - a < GAP_MIN_SECONDS:
                continue
            if a - t >= STEADY_SECONDS:
                break
            t = b
        return t if t > since and t < until else None

    restart_gaps = [g for g in gaps if near_restart(*g)]
    other_gaps = [g for g in gaps if not near_restart(*g)]

    senders = Senders(os.path.join(d, "senders"))
    # Delivered: the packets answered 200 while velmora's pushes worked.
    # velmora answers 200 once it has a packet, whether or not the push into
    # the virtual microphone then succeeds; its status line says which. A
    # run's packets are spread evenly over it (the senders pace at real time).
    delivered = 0.0
    for start, end, ok in senders.windows:
        span = end - start
        bad = overlap(start, end, failing) if span > 0 else 0.0
        delivered += ok * (1 - bad / span) if span > 0 else ok

    bad_requests = {}
    bad_total = 0
    for t, text in stamped(os.path.join(d, "bad-requests.log")):
        case, _, answer = text.partition(" ")
        bad_total += 1
        key = (case, answer or "none")
        bad_requests[key] = bad_requests.get(key, 0) + 1

    print(f"Soak run of {(finish - begin) / 60:.1f} minutes")
    print()
    print("| Figure | Value |")
    print("|---|---|")
    sent = senders.answered + senders.lost
    print(f"| sender runs (8 senders, random lengths, {senders.ended['stopped']} stopped mid-stream) | {senders.runs} |")
    print(f"| packets sent (every attempt; a lost one is sent again) | {sent} |")
    answers = ", ".join(f"{s} × {c}" for s, c in sorted(senders.answers.items())) or "none"
    print(f"| packets answered | {senders.answered} ({answers}) |")
    print(f"| packets lost without an answer (connection closed; sent again) | {senders.lost} |")
    print(f"| sender reconnects / runs that gave up | {senders.reconnects} / {senders.gave_up} |")
    ok = senders.answers.get(200, 0)
    share = f" ({100 * delivered / ok:.1f} % of those answered 200)" if ok else ""
    print(f"| packets delivered into the virtual microphone | ≈ {delivered:.0f}{share} |")
    print(f"| velmora's push failures (time its status showed one) | "
          f"{len(failing)} spells, {sum(b - a for a, b in failing):.1f} s |")
    if progress:
        print(f"| packets velmora counted (its last progress line) | {progress[-1][1]} |")
    stall_text = ", ".join(f"{b - a:.1f} s at +{a - begin:.0f} s" for a, b in pauses[:8]) or "none"
    print(f"| velmora stood still (> 2.5 s with under a fifth of its usual packet rate) | {len(pauses)}: {stall_text} |")
    print(f"| velmora said \"Waiting for Watch\" while the senders ran | {len(waits)}"
          + (" (at " + ", ".join(f"+{t - begin:.0f} s" for t in waits[:8]) + ")" if waits else "") + " |")
    print(f"| malformed and unauthorised requests | {bad_total} |")
    by_case = {}
    for (case, answer), count in sorted(bad_requests.items()):
        by_case.setdefault(case, []).append(f"{answer} × {count}")
    for case, answers in by_case.items():
        print(f"| &nbsp;&nbsp;{case} | {', '.join(answers)} |")
    seconds = recorded / rate if rate else 0
    print(f"| recorded from the Velmora source | {seconds:.1f} s, sound in {100 * sound / recorded if recorded else 0:.1f} % |")
    longest = max((b - a for a, b in gaps), default=0.0)
    print(f"| gaps in the recording (≥ {GAP_MIN_SECONDS * 1000:.0f} ms without sound) | {len(gaps)}, "
          f"{sum(b - a for a, b in gaps):.1f} s in all, longest {longest:.2f} s |")
    print(f"| &nbsp;&nbsp;of them around a restart / elsewhere | {len(restart_gaps)} / {len(other_gaps)}"
          + (" (" + ", ".join(f"{b - a:.2f} s at +{a - begin:.0f} s" for a, b in other_gaps[:6]) + ")"
             if other_gaps else "") + " |")
    for r in restarts:
        up = r["up"]
        label = "velmora-halhost killed (SIGKILL) and started" if r["kind"] == "halhost" else "PipeWire restarted"
        when = f"+{r['down'] - begin:.0f} s"
        if up is None:
            print(f"| {label} at {when} | did not come back |")
            continue
        # velmora: the first status line after the restart that says
        # it delivers again, if it ever stopped.
        fail_seen = any(r["down"] <= t for t, w in status_events if w == "failing" and t <= up + 60)
        resumed = next((t for t, w in status_events if w == "delivering" and t >= r["down"]), None)
        pushes = "no push failed" if not fail_seen else (
            f"pushes work again after {fmt_s(resumed - up)}" if resumed else "pushes never worked again")
        # The recording: the first sound after the restart, once it went quiet.
        went_quiet = next((a for a, b in quiet if b >= r["down"] and a <= up + 30), None)
        back = steady_sound_after(quiet, r["down"], finish)
        sound_text = ("sound never stopped" if went_quiet is None else
                      f"steady sound again {fmt_s(back - up)} after the start" if back else
                      "no steady sound again")
        answering = (f"; answering {fmt_s(r['answering'] - up)} after start" if r["answering"] else "")
        print(f"| {label} at {when} (down {fmt_s(up - r['down'])}{answering}) | {pushes}; {sound_text} |")
    for proc in ("velmora", "velmora-halhost"):
        start_kib = rss.get(("start", proc))
        end_kib = rss.get(("end", proc))
        samples = [int(v) for (label, p), v in rss_all if p == proc]
        high = f", highest sample {mib(max(samples))}" if samples else ""
        print(f"| resident memory of {proc}, start → end | {mib(start_kib)} → {mib(end_kib)}{high} |")
    marks = [(label, v) for (label, p), v in rss_all
             if label in ("before-kill", "before-pipewire") and p == "velmora-halhost"]
    if marks:
        text = ", ".join(mib(v) + (" (before PipeWire's restart)" if label == "before-pipewire" else "")
                         for label, v in marks)
        print(f"| velmora-halhost just before each restart | {text} |")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("listen")
    p.add_argument("--rate", type=int, default=16000)
    p.add_argument("--threshold", type=float, default=0.02, help="peak level that counts as sound (0..1)")
    p = sub.add_parser("report")
    p.add_argument("dir")
    args = parser.parse_args()
    if args.command == "listen":
        listen(args)
        return 0
    return report(args)


if __name__ == "__main__":
    sys.exit(main())
