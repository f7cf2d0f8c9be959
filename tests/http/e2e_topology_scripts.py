"""The real agent end to end on an Exchange 2007 (release 3) server: its own topology thread reads
the test directory (slapd on 127.0.0.6, started and stopped here) and writes "topology_details.log",
which MSRTOPO serves, and offers the servers in /v1/targets, where a real Prometheus configured
with http_sd_configs discovers them; MSMBSCS and MSENLBS come from prepared script outputs through
the PowerShell and cscript stand-ins, first on the agent's search path.

  e2e_topology_scripts.py --root SOURCE_DIR --bin AGENT_DIR --standins STANDIN_DIR --prometheus EXE
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from agent_run import (Agent, Directory, Prometheus, check, delete_agent_keys, end_agent, read, summary,
                       wait_rows, win)

ADDRESS = "127.0.0.6"  # a loopback address no other test's directory uses
# The test organisation's servers with their role texts (the directory's role values 38, 2, 36,
# 6; none and 3 have no text).
TOPOLOGY = {
    ("EXMB01", "qmxtest", "Mailbox Role, Client Access Role, Hub Transport Role"),
    ("EXMB02", "qmxtest", "Mailbox Role"),
    ("EXCAS01", "qmxtest", "Client Access Role, Hub Transport Role"),
    ("EXUM01", "qmxtest", "MailBox Role, Client Access Role"),
    ("EXOLD01", "qmxtest", ""),
    ("EXODD01", "qmxtest", ""),
}
# How each server is reached: EXMB01 by its networkAddress, EXCAS01 by its computer's dNSHostName,
# the others by name and domain.
HOSTS = {"EXMB01": "exmb01.qmxtest.local", "EXMB02": "EXMB02.qmxtest", "EXCAS01": "excas01.qmxtest.local",
         "EXUM01": "EXUM01.qmxtest", "EXOLD01": "EXOLD01.qmxtest", "EXODD01": "EXODD01.qmxtest"}
CLUSTER_OUTPUT = ("\r\nClusteredMailboxServerName : CMS1.corp.example.com\r\n"
                  "State                      : Online\r\n"
                  "OperationalMachines        : {NODE1 <Active, Quorum Owner>, NODE2}\r\n\r\n")
# Two nodes; the last status/name pair is this machine's.
NLB_OUTPUT = "0\r\nfirst\r\n1\r\nsecond.corp.example.com\r\nEnd of file\r\n"
def reg_text(logs, config, trace, install):
    def q(s):
        return s.replace("\\", "\\\\")
    return "\r\n".join([
        "REGEDIT4", "",
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvel\\QMX\\Ver610\\Primary\\Environment]",
        '"VORTA_SIT_PATH"="%s"' % q(config),
        '"VORTA_LOG_PATH"="%s"' % q(logs),
        '"JBX_RAS1"="ERROR (UNIT:qmxactdir ALL) (UNIT:qmxscripts ALL)"',
        '"JBX_RAS1_LOG"="%s"' % q(trace), "",
        # Exchange 2007 with the Mailbox role: release 3.
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Exchange\\Setup]",
        '"MsiProductMajor"=dword:00000008',
        '"MsiInstallPath"="%s"' % q(install), "",
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Exchange\\v8.0\\MailboxRole]", "", ""])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--bin", required=True)
    p.add_argument("--standins", required=True)
    p.add_argument("--prometheus", default="prometheus")
    opts = p.parse_args()

    work = tempfile.mkdtemp(prefix="qmx_e2e_topo_")
    logs, config, data = (os.path.join(work, d) for d in ("logs", "config", "standin"))
    install = os.path.join(work, "Exchange Server")
    for d in (logs, config, data, os.path.join(install, "Bin")):
        os.makedirs(d)
    with open(os.path.join(install, "Bin", "ExShell.psc1"), "w") as f:
        f.write("<PSConsoleFile/>")
    with open(os.path.join(data, "get-clusteredmailboxserverstatus.txt"), "w", newline="") as f:
        f.write(CLUSTER_OUTPUT)
    with open(os.path.join(data, "nlbstatus.txt"), "w", newline="") as f:
        f.write(NLB_OUTPUT)
    host = socket.gethostname().split(".")[0]
    with open(os.path.join(config, host[:15] + "_ex.cfg"), "w") as f:
        f.write("SECTION=EXCH\nexchange_interval=30\nexchange_server=CMS1\nexchange_reach_enable=0\n"
                "exchange_mailbox_enable=0\nexchange_topology_interval=300\n")
    trace = win(logs) + "\\host_qmx_agent_e2e-.log"
    reg = os.path.join(work, "e2e.reg")
    with open(reg, "w", newline="") as f:
        f.write(reg_text(win(logs), win(config), trace, win(install) + "\\"))

    directory = Directory(opts.root, work, ADDRESS)
    agent = None
    try:
        delete_agent_keys()
        subprocess.run(["wine", "regedit", "/S", win(reg)], check=True)
        if not directory.start():
            return 1
        env = {"QMX_AD_SERVER": ADDRESS, "QMX_AD_BIND": "simple", "QMX_EXCH_DOMAIN": "qmxtest",
               "WINEPATH": win(opts.standins), "QMX_STANDIN_DATA": win(data),
               "QMX_STANDIN_SERVER": "CMS1", "PXR_SAMPLE_INTERVAL": "2",
               # Until the registry environment is loaded the trace goes where these say.
               "VORTA_SIT_PATH": win(config), "VORTA_LOG_PATH": win(logs),
               "JBX_RAS1_LOG": trace}
        os.chdir(opts.bin)
        agent = Agent(["wine", "qmx_agent.exe", "TEST"], env=env)

        # 1. The agent's own topology thread writes the file; MSRTOPO serves its servers.
        got = wait_rows(agent, "MSRTOPO", lambda r: len(r) >= len(TOPOLOGY))
        servers = {(r.get("machname"), r.get("domname"), r.get("roles")) for r in got}
        check(servers == TOPOLOGY and len(got) == len(TOPOLOGY),
              "MSRTOPO returns the directory's servers, domain and roles (got %s)" % sorted(servers))
        text = read(os.path.join(logs, "topology_details.log"))
        lines = text.split("\n")
        check(lines[0] == "######  Topology Data - Number of Machines ######'6'" and
              {tuple(l.split(";")) for l in lines[1:] if l} == TOPOLOGY and text.endswith("\n")
              and len(lines) == 8,
              "topology_details.log in the log folder has the header and the six servers:\n%s" % text)

        # 2. The same servers as discovery targets, with this agent's port and their labels.
        want = sorted([{"targets": ["%s:%d" % (HOSTS[name], agent.port)],
                        "labels": {"qmx_roles": roles, "domain": domain}} for name, domain, roles in TOPOLOGY],
                      key=lambda g: g["targets"][0])
        groups, deadline = [], time.time() + 30
        while time.time() < deadline and agent.alive():
            status, groups = agent.get_json("/v1/targets")
            if status == 200 and len(groups) >= len(want):
                break
            time.sleep(0.5)
        check(sorted(groups, key=lambda g: g["targets"][0]) == want,
              "/v1/targets lists every server of the topology (got %s)" % groups)
        with Prometheus(opts.prometheus, sd_url="http://127.0.0.1:%d/v1/targets" % agent.port) as prom:
            found, deadline = [], time.time() + 60
            while time.time() < deadline:
                found = prom.targets()
                if len(found) >= len(want) and all(t.get("health") == "down" for t in found):
                    break
                time.sleep(1)
            seen = sorted((t["labels"].get("instance"), t["labels"].get("qmx_roles"), t["labels"].get("domain"),
                           t["labels"].get("job"), t.get("health")) for t in found)
            # Prometheus drops a label whose value is empty (the servers without a role).
            expected = sorted((g["targets"][0], g["labels"]["qmx_roles"] or None, g["labels"]["domain"], "qmx",
                               "down") for g in want)
            check(seen == expected,
                  "Prometheus discovers the servers through http_sd_configs, down, with their labels (got %s)"
                  % seen)
            if seen != expected:
                sys.stdout.write(prom.tail())

        # 3. Release 3: the clustered mailbox server row from the cluster script's output.
        got = wait_rows(agent, "MSMBSCS", lambda r: len(r) >= 1)
        check(len(got) == 1 and got[0].get("mbxname") == "CMS1" and got[0].get("mbxstate") == "Online"
              and got[0].get("nodes") == "{NODE1 <Active, Quorum Owner>, NODE2}",
              "MSMBSCS returns the clustered server CMS1, Online, its nodes (got %s)" % got)

        # 4. The load-balancing script's output: this node's status and upper-cased short name.
        got = wait_rows(agent, "MSENLBS", lambda r: len(r) >= 1 and r[0].get("machname") != "Undefined")
        check(len(got) == 1 and got[0].get("nlbstatus") == 1 and got[0].get("machname") == "SECOND",
              "MSENLBS returns node status 1 and name SECOND (got %s)" % got)

        calls = read(os.path.join(data, "calls.log"))
        check(("PowerShell|-NoProfile -NonInteractive -PSConsoleFile \"%s\\Bin\\ExShell.psc1\" -Command \". '%s\\clustermbxstatus2007.ps1'\""
               % (win(install), win(logs))) in calls and
              ("cscript|//NoLogo //B \"%s\\nlbStatus.vbs\"" % win(logs)) in calls,
              "the stand-ins ran the agent's cluster and load-balancing scripts:\n%s" % calls)
        check(read(os.path.join(data, "errors.log")) == "",
              "the stand-ins found nothing wrong: %s" % read(os.path.join(data, "errors.log")))
        check(agent.alive(), "the agent still runs")
    finally:
        end_agent(agent, logs)
        directory.stop()
        delete_agent_keys()
        shutil.rmtree(work, ignore_errors=True)

    return summary()


if __name__ == "__main__":
    sys.exit(main())
