#!/usr/bin/python3
"""Peak memory of the tools that read a recording: iccsim --replay serving
every exchange of a recording (JSON lines, and the same as a pcapng capture),
and icctool convert turning one into the other.

    bench/replay_memory.py [--bin build/linux/bin] [--exchanges 100000 1000000]

For each count it writes a recording of that many get-profile exchanges (as
icctool --record writes them), converts it to pcapng, and then for each form
starts iccsim --replay on it, runs every exchange through one icctool batch
read from standard input, and reads iccsim's peak resident set (VmHWM) before
it stops. icctool convert's peak is its maximum resident set as GNU time
(/usr/bin/time, Debian's package time) reports it. A figure, not a test: nothing here fails
on a number; a tool that fails (exit code, a mismatch in iccsim's log) does.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

REQUEST = "0000030004000000000000000000000000000000"
RESPONSE = "000003000400000000000000040000000000000000000000"


def write_recording(path, count):
    line = ('{"schema_version":1,"version":1,"time":"2026-12-23T22:10:00.123Z",'
            '"command":"get-profile","channel":"stub","request":"%s","response":"%s",'
            '"status":0,"status_name":"IccLibSuccess","duration_ms":0.05}\n'
            % (REQUEST, RESPONSE))
    chunk = line * 10000
    with open(path, "w") as f:
        for _ in range(count // 10000):
            f.write(chunk)
        f.write(line * (count % 10000))


def run_child(cmd, env, work):
    """Runs cmd under GNU time; its exit code, stderr and peak resident set in KiB."""
    out = os.path.join(work, "time.txt")
    p = subprocess.run(["/usr/bin/time", "-o", out, "-f", "%M"] + cmd, env=env,
                       capture_output=True, text=True)
    with open(out) as f:
        lines = f.read().split()
    return p.returncode, p.stderr, int(lines[-1]) if lines else None


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return None


def replay(bin_dir, env, recording, count, work):
    log_path = os.path.join(work, "iccsim.log")
    with open(log_path, "wb") as log:
        sim = subprocess.Popen([os.path.join(bin_dir, "iccsim"), "-q", "--replay", recording],
                               env=env, stdout=subprocess.DEVNULL, stderr=log)
    deadline = time.monotonic() + 600
    while True:
        with open(log_path, errors="replace") as f:
            text = f.read()
        if "ready" in text:
            break
        if sim.poll() is not None or time.monotonic() > deadline:
            raise SystemExit("iccsim --replay did not start:\n" + text[-2000:])
        time.sleep(0.05)
    started = time.monotonic()
    tool = subprocess.Popen([os.path.join(bin_dir, "icctool"), "--json", "batch", "-"], env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    chunk = b"get-profile\n" * 10000
    for _ in range(count // 10000):
        tool.stdin.write(chunk)
    tool.stdin.write(b"get-profile\n" * (count % 10000))
    tool.stdin.close()
    err = tool.stderr.read().decode(errors="replace")
    code = tool.wait()
    seconds = time.monotonic() - started
    peak = peak_kib(sim.pid)
    sim.send_signal(signal.SIGTERM)
    sim.wait(timeout=60)
    with open(log_path, errors="replace") as f:
        text = f.read()
    if code != 0 or "request differs" in text or "after the last" in text:
        raise SystemExit("the replay went wrong (icctool exit %d): %s\n%s"
                         % (code, err[-2000:], text[-2000:]))
    return peak, seconds


def mib(kib):
    return "%.1f MiB" % (kib / 1024.0) if kib else "-"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(here, "..", "build", "linux", "bin"))
    parser.add_argument("--exchanges", type=int, nargs="+", default=[100000, 1000000])
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="iccheci-replay-bench-")
    env = dict(os.environ, XDG_RUNTIME_DIR=work)
    try:
        print("%-10s %-8s %14s %14s %14s %10s" % ("exchanges", "form", "file", "convert peak",
                                                   "replay peak", "replay"))
        for count in sorted(args.exchanges):
            jsonl = os.path.join(work, "rec.jsonl")
            pcap = os.path.join(work, "rec.pcapng")
            write_recording(jsonl, count)
            icctool = os.path.join(args.bin, "icctool")
            code, err, conv_peak = run_child([icctool, "convert", jsonl, pcap], env, work)
            if code != 0:
                print("%-10d %-8s convert failed (exit %d): %s" % (count, "jsonl", code,
                                                                  err.strip()))
                continue
            code, err, back_peak = run_child([icctool, "convert", pcap,
                                              os.path.join(work, "back.jsonl")], env, work)
            if code != 0:
                print("%-10d %-8s convert failed (exit %d): %s" % (count, "pcapng", code,
                                                                  err.strip()))
                continue
            for form, path, peak in (("jsonl", jsonl, conv_peak), ("pcapng", pcap, back_peak)):
                replay_peak, seconds = replay(args.bin, env, path, count, work)
                print("%-10d %-8s %14s %14s %14s %9.1fs" % (
                    count, form, mib(os.path.getsize(path) / 1024.0), mib(peak),
                    mib(replay_peak), seconds))
                sys.stdout.flush()
            os.remove(os.path.join(work, "back.jsonl"))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
