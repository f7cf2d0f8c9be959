// The built-in scripts. "servername" and "outputfilename" are placeholders (VBScript on the
// pre-2007 releases: "xxxxxxxx" for the server); each script ends at "# end of script".
#include "qmxscripts_portable.h"

namespace qmx {
namespace {

// Both store state scripts run the same two commands.
const char* const kStoreState[] = {
    R"qmx(get-mailboxdatabase -Server servername -status | ? { $_.Recovery -eq $false } | format-list objectclass, storagegroupname, name, mounted | out-file outputfilename -encoding UTF8 -width 250)qmx",
    R"qmx(get-publicfolderdatabase -Server servername -status | format-list objectclass, storagegroupname, name, mounted | out-file outputfilename -encoding UTF8 -append -width 250)qmx",
    kEndOfScript,
    nullptr,
};

// The clustered server script lists three fields, and the kClusteredServer condenser keeps only
// lines that begin with exactly those names: ClusteredMailboxServerName, State and
// OperationalMachines. Renaming a field in the format-list therefore drops it from the condensed
// text. As in every array here, BuildScriptText reads the lines up to the kEndOfScript marker, and
// the nullptr entry ends the array.
const char* const kClusterStatus[] = {
    R"qmx(Get-ClusteredMailboxServerStatus -identity servername | format-list ClusteredMailboxServerName, State, OperationalMachines | out-file outputfilename -encoding UTF8 -width 250)qmx",
    kEndOfScript,
    nullptr,
};

// The kPublicFolderCount condenser counts each output line beginning with "DatabaseName", so each
// folder's DatabaseName field adds one. The count then replaces the whole result.
// ExistingScriptServerDiffers finds "-server" case-insensitively and compares the word after it,
// so the double blank before it changes nothing.
const char* const kPublicFolderDetails[] = {
    R"qmx(Get-PublicFolderStatistics  -server servername | format-list Name, DatabaseName, ItemCount, TotalItemSize, @{n="LastAccessTime"; e ={$_.LastAccessTime.tostring("1yyMMddHHmmss000")}} | out-file outputfilename -encoding UTF8 -width 250)qmx",
    kEndOfScript,
    nullptr,
};

// ScriptOutputPath sends this script's output to MailBox_Details.log instead of "<name>.log". The
// kMailboxCount condenser counts output lines beginning with "Name", one per mailbox. For the
// server check, only the first line containing "-server" matters, and the word after it here is
// the servername placeholder that BuildScriptText replaces without quotes.
const char* const kMailboxDetails[] = {
    R"qmx(Get-Mailbox -server servername -ResultSize Unlimited | format-list name,@{n="Items"; e = {$MBXstat = Get-MailboxStatistics $_.name ; $MBXstat.itemcount}},@{n="Size(MB)";e = {$MBXstat = Get-MailboxStatistics $_.name; $MBXstat.totalItemsize.value.toMB()}},@{n="LastLogonTime"; e = {$MBXstat = Get-MailboxStatistics $_.name ; $MBXstat.LastLogonTime.tostring("1yyMMddHHmmss000")}},primarysmtpaddress, prohibitsendquota, database,@{n = "MaxSendQuota(DB)"; e = {$MBXdb = Get-Mailboxdatabase $_.database; $MBXdb.ProhibitSendQuota.value.toMB()}} | out-file outputfilename -encoding UTF8 -width 250)qmx",
    kEndOfScript,
    nullptr,
};

// The helpers both VBScripts share follow their main part. The scripts run under cscript in
// batch mode, where nothing is shown: errors go into the output file as lines beginning with "#",
// which the readers of the output skip.
#define QMX_VBS_HELPERS                                                                     \
  "Dim objLog",                                                                              \
      "",                                                                                     \
      "'------------------------------------------------------------------------------",     \
      "' blnOpenFile: opens strFileName for writing (created when missing) in objFile;",     \
      "' later errors are written to it.",                                                   \
      "'------------------------------------------------------------------------------",     \
      "Function blnOpenFile(strFileName, ByRef objFile)",                                     \
      "  Dim objFileSystem",                                                                  \
      "  On Error Resume Next",                                                               \
      "  Set objFileSystem = CreateObject(\"Scripting.FileSystemObject\")",                   \
      "  If blnErrorOccurred(\"Could not create Scripting.FileSystemObject\") Then",          \
      "    blnOpenFile = False",                                                              \
      "    Exit Function",                                                                    \
      "  End If",                                                                             \
      "  Set objFile = objFileSystem.OpenTextFile(strFileName, 2, True)",                     \
      "  If blnErrorOccurred(\"Could not open \" & strFileName) Then",                         \
      "    blnOpenFile = False",                                                              \
      "  Else",                                                                               \
      "    Set objLog = objFile",                                                             \
      "    blnOpenFile = True",                                                               \
      "  End If",                                                                             \
      "End Function",                                                                         \
      "",                                                                                     \
      "'------------------------------------------------------------------------------",     \
      "' blnErrorOccurred: writes a pending error to the output file (when open) and",       \
      "' clears it; True when there was one.",                                               \
      "'------------------------------------------------------------------------------",     \
      "Function blnErrorOccurred(strIn)",                                                     \
      "  Dim strError",                                                                       \
      "  If Err.Number Then",                                                                 \
      "    strError = \"# Error 0x\" & CStr(Hex(Err.Number)) & \": \" & strIn",               \
      "    If Err.Description <> \"\" Then",                                                  \
      "      strError = strError & \": \" & Err.Description",                                 \
      "    End If",                                                                           \
      "    Err.Clear",                                                                        \
      "    LogLine strError",                                                                 \
      "    blnErrorOccurred = True",                                                          \
      "  Else",                                                                               \
      "    blnErrorOccurred = False",                                                         \
      "  End If",                                                                             \
      "End Function",                                                                         \
      "",                                                                                     \
      "'------------------------------------------------------------------------------",     \
      "' LogLine: one line to the output file, when it is open; never fails.",               \
      "'------------------------------------------------------------------------------",     \
      "Sub LogLine(strLine)",                                                                 \
      "  On Error Resume Next",                                                               \
      "  If IsObject(objLog) Then",                                                           \
      "    objLog.WriteLine strLine",                                                         \
      "  End If",                                                                             \
      "  Err.Clear",                                                                          \
      "End Sub",                                                                              \
      "",                                                                                     \
      "'------------------------------------------------------------------------------",     \
      "' WriteLine: writes one line to an open file.",                                       \
      "'------------------------------------------------------------------------------",     \
      "Sub WriteLine(ByRef objFile, strLine)",                                                \
      "  objFile.WriteLine strLine",                                                          \
      "End Sub"

// The load-balancing script takes no server: its table entry has no server keyword, so a change of
// server never causes a rewrite. ScriptExtension makes it ".vbs" on every release.
// "outputfilename" becomes the quoted output path, which gives blnOpenFile a string literal. The
// QMX_VBS_HELPERS lines expand to further array elements. ParseNlbOutput reads the result, since
// the condenser keeps no text for it from 2007 on.
const char* const kNlbStatus[] = {
    "'==============================================================================",
    "' nlbStatus: status code and computer name of every network load balancing",
    "' node of this machine, two lines per node, then \"End of file\".",
    "'==============================================================================",
    "Option Explicit",
    "",
    "Sub nlbscript()",
    "  Dim strComputer, objWMIService, colItems, objItem, objFile",
    "  On Error Resume Next",
    "  Set objWMIService = Nothing",
    "  Set colItems = Nothing",
    "  ' Opened first: the file is written even without nodes, so that no earlier result stays",
    "  ' behind, and it takes the errors.",
    "  If Not blnOpenFile(outputfilename, objFile) Then",
    "    Exit Sub",
    "  End If",
    "  strComputer = \"localhost\"",
    "  Set objWMIService = GetObject(\"winmgmts:\" & \"{impersonationLevel=impersonate}!\\\\\" & strComputer & \"\\\" & \"root\\MicrosoftNLB\")",
    "  If blnErrorOccurred(\"Could not connect to root\\MicrosoftNLB\") Then",
    "    Set objWMIService = Nothing",
    "  End If",
    "  If Not objWMIService Is Nothing Then",
    "    Set colItems = objWMIService.ExecQuery(\"SELECT * FROM MicrosoftNLB_Node\")",
    "    If blnErrorOccurred(\"Query of MicrosoftNLB_Node failed\") Then",
    "      Set colItems = Nothing",
    "    End If",
    "  End If",
    "  If Not colItems Is Nothing Then",
    "    For Each objItem In colItems",
    "      WriteLine objFile, objItem.StatusCode",
    "      WriteLine objFile, objItem.ComputerName",
    "    Next",
    "  End If",
    "  WriteLine objFile, \"End of file\"",
    "  objFile.Close",
    "End Sub",
    "",
    QMX_VBS_HELPERS,
    "",
    "Call nlbscript()",
    kEndOfScript,
    nullptr,
};

// On pre-2007 releases BuildScriptText cuts the first line at "xxxxxxxx" and appends the quoted
// server and a newline, giving strServer="MBX1". Because the entry is marked as quoted,
// ExistingScriptServerDiffers finds STRSERVER, skips the "=" and compares the next word with
// "\"MBX1\"" case-insensitively. The kLines2003 condenser concatenates every line that is not
// blank and not "#", so the single report line becomes the result.
const char* const kStoreState2003[] = {
    "strServer=xxxxxxxx",
    "SGReport strServer",
    "WScript.Quit",
    "",
    "'==============================================================================",
    "' SGReport: storage groups, public and mailbox stores of strServer with their",
    "' status (0 mounted, 1 not mounted), written as one line:",
    "'   Storage Group=<name>;Public Store=<name>;Status=<n>;Mailbox Store=<name>;...",
    "'==============================================================================",
    "Sub SGReport(strServer)",
    "  Dim objServer, objGroup, varGroup, varStore, strGroup, strReport, objFile",
    "  On Error Resume Next",
    "  strReport = \"\"",
    "  ' Opened first, so that it takes the errors.",
    "  If Not blnOpenFile(outputfilename, objFile) Then",
    "    Exit Sub",
    "  End If",
    "  Set objServer = CreateObject(\"CDOEXM.ExchangeServer\")",
    "  If blnErrorOccurred(\"Could not create CDOEXM.ExchangeServer\") Then",
    "    objFile.Close",
    "    Exit Sub",
    "  End If",
    "  objServer.DataSource.Open strServer",
    "  If blnErrorOccurred(\"Could not open server \" & strServer) Then",
    "    objFile.Close",
    "    Exit Sub",
    "  End If",
    "  Set objGroup = CreateObject(\"CDOEXM.StorageGroup\")",
    "  For Each varGroup In objServer.StorageGroups",
    "    strGroup = \"\"",
    "    objGroup.DataSource.Open varGroup",
    "    If Not blnErrorOccurred(\"Could not open storage group \" & varGroup) Then",
    "      strGroup = objGroup.Name",
    "    End If",
    "    If strGroup <> \"\" Then",
    "      strReport = strReport & \"Storage Group=\" & strGroup & \";\"",
    "      For Each varStore In objGroup.PublicStoreDBs",
    "        strReport = strReport & strStoreItem(\"CDOEXM.PublicStoreDB\", \"Public Store=\", varStore)",
    "      Next",
    "      For Each varStore In objGroup.MailboxStoreDBs",
    "        strReport = strReport & strStoreItem(\"CDOEXM.MailboxStoreDB\", \"Mailbox Store=\", varStore)",
    "      Next",
    "    End If",
    "  Next",
    "  WriteLine objFile, strReport",
    "  objFile.Close",
    "End Sub",
    "",
    "'------------------------------------------------------------------------------",
    "' strStoreItem: \"<key><name>;Status=<n>;\" of one store; Status=1 when the store",
    "' cannot be opened (its name is then the last part of its URL).",
    "'------------------------------------------------------------------------------",
    "Function strStoreItem(strClass, strKey, varStore)",
    "  Dim objStore, strName, intStatus, intCut",
    "  On Error Resume Next",
    "  Set objStore = CreateObject(strClass)",
    "  objStore.DataSource.Open varStore",
    "  If blnErrorOccurred(\"Could not open store \" & varStore) Then",
    "    strName = CStr(varStore)",
    "    intCut = InStr(strName, \",\")",
    "    If intCut > 0 Then",
    "      strName = Left(strName, intCut - 1)",
    "    End If",
    "    If UCase(Left(strName, 3)) = \"CN=\" Then",
    "      strName = Mid(strName, 4)",
    "    End If",
    "    intStatus = 1",
    "  Else",
    "    strName = objStore.Name",
    "    intStatus = objStore.Status",
    "  End If",
    "  strStoreItem = strKey & strName & \";\" & \"Status=\" & intStatus & \";\"",
    "End Function",
    "",
    QMX_VBS_HELPERS,
    kEndOfScript,
    nullptr,
};

#undef QMX_VBS_HELPERS

}  // namespace

// The function-local static is built on the first call (initialisation that C++11 makes
// thread-safe) and lives for the rest of the program, so the pointers FindScript returns into it
// never dangle. FindScript matches names exactly and case-sensitively. ScriptExtension,
// ScriptOutputPath and OutputKindFor also test these exact names or "<name>.<ext>" substrings of
// paths, so renaming an entry requires changing them too.
const std::vector<ScriptEntry>& ScriptTable() {
  // The fourth value is the word ExistingScriptServerDiffers searches for, and the fifth says
  // whether the server is written in double quotes. Both the 2007 and 2010 store entries share
  // kStoreState and so produce the same script text. nlbStatus has no keyword and is never
  // rewritten for another server.
  static const std::vector<ScriptEntry> table = {
      {"mbxstorestate2003", ScriptKind::kVBScript, kStoreState2003, "strServer", true},
      {"mbxstorestate2007", ScriptKind::kPowerShell, kStoreState, "-server", false},
      {"mbxstorestate2010", ScriptKind::kPowerShell, kStoreState, "-server", false},
      {"clustermbxstatus2007", ScriptKind::kPowerShell, kClusterStatus, "-identity", false},
      {"nlbStatus", ScriptKind::kVBScript, kNlbStatus, nullptr, false},
      {"mbxdetails2010", ScriptKind::kPowerShell, kMailboxDetails, "-server", false},
      {"PublicFolderDetails2010", ScriptKind::kPowerShell, kPublicFolderDetails, "-server", false},
  };
  // A reference to the static table is returned, not a copy.
  return table;
}

}  // namespace qmx
