#!/usr/bin/env python3
"""Opens the run viewer's slot chart in a real headless Chromium and checks
its marks, read from the DOM, against the packet record of a run with
known contests: a burst of three packets colliding, a packet beaten by one
two power levels stronger, and a collision-resolution winner whose copy is
taken again two slots after its slot's end (its PACKET_RESENT), before the
slot its emission_time names. Each slot's
marks list exactly its contenders (packet, source, phase, power, priority,
outcome, where it went); the chart's per-slot counts sum to the queue's
own generated, delivered and lost; source names holding markup are shown
as text, and the page logs nothing. Skipped (status 77) when no browser is
found, except in CI."""
import argparse
import csv
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from browser_test_support import SKIP, browser_or_skip, fail  # noqa: E402
from browser_test import Browser, run_command  # noqa: E402

SLOT = 0.000577
# Back-offs of exactly 1 + 3 slots (max_retrans_time 1); several sources
# with bursts of one to three packets keep the channel busy.
SOURCES = ['<b>s{}</b> "{}"'.format(i, i) for i in range(6)]
SCENARIO = """[run]
duration = 1.5
seed = {seed}
""" + "".join("""
[[process]]
name = {}
model = "umts_source"
[process.attributes]
"Interarrival Time" = 16
""".format(json.dumps(name)) for name in SOURCES) + """
[[process]]
name = "queue"
model = "umts_queue_cpch"
[process.attributes]
waiting_time = 3
max_retrans_time = 1
"""
SEED = 4


