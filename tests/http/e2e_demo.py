"""The demo end to end: scripts/demo.sh runs the real agent (counter service, PDH stand-in from the
test Wine prefix, sample snapshot) on a free port. Two --once runs in a row each show the rows of
the background jobs in their one summary. Then a running demo: the summary appears and repeats each
round; the exposition passes promtool; counter-backed values are the snapshot's, as perfmon would
show them, also through a real Prometheus; every counter-backed attribute's HELP names its counter;
Ctrl-C to its process group stops it in order, also when it was started with Ctrl-C ignored.

  e2e_demo.py --root SOURCE_DIR [--prometheus P --promtool T]
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

from agent_run import check, failures, summary

from agent_run import Prometheus, Served, free_port, wait_rows

HELP_COUNTER = re.compile(r'^Performance object "(.*)", counter "(.*)", unit [^;]+; ')
SERIES = re.compile(r'^([a-z_:][a-z0-9_:]*)(\{.*\})? (\S+)$')
LABEL = re.compile(r'([a-z_][a-z0-9_]*)="((?:[^"\\]|\\.)*)"')
# Tables whose rows come from performance counters (the counter service or the agent's own reader).
COUNTER_SOURCES = ("SOURCE_COUNTER_SERVICE", "SOURCE_OWN_COUNTERS")


def snapshot(path):
    """(object, instance, counter) -> value text, names in lower case as PDH matches them."""
    values = {}
    with open(path, encoding="utf-8-sig") as f:
        for line in f:
            parts = line.rstrip("\r\n").split("\t")
            if line.startswith("#") or len(parts) != 4:
                continue
            values[tuple(p.lower() for p in parts[:3])] = parts[3].strip()
    return values


def counter_tables(catalogue):
    with open(catalogue, encoding="utf-8") as f:
        text = f.read()
    return {m.group(1) for m in re.finditer(r"QMX_TABLE\(\s*\d+,\s*\w+,\s*(\w+),[^\n]*?(\w+),\s*\d+,\s*\d+,$", text, re.M)
            if m.group(2) in COUNTER_SOURCES}


def exposition(text):
    """HELP texts and series: name -> [(labels dict, value)]."""
    helps, series = {}, {}
    for line in text.splitlines():
        if line.startswith("# HELP "):
            name, _, h = line[7:].partition(" ")
            helps[name] = h.replace("\\\\", "\\")
        elif line and not line.startswith("#"):
            m = SERIES.match(line)
            if m:
                labels = dict(LABEL.findall(m.group(2) or ""))
                series.setdefault(m.group(1), []).append((labels, m.group(3)))
    return helps, series


class Demo:
    """One run of scripts/demo.sh in a session (process group) of its own, with its own folder
    (QMX_DEMO_DIR, which every process it starts inherits) and port."""

    def __init__(self, root, work, name, args=(), interval="3", sigint_ignored=False):
        self.port = free_port()
        self.dir = os.path.join(work, name)
        self.out_path = os.path.join(work, name + ".out")
        env = dict(os.environ, PXR_HTTP_ADDRESS="127.0.0.1:%d" % self.port,
                   PXR_SAMPLE_INTERVAL=interval, QMX_DEMO_DIR=self.dir)
        # As from the background of another script: the demo starts with Ctrl-C ignored.
        ignore = (lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)) if sigint_ignored else None
        with open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen(
                ["bash", os.path.join(root, "scripts", "demo.sh"), "--no-build"] + list(args),
                stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env,
                start_new_session=True, preexec_fn=ignore)

    def said(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_said(self, text, count=1, timeout=240):
        deadline = time.time() + timeout
        while time.time() < deadline and self.said().count(text) < count and self.proc.poll() is None:
            time.sleep(0.2)
        return self.said().count(text) >= count

    def left(self, patience=2):
        """Processes of this run still there after `patience` seconds: in its process group, or
        carrying its folder in their environment (the directory server and a Wine server leave the
        group)."""
        deadline = time.time() + patience
        while True:
            found = self.running()
            if not found or time.time() > deadline:
                return found
            time.sleep(0.2)

    def running(self):
        mark = ("QMX_DEMO_DIR=" + self.dir).encode()
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % pid, "rb") as f:
                    stat = f.read().rsplit(b")", 1)[1].split()
                if stat[0] == b"Z":  # ended, not yet reaped by its parent
                    continue
                with open("/proc/%s/environ" % pid, "rb") as f:
                    environ = f.read().split(b"\0")
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmdline = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
            except OSError:
                continue
            if int(stat[2]) == self.proc.pid or mark in environ:
                found.append((int(pid), cmdline))
        return found

    def end(self):
        """Whatever a failed check left running: this run's own processes only."""
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(10)
        for pid, _ in self.running():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def stopped_lines(text):
    return [line for line in text.splitlines() if "stopped" in line.lower()]


