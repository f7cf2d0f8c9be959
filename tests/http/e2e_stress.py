"""The real agent under load: an Exchange 2010 SP1 server (EXMB01 of the test organisation) with
every data source the tests have at once: test services under the Exchange service names, the
test directory (slapd on 127.0.0.9, started and stopped here) with the test drives M: and N:, the
PDH stand-in with store instances, the PowerShell stand-in for the store status script and the
mailbox statistics, and the background jobs (reachability with the test tool, mailbox and public
folder details with the shipped qmxmbstat.exe, topology). The scheduler samples every table each
second while eight clients ask rows of tables 9, 39, 04, 05, 12, 40, 48 and /metrics without a
pause for about a minute.

It passes when the agent still serves at the end, no answer was a 5xx other than a table's own
failed sample, and every row set is whole: the row count and the texts of every answer are those
the table gave while the agent was quiet.

  e2e_stress.py --root SOURCE_DIR --bin AGENT_DIR --standins STANDIN_DIR --service SERVICE_EXE
                --reach-tool QMXEWS_TEST_TOOL [--seconds N]
"""
import argparse
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from agent_run import (Agent, Directory, check, delete_agent_keys, encipher, end_agent, failures, summary,
                       wait_rows, win)

ADDRESS = "127.0.0.9"  # a loopback address no other test's directory uses
SERVER = "EXMB01"
TABLES = ["MSESERVR", "MSERBS", "MSEISPRI", "MSEISPUB", "MSESGRPD", "MSRTOPO", "MSEDAG"]
# What every sampled table must show before the load starts (the fixtures' own figures).
EXPECTED = {
    "MSESERVR": lambda r: len(r) == 1 and r[0]["status"] == 1 and r[0]["mailsrvr"] == "Y",
    "MSERBS": lambda r: len(r) > 10,
    "MSEISPRI": lambda r: [x["mbname"] for x in r] == ["DB01", "DB04", "_Total"],
    "MSEISPUB": lambda r: [x["name"] for x in r] == ["PF01", "_Total"],
    "MSESGRPD": lambda r: [x["sgname"] for x in r] == ["Undefined"],
    "MSRTOPO": lambda r: len(r) == 6,
    "MSEDAG": lambda r: len(r) >= 1 and all(x["dagname"] == "DAG01" for x in r),
}
# The services of a single server with every role (all required for status up).
SERVICES = ["MSExchangeADTopology", "MSExchangeFDS", "MSExchangeEdgeSync", "MSExchangeAntispamUpdate",
            "MSExchangeTransport", "MSExchangeTransportLogSearch", "MSExchangeMailboxAssistants",
            "MSExchangeMailSubmission", "MSExchangeRepl", "MSExchangeSearch", "MSExchangeSA",
            "MSExchangeIS", "W3Svc", "MSExchangePOP3", "MSExchangeMonitoring", "MSExchangeIMAP4",
            "MSExchangeServiceHost"]
def wine(*args, **kw):
    return subprocess.run(["wine"] + list(args), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def reg_text(logs, config, trace, install):
    def q(s):
        return s.replace("\\", "\\\\")
    return "\r\n".join([
        "REGEDIT4", "",
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvel\\QMX\\Ver610\\Primary\\Environment]",
        '"VORTA_SIT_PATH"="%s"' % q(config), '"VORTA_LOG_PATH"="%s"' % q(logs),
        '"JBX_RAS1"="ERROR"', '"JBX_RAS1_LOG"="%s"' % q(trace), "",
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\ExchangeServer\\v14\\Setup]",
        '"MsiProductMajor"=dword:0000000e', '"MsiProductMinor"=dword:00000001',
        '"MsiInstallPath"="%s"' % q(install), '"Services"="C:\\\\Exchange\\\\bin"', "",
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\ExchangeServer\\v14\\MailboxRole]", "",
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\ExchangeServer\\v14\\ClientAccessRole]", "",
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\ExchangeServer\\v14\\HubTransportRole]", "",
        # Table 12 reads storage groups where the 2007 mailbox key is (on 2010 one "Undefined").
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Exchange\\v8.0\\MailboxRole]", "",
        "[HKEY_LOCAL_MACHINE\\Cluster]", "", ""])


def store_list(stores):
    """What the store status script's cmdlets print: one format-list record per store."""
    out = ""
    for cls, name in stores:
        out += ("\r\nObjectClass      : {top, msExchMDB, %s}\r\nStorageGroupName : \r\n"
                "Name             : %s\r\nMounted          : True\r\n" % (cls, name))
    return out + "\r\n"