def slot_of(time):
    return round(time / SLOT) if abs(round(time / SLOT) * SLOT - time) < 1e-9 else int(time // SLOT)


class Record:
    """The packet record, read as plainly as it is written. The queue judges
    a slot's packets at the slot's end: each contest is a packet it took out
    of a list and destroyed in that event, its lines those after the
    previous contest (and after its taking out) up to its destruction. A
    copy of it put in a list went back to wait; a copy kept in no list is
    its phase's current packet, taken down in a later contest of the slot
    or, at the slot's end, moved on (a copy put back to wait) or delivered."""

    def __init__(self, path, run_events):
        with open(path, newline="") as f:
            rows = list(csv.reader(f, delimiter="\t", quoting=csv.QUOTE_NONE))[1:]
        lines = [{"event": int(r[0]), "time": float(r[1]), "process": r[2], "packet": int(r[3]),
                  "action": r[4], "subject": r[5], "value": r[6]} for r in rows]
        self.fields, self.journey, self.source, self.made_in = {}, {}, {}, {}
        self.contenders = {}  # slot -> its contenders, in the order judged
        self.arrivals = {}  # slot -> packets generated
        self.by_copy = {}  # a copy put back to wait -> the contender it came from
        self.current = {}  # a current packet -> its contender
        events = {}
        for line in lines:
            events.setdefault(line["event"], []).append(line)
        for number in sorted(events):
            self.read_event(events[number], number > run_events)

    @staticmethod
    def segments(lines):
        taken, start, found = {}, 0, {}
        for i, line in enumerate(lines):
            if line["process"] != "queue":
                continue
            if line["action"] == "remove":
                taken[line["packet"]] = i
            elif line["action"] == "insert":
                taken.pop(line["packet"], None)
            elif line["action"] == "destroy" and line["packet"] in taken:
                found[max(start, taken.pop(line["packet"]) + 1)] = i
                start = i + 1
        return found  # start -> the line of the destruction

    def read_event(self, lines, end):
        starts = {} if end else self.segments(lines)
        slot = slot_of(lines[0]["time"]) - 1
        entry, until, copies = None, -1, {}
        for i, line in enumerate(lines):
            n, action = line["packet"], line["action"]
            if i in starts:
                until = starts[i]
                n0 = lines[until]["packet"]
                f = self.fields.get(n0, {})
                entry = {"slot": slot, "packet": n0, "journey": self.journey.get(n0, n0),
                         "source": self.source.get(n0), "phase": int(f.get("type", -1)),
                         "power": int(f.get("power", -1)), "priority": int(f.get("priority", -1)),
                         "due": -1, "back": -1, "fate": None, "seated": False, "unseated": False}
                self.contenders.setdefault(slot, []).append(entry)
                if n0 in self.by_copy:
                    self.by_copy.pop(n0)["back"] = slot
            inside = entry is not None and i <= until
            if action == "create":
                self.fields[n], self.journey[n], self.source[n] = {}, n, line["process"]
                self.made_in[n] = line["event"]
            elif action == "copy":
                of = int(line["subject"])
                self.fields[n], self.journey[n] = dict(self.fields.get(of, {})), self.journey.get(of, of)
                self.source[n] = self.source.get(of)
                copies[n] = of
            elif action == "set":
                self.fields.setdefault(n, {})[line["subject"]] = line["value"]
            if line["process"] != "queue":
                continue
            if action == "arrive":
                self.arrivals[slot_of(line["time"])] = self.arrivals.get(slot_of(line["time"]), 0) + 1
            elif action == "insert" and n in copies:
                of = copies[n]
                owner = entry if inside and of == entry["packet"] else self.current.get(of)
                if owner is None:
                    continue
                owner["due"] = slot_of(float(self.fields[n]["emission_time"]))
                owner["fate"] = "moved on" if not inside and of in self.current else "backed off"
                self.by_copy[n] = owner
            elif action == "destroy":
                if inside and i == until:
                    kept = [c for c, of in copies.items() if of == n and c not in self.by_copy]
                    if kept:
                        entry["seated"] = True
                        self.current[kept[0]] = entry
                    elif entry["fate"] is None:
                        entry["fate"] = "lost"
                    entry = None
                elif n in self.current:
                    owner = self.current.pop(n)
                    if inside:
                        owner["unseated"] = True
                    if owner["fate"] is None:
                        owner["fate"] = "lost" if inside else "held" if end else "delivered"


PHASES = ["preamble", "collision resolution", "data"]


def known_slots(record):
    """The three slots of the test: (slot, what to check), found in the record."""
    found = {}
    for slot, contenders in sorted(record.contenders.items()):
        journeys = {c["journey"] for c in contenders}
        burst = [c for c in contenders if c["phase"] == 0 and c["power"] == 1]
        made = {record.made_in.get(c["journey"]) for c in burst}
        # Three packets of one burst (made by one source in one event), alone in their slot.
        if "burst" not in found and len(contenders) == 3 == len(burst) and len(journeys) == 3 and len(made) == 1:
            found["burst"] = slot
        pre = [c for c in contenders if c["phase"] == 0]
        if "beaten" not in found and len(pre) == 2 and pre[0]["power"] >= pre[1]["power"] + 2 and pre[0]["seated"] \
                and not pre[0]["unseated"]:
            found["beaten"] = slot
        for c in contenders:
            if "resent" not in found and c["phase"] == 1 and c["seated"] and c["fate"] == "moved on" \
                    and c["back"] == slot + 3 and c["due"] > c["back"]:
                found["resent"] = slot
    return found


def marks_in(dom, slot):
    return [m["attrs"] for m in dom.having("g", "mark") if m["attrs"].get("data-slot") == str(slot)]


def check_slot(browser, record, slot, kind):
    first = max(0, slot - 4)
    dom = browser.dom(f"t0={first * SLOT:.9f}&t1={(first + 12) * SLOT:.9f}")
    marks = marks_in(dom, slot)
    expected = record.contenders[slot]
    drawn = sorted((int(m["data-packet"]), m["data-source"], m["data-phase"], int(m["data-power"]),
                    int(m["data-priority"]), m["data-fate"], int(m["data-due"]), int(m["data-back"])) for m in marks)
    wanted = sorted((c["packet"], c["source"], PHASES[c["phase"]], c["power"], c["priority"], c["fate"], c["due"],
                     c["back"]) for c in expected)
    if drawn != wanted:
        fail(f"slot {slot} ({kind}): the chart marks\n{drawn}\nwhere the packet record has\n{wanted}")
    outcome = {int(m["data-packet"]): (m["data-outcome"], int(m["data-rival"])) for m in marks}
    if kind == "burst":
        # Equal powers: the first judged is current until the second collides with it; the third collides too.
        unseated = [c["packet"] for c in expected if c["unseated"]]
        if len(unseated) != 1 or sorted(o for o, _ in outcome.values()) != ["collided", "collided", "unseated"] \
                or outcome[unseated[0]][0] != "unseated" or any(c["fate"] != "backed off" for c in expected):
            fail(f"slot {slot}: the burst of three is drawn {outcome}; the record has {expected}")
    elif kind == "beaten":
        strong, weak = [c for c in expected if c["phase"] == 0]
        if outcome[strong["packet"]][0] != "won" or outcome[weak["packet"]] != ("beaten", strong["packet"]):
            fail(f"slot {slot}: {outcome}; packet {weak['packet']} (power {weak['power']}) is beaten by "
                 f"{strong['packet']} (power {strong['power']})")
    elif kind == "resent":
        winner = next(c for c in expected if c["phase"] == 1 and c["back"] == slot + 3)
        if outcome[winner["packet"]][0] != "won":
            fail(f"slot {slot}: the collision-resolution winner {winner['packet']} is drawn {outcome}")
    # The table below the chart lists the same contenders, each source's name as text.
    rows = [r for r in dom.having("tr", "contender-row") if r["attrs"].get("data-slot") == str(slot)]
    for row in rows:
        if row["attrs"]["data-source"] not in row["text"]:
            fail(f"slot {slot}: the table's row for packet {row['attrs']['data-packet']} does not show its "
                 f"source {row['attrs']['data-source']!r} as text: {row['text']!r}")
    if len(rows) != len(expected) or len(dom.having("script")) != 2:
        fail(f"slot {slot}: {len(rows)} table rows for {len(expected)} contenders, "
             f"{len(dom.having('script'))} script elements")
    print(f"slot {slot} ({kind}): {drawn}")


def check_counts(browser, record, out):
    with open(os.path.join(out, "run.json")) as f:
        queue = next(p for p in json.load(f)["processes"] if p["name"] == "queue")
    scalars = {s["name"]: s["value"] for s in queue["scalars"]}
    dom = browser.dom()
    rows = {g["attrs"]["data-row"]: g for g in dom.having("g", "heat-row")}
    cells = {key: [e["attrs"] for e in dom.elements if e["tag"] == "rect" and "heat" in e["attrs"].get("class", "")
                   and row_of(dom, e) == key] for key in rows}
    for key, name in (("arrivals", "Packets generated"), ("delivered", "Packets success"), ("lost", "Packets lost")):
        total = int(rows[key]["attrs"]["data-total"])
        summed = sum(int(c["data-count"]) for c in cells[key])
        if total != scalars[name] or summed != total:
            fail(f"the chart counts {key}: {total} (its cells {summed}); the queue's {name!r} is {scalars[name]}")
    for c in cells["arrivals"]:
        expected = sum(record.arrivals.get(k, 0) for k in range(int(c["data-from-slot"]), int(c["data-to-slot"]) + 1))
        if int(c["data-count"]) != expected:
            fail(f"slots {c['data-from-slot']} to {c['data-to-slot']}: {c['data-count']} generated drawn, "
                 f"{expected} in the record")
    # The run's S and loss ratio beside the curves, as studies derive them.
    measures = {r["attrs"]["data-measure"]: float(r["text"][len(r["attrs"]["data-measure"]):])
                for r in dom.having("tr") if "data-measure" in r["attrs"]}
    s = scalars["Packets success"] / (1.5 / SLOT)
    loss = scalars["Packets lost"] / scalars["Packets generated"]
    if abs(measures.get("throughput S", -1) - s) > 1e-6 * s or abs(measures.get("loss ratio", -1) - loss) > 1e-6:
        fail(f"the page gives the measures {measures}; the queue's scalars give S {s} and loss ratio {loss}")
    curves = {d["attrs"]["data-curve"] for d in dom.having("div", "channel-curve")}
    if curves != {"arrivals", "phase0", "phase1", "phase2", "delivered", "lost", "waiting"}:
        fail(f"the channel's curves are {curves}")
    print(f"counts: {[(k, rows[k]['attrs']['data-total']) for k in rows]}; measures {measures}")


def row_of(dom, rect):
    at = dom.elements.index(rect)
    for e in reversed(dom.elements[:at]):
        if e["tag"] == "g" and "heat-row" in e["attrs"].get("class", ""):
            return e["attrs"]["data-row"]
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpchsim", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    browser_path = browser_or_skip()
    if browser_path is None:
        return SKIP
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    scenario = os.path.join(args.work, "contests.toml")
    with open(scenario, "w") as f:
        f.write(SCENARIO.format(seed=SEED))
    out = os.path.join(args.work, "out")
    view = os.path.join(args.work, "view")
    run_command(args.cpchsim, "run", scenario, "--out", out, "--trace", "--animate", "--packets", "--vectors",
                "--quiet")
    run_command(args.cpchsim, "view", out, "--out", view)
    with open(os.path.join(out, "run.json")) as f:
        run_events = json.load(f)["events"]
    record = Record(os.path.join(out, "packets.tsv"), run_events)
    found = known_slots(record)
    if sorted(found) != ["beaten", "burst", "resent"]:
        fail(f"the run of seed {SEED} holds the contests {found}, not all three the test needs")
    with tempfile.TemporaryDirectory() as profile:
        browser = Browser(browser_path, "file://" + os.path.abspath(os.path.join(view, "index.html")), profile)
        for kind, slot in sorted(found.items()):
            check_slot(browser, record, slot, kind)
        check_counts(browser, record, out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
