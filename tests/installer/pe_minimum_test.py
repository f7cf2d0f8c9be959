#!/usr/bin/env python3
"""The declared minimum Windows of what is shipped: every program and library in the bin folder
is a 64-bit image whose header names Windows 6.0 (Server 2008) as its subsystem and operating
system version, so that an older system refuses it at once; and the package asks for Windows
Installer 4.5 at most and refuses a system older than 6.0 x64 with a message; its deferred custom
actions run inside the installation script.

usage: pe_minimum_test.py BINDIR PACKAGE.msi"""
import os
import struct
import subprocess
import sys

IMAGE_FILE_MACHINE_AMD64 = 0x8664
PE32_PLUS = 0x20B
failed = []


def check(ok, what):
    print(("ok      " if ok else "FAILED  ") + what)
    if not ok:
        failed.append(what)


# Functions of Windows 7 and later that a MinGW build can pull in when its headers are set for a
# later system; none may be imported by name, or the image fails to load on 6.0 with "entry point
# not found". (Looked up at run time with GetProcAddress they are fine.)
LATER_THAN_6_0 = {
    "GetSystemTimePreciseAsFileTime", "TryAcquireSRWLockExclusive", "TryAcquireSRWLockShared",
    "GetCurrentProcessorNumberEx", "GetLogicalProcessorInformationEx", "GetActiveProcessorCount",
    "GetMaximumProcessorCount", "SetDefaultDllDirectories", "AddDllDirectory", "RemoveDllDirectory",
    "CreateFile2", "WaitOnAddress", "WakeByAddressSingle", "WakeByAddressAll",
    "InitializeSynchronizationBarrier", "EnterSynchronizationBarrier", "SetThreadDescription",
    "GetThreadDescription", "PowerCreateRequest", "K32GetModuleFileNameExA", "K32GetModuleFileNameExW",
    "K32EnumProcesses", "K32EnumProcessModules", "K32GetProcessMemoryInfo", "K32GetModuleBaseNameA",
    "CopyFile2", "GetSystemTimes2", "ResolveLocaleName", "LCIDToLocaleName2",
}


def rva_to_offset(data, sections, rva):
    for va, size, raw, raw_size in sections:
        if va <= rva < va + max(size, raw_size):
            return raw + rva - va
    raise ValueError("RVA %#x outside every section" % rva)


def imports(path):
    """{dll: [function names]} of a PE32+ image's import directory."""
    with open(path, "rb") as f:
        data = f.read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    count, _, _, _, opt_size = struct.unpack_from("<HIIIH", data, pe + 6)
    opt = pe + 24
    import_rva = struct.unpack_from("<I", data, opt + 120)[0]  # data directory 1 of PE32+
    sections = []
    at = opt + opt_size
    for _ in range(count):
        size, va, raw_size, raw = struct.unpack_from("<IIII", data, at + 8)
        sections.append((va, size, raw, raw_size))
        at += 40
    result = {}
    if not import_rva:
        return result
    desc = rva_to_offset(data, sections, import_rva)
    while True:
        lookup, _, _, name_rva, thunks = struct.unpack_from("<IIIII", data, desc)
        if not name_rva:
            break
        name_at = rva_to_offset(data, sections, name_rva)
        dll = data[name_at:data.index(b"\0", name_at)].decode()
        entry = rva_to_offset(data, sections, lookup or thunks)
        names = []
        while True:
            thunk = struct.unpack_from("<Q", data, entry)[0]
            if not thunk:
                break
            if not thunk >> 63:  # by name: hint, then the name
                at = rva_to_offset(data, sections, thunk & 0x7FFFFFFF) + 2
                names.append(data[at:data.index(b"\0", at)].decode())
            entry += 8
        result[dll.lower()] = names
        desc += 20
    return result


