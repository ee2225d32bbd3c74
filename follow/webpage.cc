// The web page of the call history: markup, script and style, served by the follower
// itself. The script writes every text from the history with textContent, never as
// markup, so a number or a name of any bytes shows as the text it is.
#include "follow/webpage.h"

// Holds the page as three string constants: markup that loads the script and the style, a script
// that fills it from JSON, and a style keyed to the classes the script sets. They are tied by ids
// and class names, so a rename in one must be made in the others. Including webpage.h matters,
// since a namespace-scope const is private to its file unless declared extern first. The script is
// deferred because it looks up elements as soon as it runs. The six column heads follow the order
// of the cell() calls in showCalls, and the viewBox is 600 wide for 30 days of 20 units.
const char kPageHtml[] = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>ringwatch: calls</title>
<link rel="stylesheet" href="/app.css">
<script src="/app.js" defer></script>
</head>
<body>
<header>
<h1>Calls</h1>
<span id="live" class="waiting">connecting</span>
</header>
<section id="chart-box">
<h2>Calls per day, last 30 days</h2>
<svg id="chart" viewBox="0 0 600 140" role="img" aria-label="calls per day"></svg>
<p class="legend"><span class="key all"></span> calls <span class="key missed"></span> missed</p>
</section>
<form id="filters" autocomplete="off">
<label><input type="checkbox" id="missed"> missed only</label>
<label>number <input type="search" id="number" maxlength="100" placeholder="030*"></label>
<label>day <input type="date" id="day"></label>
<button type="reset" id="clear">all calls</button>
<span class="downloads">download <a id="download-json" href="/calls.json" download="calls.json">JSON</a>
<a id="download-csv" href="/calls.csv" download="calls.csv">CSV</a></span>
</form>
<p id="summary"></p>
<table>
<thead><tr><th>time</th><th>caller</th><th>number</th><th>called</th><th>outcome</th><th>rang</th></tr></thead>
<tbody id="calls"></tbody>
</table>
</body>
</html>
)html";

// refresh() drives everything: load, field changes, chart clicks and server events end there, and
// an event's data is not read. Ten changes during one load only set again, giving one further
// load. query(0) leaves the limit out because 0 is falsy, which keeps the download links
// unlimited. The reset handler waits through setTimeout because reset fires before the fields are
// cleared. showChart needs at least one day, and its floor of 1 avoids dividing by zero. With a
// highest count of 8, 4 calls give a bar 50 high at y 64, and 2 missed one 25 high at y 89, drawn
// over it.
const char kPageScript[] = R"js("use strict";
// The newest calls the page shows; the downloads hold every call that passes the filters.
const LIMIT = 500;
const SVG = "http://www.w3.org/2000/svg";
const $ = (id) => document.getElementById(id);
let busy = false;
let again = false;
let loads = 0;

function query(limit) {
  const p = new URLSearchParams();
  if ($("missed").checked) p.set("missed", "1");
  const number = $("number").value.trim();
  if (number) p.set("number", number);
  if ($("day").value) p.set("day", $("day").value);
  if (limit) p.set("limit", String(limit));
  const text = p.toString();
  return text ? "?" + text : "";
}

async function get(url) {
  const response = await fetch(url, { cache: "no-store" });
  if (!response.ok) throw new Error(url + ": " + response.status + " " + (await response.text()));
  return response.json();
}

function cell(row, text, name) {
  const td = document.createElement("td");
  td.textContent = text;
  td.className = name;
  row.appendChild(td);
}

function caller(call) {
  if (call.name === null) return call.number === "" ? "withheld" : "";
  return call.extension === null ? call.name : call.name + " (ext " + call.extension + ")";
}

// A call without an end rings still, unless it rang so long ago that its end was lost
// (the follower was away longer than the monitor's replay reaches).
const RINGS_AT_MOST_MS = 10 * 60 * 1000;

function outcome(call) {
  if (call.missed) return "missed";
  if (call.outcome !== null) return call.outcome;
  return Date.now() - Date.parse(call.time) > RINGS_AT_MOST_MS ? "no end seen" : "ringing";
}

function showCalls(calls) {
  const rows = document.createDocumentFragment();
  for (const call of calls) {
    const row = document.createElement("tr");
    if (call.missed) row.className = "missed";
    cell(row, call.time.slice(0, 10) + " " + call.time.slice(11, 19), "time");
    cell(row, caller(call), "caller");
    cell(row, call.shown, "number");
    cell(row, call.called, "called");
    cell(row, outcome(call), "outcome");
    cell(row, call.rang_ms === null ? "" : (call.rang_ms / 1000).toFixed(1) + " s", "rang");
    rows.appendChild(row);
  }
  $("calls").replaceChildren(rows);
  $("summary").textContent = calls.length === LIMIT ? "the newest " + LIMIT + " calls"
      : calls.length + (calls.length === 1 ? " call" : " calls");
}

