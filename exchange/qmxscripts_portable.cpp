// Script text, rewrite decision and output condensing; no operating system.
#include "qmxscripts_portable.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "jbx.h"
#include "qmxtrace.h"

namespace qmx {
namespace {

// BuildScriptText searches for this text only on pre-2007 releases. It must equal the placeholder
// in the first line of kStoreState2003.
const char kTwoThousandThreeServer[] = "xxxxxxxx";

// When the prefix is longer than s, compare sees only the clamped substring and reports a
// difference, so the result is false instead of a read past the end.
bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The cast to unsigned char keeps std::toupper defined for bytes above 0x7F.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Only space, tab, CR and LF count as blank, and a line of blanks alone gives an empty string.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The search resumes after the inserted text, so a replacement containing `what` is not replaced
// again. For example, the server "servername" put into "-server servername" stays as "-server
// servername".
void ReplaceAll(std::string& s, const char* what, const std::string& with) {
  const size_t n = std::strlen(what);
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, n, with);
}

// A "Name : value" line; without the colon the line is not one of the shell's.
bool HasValue(const std::string& line) {
  // A colon anywhere in the line counts, and only lines without one are logged and skipped.
  if (line.find(':') != std::string::npos) return true;
  QMX_ENTRY_NAMED("HasValue");
  QMX_ERROR("Script output line without a colon skipped: %s", line.c_str());
  return false;
}

// The text after the first ":" of a line, trimmed.
std::string ValueOf(const std::string& line) {
  // For example, "State       : Online" gives "Online". Only the first colon splits, so later
  // colons stay in the value.
  size_t colon = line.find(':');
  return colon == std::string::npos ? std::string() : Trim(line.substr(colon + 1));
}

}  // namespace

// A null name finds nothing, and an unknown name gives nullptr after a linear search.
const ScriptEntry* FindScript(const char* name) {
  if (!name) return nullptr;
  for (const ScriptEntry& s : ScriptTable())
    if (std::strcmp(s.name, name) == 0) return &s;
  return nullptr;
}

// The line is "<name> <text>" padded with spaces to kStoredLineWidth, but a longer line is not
// cut. The newline always comes last, so each line of the built script ends padded.
std::string StoredLine(const ScriptEntry& script, const char* text) {
  std::string line = std::string(script.name) + " " + text;
  if (line.size() < kStoredLineWidth) line.append(kStoredLineWidth - line.size(), ' ');
  line += '\n';
  return line;
}

// nlbStatus is VBScript on every release, and the other scripts are VBScript only before 2007.
const char* ScriptExtension(const ScriptEntry& script, int release) {
  return std::strcmp(script.name, "nlbStatus") == 0 || IsPre2007(release) ? ".vbs" : ".ps1";
}

std::string ScriptPath(const ScriptEntry& script, int release, const std::string& directory) {
  return directory + "\\" + script.name + ScriptExtension(script, release);
}

// Only mbxdetails2010 has a fixed output file name; every other script writes "<name>.log".
std::string ScriptOutputPath(const ScriptEntry& script, const std::string& directory) {
  if (std::strcmp(script.name, "mbxdetails2010") == 0) return directory + "\\MailBox_Details.log";
  return directory + "\\" + script.name + ".log";
}

// The directory goes into script text inside double quotes and onto command lines. It is refused
// when empty or when it contains control characters, DEL, either quote, "$" or "`" (which expand
// inside PowerShell double quotes), or "%" (which expands in the command interpreter).
bool IsSafeScriptDirectory(const std::string& directory) {
  if (directory.empty()) return false;
  for (char c : directory) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || std::strchr("\"'$`%", c)) return false;
  }
  return true;
}

// Each array line passes through StoredLine and loses the "<name> " prefix, so it arrives padded
// and ending in a newline. Building stops at the first line starting with kEndOfScript; nothing
// after the marker is written.
std::string BuildScriptText(const ScriptEntry& script, int release, const std::string& server,
                            const std::string& outputPath) {
  const std::string quotedOutput = "\"" + outputPath + "\"";
  const size_t prefix = std::strlen(script.name) + 1;
  std::string text;
  for (const char* const* l = script.lines; *l; ++l) {
    std::string line = StoredLine(script, *l).substr(prefix);
    if (StartsWith(line, kEndOfScript)) break;
    // Only the first placeholder on a line is handled. Everything after it, including the padding
    // and newline, is replaced by the quoted server and a new newline.
    if (IsPre2007(release)) {
      size_t at = line.find(kTwoThousandThreeServer);
      if (at != std::string::npos) line = line.substr(0, at) + "\"" + server + "\"\n";
    } else {
      ReplaceAll(line, "servername", server);
    }
    ReplaceAll(line, "outputfilename", quotedOutput);
    text += line;
  }
  return text;
}

