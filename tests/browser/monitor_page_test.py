#!/usr/bin/python3
"""The operator page in a real browser: Debian's chromium, driven over the DevTools protocol,
against the simulator on the demo plant. Checks that every node is shown, values change between
snapshots, an override set from the page reaches its node and shows as forced, a rejected value
shows the monitor's reason, a force from the I/O view reaches the controller side (read back over
UDP), a plot has data, a page of another site can change nothing, and the console stays free
of errors. Then measures the page's script time
per snapshot on plants of 30 and 1,000 nodes.

Usage: monitor_page_test.py SIMULATOR_EXE DEMO_STRUCTURE
       monitor_page_test.py --screenshot PNG --url MONITOR_URL   (the page of a running simulator)
Exit status 0 passed, 1 failed, 77 skipped (chromium cannot run here)."""

import argparse
import base64
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)
    print("ok:", what, flush=True)


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, fn, timeout=15.0, step=0.1):
    end = time.monotonic() + timeout
    while True:
        value = fn()
        if value:
            return value
        if time.monotonic() > end:
            raise Failure("timed out waiting for " + what)
        time.sleep(step)


class Simulator:
    """The simulator on a structure in a folder of its own; stopped by its quit file."""

    def __init__(self, exe, structure_text, root, name, config=None):
        self.dir = os.path.join(root, name)
        os.makedirs(self.dir)
        self.udp = free_port(socket.SOCK_DGRAM)
        self.http = 7777
        exe = os.path.abspath(exe)
        args = [exe, "--port", str(self.udp)]
        if config:  # a plant derived from the controller's INI files in this folder
            for ini in ("base", "parameters", "settings"):
                args += ["--%s-ini" % ini, os.path.join(os.path.abspath(config), ini + ".ini")]
        else:
            with open(os.path.join(self.dir, "structure.hjson"), "w") as f:
                f.write(structure_text)
            args += ["--structure-hjson", "structure.hjson"]
        usage = subprocess.run([exe, "--help"], capture_output=True, text=True).stdout
        if "--monitor-port" in usage:
            self.http = free_port(socket.SOCK_STREAM)
            args += ["--monitor-port", str(self.http)]
        if "--log-file" in usage:
            args += ["--log-file", "simulator.log"]
        self.out = open(os.path.join(self.dir, "simulator.out"), "w")
        self.proc = subprocess.Popen(args, cwd=self.dir, stdout=self.out, stderr=subprocess.STDOUT)
        self.url = "http://127.0.0.1:%d" % self.http
        wait_for("the monitor", lambda: self.get("/simulator") is not None
                 or self.proc.poll() is not None)
        if self.proc.poll() is not None:
            raise Failure("the simulator ended at start: " + open(self.out.name).read()[-600:])

    def get(self, path):
        try:
            with urllib.request.urlopen(self.url + path, timeout=2) as r:
                return r.read().decode()
        except OSError:
            return None

    def node(self, key):
        return json.loads(self.get("/" + key))

    def nodes(self):
        """The node keys of one snapshot of the stream."""
        with urllib.request.urlopen(self.url + "/stream", timeout=5) as r:
            line = r.readline().decode()
            return list(json.loads(line[len("data: "):]).keys())

    def exchange(self, outputs=(), sock=None):
        """One OutPacket2 with the digital outputs `outputs` set; the digital inputs answered.
        Sent from a socket of its own unless `sock` is given: a controller keeps one socket,
        and the simulator forgets a peer whose socket is gone once a repeated reply bounces."""
        digital = bytearray(16)
        for i in outputs:
            digital[i // 8] |= 1 << (i % 8)
        body = bytes([0, 0xAA, 0, 0, 0]) + bytes(digital) + bytes(128)  # sequence, head2, relay, offset, reset
        packet = bytes([0x55]) + body + bytes([sum(body) % 256, 0xCC])
        assert len(packet) == 152
        if sock is None:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                return self.exchange(outputs, s)
        sock.setblocking(False)
        try:
            while True:  # the repeats of earlier replies
                sock.recvfrom(1000)
        except BlockingIOError:
            pass
        sock.settimeout(2)
        sock.sendto(packet, ("127.0.0.1", self.udp))
        reply, _ = sock.recvfrom(1000)
        if len(reply) != 166:
            raise Failure("reply of %d bytes" % len(reply))
        bits = reply[20:36]
        return [bool(bits[i // 8] >> (i % 8) & 1) for i in range(128)]

    def stop(self):
        open(os.path.join(self.dir, "quit"), "w").close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.out.close()


class Browser:
    """Headless chromium with one page, spoken to over the DevTools protocol."""

    def __init__(self, root):
        import websocket  # python3-websocket
        self.profile = os.path.join(root, "profile")
        self.proc = subprocess.Popen(
            [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-extensions", "--remote-debugging-port=0", "--user-data-dir=" + self.profile,
             "--window-size=1400,900", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        wait_for("chromium's DevTools port",
                 lambda: os.path.exists(port_file) and open(port_file).read().count("\n") >= 1
                 or self.proc.poll() is not None, timeout=30)
        if self.proc.poll() is not None:
            raise OSError("chromium ended at start with status %s" % self.proc.returncode)
        port = int(open(port_file).read().split()[0])
        pages = json.load(urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port))
        page = next(p for p in pages if p["type"] == "page")
        self.ws = websocket.create_connection(page["webSocketDebuggerUrl"], timeout=90,
                                              suppress_origin=True)
        self.next_id = 0
        self.errors = []
        for domain in ("Runtime", "Log", "Page", "Performance"):
            self.call(domain + ".enable")

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            msg = json.loads(self.ws.recv())
            if msg.get("id") == self.next_id:
                if "error" in msg:
                    raise Failure("%s: %s" % (method, msg["error"]))
                return msg.get("result", {})
            self.event(msg)

    def event(self, msg):
        method, p = msg.get("method"), msg.get("params", {})
        if method == "Runtime.exceptionThrown":
            self.errors.append(p["exceptionDetails"].get("exception", {}).get("description")
                               or p["exceptionDetails"].get("text"))
        elif method == "Runtime.consoleAPICalled" and p["type"] == "error":
            self.errors.append(" ".join(str(a.get("value", a.get("description"))) for a in p["args"]))
        elif method == "Log.entryAdded" and p["entry"]["level"] == "error":
            self.errors.append(p["entry"]["text"] + " " + p["entry"].get("url", ""))

    def js(self, expression):
        r = self.call("Runtime.evaluate", expression=expression, returnByValue=True,
                      awaitPromise=True)
        if "exceptionDetails" in r:
            raise Failure("script failed: %s: %s" % (expression, r["exceptionDetails"]))
        return r["result"].get("value")

    def open(self, url):
        self.call("Page.navigate", url=url)
        wait_for("the first snapshot on the page",
                 lambda: self.js("window.monitorStats ? monitorStats().snapshots : 0") >= 1)

    def script_seconds(self):
        m = {x["name"]: x["value"] for x in self.call("Performance.getMetrics")["metrics"]}
        return m["ScriptDuration"]

    def close(self):
        try:
            self.ws.close()
        finally:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()


def big_plant(nodes):
    """A plant of `nodes` nodes (with the pseudo-node): silo, bin and scale chains, then
    thermometers; written as JSON, which the structure reader takes as it is."""
    plant = {"Final": {"_type": "Final"}}
    i = 0
    while len(plant) + 3 <= nodes - 1:
        plant["CementSilo%d" % i] = {
            "_type": "Silo", "sig_open": "IORSH_DO_%03d" % (i % 128),
            "sig_is_open": "IORSH_DI_%03d" % (i % 128),
            "sig_is_closed": "IORSH_DI_%03d" % ((i + 64) % 128),
            "sink": "CementBin%d" % i, "speed": 30}
        plant["CementBin%d" % i] = {
            "_type": "Bin", "sig_open": "IORSH_DO_%03d" % ((i + 64) % 128),
            "sig_is_closed": "IORSH_DI_%03d" % ((i + 32) % 128),
            "sink": "Final", "scale": "CementScale%d" % i, "pouring_speed": 100}
        plant["CementScale%d" % i] = {"_type": "Scale", "sig": "IORSH_AI_%02d" % (i % 64),
                                      "range": 2000}
        i += 1
    while len(plant) < nodes - 1:
        plant["Thermometer%d" % len(plant)] = {
            "_type": "Thermometer", "sig": "IORSH_AI_%02d" % (len(plant) % 64),
            "coefficient": 0.1, "_min": 15, "_max": 25, "_randomize": 1}
    return json.dumps(plant, indent=1)


def measure(browser, sim, snapshots=6):
    """Mean script time per snapshot (ms) as the page measures it and as chromium counts it,
    once the first snapshots have built the cards."""
    browser.open(sim.url + "/")
    wait_for("the cards built", lambda: browser.js("monitorStats().snapshots") >= 2, timeout=20)
    wait_for("the schematic drawn", lambda: browser.js("monitorStats().schematic.nodes") > 0, timeout=90)
    start = browser.js("monitorStats()")
    script0 = browser.script_seconds()
    wait_for("%d snapshots" % snapshots,
             lambda: browser.js("monitorStats().snapshots") >= start["snapshots"] + snapshots,
             timeout=snapshots * 1.5 + 10)
    end = browser.js("monitorStats()")
    script1 = browser.script_seconds()
    browser.call("Page.navigate", url="about:blank")  # before the simulator stops
    n = end["snapshots"] - start["snapshots"]
    page_ms = (end["totalMs"] - start["totalMs"]) / n
    chrome_ms = (script1 - script0) * 1000 / n
    sch0, sch1 = start["schematic"], end["schematic"]
    schematic_ms = (sch1["totalMs"] - sch0["totalMs"]) / max(1, sch1["updates"] - sch0["updates"])
    print("  of which parsing %.1f ms, the schematic %.1f ms (%d symbols)"
          % ((end["parseMs"] - start["parseMs"]) / n, schematic_ms, sch1["nodes"]))
    return page_ms, chrome_ms, end["maxMs"], end["cards"]


def schematic_checks(browser, sim, keys):
    """The schematic, the page's first view: every node drawn, a gate the controller opens shown
    open within two snapshots with its command's lamp lit, a click on a symbol opens its card."""
    symbols = "[...document.querySelectorAll('#schematic-canvas g.sym')].map(g => g.dataset.key)"
    drawn = wait_for("the schematic", lambda: browser.js(symbols))
    check(sorted(drawn) == sorted(k for k in keys if k != "simulator"),
          "the schematic draws every node of the plant (%d)" % len(drawn))
    check(browser.js("!document.getElementById('schematic-view').hidden"
                     " && document.getElementById('plant-view').hidden"),
          "the schematic is the first view")
    silo = "document.querySelector('#schematic-canvas g.sym[data-key=AggregateSilo1]')"
    check(not browser.js(silo + ".querySelector('.gate').classList.contains('open')"),
          "AggregateSilo1's gate is drawn closed while the controller does not open it")

    def opened():
        sim.exchange(outputs=[0])  # DO 000: AggregateSilo1 open
        return sim.node("AggregateSilo1")["info"]["d"].get("open", 0) > 0
    wait_for("the silo's gate opening in the plant", opened)
    n = browser.js("monitorStats().snapshots")
    wait_for("the open gate on the schematic", lambda: sim.exchange(outputs=[0]) is not None and browser.js(
        silo + ".querySelector('.gate').classList.contains('open')"))
    seen = browser.js("monitorStats().snapshots") - n
    check(seen <= 2, "a gate opened by the controller shows open within two snapshots (%d)" % seen)
    check(browser.js(silo + ".querySelector('.lamp[data-sig=IORSH_DO_000]').classList.contains('on')"),
          "the open command's lamp is lit from the same snapshot")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as controller:
        wait_for("the controller shown connected", lambda: sim.exchange([0], controller) is not None
                 and browser.js("document.getElementById('controller').textContent") == "controller connected")
    check(True, "the bar shows the controller connected while packets come")
    sim.exchange()  # the command drops again
    wait_for("the controller shown gone", lambda: browser.js(
        "document.getElementById('controller').textContent") == "no controller", timeout=6)
    check("controller gone" in browser.js("document.getElementById('events-toggle').click();"
                                          "document.getElementById('events-log').textContent"),
          "the bar shows the controller gone once packets stop, and logs both")

    set_filter = "(f => { f.value = '%s'; f.dispatchEvent(new Event('input')); })(document.getElementById('filter'))"
    browser.js(set_filter % "DI 014")
    check(browser.js("[...document.querySelectorAll('#schematic-canvas g.sym:not(.dimmed)')]"
                     ".map(g => g.dataset.key).join()") == "AggregateBin1",
          "the filter box dims the symbols that do not match (DI 014: AggregateBin1 alone)")
    browser.js(set_filter % "")
    browser.js("document.querySelector('#schematic-canvas g.sym[data-key=AggregateBin1]')"
               ".dispatchEvent(new MouseEvent('click', {bubbles: true}))")
    wait_for("the card beside the schematic", lambda: browser.js(
        "!!document.querySelector('#schematic-card #node-AggregateBin1')"
        " && !document.getElementById('schematic-side').hidden"))
    check(browser.js("document.querySelector('#schematic-canvas g.sym[data-key=AggregateBin1]')"
                     ".classList.contains('selected')"),
          "clicking a symbol opens its card beside the schematic")


def demo_checks(browser, sim):
    browser.open(sim.url + "/")
    keys = sim.nodes()
    schematic_checks(browser, sim, keys)
    browser.js("document.getElementById('tab-plant').click()")
    shown = browser.js("[...document.querySelectorAll('article.node')].map(e => e.id.slice(5))")
    check(sorted(shown) == sorted(keys), "the page shows every node (%d)" % len(keys))
    check(browser.js("!!document.querySelector('#group-dosing #node-WaterMeter1')"
                     " && !!document.querySelector('#node-WaterMeter1 details.settings')"),
          "a flowmeter stands with the meters, its settings folded")
    classes = json.loads(sim.get("/simulator/classes"))
    check(browser.js("[...document.querySelectorAll('#plant-view section.group')].map(g => g.id).join()")
          == ",".join("group-" + g["id"] for g in classes["groups"])
          and classes["classes"]["Flowmeter"]["group"] == "dosing",
          "the page's groups are those /simulator/classes gives, in its order")
    amount = """[...document.querySelectorAll('#node-AggregateBin1 table.live tr')]
                .find(tr => tr.cells[0].textContent === 'amount').querySelector('.v').textContent"""
    # A card is painted once the browser has told the page it is in view, which a loaded
    # machine may tell late.
    browser.js("document.querySelector('#node-AggregateBin1').scrollIntoView()")
    in_kg = wait_for("the bin's amount painted", lambda: browser.js(amount).endswith(" kg"),
                     timeout=5)
    check(classes["classes"]["Bin"]["units"]["amount"] == "kg"
          and in_kg and "amount" in classes["classes"]["Bin"]["live"],
          "a bin's amount is live and in kg, as /simulator/classes says")

    # Off-screen cards skip their DOM work: look at the moisture probe, which varies its reading.
    # Its values are read once the browser has seen the card come into view (a loaded machine
    # may tell it late), so that only the snapshots' own painting can change them afterwards.
    browser.js("document.getElementById('node-AggregateMoisture1').scrollIntoView()")
    wait_for("the probe's card in view", lambda: browser.js(
        "document.getElementById('node-AggregateMoisture1').card.visible === true"))
    values = "[...document.querySelectorAll('#node-AggregateMoisture1 .v')].map(e => e.textContent).join('|')"
    before = browser.js(values)
    # A random walk can stand still at the shown precision for a snapshot or two: a few seconds.
    wait_for("the probe's values to change", lambda: browser.js(values) != before, timeout=3)
    check(True, "values change between snapshots")

    # An override typed into the card of AggregateBin1.
    browser.js("document.getElementById('node-AggregateBin1').scrollIntoView()")
    browser.js("document.querySelector('#node-AggregateBin1 details.overrides').open = true")
    wait_for("the overrides editor", lambda: browser.js("!!document.querySelector('#node-AggregateBin1 .ovrow')"))
    browser.js("""(() => {
      const row = [...document.querySelectorAll('#node-AggregateBin1 .ovrow')]
          .find(r => r.querySelector('label')?.textContent === 'open');
      row.querySelector('input').value = '0.5';
      row.querySelectorAll('button')[0].click(); })()""")
    wait_for("the override on the node", lambda: sim.node("AggregateBin1")["overrides"].get("open") == 0.5)
    check(True, "an override set from the page reaches the node")
    wait_for("the override shown in place", lambda: browser.js(
        """[...document.querySelectorAll('#node-AggregateBin1 table.live tr')]
           .some(tr => tr.cells[0].textContent === 'open' && tr.querySelector('.v.forced')
                       && tr.querySelector('.real').textContent.startsWith('real'))"""))
    check(browser.js("document.querySelector('#node-AggregateBin1').classList.contains('forced')"),
          "the card is marked and shows the override in place with its real value")
    check(browser.js("document.querySelector('#node-AggregateBin1 .badge').textContent") == "1 override",
          "the card's badge says override, as the banner does")

    browser.js("""(() => {
      const row = [...document.querySelectorAll('#node-AggregateBin1 .ovrow')]
          .find(r => r.querySelector('label')?.textContent.startsWith('open'));
      row.querySelector('input').value = 'x"y';
      row.querySelectorAll('button')[0].click(); })()""")
    reason = wait_for("the rejection's reason", lambda: browser.js(
        "[...document.querySelectorAll('#node-AggregateBin1 .reason')].map(e => e.textContent).join('')"))
    check("double quote" in reason and sim.node("AggregateBin1")["overrides"].get("open") == 0.5,
          "a rejected value shows the reason (%s) and sets nothing" % reason)

    # A ready-made fault from the card: the silo's closed switch never comes, then undone.
    browser.js("document.getElementById('node-AggregateSilo1').scrollIntoView();"
               "document.querySelector('#node-AggregateSilo1 details.faults').open = true")
    fault = """[...document.querySelectorAll('#node-AggregateSilo1 details.faults .fault')]
               .find(r => r.textContent.includes('is_closed (DI 011) never comes')).querySelector('button')"""
    wait_for("the fault menu", lambda: browser.js("!!(%s)" % fault))
    check(sim.exchange()[11], "the silo's closed switch is on before the fault")
    browser.js(fault + ".click()")
    wait_for("the fault at the controller", lambda: not sim.exchange()[11])
    wait_for("the fault's undo button", lambda: browser.js(fault + ".textContent") == "undo")
    browser.js(fault + ".click()")
    wait_for("the fault undone at the controller", lambda: sim.exchange()[11])
    check(True, "a ready-made fault reaches the controller and is undone with one click")

    # A force from the I/O view: the controller reads it in the next reply.
    browser.js("document.getElementById('tab-io').click()")
    wait_for("the I/O table", lambda: browser.js("!!document.querySelector('#io-table tbody tr')"))
    signal, index = "IORSH_DI_102", 102
    was = sim.exchange()[index]
    browser.js("""(() => {
      const tr = [...document.querySelectorAll('#io-table tbody tr')]
          .find(tr => tr.cells[1].textContent === '%s');
      [...tr.querySelectorAll('button')].find(b => b.textContent === '%s').click(); })()"""
               % (signal, "off" if was else "on"))
    wait_for("the forced input in a reply", lambda: sim.exchange()[index] != was)
    check(True, "a force from the I/O view reaches the controller (%s %s -> %s)" % (signal, was, not was))
    wait_for("the force shown in the I/O view", lambda: browser.js(
        "[...document.querySelectorAll('#io-table tr.forced')].some(tr => tr.cells[1].textContent === '%s')" % signal))
    check(True, "the I/O view marks the forced input")
    check(browser.js("document.querySelector('#io-table tbody tr:not([hidden])').cells[1].textContent")
          == signal, "the forced row comes first in the I/O table")
    rate = ("(() => { const dt = [...document.querySelectorAll('#link-panel dt')]"
            ".find(e => e.textContent === 'packets/s'); return dt && dt.nextSibling.textContent; })()")
    wait_for("the link's rate falling to 0 once no packet comes", lambda: browser.js(rate) == "0",
             timeout=6)
    check(True, "the link panel's rate is 0 while the controller is silent")
    browser.js("document.getElementById('tab-plant').click()")

    # A plot of a value that was recorded before it was ticked.
    browser.js("""(() => {
      const box = document.querySelector('#node-AggregateMoisture1 table.live input[type=checkbox]');
      box.click(); })()""")
    points = wait_for("points in the plot", lambda: browser.js("monitorStats().plots.points"))
    check(points >= 3 and browser.js("document.querySelectorAll('#plots canvas').length") > 0,
          "the plot has data from before the value was ticked (%d points)" % points)
    check(browser.js("localStorage.getItem('monitor.plots')").count("AggregateMoisture1") == 1,
          "the plot selection is kept for the next visit")

    # A signal ticked in the I/O view is plotted from its history, and exported with the values.
    browser.js("document.getElementById('tab-io').click()")
    browser.js("""[...document.querySelectorAll('#io-table tbody tr')]
                  .find(tr => tr.cells[1].textContent === 'IORSH_AI_30')
                  .querySelector('input[type=checkbox]').click()""")
    browser.js("document.getElementById('tab-plant').click()")
    csv = wait_for("the signal in the export", lambda: (lambda t: "IORSH_AI_30" in t.split("\n")[0]
                   and t or None)(browser.js("monitorCsv()")))
    head, rows = csv.split("\n")[0].split(","), [r.split(",") for r in csv.strip().split("\n")[1:]]
    col = head.index("IORSH_AI_30")
    check(head[0] == "time" and len(rows) >= 3 and all(r[col] != "" for r in rows[-3:])
          and browser.js("!!document.querySelector('#plots a.csv')"),
          "a signal from the I/O view is plotted with its history and exported as CSV (%d rows)" % len(rows))

    # Clear everything through the button (the confirmation is answered yes).
    browser.js("window.confirm = () => true; document.getElementById('clear-all').click()")
    wait_for("nothing forced", lambda: sim.node("AggregateBin1")["overrides"].get("open") is None
             and not sim.node("simulator")["info"].get("forces"))
    check(True, "clear all ends every override and force")
    log = wait_for("the ends in the event log", lambda: (lambda t: "override AggregateBin1.open ended" in t
                   and t or None)(browser.js("document.getElementById('events-log').textContent")))
    check("override AggregateBin1.open = 0.5" in log and "force IORSH_DI_102" in log,
          "the event log lists the overrides and forces set and ended")


def derived_names_check(exe, config, root):
    """The I/O view of a plant derived from base.ini names each address as the controller does."""
    sim = Simulator(exe, None, root, "derived", config=config)
    try:
        rows = {r["name"]: r for r in json.loads(sim.get("/simulator/io"))["signals"]}
        named = [r for r in rows.values() if r.get("names")]
        check(rows["IORSH_DO_000"].get("names") == ["O_AggregateRequirement"] and len(named) > 20,
              "the I/O view of a derived plant carries the controller's names (%d addresses)"
              % len(named))
    finally:
        sim.stop()


FOREIGN_PAGE = """<!doctype html><html><body>
<img src="{m}/simulator/override/do_not_send/1">
<img src="{m}/simulator/force/IORSH_DI_011/1">
<img src="{m}/AggregateSilo1/override/open/1">
<script>
window.results = [];
for (const path of ["/simulator/override/do_not_send/1", "/AggregateSilo1/override/amount/1"])
  fetch("{m}" + path, {{mode: "no-cors"}}).then(() => results.push(path), () => results.push(path));
fetch("{m}/simulator/io").then(r => r.text()).then(t => results.push("read " + t.length),
                                                  e => results.push("read failed"));
</script></body></html>"""


def foreign_site_check(browser, exe, structure_text, root):
    """A page of another site (127.0.0.2 is another site than 127.0.0.1) sends the monitor
    commands by img and fetch, as an attacker's page opened on the plant machine would: none
    changes the plant."""
    import http.server
    import threading
    sim = Simulator(exe, structure_text, root, "foreign")
    monitor = "http://127.0.0.1:%d" % sim.http
    page = FOREIGN_PAGE.format(m=monitor).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.end_headers()
            self.wfile.write(page)

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.2", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        browser.call("Page.navigate", url="http://127.0.0.2:%d/" % server.server_address[1])
        wait_for("the foreign page's requests", lambda: len(browser.js("window.results || []")) >= 3)
        time.sleep(0.5)  # a pass or two, for anything that got through to show
        sim_node = sim.node("simulator")
        io = json.loads(sim.get("/simulator/io"))
        silo = sim.node("AggregateSilo1")
        try:
            replied = sim.exchange() is not None  # a silenced link leaves the packet unanswered
        except OSError:
            replied = False
        check(replied and sim_node["overrides"].get("do_not_send") is None and not io["do_not_send"],
              "a page of another site cannot silence the link")
        check(not any(s.get("forced") for s in io["signals"]),
              "a page of another site cannot force a signal")
        check(silo["overrides"].get("open") is None and silo["overrides"].get("amount") is None,
              "a page of another site cannot override a node")
    finally:
        server.shutdown()
        browser.call("Page.navigate", url="about:blank")
        # The refused commands show as failed loads in the foreign page's console.
        browser.errors = [e for e in browser.errors if "127.0.0.1:%d" % sim.http not in e
                          and "403" not in e]
        sim.stop()


def forget_stopped_streams(browser):
    """A simulator stopped under the page cuts its stream: the browser logs the cut stream and
    its refused reconnections, which are no fault of the page."""
    browser.errors = [e for e in browser.errors
                      if "ERR_CONNECTION_REFUSED" not in e
                      and not ("ERR_INCOMPLETE_CHUNKED_ENCODING" in e and "/stream" in e)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("simulator", nargs="?")
    ap.add_argument("demo_structure", nargs="?")
    ap.add_argument("--config", help="a controller's INI files, for the derived-plant check")
    ap.add_argument("--screenshot")
    ap.add_argument("--url")
    ap.add_argument("--plot", action="append", help="a value to plot in the screenshot")
    ap.add_argument("--wait", type=float, default=4, help="seconds to wait before the screenshot")
    args = ap.parse_args()
    if not CHROMIUM:
        print("SKIPPED: chromium is not installed (scripts/install-deps installs it)")
        return SKIP
    started = time.monotonic()
    root = tempfile.mkdtemp(prefix="monitor-page-")
    sims, browser = [], None
    try:
        try:
            browser = Browser(root)
        except (OSError, Failure) as e:
            print("SKIPPED: chromium cannot run here:", e)
            return SKIP
        if args.screenshot:
            browser.call("Emulation.setDeviceMetricsOverride", width=1400, height=900,
                         deviceScaleFactor=1, mobile=False)
            browser.open(args.url)
            if args.plot:
                browser.js("localStorage.setItem('monitor.plots', %s)" % json.dumps(json.dumps(args.plot)))
                browser.open(args.url)
            time.sleep(args.wait)
            data = browser.call("Page.captureScreenshot", format="png")["data"]
            with open(args.screenshot, "wb") as f:
                f.write(base64.b64decode(data))
            return 0
        demo = Simulator(args.simulator, open(args.demo_structure).read(), root, "demo")
        sims.append(demo)
        demo_checks(browser, demo)
        # The stream is lost: the values dim (the browser logs the refused reconnections).
        demo.stop()
        sims.remove(demo)
        wait_for("dimmed values", lambda: browser.js("document.body.classList.contains('stale')"))
        check(True, "values dim when the stream is lost")
        browser.call("Page.navigate", url="about:blank")
        forget_stopped_streams(browser)
        foreign_site_check(browser, args.simulator, open(args.demo_structure).read(), root)
        if args.config:
            derived_names_check(args.simulator, args.config, root)
        for n in (30, 1000):
            sim = Simulator(args.simulator, big_plant(n), root, "plant%d" % n)
            sims.append(sim)
            page_ms, chrome_ms, max_ms, cards = measure(browser, sim)
            check(cards == n, "the page shows all %d nodes" % n)
            print("script time per snapshot, %d nodes: %.1f ms (chromium's count %.1f ms; the first, building the cards: %.0f ms)"
                  % (cards, page_ms, chrome_ms, max_ms))
            sim.stop()
            sims.remove(sim)
            forget_stopped_streams(browser)
        check(not browser.errors, "no console errors" + ("" if not browser.errors else ": %s" % browser.errors))
        print("browser test took %.1f s" % (time.monotonic() - started))
        return 0
    except Failure as e:
        print("FAILED:", e)
        if browser and browser.errors:
            print("console errors:", browser.errors)
        return 1
    finally:
        for s in sims:
            s.stop()
        if browser:
            browser.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
