"""Follows the NuGet package's own README from an empty directory, as a new
user would, with nothing but the package, Mono's tools and iccsim.

    follow_readme.py --nupkg PKG --work DIR --iccsim ICCSIM [--expect-file PATH ...]

The README is read from inside the package. Its fenced blocks are taken in
order:
  ```sh              run with bash -e in the directory (a private HOME, no
                     ICCHECI_LIBRARY, XDG_RUNTIME_DIR where iccsim serves)
  ```LANG NAME       written to the file NAME
  ```text output     each line must be a line of what the sh block before printed
  anything else      read only (```console: what the user runs elsewhere,
                     iccsim here, which this script starts itself)
The package is put in feed/ first, where the README says it was saved.
--expect-file names a file (relative to the directory) that must exist at the
end: what the README says the steps leave behind. Exit status 0 when every
step did what the README says; else the step, what it printed, and 1.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import zipfile

FENCE = re.compile(r"^```(\S*)[ \t]*(\S*)[ \t]*\n(.*?)^```[ \t]*$", re.M | re.S)
STEP_TIMEOUT_S = 180
START_TIMEOUT_S = 10


def fail(what: str) -> None:
    print("follow_readme: " + what, file=sys.stderr)
    sys.exit(1)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--nupkg", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--iccsim", required=True)
    ap.add_argument("--expect-file", action="append", default=[])
    args = ap.parse_args()

    with zipfile.ZipFile(args.nupkg) as z:
        readme = z.read("README.md").decode("utf-8")
    blocks = FENCE.findall(readme)
    if not any(lang == "sh" for lang, _, _ in blocks):
        fail("the package's README.md has no sh block to follow")

    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "feed"))
    shutil.copy(args.nupkg, os.path.join(work, "feed"))
    home = os.path.join(work, ".home")
    runtime = os.path.join(work, ".run")
    os.makedirs(home)
    os.makedirs(runtime)
    env = {k: v for k, v in os.environ.items() if k not in ("ICCHECI_LIBRARY", "LD_LIBRARY_PATH")}
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_RUNTIME_DIR=runtime)

    log_path = os.path.join(runtime, "iccsim.log")
    with open(log_path, "wb") as log:
        sim = subprocess.Popen([args.iccsim], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=log, env=env)
    try:
        deadline = time.monotonic() + START_TIMEOUT_S
        while b"ready" not in open(log_path, "rb").read():
            if sim.poll() is not None or time.monotonic() > deadline:
                fail("iccsim did not start: " + open(log_path, errors="replace").read())
            time.sleep(0.05)
        last = None
        for lang, name, body in blocks:
            if lang == "sh":
                try:
                    run = subprocess.run(["bash", "-e", "-c", body], cwd=work, env=env,
                                         stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                         timeout=STEP_TIMEOUT_S)
                except subprocess.TimeoutExpired:
                    fail("still running after %d s:\n%s" % (STEP_TIMEOUT_S, body))
                last = (body, run.stdout + run.stderr)
                if run.returncode != 0:
                    fail("this step failed (exit %d):\n%s\nIt printed:\n%s"
                         % (run.returncode, body, last[1]))
                print("ok: " + body.strip().replace("\n", "\n    "))
            elif lang == "text" and name == "output":
                if last is None:
                    fail("an output block before any sh block")
                printed = [line.rstrip() for line in last[1].splitlines()]
                for want in (line.rstrip() for line in body.splitlines()):
                    if want and want not in printed:
                        fail("the README says that\n%s\nprints the line %r; it printed:\n%s"
                             % (last[0], want, last[1]))
            elif name and lang not in ("text", "console"):
                with open(os.path.join(work, name), "w", encoding="utf-8") as f:
                    f.write(body)
        for path in args.expect_file:
            if not os.path.isfile(os.path.join(work, path)):
                fail("%s is missing after the README's steps" % path)
    finally:
        sim.send_signal(signal.SIGTERM)
        try:
            sim.wait(10)
        except subprocess.TimeoutExpired:
            sim.kill()
            sim.wait(10)
    print("follow_readme: every step of the package's README did what it says")


if __name__ == "__main__":
    main()
