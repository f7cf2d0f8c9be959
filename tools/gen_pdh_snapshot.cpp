// Writes the demo counter snapshot for the PDH stand-in from the counter set definitions: every
// performance object and counter they name, with the instances such an object has on one Exchange
// 2010 SP1 server (mailbox databases, no storage groups), and made-up but consistent values:
// a total instance holds the sum of the others (their mean for percentages and latencies), and a
// current or pending count stays below any total. gen_pdh_snapshot [--german] <output.tsv>   (or "-")
//
// With --german the same counters come as a German Windows would name them: every object and
// counter under a German name (a made-up translation, word by word) and a "!name" line that gives
// the English name of each, so that only the English calls of the PDH stand-in find them by their
// English names. Instance names are the server's own and stay as they are.
//
// The values are derived from the names alone, so the output changes only when the definitions do.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "counter_set.h"
#include "counter_set_strings.h"

namespace {

uint32_t Hash(const std::string& s) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

bool Has(const std::string& name, const char* part) {
  std::string a, b(part);
  for (char c : name) a += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (char& c : b) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return a.find(b) != std::string::npos;
}

// Two instance names that such an object has on a mailbox or hub server.
std::vector<std::string> InstancesOf(const std::string& object) {
  static const std::map<std::string, std::vector<std::string>> known = {
      {"Database", {"Information Store", "edgetransport"}},
      {"MSExchange Database", {"Information Store", "edgetransport"}},
      {"Database ==> Instances", {"Information Store/Mailbox Database 0311695863", "Information Store/Mailbox Database 1817405921"}},
      {"MSExchange Database ==> Instances", {"Information Store/Mailbox Database 0311695863", "Information Store/Mailbox Database 1817405921"}},
      {"MSExchangeIS Mailbox", {"Mailbox Database 0311695863", "Mailbox Database 1817405921", "_Total"}},
      {"MSExchangeIS Public", {"Public Folder Database 0524888107", "_Total"}},
      {"SMTP Server", {"SMTP 1", "SMTP 2"}},
      {"MSExchangeMTA Connections", {"Internet Mail Connector", "Routing Group Connector"}},
      {"MSExchangeIS Client", {"Outlook", "OWA"}},
      {"MSExchangeTransport Queues", {"internal", "external", "_total"}},
      {"MSExchangeTransport SmtpReceive", {"Default EXHUB01", "Client EXHUB01"}},
      {"MSExchangeTransport SmtpSend", {"Internet Send Connector", "Intra-Organization SMTP Send Connector"}},
      {"Microsoft Forefront Server Security Scan", {"Realtime", "Manual"}},
  };
  auto it = known.find(object);
  if (it != known.end()) return it->second;
  if (Has(object, "Database") || Has(object, "Mdb") || Has(object, "Active Manager") ||
      Has(object, "Mail Submission") || Has(object, "Shadow Redundancy"))
    return {"Mailbox Database 0311695863", "Mailbox Database 1817405921"};
  if (Has(object, "Forefront")) return {"Mailbox Database 0311695863", "Mailbox Database 1817405921"};
  if (Has(object, "Assistant"))
    return {"msexchangemailboxassistants-Calendar Assistant",
            "msexchangemailboxassistants-Resource Booking Attendant", "msexchangemailboxassistants-Total"};
  return {"msexchangetransport", "store"};  // per-process objects
}

// A value of the kind the counter's name suggests; scaled, it stays well inside its field.
std::string ValueFor(const std::string& object, const std::string& instance, const qmx::CounterField& f) {
  const std::string& counter = f.name;
  uint32_t h = Hash(object + "\t" + instance + "\t" + counter);
  char buf[64];
  if (Has(counter, "Timestamp") && f.size == 8) {
    // A file time in 2012, for the 8-byte time stamp fields.
    snprintf(buf, sizeof buf, "%llu", 129700000000000000ULL + static_cast<unsigned long long>(h) * 1000ULL);
  } else if (Has(counter, "%") || Has(counter, "Percent")) {
    snprintf(buf, sizeof buf, "%u.%02u", 40 + h % 60, (h >> 8) % 100);
  } else if (Has(counter, "/sec") || Has(counter, "per second")) {
    snprintf(buf, sizeof buf, "%u.%02u", h % 250, (h >> 8) % 100);
  } else if (Has(counter, "(MB)")) {
    snprintf(buf, sizeof buf, "%u", 100 + h % 8000);
  } else if (Has(counter, "bytes") || Has(counter, "size") || Has(counter, "memory")) {
    // Bytes when the definition scales them down to kilo- or megabytes, kilobytes otherwise.
    unsigned long long v = (1u + h % 900) * 1048576ULL;
    while (v > 1000 && static_cast<double>(v) * f.scale > 2.0e7) v /= 1024;
    snprintf(buf, sizeof buf, "%llu", v);
  } else if (Has(counter, "latency") || Has(counter, "time") || Has(counter, "msec")) {
    snprintf(buf, sizeof buf, "%u", 5 + h % 400);
  } else if (Has(counter, "total") || Has(counter, "peak")) {
    // Totals since start and peaks: above every current count (those stay below 5000).
    snprintf(buf, sizeof buf, "%u", 100000 + h % 900000);
  } else if (Has(counter, "current") || Has(counter, "pending") || Has(counter, "waiting") ||
             Has(counter, "active") || Has(counter, "outstanding")) {
    snprintf(buf, sizeof buf, "%u", h % 200);
  } else {
    snprintf(buf, sizeof buf, "%u", h % 5000);
  }
  return buf;
}

bool IsTotal(const std::string& instance) {
  std::string lower;
  for (char c : instance) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "_total" || (lower.size() > 6 && lower.compare(lower.size() - 6, 6, "-total") == 0);
}

// A total instance: the sum of the other instances, or their mean where a sum means nothing.
std::string TotalFor(const std::string& object, const std::vector<std::string>& instances,
                     const qmx::CounterField& f) {
  double sum = 0;
  int n = 0;
  bool fraction = false;
  for (const std::string& inst : instances) {
    if (IsTotal(inst)) continue;
    std::string v = ValueFor(object, inst, f);
    fraction = fraction || v.find('.') != std::string::npos;
    sum += std::stod(v);
    ++n;
  }
  const std::string& c = f.name;
  bool mean = Has(c, "%") || Has(c, "percent") || Has(c, "latency") || Has(c, "average") ||
              Has(c, "ratio") || Has(c, "timestamp");
  double v = mean && n > 0 ? sum / n : sum;
  char buf[64];
  if (fraction)
    snprintf(buf, sizeof buf, "%.2f", v);
  else
    snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

// Word for word, longest first; every name must come out different from its English one, so a
// name that none of the words changes gets a German ending. Distinct English words have distinct
// German ones, so two names stay two names.
std::string German(const std::string& english) {
  static const std::pair<const char*, const char*> kWords[] = {
      {"/sec", "/s"},          {"Messages", "Nachrichten"}, {"Message", "Nachricht"},
      {"Database", "Datenbank"}, {"Queue", "Warteschlange"}, {"Total", "Gesamtzahl"},
      {"Size", "Gr\xC3\xB6\xC3\x9F" "e"}, {"Average", "Mittelwert"},  {"Received", "Empfangen"},
      {"Sent", "Gesendet"},    {"Bytes", "Byte"},            {"Requests", "Anforderungen"},
      {"Latency", "Latenz"},   {"Current", "Aktuell"},       {"Number of", "Anzahl"},
      {"Active", "Aktiv"},     {"Connections", "Verbindungen"}, {"Failed", "Fehlgeschlagen"},
      {"Errors", "Fehler"},    {"Time", "Zeit"},            {"Cache", "Zwischenspeicher"},
      {"Store", "Speicher"},   {"Items", "Elemente"},        {"Rate", "Quote"},
  };
  std::string out = english;
  for (const auto& w : kWords) {
    const std::string from = w.first, to = w.second;
    for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size()))
      out.replace(at, from.size(), to);
  }
  if (out == english) out += " [de]";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const bool german = argc == 3 && std::string(argv[1]) == "--german";
  if (argc != 2 && !german) {
    std::fprintf(stderr, "usage: %s [--german] output.tsv|-\n", argv[0]);
    return 2;
  }
  const char* target = argv[argc - 1];
  // PDH matches names without regard to case, so names that differ only in case ("Events Polled",
  // "Events polled") are one name: the first spelling's translation serves them all.
  std::map<std::string, std::string> translated;  // lower-case English -> German
  auto lower = [](const std::string& t) {
    std::string out;
    for (char c : t) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
  };
  auto germanOfName = [&](const std::string& english) {
    return translated.emplace(lower(english), German(english)).first->second;
  };
  auto name = [&](const std::string& english) { return german ? germanOfName(english) : english; };
  std::ostringstream out;
  out << "# SAMPLE DATA for the demo: one Exchange 2010 SP1 server, made-up values, not measured on\n"
      << "# any server.\n"
      << "# Generated by tools/gen_pdh_snapshot.cpp from the counter set definitions; do not edit.\n"
      << "# Counter snapshot of the PDH stand-in: object<TAB>instance<TAB>counter<TAB>value\n";
  if (german)
    out << "# The same server on a German Windows: objects and counters by their German names;\n"
        << "# a line \"!name<TAB>English<TAB>German\" gives the English name of each.\n";
  std::set<std::string> named;  // English names given a "!name" line, lower-case
  std::set<std::string> written;  // object, instance and counter already given
  for (int id : qmx::CounterSetIds()) {
    std::vector<std::string> strings;
    if (!qmx::CounterSetStrings(id, &strings) || strings.size() != 5) {
      std::fprintf(stderr, "%s: definition %d has no strings\n", argv[0], id);
      return 1;
    }
    std::string five[5];
    for (int k = 0; k < 5; ++k) five[k] = strings[k];
    qmx::CounterSetDefinition def;
    std::string error;
    if (!qmx::ParseCounterSet(five, &def, &error)) {
      std::fprintf(stderr, "%s: definition %d: %s\n", argv[0], id, error.c_str());
      return 1;
    }
    std::vector<std::string> instances =
        def.multiInstance() ? InstancesOf(def.object) : std::vector<std::string>{std::string()};
    out << "# " << id << ": " << def.object << "\n";
    if (german) {
      std::vector<std::string> names = {def.object};
      std::map<std::string, std::string> germanOf;  // lower-case German -> English, per object
      for (const qmx::CounterField& f : def.fields) {
        if (f.isInstance()) continue;
        names.push_back(f.name);
        auto [it, added] = germanOf.emplace(lower(germanOfName(f.name)), f.name);
        if (!added && !(it->second.size() == f.name.size() && Has(it->second, f.name.c_str()))) {
          std::fprintf(stderr, "%s: definition %d: \"%s\" and \"%s\" have one German name\n", argv[0], id,
                       it->second.c_str(), f.name.c_str());
          return 1;
        }
      }
      for (const std::string& n : names)
        if (named.insert(lower(n)).second) out << "!name\t" << n << "\t" << germanOfName(n) << "\n";
    }
    for (const std::string& inst : instances)
      for (const qmx::CounterField& f : def.fields) {
        if (f.isInstance()) continue;
        std::string key = def.object + "\t" + inst + "\t" + f.name;
        if (!written.insert(key).second) continue;
        std::string value = IsTotal(inst) ? TotalFor(def.object, instances, f) : ValueFor(def.object, inst, f);
        out << name(def.object) << "\t" << inst << "\t" << name(f.name) << "\t" << value << "\n";
      }
  }
  if (std::string(target) == "-") {
    std::cout << out.str();
    return std::cout ? 0 : 1;
  }
  std::ofstream file(target, std::ios::binary | std::ios::trunc);
  file << out.str();
  return file ? 0 : 1;
}
