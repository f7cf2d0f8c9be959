"""The demo's view of a running agent: what it detected (from its trace), then a summary of every
table after each sampling round, read from /metrics, until Ctrl-C (or once with --once).

  demo_watch.py --url http://127.0.0.1:19610 --trace-dir build/demo/logs [--roles "..."]
                [--once [--jobs "MSEREACH MSEMBXD ..." --jobs-wait 30]]

With --once the summary waits, at most --jobs-wait seconds from the start, until each table of
--jobs has rows, read through /v1/tables/NAME/rows (a sample for the request: the rounds of
/metrics may not have sampled the table since its job delivered); a table still without rows
then is named with the reason in one line. Ctrl-C or a TERM ends it quietly (the demo script says
it stopped); an agent that no longer answers is one line, not a traceback.
"""
import signal
import sys

# Ctrl-C (the demo's whole process group gets it) ends the summary at once and quietly.
signal.signal(signal.SIGINT, lambda *_: sys.exit(0))
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

import argparse  # noqa: E402
import glob  # noqa: E402
import json  # noqa: E402
import os  # noqa: E402
import re  # noqa: E402
import time  # noqa: E402
import urllib.error  # noqa: E402
import urllib.request  # noqa: E402

RELEASES = {"8": "Exchange 2007", "14": "Exchange 2010"}
# What each job table is read from, in the log folder: the job and the file it writes.
JOB_FILES = {
    "MSEREACH": ("the reachability job", ["MailBox_Reachability_Results.log"]),
    "MSEMBXD": ("the mailbox details job", ["MailBox_Details.log"]),
    "MSEPFLDD": ("the public folder job", ["PublicFolderDetails2010.log", "PublicFolderDetails2007.log"]),
    "MSRTOPO": ("the topology job", ["topology_details.log"]),
}
SERIES = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{.*\})? (\S+)$')
TABLE_LABEL = re.compile(r'table="([^"]*)"')


def get(url, timeout=30):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read().decode("utf-8", "replace")


def parse(text):
    """Families in order: name -> [(labels, value)], and HELP texts."""
    families, helps = {}, {}
    for line in text.splitlines():
        if line.startswith("# HELP "):
            name, _, help_text = line[7:].partition(" ")
            helps[name] = help_text
        elif line and not line.startswith("#"):
            m = SERIES.match(line)
            if m:
                families.setdefault(m.group(1), []).append((m.group(2) or "", m.group(3)))
    return families, helps


def per_table(families, name):
    return {TABLE_LABEL.search(l).group(1): v for l, v in families.get(name, []) if TABLE_LABEL.search(l)}


def detected(trace_dir):
    """Release and service pack as the agent's trace reports them."""
    text = ""
    for path in sorted(glob.glob(trace_dir + "/*.log")):
        with open(path, encoding="utf-8", errors="replace") as f:
            text += f.read()
    major = re.findall(r"Exchange Server Major Version: (\d+)", text)
    minor = re.findall(r"Exchange Server Minor Version(?: is)? : ?(\d+)", text)
    release = RELEASES.get(major[-1], "major version " + major[-1]) if major else "not detected"
    sp = ("SP" + minor[-1] if minor[-1] != "0" else "no service pack") if minor else "unknown"
    return release, sp


def table_rows(url, table):
    """(rows, seconds the sample took) of a sample taken for this request; rows is None and the
    second value the reason when the agent answers with an error."""
    start = time.time()
    try:
        body = get("%s/v1/tables/%s/rows" % (url, table))
    except urllib.error.HTTPError as e:  # a table busy with a sample (503), a failed sample (500)
        try:
            why = json.loads(e.read().decode("utf-8", "replace")).get("error", "")
        except ValueError:
            why = ""
        return None, "its rows request answered %d %s" % (e.code, why)
    return json.loads(body).get("rows", []), time.time() - start


def why_no_rows(table, trace_dir, answer):
    """One line: why a job table has no rows yet."""
    if answer:
        return answer
    job, files = JOB_FILES.get(table, ("its sample", []))
    if not files:
        return "its sample (the availability group in the directory) returned no rows"
    present = [f for f in files if os.path.exists(os.path.join(trace_dir, f))]
    if not present:
        return "%s has not written %s yet" % (job, " or ".join(files))
    return "%s wrote %s without records" % (job, present[0])


def wait_for_jobs(url, trace_dir, tables, deadline):
    """table -> (rows, seconds) once each table has rows or the deadline has passed; the tables
    still without rows then, with their reasons."""
    got, answers = {}, {}
    pending = list(tables)
    while pending:
        for t in list(pending):
            rows, took = table_rows(url, t)
            if rows:
                got[t] = (rows, took)
                pending.remove(t)
            else:
                answers[t] = took if rows is None else ""
        if not pending or time.time() > deadline:
            break
        time.sleep(1)
    return got, [(t, why_no_rows(t, trace_dir, answers.get(t, ""))) for t in pending]