def stopped_line(text):
    """The demo's last line, naming what it ended: what it said it had started."""
    ended = ["agent"] + (["directory"] if "demo: no directory" not in text else []) + \
        (["EWS test server"] if "demo: EWS " in text else [])
    names = ended[0] if len(ended) == 1 else ", ".join(ended[:-1]) + " and " + ended[-1]
    return "demo: stopped (%s ended)" % names


def check_interrupt(demo, what):
    """Ctrl-C as a terminal sends it, to the demo's whole process group: it ends within 5 s (a
    generous bound for an orderly stop, which takes about 1 s here), with 0, one line saying it
    stopped, no traceback, and nothing of its own left."""
    t = time.time()
    os.killpg(demo.proc.pid, signal.SIGINT)
    try:
        rc = demo.proc.wait(30)
    except subprocess.TimeoutExpired:
        rc = None
    took = time.time() - t
    text = demo.said()
    check(rc is not None and took <= 5,
          "%s: Ctrl-C to the process group ends the demo within 5 s (took %.1f s)" % (what, took))
    check(rc == 0, "%s: the demo exits with 0 after Ctrl-C (exit %s)" % (what, rc))
    lines = stopped_lines(text)
    check(lines == [stopped_line(text)],
          "%s: exactly one line says the demo stopped (got %s)" % (what, lines))
    check("Traceback" not in text, "%s: no traceback in the demo's output" % what)
    left = demo.left()
    check(not left, "%s: nothing the demo started is left (agent, Wine server, directory, EWS "
          "server, watcher): %s" % (what, left))


# The job tables and their rows in the demo's sample data; MSRTOPO lists the whole topology.
JOB_ROWS = {"MSEREACH": 2, "MSEMBXD": 3, "MSEPFLDD": 2, "MSRTOPO": None, "MSEDAG": 2}