// Decides whether an existing script file must be rewritten for another server. The file is split
// at '\n', and each line is cut to kScriptReadLine and upper-cased. The first line containing the
// keyword decides, and a file without the keyword at all counts as different. For example,
// "-SERVER   MBX1 | ..." yields the word "MBX1", equal to the upper-cased expected server, so no
// rewrite happens.
bool ExistingScriptServerDiffers(const ScriptEntry& script, int release, const std::string& text,
                                 const std::string& server) {
  // Without a keyword, the server cannot be checked and never forces a rewrite.
  if (!script.serverKeyword) return false;
  const std::string keyword = Upper(script.serverKeyword);
  const std::string expected = script.quotedServer ? "\"" + server + "\"" : server;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = Upper(text.substr(start, std::min(end - start, kScriptReadLine)));
    start = end + 1;
    size_t at = line.find(keyword);
    if (at == std::string::npos) continue;
    size_t p = at + keyword.size();
    while (p < line.size() && (IsBlank(line[p]) || line[p] == '=')) ++p;
    size_t q = p;
    while (q < line.size() && !IsBlank(line[q]) && q - p < kServerWordMax) ++q;
    return Upper(expected) != line.substr(p, q - p);
  }
  return true;
}

// The kind depends on the release first, so before 2007 even nlbStatus.vbs output is condensed as
// kLines2003. The path tests are case-sensitive substrings, and any other path, such as the 2007
// and 2010 store scripts, gives kStoreStatus.
OutputKind OutputKindFor(int release, const std::string& scriptPath) {
  if (IsPre2007(release)) return OutputKind::kLines2003;
  if (scriptPath.find("nlbStatus.vbs") != std::string::npos) return OutputKind::kNotCondensed;
  if (scriptPath.find("PublicFolderDetails2010.ps1") != std::string::npos)
    return OutputKind::kPublicFolderCount;
  if (scriptPath.find("mbxdetails2010.ps1") != std::string::npos) return OutputKind::kMailboxCount;
  if (scriptPath.find("clustermbxstatus2007.ps1") != std::string::npos)
    return OutputKind::kClusteredServer;
  return OutputKind::kStoreStatus;
}

OutputCondenser::OutputCondenser(OutputKind kind) : kind_(kind) {}

// Input may arrive in chunks at any boundaries. An unfinished line waits in partial_ until a later
// Feed or Finish. A line longer than kMaxOutputLine is dropped whole: overlong_ discards its
// remaining bytes until the next newline. A carriage return stays in the line until Trim removes
// it. After UTF-16 is detected, all further input is ignored.
void OutputCondenser::Feed(const char* data, size_t size) {
  QMX_ENTRY_NAMED("OutputCondenser::Feed");
  size_t i = 0;
  if (utf16_) return;
  while (i < size) {
    const char* nl = static_cast<const char*>(std::memchr(data + i, '\n', size - i));
    size_t end = nl ? static_cast<size_t>(nl - data) : size;
    if (!overlong_) {
      if (partial_.size() + (end - i) > kMaxOutputLine) {
        overlong_ = true;
        partial_.clear();
      } else {
        partial_.append(data + i, end - i);
      }
    }
    // Without a newline, the tail stays in partial_; Finish reports it and leaves it out.
    if (!nl) break;
    if (overlong_)
      QMX_ERROR("Script output line longer than %d characters skipped", static_cast<int>(kMaxOutputLine));
    else
      Line(std::move(partial_));
    partial_.clear();
    overlong_ = false;
    i = end + 1;
  }
}