def snapshot(demo, path):
    """The demo's counters, with the store instances of EXMB01 in place of the demo's stores."""
    own = {"MSExchangeIS Mailbox": ["DB01", "DB04", "_Total"], "MSExchangeIS Public": ["PF01", "_Total"]}
    lines, first = [], {}
    with open(demo, encoding="utf-8-sig") as f:
        for line in f:
            parts = line.rstrip("\r\n").split("\t")
            if len(parts) == 4 and parts[0] in own:
                first.setdefault(parts[0], parts[1])
                if parts[1] == first[parts[0]]:
                    for i, instance in enumerate(own[parts[0]]):
                        lines.append("\t".join([parts[0], instance, parts[2], str(100 * (i + 1))]))
                continue
            lines.append(line.rstrip("\r\n"))
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


class Services:
    """Test services under Exchange names in Wine's service manager, removed again at the end."""

    def __init__(self, exe):
        self.exe, self.names = exe, []

    def install(self, names):
        for name in names:
            wine("sc", "stop", name)
            wine("sc", "delete", name)
            wine("sc", "create", name, "binpath=", '"%s" %s' % (win(self.exe), name), "start=", "demand")
            self.names.append(name)
            wine("sc", "start", name)

    def remove(self):
        for name in self.names:
            wine("sc", "stop", name)
            wine("sc", "delete", name)


def leftovers(work, patience=15):
    """Processes other than the directory that still run from the work folder, once they had
    time to end."""
    deadline, left = time.time() + patience, []
    while time.time() < deadline:
        ps = subprocess.run(["ps", "-eo", "pid=,args="], capture_output=True, text=True).stdout
        left = [l.strip() for l in ps.splitlines()
                if os.path.basename(work) in l and "slapd" not in l and "ps -eo" not in l]
        if not left:
            break
        time.sleep(1)
    return left


def texts(rows, layout):
    """What a row set must keep from sample to sample: its rows' texts, in order."""
    keep = [a["name"] for a in layout["attributes"] if a["type"] in (9, 12) and a["name"] != "timestamp"]
    return [tuple(r.get(k) for k in keep) for r in rows]


