#!/usr/bin/env python3
"""Opens a study report (with a comparison figure) in a real headless Chromium from disk: the page loads
with no console error and no failed load, and a screenshot shows the figures
(checked on the image's pixels). Skipped (status 77) when no browser is found,
except in CI (CI set), where that fails."""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from browser_test_support import SKIP, browser_command, browser_or_skip, fail, page_problems, run_browser  # noqa: E402

# The colours of the first three series of every figure; nothing else on the
# page has them (the fourth's is too near the warnings' red text).
SERIES_COLOURS = ((0x00, 0x72, 0xB2), (0xD5, 0x5E, 0x00), (0x00, 0x9E, 0x73))


def png_pixels(path):
    """Width, height and rows of (r, g, b) of an 8-bit RGB or RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail(f"{path}: not a PNG")
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour_type, _, _, interlace = header
    if depth != 8 or colour_type not in (2, 6) or interlace != 0:
        fail(f"{path}: a PNG of a kind this test does not read ({depth} bits, colour type {colour_type})")
    channels = 3 if colour_type == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                predictor = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                line[i] = (line[i] + predictor) & 0xFF
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        previous = line
    return width, height, rows


# Seconds one browser run may take: about ten times what one takes alone,
# within the test's budget of 120 s for two runs (tests/report/CMakeLists.txt).
BROWSER_SECONDS = 50


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpchsim", required=True)
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()

    browser = browser_or_skip()
    if browser is None:
        return SKIP

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    db = os.path.join(args.work, "study.db")
    report = os.path.join(args.work, "report")
    subprocess.run([args.fixture, db, "troubled"], check=True)
    made = subprocess.run([args.cpchsim, "report", db, "--out", report, "--compare", "run.tie_order=fifo"],
                          capture_output=True, text=True)
    if made.returncode != 0:
        fail(f"cpchsim report failed ({made.returncode}): {made.stderr}")
    page = "file://" + os.path.abspath(os.path.join(report, "index.html"))

    with tempfile.TemporaryDirectory() as profile:
        dom = run_browser(browser_command(browser, os.path.join(profile, "dom"), "--dump-dom", page),
                          "reading the page", BROWSER_SECONDS)
        shot = os.path.join(args.work, "screenshot.png")
        shown = run_browser(browser_command(browser, os.path.join(profile, "shot"), "--hide-scrollbars",
                                            "--window-size=1280,1800", "--screenshot=" + shot, page),
                            "taking the screenshot", BROWSER_SECONDS)
    problems = page_problems(dom.stderr) + page_problems(shown.stderr)
    if problems:
        fail("the page logged problems:\n" + "\n".join(problems))
    for expected in ("<h2>Figures</h2>", "throughput_S.svg", "Failed and flagged runs",
                     "difference_S_to_run_tie_order_fifo.svg", "Difference in throughput S"):
        if expected not in dom.stdout:
            fail(f"the page the browser read has no {expected!r}")

    width, height, rows = png_pixels(shot)
    pixels = width * height
    non_white = sum(1 for row in rows for p in row if min(p) < 235)
    series = [sum(1 for row in rows for p in row if all(abs(c - s) <= 40 for c, s in zip(p, colour)))
              for colour in SERIES_COLOURS]
    print(f"screenshot {width}x{height}: {non_white} non-white pixels; of the series' colours: {series}")
    if non_white < pixels // 50:
        fail("the screenshot is blank")
    if min(series) < 100:
        fail("the screenshot shows no figure with its series")
    return 0


if __name__ == "__main__":
    sys.exit(main())
