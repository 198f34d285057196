"use strict";
// The run viewer: draws the run held in the page's data element. Every text
// from the run goes in through textContent or an attribute, never as markup.
(function () {
  const data = JSON.parse(document.getElementById("run-data").textContent);
  const SVG = "http://www.w3.org/2000/svg";
  const LABEL = 150; // width of the lane names
  const LANE = 22; // height of a lane
  const MOST_BARS = 4000; // bars drawn one by one in a lane; beyond, one mark per pixel
  const MOST_POINTS = 20000; // points of a curve drawn one by one; beyond, min and max per pixel
  const ROWS = 200; // trace rows shown at a time
  const INTERRUPTS = { 1: "begin", 3: "self", 4: "stream", 9: "endsim" };
  const END_INTERRUPT = 9;

  const whole = { from: data.window.from, to: Math.max(data.window.to, data.window.from + data.slot) };
  const view = { t0: whole.from, t1: whole.to };
  const selection = { event: null, packet: null, bar: null };
  const filters = { process: "", type: "" };
  const stat = { mode: "value", interval: 0 };
  let rowsShown = ROWS;

  const $ = (id) => document.getElementById(id);
  function el(name, attributes, text) {
    const node = document.createElement(name);
    for (const key in attributes || {}) node.setAttribute(key, attributes[key]);
    if (text !== undefined) node.textContent = text;
    return node;
  }
  function svg(name, attributes) {
    const node = document.createElementNS(SVG, name);
    for (const key in attributes || {}) node.setAttribute(key, attributes[key]);
    return node;
  }
  function fixed(t) {
    return t.toFixed(9);
  }
  // The slot in progress at time t on the channel's grid (slot k starts at
  // k times the slot time, one rounded multiplication): the latest k whose
  // start is not after t. The records write times to nine decimals, so a
  // time within a nanosecond of a slot's start is that start.
  function slotAt(t) {
    const nearest = Math.round(t / data.slot);
    if (Math.abs(nearest * data.slot - t) <= 1e-9) return nearest;
    let k = Math.floor(t / data.slot);
    while (k > 0 && k * data.slot > t) k--;
    while ((k + 1) * data.slot <= t) k++;
    return k;
  }
  function slotText(k) {
    return "slot " + k;
  }
  // A time with its slot beside it.
  function at(t) {
    return fixed(t) + " s (" + slotText(slotAt(t)) + ")";
  }
  function short(t) {
    return String(Number(t.toPrecision(9)));
  }

  // ---- The records, indexed -------------------------------------------------
  const processes = data.processes;
  const bars = data.bars;
  const events = data.events;
  const packets = data.packets;
  const lanes = processes.map(() => []);
  for (let i = 0; i < bars.process.length; i++) lanes[bars.process[i]].push(i);
  const eventIndex = new Map();
  for (let i = 0; i < events.number.length; i++) eventIndex.set(events.number[i], i);
  const packetLines = new Map(); // packet number -> record lines
  const eventPackets = new Map(); // event number -> packet numbers
  const copiesOf = new Map(); // packet number -> the packets copied from it
  const copyAction = data.actions.indexOf("copy");
  for (let i = 0; i < packets.packet.length; i++) {
    const n = packets.packet[i];
    if (!packetLines.has(n)) packetLines.set(n, []);
    packetLines.get(n).push(i);
    const e = packets.event[i];
    if (!eventPackets.has(e)) eventPackets.set(e, new Set());
    eventPackets.get(e).add(n);
    if (packets.action[i] === copyAction) {
      const of = Number(data.texts[packets.subject[i]]);
      if (!copiesOf.has(of)) copiesOf.set(of, []);
      copiesOf.get(of).push(n);
    }
  }
  // The CPCH queues' contests, as the page's maker read them from the record.
  const channel = {
    queues: data.channel.queues,
    phases: data.channel.phases,
    outcomes: data.channel.outcomes,
    fates: data.channel.fates,
    endNames: data.channel.ends,
    c: data.channel.contenders,
    arrivals: data.channel.arrivals,
    waiting: data.channel.waiting,
    ends: new Map(),
  };
  const cpchQueues = new Set(channel.queues);
  {
    const e = data.channel.packetEnds;
    for (let i = 0; i < e.packet.length; i++) channel.ends.set(e.packet[i], { end: e.end[i], rival: e.rival[i], slot: e.slot[i] });
  }
  const colours = ["#0072b2", "#e69f00", "#009e73", "#cc79a7", "#56b4e9", "#d55e00", "#f0e442", "#999999"];
  const stateColour = (s) => colours[s % colours.length];

  // The first position in indices (sorted by their values) whose value is at least t.
  function lowerBound(indices, values, t) {
    let low = 0;
    let high = indices.length;
    while (low < high) {
      const mid = (low + high) >> 1;
      if (values[indices[mid]] < t) low = mid + 1;
      else high = mid;
    }
    return low;
  }

  // The first index of a sorted array whose value is at least t.
  function firstAtLeast(values, t) {
    let low = 0;
    let high = values.length;
    while (low < high) {
      const mid = (low + high) >> 1;
      if (values[mid] < t) low = mid + 1;
      else high = mid;
    }
    return low;
  }

  // ---- The address ------------------------------------------------------------
  function readAddress() {
    const params = new URLSearchParams(location.hash.slice(1));
    const number = (key) => (params.has(key) && isFinite(Number(params.get(key))) ? Number(params.get(key)) : null);
    const t0 = number("t0");
    const t1 = number("t1");
    if (t0 !== null && t1 !== null && t1 > t0) {
      view.t0 = t0;
      view.t1 = t1;
    }
    const name = params.get("process");
    const p = processes.findIndex((q) => q.name === name);
    filters.process = p >= 0 ? String(p) : "";
    filters.type = params.get("type") || "";
    selection.packet = number("packet");
    selection.event = number("event");
    if (["value", "mean", "sum", "rate"].includes(params.get("stat"))) stat.mode = params.get("stat");
    if (number("interval") > 0) stat.interval = number("interval");
    channelCurve.interval = number("slots") > 0 ? Math.round(number("slots")) : 0;
  }
  function writeAddress() {
    const params = new URLSearchParams();
    params.set("t0", short(view.t0));
    params.set("t1", short(view.t1));
    if (filters.process !== "") params.set("process", processes[Number(filters.process)].name);
    if (filters.type !== "") params.set("type", filters.type);
    if (selection.packet !== null) params.set("packet", selection.packet);
    if (selection.event !== null) params.set("event", selection.event);
    if (stat.mode !== "value") params.set("stat", stat.mode);
    if (stat.interval > 0) params.set("interval", short(stat.interval));
    if (channelCurve.interval > 0) params.set("slots", channelCurve.interval);
    try {
      history.replaceState(null, "", "#" + params.toString());
    } catch (e) {
      // An address that cannot be changed only loses the sharing.
    }
  }

  // ---- Time and navigation ----------------------------------------------------
  function width() {
    return Math.max(400, ($("lanes").clientWidth || 1000) - 4);
  }
  function xOf(t, w) {
    return LABEL + ((t - view.t0) / (view.t1 - view.t0)) * (w - LABEL);
  }
  function setView(t0, t1) {
    const span = Math.max(t1 - t0, data.slot / 2);
    let from = t0;
    let to = t0 + span;
    if (span >= whole.to - whole.from) {
      from = whole.from;
      to = whole.to;
    } else if (from < whole.from) {
      from = whole.from;
      to = from + span;
    } else if (to > whole.to) {
      to = whole.to;
      from = to - span;
    }
    view.t0 = from;
    view.t1 = to;
    rowsShown = ROWS;
    render();
  }
  function zoom(factor, at) {
    const centre = at === undefined ? (view.t0 + view.t1) / 2 : at;
    setView(centre - (centre - view.t0) * factor, centre + (view.t1 - centre) * factor);
  }
  function pan(share) {
    const shift = (view.t1 - view.t0) * share;
    setView(view.t0 + shift, view.t1 + shift);
  }

  // ---- The channel, slot by slot ------------------------------------------------
  // The contests the page's maker read from the record, drawn: each slot's
  // contenders by phase when few slots are in view, per-slot counts as a heat
  // strip otherwise.
  const DETAIL_SLOTS = 40; // slots in view at most for one mark per contender
  const MARK = 16; // height of a contender's mark
  const MOST_ROWS = 400; // contenders listed below the chart
  const MOST_ARROWS = 60; // arrows drawn at once; beyond, those of the hovered mark
  const HEAT_ROWS = [
    { key: "arrivals", name: "generated" },
    { key: "phase0", name: "preamble" },
    { key: "phase1", name: "collision resolution" },
    { key: "phase2", name: "data" },
    { key: "collided", name: "collided" },
    { key: "delivered", name: "delivered" },
    { key: "lost", name: "lost" },
  ];
  const cc = channel.c;
  const firstSlot = slotAt(whole.from);
  const lastSlot = slotAt(whole.to);
  // Per queue: its contenders in record order (slots never decrease) and
  // per-slot counts with their running sums.
  const queueViews = channel.queues.map((q) => {
    const own = [];
    for (let i = 0; i < cc.slot.length; i++) if (cc.queue[i] === q) own.push(i);
    const length = lastSlot - firstSlot + 1;
    const counts = {};
    for (const row of HEAT_ROWS) counts[row.key] = new Int32Array(length);
    const add = (key, slot) => {
      if (slot >= firstSlot && slot <= lastSlot) counts[key][slot - firstSlot]++;
    };
    for (let i = 0; i < channel.arrivals.slot.length; i++) if (channel.arrivals.queue[i] === q) add("arrivals", channel.arrivals.slot[i]);
    for (const i of own) {
      if (cc.phase[i] <= 2) add("phase" + cc.phase[i], cc.slot[i]);
      if (channel.outcomes[cc.outcome[i]] === "collided") add("collided", cc.slot[i]);
      const fate = channel.fates[cc.fate[i]];
      if (fate === "delivered" || fate === "lost") add(fate, cc.fateSlot[i]);
    }
    const sums = {};
    for (const row of HEAT_ROWS) {
      const running = new Float64Array(length + 1);
      for (let k = 0; k < length; k++) running[k + 1] = running[k] + counts[row.key][k];
      sums[row.key] = running;
    }
    return { queue: q, own: own, sums: sums };
  });
  // The contenders of a queue in slots from..to.
  function contendersIn(qv, from, to) {
    const found = [];
    let i = lowerBound(qv.own, cc.slot, from);
    for (; i < qv.own.length && cc.slot[qv.own[i]] <= to; i++) found.push(qv.own[i]);
    return found;
  }
  function processName(p) {
    return p >= 0 && p < processes.length ? processes[p].name : "?";
  }
  function outcomeText(i) {
    const outcome = channel.outcomes[cc.outcome[i]];
    const rival = cc.rival[i];
    if (outcome === "won") return rival ? "won (took the place of packet " + rival + ")" : "won";
    if (outcome === "unseated") return "unseated by packet " + rival;
    if (outcome === "collided") return rival ? "collided with packet " + rival : "collided";
    return rival ? "beaten by packet " + rival : "beaten";
  }
  function fateText(i) {
    const fate = channel.fates[cc.fate[i]];
    if (fate === "backed off" || fate === "moved on") {
      const back = cc.back[i] >= 0 ? ", back in " + slotText(cc.back[i]) : ", not back within this page";
      return fate + " (due " + slotText(cc.due[i]) + back + ")";
    }
    if (fate === "delivered") return "delivered at the end of " + slotText(cc.fateSlot[i]);
    if (fate === "lost") return "lost in " + slotText(cc.fateSlot[i]);
    if (fate === "held") return "held when the run ended";
    return "not decided within this page";
  }
  function contenderTitle(i) {
    return "packet " + cc.packet[i] + " (journey " + cc.journey[i] + ") from " + processName(cc.source[i]) + ", " +
      channel.phases[cc.phase[i]] + ", power " + cc.power[i] + ", priority " + cc.priority[i] + ", failures " +
      cc.failure[i] + ", " + slotText(cc.slot[i]) + ": " + outcomeText(i) + "; " + fateText(i);
  }
  function contenderData(i) {
    return {
      "data-slot": cc.slot[i],
      "data-packet": cc.packet[i],
      "data-journey": cc.journey[i],
      "data-source": processName(cc.source[i]),
      "data-phase": channel.phases[cc.phase[i]],
      "data-power": cc.power[i],
      "data-priority": cc.priority[i],
      "data-outcome": channel.outcomes[cc.outcome[i]],
      "data-fate": channel.fates[cc.fate[i]],
      "data-due": cc.due[i],
      "data-back": cc.back[i],
      "data-rival": cc.rival[i],
    };
  }
  function selectContender(i) {
    selection.packet = cc.packet[i];
    selection.event = cc.event[i];
    filters.process = String(cc.queue[i]);
    rowsShown = ROWS;
    render();
    $("journeys").scrollIntoView();
  }

  function drawChannel() {
    const box = $("slot-chart");
    box.replaceChildren();
    const table = $("slot-table");
    table.replaceChildren();
    const from = slotAt(view.t0);
    // A view that ends where a slot starts holds none of that slot.
    let to = slotAt(view.t1);
    if (to > from && to * data.slot >= view.t1) to--;
    for (const qv of queueViews) {
      if (queueViews.length > 1) box.appendChild(el("h3", {}, processName(qv.queue)));
      if (to - from + 1 <= DETAIL_SLOTS) {
        const shown = contendersIn(qv, from, to);
        box.appendChild(slotMarks(qv, from, to, shown));
        table.appendChild(contenderTable(shown));
      } else {
        box.appendChild(heatStrip(qv, from, to));
      }
    }
    drawChannelCurves(from, to);
    drawChannelMeasures(from, to);
    $("slot-note").textContent = (to - from + 1) + " slots in view (" + slotText(from) + " to " + slotText(to) + ")" +
      (to - from + 1 > DETAIL_SLOTS ? ": counts per slot; zoom in to " + DETAIL_SLOTS + " slots or fewer, or click the strip, to see each contender." : ".");
  }

  function chartEvents(root, w) {
    root.addEventListener("mousedown", startDrag);
    root.addEventListener("wheel", (e) => {
      e.preventDefault();
      const t = view.t0 + ((e.offsetX - LABEL) / (w - LABEL)) * (view.t1 - view.t0);
      zoom(e.deltaY < 0 ? 0.8 : 1.25, Math.min(Math.max(t, view.t0), view.t1));
    });
  }

  // One column per slot, a band per phase, a mark per contender; arrows
  // from each copy put back to wait to the slot it contended in again.
  function slotMarks(qv, from, to, shown) {
    const w = width();
    const most = [1, 1, 1, 1];
    const inSlot = new Map();
    for (const i of shown) {
      const key = cc.slot[i] * 4 + cc.phase[i];
      inSlot.set(key, (inSlot.get(key) || 0) + 1);
      most[cc.phase[i]] = Math.max(most[cc.phase[i]], inSlot.get(key));
    }
    const phasesShown = [0, 1, 2, 3].filter((p) => p < 3 || shown.some((i) => cc.phase[i] === 3));
    const bandTop = {};
    let y = 18;
    for (const p of phasesShown) {
      bandTop[p] = y;
      y += most[p] * (MARK + 2) + 8;
    }
    const height = y + 34;
    const root = svg("svg", { width: w, height: height, id: "slot-marks", class: "slot-chart" });
    const defs = svg("defs");
    const head = svg("marker", { id: "arrow-head", viewBox: "0 0 8 8", refX: 7, refY: 4, markerWidth: 6, markerHeight: 6, orient: "auto" });
    head.appendChild(svg("path", { d: "M0,0 L8,4 L0,8 z", class: "arrow-head" }));
    defs.appendChild(head);
    root.appendChild(defs);
    for (const p of phasesShown) {
      const name = svg("text", { class: "row-name", x: 2, y: bandTop[p] + 12 });
      name.textContent = channel.phases[p];
      root.appendChild(name);
      root.appendChild(svg("line", { class: "grid", x1: LABEL, x2: w, y1: bandTop[p] - 4, y2: bandTop[p] - 4 }));
    }
    const x0 = (k) => Math.max(LABEL, xOf(k * data.slot, w));
    const x1 = (k) => Math.min(w, xOf((k + 1) * data.slot, w));
    for (let k = from; k <= to + 1; k++) {
      const x = xOf(k * data.slot, w);
      if (x >= LABEL && x <= w) root.appendChild(svg("line", { class: "grid", x1: x, x2: x, y1: 10, y2: y }));
    }
    const columnWidth = ((w - LABEL) * data.slot) / (view.t1 - view.t0);
    const step = Math.max(1, Math.ceil(60 / Math.max(1, (w - LABEL) / (to - from + 1))));
    for (let k = from; k <= to; k++) {
      if ((k - from) % step) continue;
      const label = svg("text", { class: "slot-label", x: (x0(k) + x1(k)) / 2, y: 10, "text-anchor": "middle" });
      label.textContent = String(k);
      root.appendChild(label);
    }
    const selectedJourney = selection.packet !== null && packetLines.has(selection.packet) ? journeyOf(selection.packet)[0] : null;
    const place = new Map(); // contender -> its mark's box
    const filled = new Map();
    for (const i of shown) {
      const k = cc.slot[i];
      const key = k * 4 + cc.phase[i];
      const row = filled.get(key) || 0;
      filled.set(key, row + 1);
      const box = { x: x0(k) + 1, y: bandTop[cc.phase[i]] + row * (MARK + 2), w: Math.max(2, x1(k) - x0(k) - 2), h: MARK };
      place.set(i, box);
      const fate = channel.fates[cc.fate[i]];
      const mark = svg("g", Object.assign({ class: "mark " + channel.outcomes[cc.outcome[i]] + " fate-" + fate.replace(" ", "-") +
        (cc.journey[i] === selectedJourney ? " selected" : "") }, contenderData(i)));
      mark.appendChild(svg("rect", { x: box.x, y: box.y, width: box.w, height: box.h, rx: 2 }));
      const glyph = fate === "delivered" ? " ✓" : fate === "lost" ? " ✗" : "";
      const text = svg("text", { x: box.x + 2, y: box.y + 12, class: "mark-text" });
      text.textContent = columnWidth >= 90 ? cc.packet[i] + " " + processName(cc.source[i]) + " P" + cc.power[i] + " pr" + cc.priority[i] + glyph
        : columnWidth >= 40 ? cc.packet[i] + " P" + cc.power[i] + glyph : String(cc.packet[i]);
      mark.appendChild(text);
      const title = svg("title");
      title.textContent = contenderTitle(i);
      mark.appendChild(title);
      mark.addEventListener("click", (e) => {
        e.stopPropagation();
        selectContender(i);
      });
      mark.addEventListener("mousedown", (e) => e.stopPropagation());
      const showArrows = (on) => {
        for (const a of root.querySelectorAll('[data-mark="' + i + '"]')) a.classList.toggle("hovered", on);
      };
      mark.addEventListener("mouseenter", () => showArrows(true));
      mark.addEventListener("mouseleave", () => showArrows(false));
      root.appendChild(mark);
    }
    // Where each copy put back to wait contended again: its journey's mark
    // in that slot, or the chart's edge with the slot named.
    const many = shown.filter((i) => cc.back[i] >= 0).length > MOST_ARROWS;
    if (many) root.classList.add("many-arrows");
    const byJourney = new Map();
    for (const i of shown) byJourney.set(cc.journey[i] + ":" + cc.slot[i], (byJourney.get(cc.journey[i] + ":" + cc.slot[i]) || []).concat([i]));
    for (const i of shown) {
      const back = cc.back[i];
      if (back < 0) continue;
      const start = place.get(i);
      const sx = start.x + start.w;
      const sy = start.y + start.h / 2;
      const target = (byJourney.get(cc.journey[i] + ":" + back) || []).find((j) => j > i);
      // Many arrows hide each other: then only the hovered mark's show,
      // and those of the selected packet's journey.
      const always = !many || cc.journey[i] === selectedJourney;
      const arrow = { class: "arrow" + (always ? " shown" : ""), "data-from": cc.packet[i], "data-back": back, "data-mark": i,
        "marker-end": "url(#arrow-head)" };
      if (target !== undefined) {
        const end = place.get(target);
        const ex = end.x;
        const ey = end.y + end.h / 2;
        const bend = Math.max(14, Math.abs(ex - sx) / 3);
        arrow.d = "M" + sx + "," + sy + " C" + (sx + bend) + "," + (sy - 12) + " " + (ex - bend) + "," + (ey - 12) + " " + ex + "," + ey;
        root.appendChild(svg("path", arrow));
      } else if (back > to) {
        arrow.d = "M" + sx + "," + sy + " L" + (w - 4) + "," + sy;
        root.appendChild(svg("path", arrow));
        const label = svg("text", { class: "arrow-label" + (always ? " shown" : ""), x: w - 6, y: sy - 3, "text-anchor": "end", "data-mark": i });
        label.textContent = "→ " + slotText(back);
        root.appendChild(label);
      }
    }
    const ticks = svg("g", { class: "axis" });
    axis(ticks, w, y + 4);
    root.appendChild(ticks);
    chartEvents(root, w);
    return root;
  }

  function contenderTable(shown) {
    const table = el("table", { class: "contenders" });
    const header = el("tr", {});
    for (const h of ["slot", "phase", "packet", "journey", "source", "power", "priority", "outcome", "then"]) header.appendChild(el("th", {}, h));
    table.appendChild(header);
    for (const i of shown.slice(0, MOST_ROWS)) {
      const row = el("tr", Object.assign({ class: "contender-row" + (selection.packet === cc.packet[i] ? " selected" : "") }, contenderData(i)));
      row.appendChild(el("td", { class: "number" }, String(cc.slot[i])));
      row.appendChild(el("td", {}, channel.phases[cc.phase[i]]));
      const cell = el("td", { class: "number" });
      cell.appendChild(link(String(cc.packet[i]), () => selectContender(i)));
      row.appendChild(cell);
      row.appendChild(el("td", { class: "number" }, String(cc.journey[i])));
      row.appendChild(el("td", {}, processName(cc.source[i])));
      row.appendChild(el("td", { class: "number" }, String(cc.power[i])));
      row.appendChild(el("td", { class: "number" }, String(cc.priority[i])));
      row.appendChild(el("td", { class: "outcome-" + channel.outcomes[cc.outcome[i]] }, outcomeText(i)));
      row.appendChild(el("td", {}, fateText(i)));
      table.appendChild(row);
    }
    if (shown.length > MOST_ROWS) table.appendChild(el("tr", {}, "... and " + (shown.length - MOST_ROWS) + " more: zoom in"));
    return table;
  }

  // Per-slot counts, each pixel column the mean over its slots, shaded
  // against the greatest in view; equal shades run together, each run
  // holding its count.
  function heatStrip(qv, from, to) {
    const w = width();
    const rowHeight = 14;
    const height = HEAT_ROWS.length * (rowHeight + 2) + 34;
    const root = svg("svg", { width: w, height: height, id: "heat-strip", class: "slot-chart" });
    const columns = w - LABEL;
    const slotsPer = (to - from + 1) / columns;
    HEAT_ROWS.forEach((row, r) => {
      const y = r * (rowHeight + 2) + 2;
      const name = svg("text", { class: "row-name", x: 2, y: y + 11 });
      name.textContent = row.name;
      root.appendChild(name);
      const sums = qv.sums[row.key];
      const sumOf = (a, b) => sums[Math.min(sums.length - 1, Math.max(0, b - firstSlot))] - sums[Math.min(sums.length - 1, Math.max(0, a - firstSlot))];
      const edges = [];
      for (let c = 0; c <= columns; c++) edges.push(Math.min(to + 1, from + Math.round(c * slotsPer)));
      let most = 0;
      const means = [];
      for (let c = 0; c < columns; c++) {
        const n = edges[c + 1] - edges[c];
        const mean = n > 0 ? sumOf(edges[c], edges[c + 1]) / n : 0;
        means.push(mean);
        most = Math.max(most, mean);
      }
      const shade = (m) => (m <= 0 ? 0 : 1 + Math.min(7, Math.floor((m / most) * 7.999)));
      const lane = svg("g", { class: "heat-row", "data-row": row.key, "data-total": sumOf(from, to + 1) });
      for (let c = 0; c < columns; ) {
        let end = c + 1;
        while (end < columns && shade(means[end]) === shade(means[c])) end++;
        const level = shade(means[c]);
        const count = sumOf(edges[c], edges[end]);
        if (level > 0 || count > 0) {
          const cell = svg("rect", { class: "heat heat-" + level, x: LABEL + c, y: y, width: end - c, height: rowHeight,
            "data-from-slot": edges[c], "data-to-slot": edges[end] - 1, "data-count": count });
          const title = svg("title");
          title.textContent = row.name + ": " + count + " in " + slotText(edges[c]) + " to " + slotText(edges[end] - 1);
          cell.appendChild(title);
          lane.appendChild(cell);
        }
        c = end;
      }
      const total = svg("title");
      total.textContent = row.name + ": " + sumOf(from, to + 1) + " in view";
      lane.appendChild(total);
      root.appendChild(lane);
    });
    const ticks = svg("g", { class: "axis" });
    axis(ticks, w, HEAT_ROWS.length * (rowHeight + 2) + 4);
    root.appendChild(ticks);
    chartEvents(root, w);
    root.addEventListener("click", (e) => {
      if (e.offsetX < LABEL || dragMoved) return;
      const t = view.t0 + ((e.offsetX - LABEL) / (w - LABEL)) * (view.t1 - view.t0);
      const half = (DETAIL_SLOTS / 2) * data.slot;
      setView(t - half, t + half);
    });
    return root;
  }

  // ---- The channel over time ----------------------------------------------------
  // Per interval of whole slots (the user's, or about 60 in view), each
  // count per slot: the offered load (packets generated), the packets of
  // each phase, the deliveries (the throughput) and the losses; and the
  // waiting list's length as it changed.
  const CURVE_ROWS = [
    { key: "arrivals", name: "offered load: packets generated per slot" },
    { key: "phase0", name: "preambles per slot" },
    { key: "phase1", name: "collision resolution packets per slot" },
    { key: "phase2", name: "data packets per slot" },
    { key: "delivered", name: "deliveries per slot (throughput)" },
    { key: "lost", name: "losses per slot" },
  ];
  const channelCurve = { interval: 0 }; // in slots; 0: about 60 bins in view
  function curveInterval(from, to) {
    return channelCurve.interval > 0 ? channelCurve.interval : Math.max(1, Math.round((to - from + 1) / 60));
  }
  function drawChannelCurves(from, to) {
    const box = $("channel-curves");
    box.replaceChildren();
    const n = curveInterval(from, to);
    $("channel-interval").placeholder = String(n);
    const w = Math.max(300, (box.clientWidth || 800) - 12);
    for (const qv of queueViews) {
      for (const row of CURVE_ROWS) {
        const sums = qv.sums[row.key];
        const points = [];
        const clip = (k) => Math.min(sums.length - 1, Math.max(0, k - firstSlot));
        // Intervals from the view's first slot; a last one shorter than
        // half an interval joins the one before, so that no point stands
        // for a few slots alone.
        for (let s0 = from; s0 <= to; s0 += n) {
          let s1 = Math.min(s0 + n, to + 1);
          if (to + 1 - s1 > 0 && to + 1 - s1 < n / 2) s1 = to + 1;
          points.push([((s0 + s1) / 2) * data.slot, (sums[clip(s1)] - sums[clip(s0)]) / (s1 - s0)]);
          if (s1 === to + 1) break;
        }
        box.appendChild(smallCurve(processName(qv.queue) + " · " + row.name, points, w, row.key, "steps"));
      }
      const points = [];
      const wl = channel.waiting;
      let last = 0;
      for (let i = 0; i < wl.time.length; i++) {
        if (wl.queue[i] !== qv.queue) continue;
        if (wl.time[i] < view.t0) {
          last = wl.length[i];
          continue;
        }
        if (wl.time[i] > view.t1) break;
        if (points.length === 0) points.push([view.t0, last]);
        points.push([wl.time[i], wl.length[i]]);
        last = wl.length[i];
      }
      points.push([view.t1, last]);
      box.appendChild(smallCurve(processName(qv.queue) + " · packets waiting to contend again" +
        (data.window.from > 0 ? " (counted from the page's start)" : ""), points.length > MOST_POINTS ? sample(points, w) : points, w, "waiting", "line"));
    }
    $("channel-interval-note").textContent = "each point: " + n + (n === 1 ? " slot" : " slots") + " (" + short(n * data.slot) + " s)";
  }

  function smallCurve(title, points, w, key, kind) {
    const h = 60;
    const part = el("div", { class: "channel-curve", "data-curve": key, "data-points": points.length });
    part.appendChild(el("span", { class: "series-title" }, title));
    let high = 0;
    for (const [, v] of points) high = Math.max(high, v);
    if (!(high > 0)) high = 1;
    const plot = svg("svg", { width: w, height: h + 30 });
    const xs = (t) => LABEL + ((t - view.t0) / (view.t1 - view.t0)) * (w - LABEL);
    const ys = (v) => 4 + (1 - v / high) * (h - 8);
    for (const v of [0, high]) {
      const label = svg("text", { x: LABEL - 4, y: ys(v) + 4, "text-anchor": "end", class: "value-label" });
      label.textContent = short(v);
      plot.appendChild(label);
    }
    plot.appendChild(svg("polyline", {
      class: "channel-line",
      points: points.map(([t, v]) => xs(t).toFixed(1) + "," + ys(v).toFixed(1)).join(" "),
    }));
    const ticks = svg("g", { class: "axis" });
    axis(ticks, w, h);
    plot.appendChild(ticks);
    part.appendChild(plot);
    return part;
  }

  // The run's S, loss and delay as studies derive them, and the view's own
  // counts beside them.
  function drawChannelMeasures(from, to) {
    const box = $("channel-measures");
    box.replaceChildren();
    box.appendChild(el("h3", {}, "the run"));
    const table = el("table", { class: "scalars", id: "measures-table" });
    for (const [name, value] of data.measures) {
      const row = el("tr", { "data-measure": name });
      row.appendChild(el("td", {}, name));
      row.appendChild(el("td", { class: "number" }, value === null ? "nan" : short(value)));
      table.appendChild(row);
    }
    box.appendChild(table);
    for (const qv of queueViews) {
      box.appendChild(el("h3", {}, "in view at " + processName(qv.queue)));
      const view = el("table", { class: "scalars" });
      const clip = (k) => Math.min(qv.sums.arrivals.length - 1, Math.max(0, k - firstSlot));
      const count = (key) => qv.sums[key][clip(to + 1)] - qv.sums[key][clip(from)];
      const slots = to - from + 1;
      const lines = [
        ["slots", slots],
        ["generated per slot", count("arrivals") / slots],
        ["delivered per slot", count("delivered") / slots],
        ["lost per generated", count("arrivals") ? count("lost") / count("arrivals") : NaN],
      ];
      for (const [name, value] of lines) {
        const row = el("tr", {});
        row.appendChild(el("td", {}, name));
        row.appendChild(el("td", { class: "number" }, isFinite(value) ? short(value) : "none"));
        view.appendChild(row);
      }
      box.appendChild(view);
    }
  }

  // ---- States over time -------------------------------------------------------
  function axis(group, w, y) {
    const span = view.t1 - view.t0;
    const step = Math.pow(10, Math.floor(Math.log10(span / 5)));
    const tick = [1, 2, 5, 10].map((k) => k * step).find((s) => span / s <= 8);
    group.appendChild(svg("line", { x1: LABEL, x2: w, y1: y, y2: y }));
    for (let t = Math.ceil(view.t0 / tick) * tick; t <= view.t1; t += tick) {
      const x = xOf(t, w);
      group.appendChild(svg("line", { x1: x, x2: x, y1: y, y2: y + 4 }));
      // The seconds, and the slot below them.
      const anchor = x > w - 40 ? "end" : x < LABEL + 30 ? "start" : "middle";
      const label = svg("text", { x: x, y: y + 15, "text-anchor": anchor });
      label.textContent = short(t) + " s";
      group.appendChild(label);
      const slot = svg("text", { x: x, y: y + 27, "text-anchor": anchor, class: "slot-label" });
      slot.textContent = slotText(slotAt(t));
      group.appendChild(slot);
    }
  }

  function drawLanes() {
    const w = width();
    const height = processes.length * LANE + 34;
    const root = svg("svg", { width: w, height: height, id: "lanes-svg" });
    const slots = (view.t1 - view.t0) / data.slot;
    if (slots <= 200) {
      for (let k = Math.ceil(view.t0 / data.slot); k * data.slot <= view.t1; k++) {
        const x = xOf(k * data.slot, w);
        root.appendChild(svg("line", { class: "grid", x1: x, x2: x, y1: 0, y2: processes.length * LANE }));
      }
    }
    processes.forEach((process, p) => {
      const lane = svg("g", { class: "lane", "data-process": p });
      const y = p * LANE;
      const name = svg("text", { class: "lane-name", x: 2, y: y + 15 });
      name.textContent = process.name;
      const title = svg("title");
      title.textContent = process.name + " (" + process.model + ")";
      name.appendChild(title);
      lane.appendChild(name);
      const own = lanes[p];
      let first = lowerBound(own, bars.to, view.t0);
      let last = first;
      while (last < own.length && bars.from[own[last]] <= view.t1) last++;
      if (last - first <= MOST_BARS) {
        for (let k = first; k < last; k++) lane.appendChild(barMark(own[k], y, w));
      } else {
        drawDense(lane, own, first, last, y, w);
      }
      root.appendChild(lane);
    });
    const selected = selection.event !== null && eventIndex.has(selection.event) ? events.time[eventIndex.get(selection.event)] : null;
    if (selected !== null && selected >= view.t0 && selected <= view.t1) {
      const x = xOf(selected, w);
      root.appendChild(svg("line", { class: "cursor", x1: x, x2: x, y1: 0, y2: processes.length * LANE }));
    }
    const ticks = svg("g", { class: "axis" });
    axis(ticks, w, processes.length * LANE + 2);
    root.appendChild(ticks);
    root.addEventListener("mousedown", startDrag);
    root.addEventListener("wheel", (e) => {
      e.preventDefault();
      const t = view.t0 + ((e.offsetX - LABEL) / (w - LABEL)) * (view.t1 - view.t0);
      zoom(e.deltaY < 0 ? 0.8 : 1.25, Math.min(Math.max(t, view.t0), view.t1));
    });
    $("lanes").replaceChildren(root, legend());
  }

  // The colour of each state.
  function legend() {
    const box = el("p", { class: "legend" });
    data.states.forEach((name, s) => {
      box.appendChild(el("span", { class: "swatch", style: "background:" + stateColour(s) }));
      box.appendChild(document.createTextNode(name + "  "));
    });
    return box;
  }

  function barMark(i, y, w) {
    const forced = bars.forced[i] === 1;
    const x0 = Math.max(LABEL, xOf(bars.from[i], w));
    const x1 = Math.min(w, xOf(bars.to[i], w));
    const rect = svg("rect", {
      class: "bar" + (forced ? " forced" : "") + (selection.bar === i ? " selected" : ""),
      x: forced ? x0 - 1 : x0,
      y: forced ? y + 7 : y + 3,
      width: forced ? 2 : Math.max(1, x1 - x0),
      height: forced ? 8 : 16,
      fill: stateColour(bars.state[i]),
      "data-bar": i,
    });
    const title = svg("title");
    title.textContent = data.states[bars.state[i]] + (forced ? " (forced)" : "") + ": " + at(bars.from[i]) +
      " to " + at(bars.to[i]) + ", events " + bars.fromEvent[i] + " to " + (bars.toEvent[i] || "the end");
    rect.appendChild(title);
    rect.addEventListener("click", () => selectBar(i));
    return rect;
  }

  // Too many bars for the lane's pixels: each pixel column shows the
  // unforced state held there.
  function drawDense(lane, own, first, last, y, w) {
    const columns = new Int32Array(w + 1).fill(-1);
    for (let k = first; k < last; k++) {
      const i = own[k];
      if (bars.forced[i] === 1) continue;
      const x0 = Math.max(LABEL, Math.floor(xOf(bars.from[i], w)));
      const x1 = Math.min(w, Math.max(x0 + 1, Math.ceil(xOf(bars.to[i], w))));
      for (let x = x0; x < x1; x++) columns[x] = bars.state[i];
    }
    for (let x = LABEL; x < w; ) {
      let end = x + 1;
      while (end < w && columns[end] === columns[x]) end++;
      if (columns[x] >= 0) {
        lane.appendChild(svg("rect", { class: "dense", x: x, y: y + 3, width: end - x, height: 16, fill: stateColour(columns[x]) }));
      }
      x = end;
    }
    const note = svg("title");
    note.textContent = (last - first) + " states in view: zoom in to see each";
    lane.appendChild(note);
  }

  let drag = null;
  function startDrag(e) {
    drag = { x: e.clientX, t0: view.t0, t1: view.t1, moved: false };
    window.addEventListener("mousemove", moveDrag);
    window.addEventListener("mouseup", endDrag, { once: true });
  }
  function moveDrag(e) {
    if (!drag || Math.abs(e.clientX - drag.x) < 3) return;
    drag.moved = true;
    const shift = ((drag.x - e.clientX) / (width() - LABEL)) * (drag.t1 - drag.t0);
    setView(drag.t0 + shift, drag.t1 + shift);
  }
  let dragMoved = false; // the last press dragged: its click is no click
  function endDrag() {
    window.removeEventListener("mousemove", moveDrag);
    dragMoved = drag !== null && drag.moved;
    drag = null;
  }

  function selectBar(i) {
    selection.bar = i;
    filters.process = String(bars.process[i]);
    rowsShown = ROWS;
    render();
    $("trace").scrollIntoView();
  }

  // ---- Packet journeys ------------------------------------------------------
  function link(text, action) {
    const a = el("a", { class: "link", tabindex: "0" }, text);
    a.addEventListener("click", action);
    return a;
  }
  function selectPacket(n) {
    selection.packet = n;
    render();
    $("journeys").scrollIntoView();
  }

  function outcome(n, lines) {
    const lastLine = lines[lines.length - 1];
    if (data.actions[packets.action[lastLine]] !== "destroy") {
      return data.window.cut || data.window.to < data.run.endTime ? "not ended within this page" : "held at the end of the run";
    }
    const copies = copiesOf.get(n) || [];
    const event = packets.event[lastLine];
    const copiedThen = copies.filter((c) => packetLines.get(c) && packets.event[packetLines.get(c)[0]] === event);
    if (copiedThen.length > 0) return "copied on, as packet " + copiedThen.join(", ");
    const p = packets.process[lastLine];
    if (p < 0) return "destroyed";
    if (event > data.run.events) return "held at the end of the run, then released by " + processes[p].name;
    // The CPCH queue's own ends, read from the record by the page's maker.
    const end = channel.ends.get(n);
    if (!cpchQueues.has(p) || end === undefined) return "destroyed by " + processes[p].name;
    const slot = " " + slotText(end.slot);
    if (channel.endNames[end.end] === "delivered") return "delivered (destroyed by " + processes[p].name + " at the end of" + slot + ")";
    if (end.rival === 0) return "lost (destroyed by " + processes[p].name + " in its contest in" + slot + ")";
    return "lost (destroyed by " + processes[p].name + " in a contest with packet " + end.rival + " in" + slot + ")";
  }

  // The fields of packet n after its record line `upTo` (a position in the
  // record): a copy starts with its original's fields as they were copied.
  function fieldsAfter(n, upTo) {
    const lines = packetLines.get(n) || [];
    let fields = {};
    const setAction = data.actions.indexOf("set");
    for (const i of lines) {
      if (i > upTo) break;
      if (packets.action[i] === copyAction) {
        fields = Object.assign({}, fieldsAfter(Number(data.texts[packets.subject[i]]), i));
      } else if (packets.action[i] === setAction) {
        fields[data.texts[packets.subject[i]]] = data.texts[packets.value[i]];
      }
    }
    return fields;
  }

  // The packets one packet's journey passes through: back through the
  // packets it was copied from to the one created, and on through the copy
  // made as each was destroyed.
  function journeyOf(n) {
    let root = n;
    for (;;) {
      const lines = packetLines.get(root);
      if (!lines || packets.action[lines[0]] !== copyAction) break;
      root = Number(data.texts[packets.subject[lines[0]]]);
      if (!packetLines.has(root)) break;
    }
    const chain = [root];
    for (let at = root; chain.length < 1000; ) {
      const lines = packetLines.get(at);
      const last = lines[lines.length - 1];
      const next = (copiesOf.get(at) || []).find((c) => packets.event[packetLines.get(c)[0]] === packets.event[last]);
      if (next === undefined) break;
      chain.push(next);
      at = next;
    }
    return chain;
  }

  const SHOWN_FIELDS = ["type", "power", "failure", "emission_time"];
  // A field's value as the journey shows it: a time as the slot it names.
  function fieldText(field, value) {
    if (field !== "emission_time" || !isFinite(Number(value))) return value;
    return slotText(slotAt(Number(value))) + " (" + short(Number(value)) + " s)";
  }

  // How the journeys that start in this page end, by the first word of
  // their outcome (delivered, lost, held, ...).
  function summariseJourneys() {
    const createAction = data.actions.indexOf("create");
    const ends = {};
    let journeys = 0;
    for (const [n, lines] of packetLines) {
      if (packets.action[lines[0]] !== createAction) continue;
      journeys++;
      const chain = journeyOf(n);
      const end = chain[chain.length - 1];
      const kind = outcome(end, packetLines.get(end)).split(" ")[0];
      ends[kind] = (ends[kind] || 0) + 1;
    }
    const box = $("journey-summary");
    box.setAttribute("data-journeys", journeys);
    const parts = [];
    for (const kind of Object.keys(ends).sort()) {
      box.setAttribute("data-" + kind.replace(/[^a-z]/g, ""), ends[kind]);
      parts.push(ends[kind] + " " + kind);
    }
    box.textContent = journeys + " packets made in this page: " + (parts.join(", ") || "none") + ".";
  }

  function drawJourney() {
    const box = $("journey");
    box.replaceChildren();
    const packetsNow = selection.event !== null ? eventPackets.get(selection.event) : null;
    const list = $("event-packets");
    list.replaceChildren();
    if (packetsNow) {
      list.appendChild(document.createTextNode("packets of event " + selection.event + ": "));
      for (const n of packetsNow) {
        list.appendChild(link(String(n), () => selectPacket(n)));
        list.appendChild(document.createTextNode(" "));
      }
    }
    if (selection.packet === null) {
      box.appendChild(el("p", { class: "hint" }, packets.packet.length + " packet record lines in this page; " +
        packetLines.size + " packets. Give a packet's number, or pick an event of the trace."));
      return;
    }
    const n = selection.packet;
    $("packet-number").value = n;
    const lines = packetLines.get(n);
    if (!lines) {
      box.appendChild(el("p", {}, "packet " + n + " has no record in this page"));
      return;
    }
    const head = el("p", {});
    const first = lines[0];
    const made = data.actions[packets.action[first]];
    const maker = packets.process[first] >= 0 ? processes[packets.process[first]].name : "the kernel";
    head.appendChild(document.createTextNode("packet " + n + ": "));
    if (made === "copy") {
      const of = Number(data.texts[packets.subject[first]]);
      head.appendChild(document.createTextNode("a copy of packet "));
      head.appendChild(link(String(of), () => selectPacket(of)));
      head.appendChild(document.createTextNode(" made by " + maker + " at " + at(packets.time[first]) + "; "));
    } else if (made === "create") {
      head.appendChild(document.createTextNode("created by " + maker + " at " + at(packets.time[first]) + "; "));
    } else {
      head.appendChild(document.createTextNode("made before this page's window; "));
    }
    head.appendChild(el("span", { class: "outcome", id: "journey-outcome" }, outcome(n, lines)));
    const copies = copiesOf.get(n) || [];
    if (copies.length) {
      head.appendChild(document.createTextNode("; copies: "));
      for (const c of copies) {
        head.appendChild(link(String(c), () => selectPacket(c)));
        head.appendChild(document.createTextNode(" "));
      }
    }
    box.appendChild(head);
    const chain = journeyOf(n);
    if (chain.length > 1) {
      const path = el("p", { id: "journey-chain" });
      path.appendChild(document.createTextNode("its journey, as the packets that carry it: "));
      chain.forEach((c, k) => {
        if (k) path.appendChild(document.createTextNode(" → "));
        if (c === n) path.appendChild(el("strong", {}, String(c)));
        else path.appendChild(link(String(c), () => selectPacket(c)));
      });
      const end = chain[chain.length - 1];
      path.appendChild(document.createTextNode(": " + outcome(end, packetLines.get(end))));
      box.appendChild(path);
    }
    const table = el("table", { id: "journey-table" });
    const header = el("tr", {});
    for (const h of ["event", "time (s)", "slot", "process", "action", "subject", "value"].concat(SHOWN_FIELDS.map((f) => f + " after"))) {
      header.appendChild(el("th", {}, h));
    }
    table.appendChild(header);
    for (const i of lines) {
      const row = el("tr", { class: "journey-line", "data-packet": n, "data-event": packets.event[i] });
      const e = packets.event[i];
      const cell = el("td", { class: "number" });
      cell.appendChild(link(String(e), () => selectEvent(e, true)));
      row.appendChild(cell);
      row.appendChild(el("td", { class: "number" }, fixed(packets.time[i])));
      row.appendChild(el("td", { class: "number slot" }, String(slotAt(packets.time[i]))));
      row.appendChild(el("td", {}, packets.process[i] >= 0 ? processes[packets.process[i]].name : ""));
      row.appendChild(el("td", {}, data.actions[packets.action[i]]));
      row.appendChild(el("td", {}, data.texts[packets.subject[i]]));
      row.appendChild(el("td", {}, data.texts[packets.value[i]]));
      const fields = fieldsAfter(n, i);
      for (const f of SHOWN_FIELDS) row.appendChild(el("td", { class: "number field" }, f in fields ? fieldText(f, fields[f]) : ""));
      table.appendChild(row);
    }
    box.appendChild(table);
  }

  // ---- Statistics over time -----------------------------------------------------
  function curve(series) {
    const times = series.time;
    const values = series.value;
    const points = [];
    if (stat.mode === "value" || stat.mode === "mean") {
      let sum = 0;
      for (let i = 0; i < times.length; i++) {
        sum += values[i];
        if (times[i] < view.t0 || times[i] > view.t1) continue;
        points.push([times[i], stat.mode === "value" ? values[i] : sum / (i + 1)]);
      }
      return points;
    }
    const interval = stat.interval > 0 ? stat.interval : defaultInterval();
    return binned(times, values, interval, stat.mode === "rate");
  }

  // Sums of the writes in view per interval, the intervals on a grid from
  // time 0 and cut to the view at both ends, so that a partial bin at an
  // edge holds only the time in view and its rate is its sum over that
  // time; a write at the view's end counts in the last bin. Each point at
  // its bin's middle.
  function binned(times, values, interval, rate) {
    const points = [];
    const first = Math.floor(view.t0 / interval);
    let last = Math.ceil(view.t1 / interval) - 1;
    if (last < first) last = first;
    if (last - first > 100000) return points;
    const sums = new Float64Array(last - first + 1);
    for (let i = firstAtLeast(times, view.t0); i < times.length && times[i] <= view.t1; i++) {
      sums[Math.min(last, Math.floor(times[i] / interval)) - first] += values[i];
    }
    for (let k = 0; k < sums.length; k++) {
      const from = Math.max(view.t0, (first + k) * interval);
      const to = Math.min(view.t1, (first + k + 1) * interval);
      if (!(to > from)) continue;
      points.push([(from + to) / 2, rate ? sums[k] / (to - from) : sums[k]]);
    }
    return points;
  }
  function defaultInterval() {
    const span = view.t1 - view.t0;
    return Math.max(data.slot, Number((span / 50).toPrecision(1)));
  }

  function drawSeries() {
    const box = $("series");
    box.replaceChildren();
    const w = Math.max(300, (box.clientWidth || 800) - 12);
    const h = 110;
    if (data.series.length === 0) box.appendChild(el("p", { class: "hint" }, "no statistic was written"));
    data.series.forEach((series, s) => {
      let points = curve(series);
      const part = el("div", { class: "series-box", "data-series": s });
      const writes = series.time.length;
      part.appendChild(el("span", { class: "series-title" }, processes[series.process].name + " · " + series.name));
      let sampled = false;
      if (points.length > MOST_POINTS) {
        points = sample(points, w);
        sampled = true;
      }
      part.appendChild(el("span", { class: "hint" }, "  " + writes + " writes in the run; " + points.length + (points.length === 1 ? " point" : " points") + " drawn" +
        (sampled ? " (the least and greatest value per pixel)" : "")));
      let low = Infinity;
      let high = -Infinity;
      for (const [, v] of points) {
        if (v < low) low = v;
        if (v > high) high = v;
      }
      if (!(high > low)) {
        low = (isFinite(low) ? low : 0) - 1;
        high = low + 2;
      }
      const plot = svg("svg", { width: w, height: h + 30 });
      const xs = (t) => LABEL + ((t - view.t0) / (view.t1 - view.t0)) * (w - LABEL);
      const ys = (v) => 4 + (1 - (v - low) / (high - low)) * (h - 8);
      for (const v of [low, high]) {
        const label = svg("text", { x: LABEL - 4, y: ys(v) + 4, "text-anchor": "end", class: "value-label" });
        label.textContent = short(v);
        plot.appendChild(label);
      }
      const line = svg("polyline", {
        class: "series-line",
        "data-points": points.length,
        points: points.map(([t, v]) => xs(t).toFixed(1) + "," + ys(v).toFixed(1)).join(" "),
      });
      plot.appendChild(line);
      if (points.length <= 500) {
        for (const [t, v] of points) plot.appendChild(svg("circle", { class: "series-point", cx: xs(t).toFixed(1), cy: ys(v).toFixed(1), r: 2 }));
      }
      const ticks = svg("g", { class: "axis" });
      axis(ticks, w, h);
      plot.appendChild(ticks);
      part.appendChild(plot);
      box.appendChild(part);
    });
  }
  function sample(points, w) {
    const out = [];
    const columns = new Map();
    for (const [t, v] of points) {
      const x = Math.floor(((t - view.t0) / (view.t1 - view.t0)) * w);
      const c = columns.get(x);
      if (!c) columns.set(x, { t: t, low: v, high: v });
      else {
        c.low = Math.min(c.low, v);
        c.high = Math.max(c.high, v);
      }
    }
    for (const c of columns.values()) out.push([c.t, c.low], [c.t, c.high]);
    return out;
  }

  function drawScalars() {
    const box = $("scalars");
    box.replaceChildren();
    for (const p of processes) {
      box.appendChild(el("h3", {}, p.name + " (" + p.model + ")"));
      const table = el("table", { class: "scalars" });
      for (const [name, value] of p.scalars) {
        const row = el("tr", {});
        row.appendChild(el("td", {}, name));
        row.appendChild(el("td", { class: "number" }, value === null ? "nan" : String(value)));
        table.appendChild(row);
      }
      for (const [name, count, sum, rate] of p.statistics) {
        const row = el("tr", {});
        row.appendChild(el("td", {}, name));
        row.appendChild(el("td", { class: "number" }, count + " writes, sum " + sum + ", " + rate + " /s"));
        table.appendChild(row);
      }
      box.appendChild(table);
    }
  }

  // ---- The trace --------------------------------------------------------------
  function matchingEvents() {
    const wanted = [];
    const process = filters.process === "" ? -1 : Number(filters.process);
    const type = filters.type === "" ? -1 : Number(filters.type);
    const bar = selection.bar;
    let from = view.t0;
    let to = view.t1;
    if (bar !== null) {
      from = -Infinity;
      to = Infinity;
    }
    for (let i = 0; i < events.number.length; i++) {
      const t = events.time[i];
      if (t < from || t > to) continue;
      if (process >= 0 && events.process[i] !== process) continue;
      if (type >= 0 && events.type[i] !== type) continue;
      if (bar !== null) {
        const n = events.number[i];
        if (n < bars.fromEvent[bar] || (bars.toEvent[bar] !== 0 && n > bars.toEvent[bar])) continue;
      }
      wanted.push(i);
    }
    return wanted;
  }

  function headerText(i) {
    const p = processes[events.process[i]];
    const type = events.type[i];
    return "* event " + events.number[i] + "  time " + fixed(events.time[i]) + " (" + slotText(slotAt(events.time[i])) + ")  process " + p.name + " (" + p.model +
      ")  interrupt " + (INTERRUPTS[type] || "?") + " (" + type + ")  code " + events.code[i] +
      (type === 4 ? "  stream " + events.stream[i] : "");
  }

  function drawTrace() {
    const wanted = matchingEvents();
    const list = $("trace-list");
    list.replaceChildren();
    const count = $("trace-count");
    count.replaceChildren();
    let what = wanted.length + " events";
    if (selection.bar !== null) {
      const b = selection.bar;
      what += " of the bar " + data.states[bars.state[b]] + " of " + processes[bars.process[b]].name + " (events " +
        bars.fromEvent[b] + " to " + (bars.toEvent[b] || "the end") + ") ";
      count.appendChild(document.createTextNode(what));
      count.appendChild(link("show the window's events", () => {
        selection.bar = null;
        render();
      }));
    } else {
      count.appendChild(document.createTextNode(what + " in " + short(view.t0) + " to " + short(view.t1) + " s (" + slotText(slotAt(view.t0)) + " to " + slotText(slotAt(view.t1)) + ")"));
    }
    count.setAttribute("data-count", wanted.length);
    for (const i of wanted.slice(0, rowsShown)) {
      const n = events.number[i];
      const row = el("div", { class: "event" + (selection.event === n ? " selected" : ""), "data-event": n, "data-process": events.process[i] });
      row.appendChild(el("div", { class: "header" }, headerText(i)));
      row.appendChild(el("pre", {}, data.bodies[events.body[i]]));
      row.addEventListener("click", () => selectEvent(n, false));
      list.appendChild(row);
    }
    $("trace-more").hidden = wanted.length <= rowsShown;
  }

  // An event picked in the trace or a journey: its place on the lanes (the
  // view moves to it when it is outside) and its packets.
  function selectEvent(n, fromJourney) {
    selection.event = n;
    const i = eventIndex.get(n);
    if (i !== undefined) {
      const t = events.time[i];
      if (t < view.t0 || t > view.t1) {
        const half = (view.t1 - view.t0) / 2;
        setView(t - half, t + half);
        if (fromJourney) $("states").scrollIntoView();
        return;
      }
    }
    render();
    if (fromJourney) $("states").scrollIntoView();
  }

  function stepEvent(direction) {
    const rows = Array.from(document.querySelectorAll("#trace-list .event"));
    if (rows.length === 0) return;
    let at = rows.findIndex((r) => Number(r.getAttribute("data-event")) === selection.event);
    at = at < 0 ? 0 : Math.min(rows.length - 1, Math.max(0, at + direction));
    selectEvent(Number(rows[at].getAttribute("data-event")), false);
    const row = document.querySelector('#trace-list .event[data-event="' + selection.event + '"]');
    if (row) row.scrollIntoView({ block: "nearest" });
  }

  // ---- Putting it together --------------------------------------------------------
  function render() {
    $("t0").value = short(view.t0);
    $("t1").value = short(view.t1);
    $("window-slots").textContent = slotText(slotAt(view.t0)) + " to " + slotText(slotAt(view.t1));
    $("trace-process").value = filters.process;
    $("trace-type").value = filters.type;
    $("stat-mode").value = stat.mode;
    $("stat-interval").value = stat.interval > 0 ? short(stat.interval) : "";
    $("stat-interval").placeholder = short(defaultInterval());
    $("channel-interval").value = channelCurve.interval > 0 ? String(channelCurve.interval) : "";
    if (queueViews.length) drawChannel();
    drawLanes();
    drawJourney();
    drawSeries();
    drawTrace();
    writeAddress();
  }

  function setUp() {
    const run = data.run;
    $("run-summary").textContent = run.events + " events over " + short(run.endTime) + " s of simulated time (to " + slotText(slotAt(run.endTime)) + ", slots of " + data.slot + " s), seed " +
      run.seed + ", fingerprint " + run.fingerprint + "; " + run.ended + ".";
    const w = data.window;
    // The run counts the events taken from its event list; the trace also
    // holds the end-of-simulation interrupts, one per process, which are no
    // events of the list: they are named apart, so that the two counts agree.
    let endInterrupts = 0;
    for (const type of events.type) if (type === END_INTERRUPT) endInterrupts++;
    let note = "This page holds " + short(w.from) + " to " + short(w.to) + " s (" + slotText(slotAt(w.from)) + " to " + slotText(slotAt(w.to)) + "): " + (events.number.length - endInterrupts) +
      " events" + (endInterrupts ? " and " + endInterrupts + " end-of-simulation interrupts" : "") + ", " +
      bars.process.length + " state bars, " + packets.packet.length + " packet record lines; the statistics over the whole run.";
    if (w.cut) {
      note += " It holds at most " + w.budget + " events, so it ends before the run does: for another part, make the page " +
        "with cpchsim view OUT_DIR --window FROM:TO (or cpchsim run --view DIR --view-window FROM:TO).";
    }
    $("page-note").textContent = note;
    $("channel").hidden = queueViews.length === 0;
    const choice = $("trace-process");
    processes.forEach((p, i) => choice.appendChild(el("option", { value: String(i) }, p.name)));
    $("zoom-in").addEventListener("click", () => zoom(0.5));
    $("zoom-out").addEventListener("click", () => zoom(2));
    $("pan-left").addEventListener("click", () => pan(-0.25));
    $("pan-right").addEventListener("click", () => pan(0.25));
    $("whole").addEventListener("click", () => setView(whole.from, whole.to));
    $("help-button").addEventListener("click", () => ($("help").hidden = !$("help").hidden));
    const typed = () => {
      const t0 = Number($("t0").value);
      const t1 = Number($("t1").value);
      if (isFinite(t0) && isFinite(t1) && t1 > t0) setView(t0, t1);
    };
    $("t0").addEventListener("change", typed);
    $("t1").addEventListener("change", typed);
    choice.addEventListener("change", () => {
      filters.process = choice.value;
      selection.bar = null;
      rowsShown = ROWS;
      render();
    });
    $("trace-type").addEventListener("change", () => {
      filters.type = $("trace-type").value;
      rowsShown = ROWS;
      render();
    });
    $("trace-more").addEventListener("click", () => {
      rowsShown += ROWS;
      drawTrace();
    });
    $("packet-number").addEventListener("change", () => {
      const n = Number($("packet-number").value);
      selection.packet = n > 0 ? n : null;
      render();
    });
    $("stat-mode").addEventListener("change", () => {
      stat.mode = $("stat-mode").value;
      render();
    });
    $("channel-interval").addEventListener("change", () => {
      const v = Math.round(Number($("channel-interval").value));
      channelCurve.interval = v > 0 ? v : 0;
      render();
    });
    $("stat-interval").addEventListener("change", () => {
      const v = Number($("stat-interval").value);
      stat.interval = v > 0 ? v : 0;
      render();
    });
    document.addEventListener("keydown", (e) => {
      if (e.target instanceof HTMLInputElement || e.target instanceof HTMLSelectElement || e.ctrlKey || e.metaKey || e.altKey) return;
      const keys = {
        "+": () => zoom(0.5),
        "=": () => zoom(0.5),
        "-": () => zoom(2),
        ArrowLeft: () => pan(-0.25),
        ArrowRight: () => pan(0.25),
        0: () => setView(whole.from, whole.to),
        j: () => stepEvent(1),
        k: () => stepEvent(-1),
        Escape: () => {
          selection.event = selection.packet = selection.bar = null;
          render();
        },
        "?": () => ($("help").hidden = !$("help").hidden),
      };
      if (keys[e.key]) {
        e.preventDefault();
        keys[e.key]();
      }
    });
    window.addEventListener("hashchange", () => {
      readAddress();
      render();
    });
    window.addEventListener("resize", () => render());
    readAddress();
    drawScalars();
    summariseJourneys();
    render();
  }

  setUp();
  // How long the page took to be ready, and the script heap it holds (where
  // the browser tells), for measurements.
  document.body.setAttribute("data-ready-ms", String(Math.round(performance.now())));
  if (performance.memory) document.body.setAttribute("data-heap-bytes", String(performance.memory.usedJSHeapSize));
})();