class Load:
    """Eight clients asking without a pause; what each answer was."""

    def __init__(self, port, layouts, baseline, seconds):
        self.port, self.layouts, self.baseline = port, layouts, baseline
        self.until = time.time() + seconds
        self.lock = threading.Lock()
        self.answers, self.failed_samples, self.bad = 0, 0, []

    def note_bad(self, what):
        with self.lock:
            if len(self.bad) < 20:
                self.bad.append(what)

    def client(self, index):
        paths = ["/v1/tables/%s/rows" % t for t in TABLES] + ["/metrics"]
        i = index
        while time.time() < self.until:
            path = paths[i % len(paths)]
            i += 1
            try:
                c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
                c.request("GET", path)
                r = c.getresponse()
                status, body = r.status, r.read()
                c.close()
            except OSError as e:
                self.note_bad("%s: no answer (%s)" % (path, e))
                continue
            with self.lock:
                self.answers += 1
            if path == "/metrics":
                if status != 200 or b"qmx_table_rows" not in body:
                    self.note_bad("%s: %d" % (path, status))
                continue
            table = path.split("/")[3]
            text = body.decode("utf-8", "replace")
            if status == 500 and ("sample of %s failed" % table) in text:
                with self.lock:
                    self.failed_samples += 1
                continue
            if status != 200:
                self.note_bad("%s: %d %s" % (path, status, text[:200]))
                continue
            got = texts(json.loads(text)["rows"], self.layouts[table])
            if got != self.baseline[table]:
                self.note_bad("%s: rows %s, not %s" % (path, got[:4], self.baseline[table][:4]))

    def run(self):
        threads = [threading.Thread(target=self.client, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()


def main():
    p = argparse.ArgumentParser()
    for option in ("--root", "--bin", "--standins", "--service", "--reach-tool"):
        p.add_argument(option, required=True)
    p.add_argument("--seconds", type=int, default=60)
    opts = p.parse_args()

    work = tempfile.mkdtemp(prefix="qmx_e2e_stress_")
    logs, config, data = (os.path.join(work, d) for d in ("logs", "config", "standin"))
    install = os.path.join(work, "Exchange Server")
    for d in (logs, config, data, os.path.join(install, "Bin")):
        os.makedirs(d)
    for name in ("ExShell.psc1", "RemoteExchange.ps1"):
        with open(os.path.join(install, "Bin", name), "w") as f:
            f.write("<PSConsoleFile/>\n")
    with open(os.path.join(data, "get-mailboxdatabase.txt"), "w", newline="") as f:
        f.write(store_list([("msExchPrivateMDB", "DB01"), ("msExchPrivateMDB", "DB04")]))
    with open(os.path.join(data, "get-publicfolderdatabase.txt"), "w", newline="") as f:
        f.write(store_list([("msExchPublicMDB", "PF01")]))
    for name in os.listdir(os.path.join(opts.root, "resources", "mbstat_demo")):
        shutil.copy(os.path.join(opts.root, "resources", "mbstat_demo", name), data)
    shutil.copy(os.path.join(opts.bin, "qmxmbstat.exe"), work)
    shutil.copy(opts.reach_tool, os.path.join(work, "qmxews.exe"))
    with open(os.path.join(work, "qmxews_answer.txt"), "w") as f:
        f.write("SentTime: 01/05/2026  10:00:00\nReceivedTime: 01/05/2026  10:00:02\nName: Target\n")
    pdh = os.path.join(work, "snapshot.tsv")
    snapshot(os.path.join(opts.root, "resources", "pdh_snapshot_demo.tsv"), pdh)
    enciphered = encipher(opts.bin, "Stress-2026")
    host = socket.gethostname().split(".")[0]
    with open(os.path.join(config, host[:15] + "_ex.cfg"), "w") as f:
        f.write("SECTION=EXCH\nexchange_interval=30\nexchange_server=%s\nexchange_domain=qmxtest\n"
                "exchange_user=qmxprobe\nexchange_password=%s\nexchange_reach_enable=1\nexchange_reach_interval=1\n"
                "exchange_reach_threshold=30\nexchange_targets=first@qmxtest.local;second@qmxtest.local\n"
                "exchange_mailbox_enable=1\nexchange_mailbox_interval=1\n"
                "exchange_topology_interval=1\n" % (SERVER, enciphered))
    trace = win(logs) + "\\host_qmx_agent_stress-.log"
    reg = os.path.join(work, "stress.reg")
    with open(reg, "w", newline="") as f:
        f.write(reg_text(win(logs), win(config), trace, win(install) + "\\"))

    directory = Directory(opts.root, work, ADDRESS)
    services = Services(opts.service)
    agent = None
    try:
        delete_agent_keys()
        wine("regedit", "/S", win(reg), check=True)
        if not directory.start():
            return summary()
        services.install(SERVICES)
        env = {"QMX_AD_SERVER": ADDRESS, "QMX_AD_BIND": "simple", "QMX_EXCH_DOMAIN": "qmxtest",
               "WINEPATH": win(opts.standins), "QMX_STANDIN_DATA": win(data), "QMX_STANDIN_SERVER": SERVER,
               "QMX_STANDIN_SNAPIN": "Microsoft.Exchange.Management.PowerShell.E2010",
               "QMX_PDH_SNAPSHOT": win(pdh), "PXR_SAMPLE_INTERVAL": "1",
               "VORTA_SIT_PATH": win(config), "VORTA_LOG_PATH": win(logs), "JBX_RAS1_LOG": trace}
        os.chdir(opts.bin)
        agent = Agent(["wine", "qmx_agent.exe", "TEST"], env=env)

        # Quiet first: each table's rows as the fixtures give them.
        _, listing = agent.get_json("/v1/tables")
        layouts = {t["name"]: t for t in listing["tables"]}
        baseline = {}
        for table in TABLES:
            got = wait_rows(agent, table, EXPECTED[table], 120)
            check(EXPECTED[table](got), "%s has the fixtures' rows before the load (got %s)" % (table, got[:6]))
            baseline[table] = texts(got, layouts[table])
        mailboxes = wait_rows(agent, "MSEMBXD", lambda r: len(r) >= 3, 60)
        check(len(mailboxes) >= 3, "the mailbox details job delivers (got %d rows)" % len(mailboxes))
        reach = wait_rows(agent, "MSEREACH", lambda r: len(r) == 2 and r[0]["reachable"] == 1, 60)
        check(len(reach) == 2 and all(r["reachable"] == 1 and r["resptime"] == 200 for r in reach),
              "the reachability job delivers: both targets answer after 2 s (got %s)" % reach)
        if failures:
            return summary()

        load = Load(agent.port, layouts, baseline, opts.seconds)
        load.run()
        check(not load.bad, "under load, every answer is whole and no 5xx but a failed sample: %d answers, "
              "%d failed samples; wrong: %s" % (load.answers, load.failed_samples, load.bad))
        check(load.answers > 100 and load.failed_samples * 10 < load.answers,
              "the clients were answered (%d answers, %d failed samples)" % (load.answers, load.failed_samples))
        status, health = agent.get_json("/healthz")
        check(agent.alive() and status == 200 and health.get("tables") == len(layouts),
              "the agent still serves every table after the load (%s %s)" % (status, health))
        _, metrics = agent.get_json("/v1/tables/MSESERVR/rows")
        check(len(metrics.get("rows", [])) == 1, "and still samples")
    finally:
        end_agent(agent, logs)
        if agent is not None:
            left = leftovers(work)
            check(not left, "no program the agent started is left once it ended: %s" % left)
        services.remove()
        directory.stop()
        delete_agent_keys()
        shutil.rmtree(work, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