void OutputCondenser::Line(std::string line) {
  QMX_ENTRY_NAMED("OutputCondenser::Line");
  if (utf16_) return;
  // A file in UTF-16 (the shell's default encoding) cannot be read as text; decided on the whole
  // first line, so that any chunking of the file decides alike.
  if (lines_ == 0 && (StartsWith(line, "\xFF\xFE") || StartsWith(line, "\xFE\xFF"))) {
    QMX_ERROR("Script output is UTF-16 text and is not read");
    utf16_ = true;
    return;
  }
  // The byte-order mark of a UTF-8 file.
  if (lines_ == 0 && StartsWith(line, "\xEF\xBB\xBF")) line.erase(0, 3);
  // lines_ counts every line after the first-line checks, including skipped ones, so the
  // binary-data message gives the 1-based line number in the file.
  ++lines_;
  if (line.find('\0') != std::string::npos) {
    QMX_ERROR("Script output line %d holds binary data and is skipped", lines_);
    return;
  }
  QMX_DETAIL("Script log file record : %s", line.c_str());
  line = Trim(line);
  // Lines beginning with "#" are the error lines the VBScripts write.
  if (line.empty() || line[0] == '#') return;
  switch (kind_) {
    case OutputKind::kLines2003:
      result_ += line;
      return;
    case OutputKind::kPublicFolderCount:
      if (line.size() > 4 && StartsWith(line, "DatabaseName")) ++count_;
      return;
    case OutputKind::kMailboxCount:
      if (line.size() > 4 && StartsWith(line, "Name")) ++count_;
      return;
    case OutputKind::kClusteredServer:
      // The prefix tests run in order on the trimmed line. For example, "State : Online" adds
      // "State=Online;".
      if (line.size() <= 4 || !HasValue(line)) return;
      if (StartsWith(line, "ClusteredMailboxServerName"))
        result_ += "Mailbox Server Name=" + ValueOf(line) + ";";
      else if (StartsWith(line, "State"))
        result_ += "State=" + ValueOf(line) + ";";
      else if (StartsWith(line, "OperationalMachines"))
        result_ += "OperationalMachines=" + ValueOf(line) + ";";
      return;
    case OutputKind::kStoreStatus:
      if (line.size() > 4 && HasValue(line)) Store(line);
      return;
    case OutputKind::kNotCondensed:
      return;
  }
}

// Pairs the store lines of the format-list output. ObjectClass sets storeClass_ to 1 when it
// contains "Private" (mailbox store) and to 0 otherwise (public store). Name holds the store's
// text as pending, and Mounted appends that text with its status. For example, StorageGroupName
// "SG1", then Name "DB1" after a Private ObjectClass, then Mounted "True" give "Storage
// Group=SG1;Mailbox Store=DB1;Status=0;". A pending store that a new record interrupts is reported
// and dropped.
void OutputCondenser::Store(const std::string& line) {
  QMX_ENTRY_NAMED("OutputCondenser::Store");
  auto dropPending = [&] {
    if (pendingStore_.empty()) return;
    QMX_ERROR("Store without its Mounted line left out: %s", pendingStore_.c_str());
    pendingStore_.clear();
  };
  if (StartsWith(line, "ObjectClass")) {
    dropPending();
    storeClass_ = line.find("Private") != std::string::npos ? 1 : 0;
  } else if (StartsWith(line, "StorageGroupName")) {
    dropPending();
    result_ += "Storage Group=" + ValueOf(line) + ";";
  } else if (StartsWith(line, "Name")) {
    dropPending();
    if (storeClass_ < 0) {
      QMX_ERROR("Store without its ObjectClass line left out: %s", line.c_str());
      return;
    }
    pendingStore_ = (storeClass_ ? "Mailbox Store=" : "Public Store=") + ValueOf(line) + ";";
  } else if (StartsWith(line, "Mounted")) {
    if (pendingStore_.empty()) {
      QMX_ERROR("Mounted line without its store skipped: %s", line.c_str());
      return;
    }
    result_ += pendingStore_;
    // "True" anywhere in the line means mounted (Status=0); any other value gives Status=1.
    result_ += line.find("True") != std::string::npos ? "Status=0;" : "Status=1;";
    pendingStore_.clear();
  }
}

// For the two count kinds, a non-zero count replaces the result with a header line. For example,
// three mailboxes give "######    MailBox Details - Number Mailboxes:'3'". A count of zero leaves
// the result as gathered, which is empty for those kinds.
std::string OutputCondenser::Finish() {
  QMX_ENTRY_NAMED("OutputCondenser::Finish");
  if (!partial_.empty() || overlong_)
    QMX_ERROR("Script output ends inside a line, which is left out (still being written?)");
  partial_.clear();
  overlong_ = false;
  if (!pendingStore_.empty()) {
    QMX_ERROR("Store without its Mounted line left out: %s", pendingStore_.c_str());
    pendingStore_.clear();
  }
  if (count_ > 0) {
    const char* header = kind_ == OutputKind::kPublicFolderCount
                             ? "######    Public Folder Details - Total Public Folders:'"
                             : "######    MailBox Details - Number Mailboxes:'";
    result_ = header + std::to_string(count_) + "'";
  }
  return result_;
}

