#!/usr/bin/env python3
"""Opens the run viewer's page in a real headless Chromium from disk: the page
loads with no console message and no failed load, and what the page's own
script drew (read back through the DOM the browser dumps) matches the run's
records: a lane per process and a bar per state entered, a packet's journey
line by line, a statistic's points, the trace filtered by a process, and a
process name with markup and quotes shown as text. Skipped (status 77) when
no browser is found, except in CI (CI set), where that fails."""
import argparse
import csv
import html.parser
import os
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from browser_test_support import SKIP, browser_command, browser_or_skip, fail, page_problems, run_browser  # noqa: E402

# A process name that is markup, script and quotes if it is ever taken for
# anything but text.
TRICKY = "src <script>throw new Error('taken')</script> \"q\" 'a' &amp; </title>"
SCENARIO = """[run]
duration = 0.06
seed = 3

[[process]]
name = {name}
model = "umts_source"
[process.attributes]
"Interarrival Time" = 6

[[process]]
name = "queue"
model = "umts_queue_cpch"
"""


class Dom(html.parser.HTMLParser):
    """Every element with its attributes and the text inside it."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.elements = []
        self.open = []

    def handle_starttag(self, tag, attrs):
        element = {"tag": tag, "attrs": dict(attrs), "text": ""}
        self.elements.append(element)
        if tag not in ("input", "br", "meta", "rect", "line", "polyline"):
            self.open.append(element)

    def handle_endtag(self, tag):
        for i in range(len(self.open) - 1, -1, -1):
            if self.open[i]["tag"] == tag:
                del self.open[i:]
                break

    def handle_data(self, data):
        for element in self.open:
            element["text"] += data

    def having(self, tag=None, cls=None, **attrs):
        found = []
        for e in self.elements:
            if tag and e["tag"] != tag:
                continue
            if cls and cls not in e["attrs"].get("class", "").split():
                continue
            if all(e["attrs"].get(k.replace("_", "-")) == v for k, v in attrs.items()):
                found.append(e)
        return found


class Browser:
    def __init__(self, browser, page, profile):
        self.browser, self.page, self.profile, self.runs = browser, page, profile, 0

    def dom(self, fragment=""):
        self.runs += 1
        command = browser_command(self.browser, os.path.join(self.profile, str(self.runs)),
                                  "--window-size=1280,1600", "--virtual-time-budget=10000", "--dump-dom",
                                  self.page + ("#" + fragment if fragment else ""))
        done = run_browser(command, "reading the page", 120)
        problems = page_problems(done.stderr)
        if problems:
            fail(f"the page (#{fragment}) logged problems:\n" + "\n".join(problems))
        dom = Dom()
        dom.feed(done.stdout)
        return dom


def run_command(*command):
    done = subprocess.run(list(command), capture_output=True, text=True)
    if done.returncode != 0:
        fail(f"{' '.join(command)} failed ({done.returncode}): {done.stderr}")
    return done


def read_tsv(path):
    with open(path, newline="") as f:
        return list(csv.reader(f, delimiter="\t", quoting=csv.QUOTE_NONE))[1:]


def check_lanes(browser, out, names):
    dom = browser.dom()
    lanes = dom.having("g", "lane")
    animated = []
    expected = {}
    for time, event, process, state, forced, entering in read_tsv(os.path.join(out, "animation.tsv")):
        if process not in animated:
            animated.append(process)
        if entering == "1":
            expected[process] = expected.get(process, 0) + 1
    if len(lanes) != len(animated):
        fail(f"{len(lanes)} lanes drawn, {len(animated)} processes in the animation records")
    for p, name in enumerate(names):
        drawn = [e for e in dom.having("rect", "bar") if e["attrs"].get("data-bar") is not None
                 and bar_lane(dom, e) == p]
        if len(drawn) != expected.get(name, 0):
            fail(f"lane of {name!r}: {len(drawn)} state bars drawn, {expected.get(name, 0)} states entered")
    print(f"lanes: {len(lanes)}, bars: {expected}")
    return dom


def bar_lane(dom, rect):
    # The lane a bar is drawn in: the last lane element opened before it.
    at = dom.elements.index(rect)
    for e in reversed(dom.elements[:at]):
        if e["tag"] == "g" and "lane" in e["attrs"].get("class", ""):
            return int(e["attrs"]["data-process"])
    return -1


def check_journey(browser, out, packet):
    lines = read_tsv(os.path.join(out, "packets.tsv"))
    dom = browser.dom("packet=" + packet)
    rows = dom.having("tr", "journey-line")
    expected = [[line[0], line[1], line[2], line[4], line[5], line[6]] for line in lines if line[3] == packet]
    drawn = []
    for row in rows:
        at = dom.elements.index(row)
        cells = [e["text"] for e in dom.elements[at + 1:] if e["tag"] == "td"][:7]
        # Beside the time, the slot it falls in.
        time = float(cells[1])
        nearest = round(time / 0.000577)
        slot = nearest if abs(nearest * 0.000577 - time) < 1e-9 else int(time // 0.000577)
        if cells[2] != str(slot):
            fail(f"the journey of packet {packet} gives {cells[1]} s as slot {cells[2]}, not {slot}")
        drawn.append(cells[:2] + cells[3:])
    if drawn != expected:
        fail(f"the journey of packet {packet} shows\n{drawn}\nwhere the packet record has\n{expected}")
    outcome = dom.having(id="journey-outcome")
    print(f"journey of packet {packet}: {len(rows)} lines, {outcome[0]['text'] if outcome else '?'}")


def check_journey_ends(dom, out):
    """Every journey's end against the queue's own counts."""
    import json
    with open(os.path.join(out, "run.json")) as f:
        queue = next(p for p in json.load(f)["processes"] if p["name"] == "queue")
    scalars = {s["name"]: s["value"] for s in queue["scalars"]}
    summary = dom.having(id="journey-summary")[0]["attrs"]
    ends = {kind: int(summary.get("data-" + kind, "0")) for kind in ("delivered", "lost", "held")}
    expected = {"delivered": scalars["Packets success"], "lost": scalars["Packets lost"],
                "held": scalars["Packets generated"] - scalars["Packets success"] - scalars["Packets lost"]}
    if ends != expected or int(summary["data-journeys"]) != scalars["Packets generated"]:
        fail(f"the journeys end {ends} of {summary['data-journeys']}; the queue counts {expected}")
    print(f"journeys: {ends}")


def check_statistics(dom, out):
    writes = {}
    with open(os.path.join(out, "vectors.csv"), newline="") as f:
        for process, statistic, time, value in list(csv.reader(f))[1:]:
            writes[(process, statistic)] = writes.get((process, statistic), 0) + 1
    curves = dom.having("polyline", "series-line")
    if len(curves) != len(writes):
        fail(f"{len(curves)} statistics drawn, {len(writes)} written")
    for curve, (key, count) in zip(curves, writes.items()):
        points = len(curve["attrs"]["points"].split())
        if points != count or curve["attrs"]["data-points"] != str(count):
            fail(f"statistic {key}: {points} points drawn, {count} writes")
    print(f"statistics: {writes}")


def check_trace_filter(browser, out, names):
    with open(os.path.join(out, "trace.txt")) as f:
        headers = [line for line in f if line.startswith("* event ")]
    for p, name in enumerate(names):
        expected = sum(1 for h in headers if f"  process {name} (" in h)
        dom = browser.dom("process=" + urllib.parse.quote(name, safe=""))
        rows = dom.having("div", "event")
        others = [r for r in rows if r["attrs"].get("data-process") != str(p)]
        count = dom.having(id="trace-count")[0]["attrs"].get("data-count")
        if others or count != str(expected) or len(rows) != min(expected, 200):
            fail(f"the trace filtered by {name!r} shows {len(rows)} events, {len(others)} of other processes, "
                 f"counts {count}; the trace has {expected}")
        print(f"trace of {name!r}: {count} events")


def check_event_counts(dom, out):
    """The header's event count and the page note's are the run's own: the
    trace's end-of-simulation interrupts are named apart."""
    import json
    with open(os.path.join(out, "run.json")) as f:
        run_events = json.load(f)["events"]
    with open(os.path.join(out, "trace.txt")) as f:
        ends = sum(1 for line in f if line.startswith("* event ") and "interrupt endsim (9)" in line)
    header = re.match(r"(\d+) events", dom.having(id="run-summary")[0]["text"])
    note = dom.having(id="page-note")[0]["text"]
    held = re.search(r": (\d+) events and (\d+) end-of-simulation interrupts", note)
    if not header or not held or int(header.group(1)) != run_events or int(held.group(1)) != run_events \
            or int(held.group(2)) != ends:
        fail(f"the header says {header and header.group(0)!r}, the note {note!r}; the run has {run_events} "
             f"events and the trace {ends} end-of-simulation interrupts")
    print(f"events: {run_events} and {ends} end interrupts")


