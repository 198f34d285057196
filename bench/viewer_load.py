#!/usr/bin/env python3
"""Load time and memory of the run viewer's page in headless Chromium.

    bench/viewer_load.py CPCHSIM [--durations 60 600]

For each duration, runs the default scenario with --view, then opens the page
from disk three times and reports the page's size, what it holds, the time
from navigation to the page's script being done (the page's own
performance.now(), in its data-ready-ms attribute), the script heap it holds
(data-heap-bytes) and the peak resident memory of the largest Chromium
process (the browser's start-up included; an empty page's is given for
comparison)."""
import argparse
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile


def browser_command(browser, profile, page):
    command = [browser, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--enable-precise-memory-info", "--user-data-dir=" + profile, "--window-size=1280,1600",
               "--virtual-time-budget=60000", "--dump-dom", page]
    if os.geteuid() == 0:
        command.append("--no-sandbox")
    return command


def open_page(browser, page, profile):
    """The page's ready time and heap, and the peak RSS of the largest process
    (through /usr/bin/time, whose wait4 takes in the reaped descendants)."""
    done = subprocess.run(["/usr/bin/time", "-f", "%M"] + browser_command(browser, profile, page),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
    rss_kib = int(done.stderr.strip().splitlines()[-1])
    ready = re.search(r'data-ready-ms="(\d+)"', done.stdout)
    heap = re.search(r'data-heap-bytes="(\d+)"', done.stdout)
    return (int(ready.group(1)) if ready else None, int(heap.group(1)) if heap else None, rss_kib)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("cpchsim")
    parser.add_argument("--durations", type=float, nargs="+", default=[60, 600])
    args = parser.parse_args()
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if browser is None:
        sys.exit("no chromium on PATH")
    with tempfile.TemporaryDirectory() as work:
        empty = os.path.join(work, "empty.html")
        with open(empty, "w") as f:
            f.write("<!DOCTYPE html><title>empty</title><p>empty</p>")
        _, _, rss = open_page(browser, "file://" + empty, os.path.join(work, "profile-empty"))
        print(f"empty page: peak RSS of the largest Chromium process {rss / 1024:.0f} MiB")
        for duration in args.durations:
            view = os.path.join(work, f"view-{duration:g}")
            made = subprocess.run([args.cpchsim, "run", "--duration", f"{duration:g}", "--view", view, "--quiet",
                                   "--format", "csv"], capture_output=True, text=True)
            if made.returncode != 0:
                sys.exit(f"cpchsim failed: {made.stderr}")
            page = os.path.join(view, "index.html")
            size = os.path.getsize(page)
            print(f"{duration:g} s run: page {size / 1e6:.1f} MB; {made.stderr.strip()}")
            for attempt in range(3):
                ready, heap, rss = open_page(browser, "file://" + page, os.path.join(work, f"profile-{duration:g}-{attempt}"))
                heap_text = f"{heap / 2**20:.0f} MiB" if heap else "not told"
                print(f"  ready after {ready} ms; script heap {heap_text}; peak RSS {rss / 1024:.0f} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