def check_once(demo, what):
    """A --once run: its one summary shows the rows of every job the demo could start."""
    try:
        rc = demo.proc.wait(150)
    except subprocess.TimeoutExpired:
        rc = None
    text = demo.said()
    check(rc == 0, "%s: --once ends by itself with 0 (exit %s)" % (what, rc))
    check(text.count("== sampling round") == 1, "%s: --once prints one summary" % what)
    ews = "demo: EWS " in text
    directory = "demo: no directory" not in text
    check(ews or "MSEREACH stays empty" in text, "%s: the EWS test server started, or the demo says why MSEREACH stays empty" % what)
    expected = [t for t in JOB_ROWS if (t != "MSEREACH" or ews) and (t not in ("MSRTOPO", "MSEDAG") or directory)]
    for table in expected:
        m = re.search(r"^%s +(\d+) " % table, text, re.M)
        got = int(m.group(1)) if m else None
        want = JOB_ROWS[table]
        check(got is not None and (got == want if want else got > 0),
              "%s: the summary shows %s with %s rows (got %s)" % (what, table, want or "its", got))
    check(not re.search(r"has no rows \d+ s after", text), "%s: every job delivered in time" % what)
    check(stopped_lines(text) == [stopped_line(text)] and "Traceback" not in text,
          "%s: one line says it stopped, no traceback" % what)
    left = demo.left()
    check(not left, "%s: nothing the demo started is left: %s" % (what, left))
    if failures:
        sys.stdout.write(text[-4000:])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--prometheus", required=True)
    p.add_argument("--promtool", required=True)
    opts = p.parse_args()

    work = tempfile.mkdtemp(prefix="qmx_demo_")
    runs = []
    try:
        # Two --once runs in a row: the first summary waits for the background jobs, each time.
        for i in (1, 2):
            runs.append(Demo(opts.root, work, "once%d" % i, ["--once"], interval="30"))
            check_once(runs[-1], "--once run %d" % i)

        runs.append(Demo(opts.root, work, "demo"))
        demo = runs[-1]
        port = demo.port
        demo.wait_said("== sampling round", 2)
        text = demo.said()
        check(text.count("== sampling round") >= 2, "the demo's summary appears and repeats each round")
        check("demo: detected  Exchange 2010, SP1; roles: Mailbox ClientAccess HubTransport" in text,
              "the demo prints the release, service pack and roles")
        check(re.search(r"^MSEDB +2 ", text, re.M) is not None, "the summary lists MSEDB with its rows")

        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=30) as r:
            body = r.read()
        lint = subprocess.run([opts.promtool, "check", "metrics"], input=body,
                              capture_output=True, timeout=60)
        check(lint.returncode == 0, "promtool check metrics accepts the agent's exposition %s"
              % (lint.stdout + lint.stderr).decode("utf-8", "replace").strip()[:2000])

        snap = snapshot(os.path.join(opts.root, "resources", "pdh_snapshot_demo.tsv"))
        helps, series = exposition(body.decode("utf-8"))
        want = snap[("msexchange database", "information store", "database cache % hit")]
        got = [v for labels, v in series.get("qmx_msedb_cachehit", [])
               if labels.get("dbname") == "Information Store"]
        check(got and float(got[0]) == float(want),
              "qmx_msedb_cachehit is the snapshot's Database Cache %% Hit %s (got %s)" % (want, got))

        # Every family of a counter-backed table names its counter in HELP, and that counter is one
        # the PDH stand-in serves; other attributes (the agent's own deltas) say what they are.
        tables = counter_tables(os.path.join(opts.root, "tables", "catalogue.def"))
        objects = {(o, c) for (o, _, c) in snap}
        missing, unknown, named = [], [], 0
        for name, h in sorted(helps.items()):
            t = re.match(r"qmx_([a-z0-9]+)_", name)
            if not t or t.group(1).upper() not in tables:
                continue
            m = HELP_COUNTER.match(h)
            if m:
                named += 1
                if (m.group(1).lower(), m.group(2).lower()) not in objects:
                    unknown.append(name)
            elif h.startswith("Table "):
                missing.append(name)
        check(named > 100 and not missing, "HELP names the counter of every counter-backed attribute "
              "(%d do; without: %s)" % (named, missing))
        check(not unknown, "every counter named in HELP is in the snapshot (not: %s)" % unknown)

        with Prometheus(opts.prometheus, "127.0.0.1:%d" % port) as prom:
            expr = 'qmx_msedb_cachehit{job="qmx",dbname="Information Store"}'
            found, last = prom.wait_value(expr)
            check(found is not None and float(found) == float(want),
                  "Prometheus holds %s = %s, the perfmon value (got %s, last answer %s)"
                  % (expr, want, found, last))
            if failures:
                sys.stdout.write(prom.tail())
        # The background jobs with the shipped mail programs: qmxmbstat.exe through the PowerShell
        # stand-in, and qmxews.exe against the test EWS server when the demo could start it.
        served = Served(port)
        mailboxes = wait_rows(served, "MSEMBXD", lambda r: len(r) >= 3, 60)
        check([m["mbxname"] for m in mailboxes] == ["Administrator", "Ann Archer", "Bob Baker"]
              and mailboxes[0]["mbxsize"] == 5320,
              "MSEMBXD holds the demo's mailboxes through qmxmbstat.exe (got %s)" % mailboxes)
        folders = wait_rows(served, "MSEPFLDD", lambda r: len(r) >= 2, 30)
        check(len(folders) == 2, "MSEPFLDD holds the demo's public folders (got %s)" % folders)
        if "demo: EWS " in demo.said():
            reach = wait_rows(served, "MSEREACH", lambda r: len(r) >= 2, 60)
            check([(r["trgeaddrs"], r["reachable"]) for r in reach]
                  == [("target.one@qmxtest.local", 1), ("TARGET.TWO@QMXTEST.LOCAL", 0)]
                  and 350 <= reach[0]["resptime"] <= 500,
                  "MSEREACH: the first target answered in about 4 s through qmxews.exe, the second "
                  "is unknown to the server (got %s)" % reach)
        check(demo.proc.poll() is None, "the demo still runs")
        check_interrupt(demo, "the demo")
        if failures:
            sys.stdout.write(demo.said()[-4000:])

        # Started where Ctrl-C is ignored (the background of another script): Ctrl-C still stops it.
        runs.append(Demo(opts.root, work, "ignoring", interval="30", sigint_ignored=True))
        check(runs[-1].wait_said("== sampling round"), "started with Ctrl-C ignored: the summary appears")
        check_interrupt(runs[-1], "started with Ctrl-C ignored")
        if failures:
            sys.stdout.write(runs[-1].said()[-4000:])
    finally:
        for run in runs:
            run.end()
        shutil.rmtree(work, ignore_errors=True)

    return summary()


if __name__ == "__main__":
    sys.exit(main())