function shape(parent, name, attributes, text) {
  const node = document.createElementNS(SVG, name);
  for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, String(value));
  if (text !== undefined) node.textContent = text;
  parent.appendChild(node);
  return node;
}

function showChart(days) {
  const chart = $("chart");
  chart.replaceChildren();
  const most = Math.max(1, ...days.map((d) => d.calls));
  const width = 20, height = 100, top = 14;
  days.forEach((d, i) => {
    const group = shape(chart, "g", { class: "day", "data-day": d.day, "data-calls": d.calls,
                                      "data-missed": d.missed });
    const all = d.calls * height / most, missed = d.missed * height / most;
    shape(group, "rect", { class: "bar", x: i * width + 2, y: top + height - all, width: width - 4,
                           height: all });
    shape(group, "rect", { class: "bar-missed", x: i * width + 2, y: top + height - missed,
                           width: width - 4, height: missed });
    if (d.calls) shape(group, "text", { class: "count", x: i * width + width / 2,
                                        y: top + height - all - 2 }, String(d.calls));
    shape(group, "title", {}, d.day + ": " + d.calls + " calls, " + d.missed + " missed");
    group.addEventListener("click", () => { $("day").value = d.day; refresh(); });
  });
  shape(chart, "text", { class: "axis", x: 2, y: 134 }, days[0].day);
  shape(chart, "text", { class: "axis end", x: 598, y: 134 }, days[days.length - 1].day);
}

// One reload at a time; changes meanwhile make one more, so a flood costs a few.
async function refresh() {
  if (busy) { again = true; return; }
  busy = true;
  try {
    do {
      again = false;
      const filters = query(0);
      $("download-json").href = "/calls.json" + filters;
      $("download-csv").href = "/calls.csv" + filters;
      const [calls, days] = await Promise.all([get("/calls.json" + query(LIMIT)),
                                               get("/days.json")]);
      showCalls(calls);
      showChart(days);
      if (loads++ === 0) performance.mark("calls-shown");
      document.body.dataset.loads = String(loads);
    } while (again);
  } catch (error) {
    $("summary").textContent = "cannot read the calls: " + error.message;
  } finally {
    busy = false;
  }
}

function listen() {
  const events = new EventSource("/events");
  events.onopen = () => { $("live").textContent = "live"; $("live").className = "on"; };
  events.onerror = () => { $("live").textContent = "reconnecting"; $("live").className = "waiting"; };
  events.onmessage = () => refresh();
}

$("filters").addEventListener("submit", (e) => e.preventDefault());
$("filters").addEventListener("reset", () => setTimeout(refresh));
$("missed").addEventListener("change", refresh);
$("number").addEventListener("input", refresh);
$("day").addEventListener("change", refresh);
refresh();
listen();
)js";

// The two legend keys repeat the fills of .bar and .bar-missed, so each pair of colours must
// change together. Font sizes inside the chart are in viewBox units and scale with it: at the full
// 720px width the factor is 1.2, so 9px shows as 10.8px. The text anchors belong to the script's x
// values: a count is centred on the middle of its 20-unit column, and the last date ends at 598,
// inside the 600 units. Cells use pre-wrap so that runs of spaces and line breaks in a text stay
// visible; td.rang and td.time override it by being more specific.
const char kPageStyle[] =
    R"css(body { font: 15px/1.4 system-ui, sans-serif; margin: 1.5em; color: #222; background: #fff; }
header { display: flex; align-items: baseline; gap: 1em; }
h1 { font-size: 1.5em; margin: 0 0 .5em; }
h2 { font-size: 1em; margin: 0; font-weight: 600; }
#live { font-size: .85em; padding: .1em .5em; border-radius: 1em; }
#live.on { background: #d7f2dc; color: #145a22; }
#live.waiting { background: #eee; color: #555; }
#chart { width: 100%; max-width: 720px; height: auto; display: block; }
#chart .bar { fill: #8fb4dc; }
#chart .bar-missed { fill: #d9534f; }
#chart .day { cursor: pointer; }
#chart .count { font-size: 9px; text-anchor: middle; fill: #333; }
#chart .axis { font-size: 10px; fill: #666; }
#chart .axis.end { text-anchor: end; }
.legend { font-size: .85em; color: #555; margin: .2em 0 1em; }
.key { display: inline-block; width: .8em; height: .8em; margin-left: .6em; }
.key.all { background: #8fb4dc; }
.key.missed { background: #d9534f; }
form { display: flex; flex-wrap: wrap; gap: 1em; align-items: center; margin-bottom: .5em; }
.downloads a { margin-left: .3em; }
table { border-collapse: collapse; width: 100%; max-width: 1100px; }
th, td { text-align: left; padding: .3em .7em; border-bottom: 1px solid #e3e3e3; white-space: pre-wrap; }
th { background: #f5f5f5; font-weight: 600; }
tr.missed td { background: #fdecea; }
tr.missed td.outcome { color: #a3211d; font-weight: 600; }
td.rang, td.time { white-space: nowrap; }
)css";