def first_values(row):
    """The first three integer fields of a JSON row, as name=value; the sample and row numbers
    of every table are left out, as /metrics leaves them out."""
    shown = ["%s=%s" % (k.lower(), v) for k, v in row.items()
             if isinstance(v, int) and k.lower() not in ("sampleno", "rowno")]
    return shown[:3]


def summary(families, when, direct=None):
    """direct: table -> (rows, seconds) read through /v1/tables/NAME/rows, shown in place of
    the round's figures."""
    direct = direct or {}
    rows = per_table(families, "qmx_table_rows")
    failed = per_table(families, "qmx_table_failed_samples_total")
    duration = per_table(families, "qmx_table_sample_duration_seconds")
    tables = list(failed)  # every registered table, in registration order
    total = sum(len(direct[t][0]) if t in direct else int(v) for t, v in rows.items())
    total += sum(len(r) for t, (r, _) in direct.items() if t not in rows)
    bad = [t for t in tables if t not in rows and t not in direct]
    out = ["", "== sampling round %s: %d tables, %d rows%s ==" % (
        when, len(tables), total, (", %d without a good sample" % len(bad)) if bad else "")]
    out.append("%-10s %5s %7s  %s" % ("table", "rows", "sample", "values of the first row"))
    for t in tables:
        prefix = "qmx_" + t.lower() + "_"
        shown = []
        for name, series in families.items():
            if name.startswith(prefix) and series and len(shown) < 3:
                shown.append("%s=%s" % (name[len(prefix):], series[0][1]))
        took = ("%.2fs" % float(duration[t])) if t in duration else "-"
        count = rows.get(t, "failed" if int(failed.get(t, "0")) else "-")
        if t in direct:
            count, took, shown = len(direct[t][0]), "%.2fs" % direct[t][1], first_values(direct[t][0][0])
        out.append("%-10s %5s %7s  %s" % (t, count, took, " ".join(shown)))
    return "\n".join(out)


def metrics(url, patience):
    """The exposition; retried for `patience` seconds while the agent does not answer."""
    deadline = time.time() + patience
    while True:
        try:
            return parse(get(url + "/metrics"))[0]
        except OSError:
            if time.time() > deadline:
                raise
            time.sleep(0.5)


def progress(families):
    """Per table what moves when a sample ends (the first entry is None before any sample)."""
    keys = ("qmx_table_sample_duration_seconds", "qmx_table_last_success_timestamp_seconds",
            "qmx_table_failed_samples_total", "qmx_table_skipped_rounds_total")
    maps = [per_table(families, k) for k in keys]
    return {t: tuple(m.get(t) for m in maps) for t in maps[2]}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--url", required=True)
    p.add_argument("--trace-dir", required=True)
    p.add_argument("--roles", default="")
    p.add_argument("--interval", type=float, default=30)
    p.add_argument("--once", action="store_true")
    p.add_argument("--jobs", default="", help="tables of the background jobs the demo started")
    p.add_argument("--jobs-wait", type=float, default=30)
    a = p.parse_args()
    jobs_deadline = time.time() + a.jobs_wait

    release, sp = None, None
    before = {}  # progress at the previous summary
    while True:
        # A round is over when every table has ended a sample since the previous summary (or
        # the interval has passed: a table may still be busy).
        deadline = time.time() + max(a.interval, 5)
        while True:
            families = metrics(a.url, 15 if before else 0)
            now = progress(families)
            if now and all(now[t][0] is not None and now[t] != before.get(t) for t in now) \
                    or time.time() > deadline:
                break
            time.sleep(0.5)
        if release is None:
            release, sp = detected(a.trace_dir)
            print("demo: detected  %s, %s; roles: %s" % (release, sp, a.roles or "none"), flush=True)
        direct = {}
        if a.once and a.jobs.split():
            direct, late = wait_for_jobs(a.url, a.trace_dir, a.jobs.split(), jobs_deadline)
            for table, why in late:
                print("demo: %s has no rows %.0f s after the tables were loaded: %s"
                      % (table, a.jobs_wait, why), flush=True)
            families = metrics(a.url, 0)
        print(summary(families, time.strftime("%H:%M:%S"), direct), flush=True)
        if a.once:
            return 0
        before = now


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:  # a Ctrl-C before the handler above was set
        sys.exit(0)
    except (OSError, ValueError) as e:  # URLError is an OSError; ValueError: a reply not JSON
        print("demo: the agent no longer answers as expected (%s)" % getattr(e, "reason", e),
              file=sys.stderr, flush=True)
        sys.exit(1)