def check_rates(browser, out, duration, interval):
    """The rate per interval over the whole page: one bin per interval of
    the run, none past its end, each the interval's sum over the part of it
    the run holds (a last bin cut by the run's end is as high as the rest)."""
    import math
    count = math.ceil(duration / interval - 1e-9)
    widths = [min(duration, (k + 1) * interval) - k * interval for k in range(count)]
    writes = {}
    with open(os.path.join(out, "vectors.csv"), newline="") as f:
        for process, statistic, time, value in list(csv.reader(f))[1:]:
            bins = writes.setdefault((process, statistic), [0.0] * count)
            bins[min(len(bins) - 1, int(float(time) // interval))] += float(value)
    dom = browser.dom(f"stat=rate&interval={interval}")
    curves = dom.having("polyline", "series-line")
    for curve, (key, bins) in zip(curves, writes.items()):
        drawn = [float(p.split(",")[1]) for p in curve["attrs"]["points"].split()]
        if len(drawn) != len(bins):
            fail(f"statistic {key}: {len(drawn)} bins of {interval} s drawn over a {duration} s run, "
                 f"not {len(bins)}")
        # Heights on the plot: the last bin's against the others' as the rates are.
        rates = [b / w for b, w in zip(bins, widths)]
        low, high = min(rates), max(rates)
        if high > low:
            y = [4 + (1 - (r - low) / (high - low)) * (110 - 8) for r in rates]
            if any(abs(a - b) > 0.1 for a, b in zip(drawn, y)):
                fail(f"statistic {key}: rates drawn at {drawn}, expected at {y}")
    print(f"rates per {interval} s: {len(curves)} statistics, {count} bins each")


def check_names_are_text(dom, page_file):
    options = [e["text"] for e in dom.having("option") if e["attrs"].get("value") == "0"]
    if TRICKY not in options:
        fail(f"the process name is not shown as it is: {options}")
    scripts = dom.having("script")
    if len(scripts) != 2:
        fail(f"the page has {len(scripts)} script elements, not its own 2: a name became markup")
    title = dom.having("title")[0]["text"]
    if "taken" in title:
        fail("a name's script ran")
    with open(page_file, encoding="utf-8") as f:
        text = f.read()
    if "<script>document" in text or re.search(r"\b(src|href)=\"(?!#)", text):
        fail("the page holds a name as markup, or refers to another file")


def check_own_model(browser_path, profile, args):
    """A model of one's own, no CPCH queue: no channel, the lanes and the trace."""
    scenario = os.path.join(args.work, "own.toml")
    with open(scenario, "w") as f:
        f.write(f'[run]\nduration = 0.1\nmodel_dirs = ["{args.own_model_dir}"]\n\n[[process]]\nname = "ender"\n'
                'model = "run_ender"\n[process.attributes]\naction = 4\nat = 0.05\n')
    view = os.path.join(args.work, "own-view")
    run_command(args.cpchsim, "run", scenario, "--view", view, "--quiet")
    dom = Browser(browser_path, "file://" + os.path.abspath(os.path.join(view, "index.html")), profile).dom()
    channel = dom.having(id="channel")[0]
    lanes = [e["text"] for e in dom.having("text", "lane-name")]
    if "hidden" not in channel["attrs"] or dom.having("g", "mark") or lanes != ["enderender (run_ender)"] \
            or not dom.having("div", "event"):
        fail(f"the page of a model of one's own shows the channel ({channel['attrs']}), the lanes {lanes} and "
             f"{len(dom.having('div', 'event'))} events")
    print(f"own model: lanes {lanes}, {len(dom.having('div', 'event'))} events")


def check_last_event_ends_packets(args, browser_path, profile):
    """A run whose last event destroys packets: they end as they did, none
    held at the end of the run."""
    import json
    probe = os.path.join(args.work, "probe")
    run_command(args.cpchsim, "run", "--duration", "0.5", "--out", probe, "--packets", "--quiet")
    with open(os.path.join(probe, "run.json")) as f:
        events = json.load(f)["events"]
    # The last of the run's events (not the end's clean-up after them) in
    # which the queue destroys a packet it makes no copy of (delivered or
    # lost); the run below ends with it.
    lines = read_tsv(os.path.join(probe, "packets.tsv"))
    copied = {(line[0], line[5]) for line in lines if line[4] == "copy"}
    last = max(int(line[0]) for line in lines if line[4] == "destroy" and line[2] == "queue"
               and int(line[0]) <= events and (line[0], line[3]) not in copied)
    out = os.path.join(args.work, "last-event")
    view = os.path.join(args.work, "last-event-view")
    run_command(args.cpchsim, "run", "--duration", "0.5", "--set", f"run.event_limit={last}", "--out", out,
                "--trace", "--animate", "--packets", "--vectors", "--quiet")
    run_command(args.cpchsim, "view", out, "--out", view)
    browser = Browser(browser_path, "file://" + os.path.abspath(os.path.join(view, "index.html")), profile)
    check_journey_ends(browser.dom(), out)
    lines = read_tsv(os.path.join(out, "packets.tsv"))
    copied = {line[5] for line in lines if line[4] == "copy" and line[0] == str(last)}
    ended = [line[3] for line in lines if line[0] == str(last) and line[4] == "destroy" and line[3] not in copied]
    for packet in ended:
        outcome = browser.dom("packet=" + packet).having(id="journey-outcome")
        text = outcome[0]["text"] if outcome else "?"
        if not text.startswith(("delivered", "lost")):
            fail(f"packet {packet}, destroyed by the queue in the run's last event ({last}), ends \"{text}\"")
    print(f"the last event, {last}, ends packets {', '.join(ended)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpchsim", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--own-model-dir", help="a folder with a model of one's own (run_ender)")
    args = parser.parse_args()

    browser_path = browser_or_skip()
    if browser_path is None:
        return SKIP

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    scenario = os.path.join(args.work, "tricky.toml")
    with open(scenario, "w") as f:
        f.write(SCENARIO.format(name='"' + TRICKY.replace("\\", "\\\\").replace('"', '\\"') + '"'))
    out = os.path.join(args.work, "out")
    view = os.path.join(args.work, "view")
    run_command(args.cpchsim, "run", scenario, "--out", out, "--trace", "--animate", "--packets", "--vectors",
                "--quiet")
    run_command(args.cpchsim, "view", out, "--out", view)
    names = [TRICKY, "queue"]
    page_file = os.path.join(view, "index.html")

    with tempfile.TemporaryDirectory() as profile:
        browser = Browser(browser_path, "file://" + os.path.abspath(page_file), profile)
        dom = check_lanes(browser, out, names)
        check_statistics(dom, out)
        check_journey_ends(dom, out)
        check_names_are_text(dom, page_file)
        lines = read_tsv(os.path.join(out, "packets.tsv"))
        # A packet a source made and sent, and the first copy the queue put in its list.
        check_journey(browser, out, next(line[3] for line in lines if line[4] == "send"))
        check_journey(browser, out, next(line[3] for line in lines if line[4] == "insert"))
        check_trace_filter(browser, out, names)

        # A queue that judges each packet as it hears it plays its contests
        # in other events: the journeys still end as the queue counts them.
        arrival_out = os.path.join(args.work, "arrival-out")
        arrival_view = os.path.join(args.work, "arrival-view")
        run_command(args.cpchsim, "run", scenario, "--out", arrival_out, "--trace", "--animate", "--packets",
                    "--vectors", "--quiet",
                    "--set", "queue.contest_order=arrival")
        run_command(args.cpchsim, "view", arrival_out, "--out", arrival_view)
        arrival = Browser(browser_path, "file://" + os.path.abspath(os.path.join(arrival_view, "index.html")), profile)
        check_journey_ends(arrival.dom(), arrival_out)

        # The command of the README: the default run's page.
        default_view = os.path.join(args.work, "default-view")
        default_out = os.path.join(args.work, "default-out")
        run_command(args.cpchsim, "run", "--duration", "2", "--out", default_out, "--view", default_view, "--quiet")
        default = Browser(browser_path, "file://" + os.path.abspath(os.path.join(default_view, "index.html")), profile)
        dom = default.dom()
        check_event_counts(dom, default_out)
        check_rates(default, default_out, 2, 0.5)
        check_rates(default, default_out, 2, 0.6)
        lanes = [e["text"] for e in dom.having("text", "lane-name")]
        if lanes != ["srcsrc (umts_source)", "queuequeue (umts_queue_cpch)"] or len(dom.having("polyline", "series-line")) != 2:
            fail(f"the default run's page shows the lanes {lanes} and "
                 f"{len(dom.having('polyline', 'series-line'))} statistics")
        if not dom.having("div", "event"):
            fail("the default run's page shows no trace")

        if args.own_model_dir:
            check_own_model(browser_path, profile, args)


        check_last_event_ends_packets(args, browser_path, profile)
    return 0


if __name__ == "__main__":
    sys.exit(main())