def pe_versions(path):
    """(machine, optional header magic, OS version, subsystem version) of a PE image."""
    with open(path, "rb") as f:
        data = f.read(4096)
    if data[:2] != b"MZ":
        raise ValueError("no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    machine = struct.unpack_from("<H", data, pe + 4)[0]
    opt = pe + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    # PE32+ optional header: OS version at 40, image version at 44, subsystem version at 48.
    os_major, os_minor, _, _, sub_major, sub_minor = struct.unpack_from("<6H", data, opt + 40)
    return machine, magic, (os_major, os_minor), (sub_major, sub_minor)


def main():
    bindir, msi = sys.argv[1], sys.argv[2]
    images = sorted(f for f in os.listdir(bindir) if f.lower().endswith((".exe", ".dll")))
    check(any(f == "qmx_agent.exe" for f in images), "the agent is among the shipped images: %s" % images)
    for name in images:
        try:
            machine, magic, os_version, subsystem = pe_versions(os.path.join(bindir, name))
        except (OSError, ValueError, struct.error) as e:
            check(False, "%s: %s" % (name, e))
            continue
        check(machine == IMAGE_FILE_MACHINE_AMD64 and magic == PE32_PLUS, "%s is a 64-bit image" % name)
        check(subsystem == (6, 0), "%s: subsystem version %d.%d, want 6.0" % ((name,) + subsystem))
        check(os_version == (6, 0), "%s: operating system version %d.%d, want 6.0" % ((name,) + os_version))
        try:
            imported = imports(os.path.join(bindir, name))
        except (ValueError, struct.error) as e:
            check(False, "%s: import table: %s" % (name, e))
            continue
        later = sorted("%s!%s" % (dll, f) for dll, fs in imported.items() for f in fs if f in LATER_THAN_6_0)
        check(not later and "kernel32.dll" in imported,
              "%s imports no function of a later Windows (%d functions read): %s"
              % (name, sum(len(fs) for fs in imported.values()), later))

    info = subprocess.run(["msiinfo", "suminfo", msi], capture_output=True, text=True, check=True).stdout
    version = [l.split(":", 1)[1].split()[0] for l in info.splitlines() if l.startswith("Version:")]
    check(len(version) == 1 and version[0].isdigit() and 200 <= int(version[0]) <= 405,
          "the package asks for Windows Installer 4.5 at most (summary Version %s)" % version)
    table = subprocess.run(["msiinfo", "export", msi, "LaunchCondition"], capture_output=True, text=True,
                           check=True).stdout.splitlines()[3:]
    conditions = dict(row.split("\t", 1) for row in table if "\t" in row)
    minimum = [c for c in conditions if "VersionNT64 >= 600" in c]
    check(len(minimum) == 1, "a launch condition asks for VersionNT64 >= 600: %s" % list(conditions))
    if minimum:
        check(minimum[0] in ("VersionNT64 >= 600", "Installed OR VersionNT64 >= 600"),
              "the condition is nothing but the minimum (or an installed product): %s" % minimum[0])
        check("Windows Server 2008 SP2" in conditions[minimum[0]],
              "its message names the minimum: %s" % conditions[minimum[0]])
    # Deferred actions run only inside the installation script; wixl's After/Before can put them
    # outside it, so they are numbered.
    rows = subprocess.run(["msiinfo", "export", msi, "InstallExecuteSequence"], capture_output=True, text=True,
                          check=True).stdout.splitlines()[3:]
    sequence = {r.split("\t")[0]: int(r.split("\t")[2]) for r in rows if r.count("\t") >= 2}
    actions = subprocess.run(["msiinfo", "export", msi, "CustomAction"], capture_output=True, text=True,
                             check=True).stdout.splitlines()[3:]
    deferred = [r.split("\t")[0] for r in actions if r.count("\t") >= 1 and int(r.split("\t")[1]) & 1024]
    check(bool(deferred), "the package has deferred custom actions: %s" % deferred)
    for action in deferred:
        at = sequence.get(action, -1)
        check(sequence["InstallInitialize"] < at < sequence["InstallFinalize"],
              "%s (%d) runs inside the installation script (%d to %d)"
              % (action, at, sequence["InstallInitialize"], sequence["InstallFinalize"]))
    print("%d failed" % len(failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