// A one-shot condenser over text already read whole; it decides exactly as chunked feeding would.
std::string CondenseScriptOutput(OutputKind kind, const std::string& output) {
  OutputCondenser c(kind);
  c.Feed(output.data(), output.size());
  return c.Finish();
}

// Splits the condensed text into at most three parts at ";", and the part at each position is
// searched only for its own key. A missing key leaves that item empty. The server name keeps only
// the text before its first dot. A text of fewer than two characters returns false, with every
// item already cleared.
bool ParseClusteredServerText(const std::string& text, ClusteredServerItems* items) {
  QMX_ENTRY();
  *items = ClusteredServerItems();
  if (text.size() < 2) QMX_RETURN(false);
  std::vector<std::string> parts;
  size_t start = 0;
  // Allowing start to equal the text size keeps an empty last part after a trailing ";".
  while (parts.size() < 3 && start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  struct Item {
    const char* key;
    std::string* out;
  } keys[] = {{"Mailbox Server Name=", &items->name},
              {"State=", &items->state},
              {"OperationalMachines=", &items->nodes}};
  for (size_t i = 0; i < parts.size(); ++i) {
    size_t at = parts[i].find(keys[i].key);
    if (at != std::string::npos) *keys[i].out = parts[i].substr(at + std::strlen(keys[i].key));
  }
  items->name = items->name.substr(0, items->name.find('.'));
  QMX_RETURN(true);
}

// Reads the script's lines, each cut to 79 characters and trimmed, until "End of file". A line of
// 1–9 digits is a status: 0 skips the following line (that node's name), and a non-zero value is
// recorded. Any other line is a name, upper-cased up to its first dot, and the first name after a
// recorded status ends the search. For example, "0", "NODEA", "5", "nodeb.x" give status 5 and
// name "NODEB". Without a non-zero status the name is "Undefined".
NlbNodeStatus ParseNlbOutput(const std::string& text) {
  QMX_ENTRY();
  NlbNodeStatus node;
  bool statusFound = false, skipNext = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = Trim(text.substr(start, std::min<size_t>(end - start, 79)));
    start = end + 1;
    if (line == "End of file") break;
    if (skipNext) {
      skipNext = false;
      continue;
    }
    if (line.empty() || line[0] == '#') continue;  // blank, or an error the script wrote
    bool number = std::all_of(line.begin(), line.end(),
                              [](char c) { return c >= '0' && c <= '9'; }) && line.size() <= 9;
    if (number) {
      int32_t v = static_cast<int32_t>(std::stol(line));
      if (v == 0) {
        skipNext = true;
      } else {
        node.status = v;
        statusFound = true;
      }
      continue;
    }
    node.name = Upper(line.substr(0, line.find('.')));
    if (statusFound) break;
  }
  if (!statusFound) node.name = "Undefined";
  QMX_FLOW("NLB node status %d, name %s", static_cast<int>(node.status), node.name.c_str());
  return node;
}

// Masks every non-empty secret with "XXXXX" before any text is traced. It then splits the text
// into at most maxLines lines: control characters become spaces, trailing spaces are dropped,
// empty lines are skipped without counting, and lines longer than maxLine are cut with "..."
// appended.
std::vector<std::string> ChildErrorLines(const std::string& errors, const std::vector<std::string>& secrets,
                                         bool cutOff, size_t maxLines, size_t maxLine) {
  std::string text = errors;
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    // The search resumes five characters on, the length of "XXXXX", so a mask is never searched
    // again. For example, secret "pw" in "a pw b pw" gives "a XXXXX b XXXXX".
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 5))
      text.replace(at, secret.size(), "XXXXX");
    // A text cut off by its bound may end in the first part of a secret.
    for (size_t n = cutOff ? std::min(secret.size() - 1, text.size()) : 0; n > 0; --n) {
      if (text.compare(text.size() - n, n, secret, 0, n) == 0) {
        text.replace(text.size() - n, n, "XXXXX");
        break;
      }
    }
  }
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size() && lines.size() < maxLines) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // The carriage return of a CRLF line becomes a space here and is then removed with the other
    // trailing spaces.
    for (char& c : line)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (line.empty()) continue;
    if (line.size() > maxLine) line = line.substr(0, maxLine) + "...";
    lines.push_back(line);
  }
  return lines;
}

}  // namespace qmx
