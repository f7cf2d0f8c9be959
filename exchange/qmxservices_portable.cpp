// The Exchange service lists, codes and decisions that need no operating system.
#include "qmxservices_portable.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>
#include <cstring>
#include <set>

#include "qmxcommon.h"
#include "qmxtrace.h"

namespace qmx {

namespace {

constexpr ServiceFamily PRE2007 = ServiceFamily::PRE2007;
constexpr ServiceFamily CURRENT = ServiceFamily::CURRENT;

// Each QMX_SERVICE line of qmxservices.def becomes one ServiceInfo here, in file order.
const ServiceInfo kServices[] = {
#define QMX_SERVICE(family, name, state, walk, detail, display, roleClass, required) \
  {family, name, state, walk, detail, display, roleClass, required},
#include "qmxservices.def"
#undef QMX_SERVICE
};

// A length mismatch fails before any character is compared. The unsigned char cast keeps tolower
// defined for characters above 127.
bool EqualNoCase(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The role texts of the server status and the services each needs.
struct RoleNeed {
  const char* role;
  uint32_t need;
};
const RoleNeed kRoleNeeds[] = {
    {"MailBoxRole", NEED_MAILBOX},        {"ClientAccessRole", NEED_CAS},
    {"HubTransportRole", NEED_HUB},       {"UnifiedMessagingRole", NEED_UM},
    {"EdgeTransportRole", NEED_EDGE},     {"SingleServer", NEED_SINGLE},
};

// A null role or an unknown role gives 0. On 2007 and later, with no configured list, no service
// is then required and the server counts as up unless queries fail.
uint32_t NeedOfRole(const char* role) {
  for (const RoleNeed& r : kRoleNeeds)
    if (role && std::strcmp(role, r.role) == 0) return r.need;
  return 0;
}

// Role classes of the role-based services rows: blank-separated places, each filled by the first
// installed role of its "|"-separated alternatives. M Mailbox, C Client Access, H Hub Transport,
// U Unified Messaging, E Edge Transport.
const char* const kRoleClasses[] = {
    "M C H U", "E", "H", "C U", "H|E", "C", "M", "M C H U E", "M C", "U", "M H|E", "C H",
};

struct RowRole {
  char letter;
  uint32_t flag;
  const char* text;
};
// RowRolesOfClass matches each letter of a class string against this table. Every letter matches
// at most one row.
const RowRole kRowRoles[] = {
    {'M', kRoleMailbox, "Mailbox"},
    {'C', kRoleClientAccess, "Client Access"},
    {'H', kRoleHubTransport, "Hub Transport"},
    {'U', kRoleUnifiedMessaging, "Unified Messaging"},
    {'E', kRoleEdgeTransport, "Edge Transport"},
};

}  // namespace

bool FamilyOfRelease(int release, ServiceFamily* family) {
  if (release == kExchange2003 || release == kExchangePre2007) {
    *family = PRE2007;
    return true;
  }
  if (release == kExchange2007 || release == kExchange2010) {
    *family = CURRENT;
    return true;
  }
  return false;
}

// Unlike FamilyOfRelease, any unknown release falls to CURRENT here, so the services table always
// has a list.
ServiceFamily DetailFamily(int release) {
  return release == kExchange2003 || release == kExchangePre2007 ? PRE2007 : CURRENT;
}

// The six lists are built once and indexed by family*3+list. This relies on PRE2007, CURRENT being
// 0, 1 and STATE, WALK, DETAIL being 0 to 2. Each list holds the services of its family whose
// position in that list is not -1, sorted by that position. Example: CURRENT with DETAIL is slot
// 5.
const std::vector<const ServiceInfo*>& Services(ServiceFamily family, ServiceList list) {
  static const auto lists = [] {
    std::array<std::vector<const ServiceInfo*>, 6> out;
    for (int f = 0; f < 2; ++f) {
      for (int l = 0; l < 3; ++l) {
        std::vector<const ServiceInfo*>& v = out[static_cast<size_t>(f * 3 + l)];
        auto position = [l](const ServiceInfo* s) {
          return l == 0 ? s->state : l == 1 ? s->walk : s->detail;
        };
        for (const ServiceInfo& s : kServices)
          if (static_cast<int>(s.family) == f && position(&s) >= 0) v.push_back(&s);
        // std::sort is not stable. Two services with the same position would come out in an
        // unspecified order.
        std::sort(v.begin(), v.end(), [&](const ServiceInfo* a, const ServiceInfo* b) {
          return position(a) < position(b);
        });
      }
    }
    return out;
  }();
  return lists[static_cast<size_t>(static_cast<int>(family) * 3 + static_cast<int>(list))];
}

// Case-sensitive linear search. The result indexes the STATE list of the family.
int StateIndex(ServiceFamily family, const char* name) {
  const auto& list = Services(family, ServiceList::STATE);
  for (size_t i = 0; i < list.size(); ++i)
    if (std::strcmp(list[i]->name, name) == 0) return static_cast<int>(i);
  return -1;
}

// kCodes is indexed by the state itself, so row 0 is never read. Example: state 3 (stop pending)
// gives srvcstate 2 and srvcstatus 6. State 6 gives the same srvcstate as 7. A state outside 1 to
// 7 keeps srvcstate 0 and srvcstatus 3 from kServiceNotQueried. startmode is always overwritten,
// and boot and system start types (0, 1) give -1.
ServiceCodes CodesOfService(uint32_t currentState, uint32_t startType) {
  // srvcstate and srvcstatus by state 1 to 7; a pause pending counts as paused already.
  static const int kCodes[8][2] = {{0, 3}, {0, 0}, {1, 5}, {2, 6}, {3, 0}, {4, 5}, {6, 6}, {6, 0}};
  ServiceCodes c = kServiceNotQueried;
  if (currentState >= 1 && currentState <= 7) {
    c.srvcstate = kCodes[currentState][0];
    c.srvcstatus = kCodes[currentState][1];
  }
  switch (startType) {
    case 2: c.startmode = 1; break;  // automatic
    case 3: c.startmode = 2; break;  // on demand
    case 4: c.startmode = 3; break;  // disabled
    default: c.startmode = -1; break;
  }
  return c;
}

int32_t StoredState(uint32_t currentState) {
  return currentState >= 1 && currentState <= 7 ? static_cast<int32_t>(currentState) : 0;
}

// Example: with 8 state words, state 4 gives 9005. State 8 or higher, and a count of 0 from a
// missing word, give 9001.
int StateWordId(uint32_t currentState, int stateWords) {
  // 9001 "Unknown", then the seven states in their order.
  return stateWords > 0 && currentState >= 1 && currentState < static_cast<uint32_t>(stateWords)
             ? 9001 + static_cast<int>(currentState)
             : 9001;
}

// Example: with 5 start words, type 2 gives 9012 and type 7 gives 9015, the "Unknown" after the
// five. A negative count is clamped to 0, so every type then gives 9010.
int StartWordId(uint32_t startType, int startWords) {
  // Boot, System, Automatic, Manual, Disabled; then "Unknown".
  if (startWords < 0) startWords = 0;
  return startType < static_cast<uint32_t>(startWords) ? 9010 + static_cast<int>(startType)
                                                       : 9010 + startWords;
}

// Example: "A=1 B=1" gives "A" and "B". Runs of separators make no empty tokens.
std::vector<std::string> ConfiguredServiceTokens(const std::string& configured) {
  std::vector<std::string> tokens;
  std::string token;
  for (char c : configured) {
    if (c == ' ' || c == '=' || c == '1') {
      if (!token.empty()) tokens.push_back(token);
      token.clear();
    } else {
      token += c;
    }
  }
  if (!token.empty()) tokens.push_back(token);
  return tokens;
}

namespace {

// Manual (3) and Disabled (4) services wait for someone to start them; every other start type
// means the system starts the service itself.
bool StartsAutomatically(const ServiceAnswer& answer) {
  // Boot, system, automatic and any unknown start type count as automatic.
  return answer.startType != 3 && answer.startType != 4;
}

}  // namespace

// An unknown release is reported up without any query. Releases 1 and 2 match the raw configured
// text by substring. Later releases match the tokens exactly, ignoring case.
bool DecideServerUp(int release, const char* configured, const char* role,
                    const ServiceQuery& query) {
  QMX_ENTRY();
  ServiceFamily family;
  if (!FamilyOfRelease(release, &family)) QMX_RETURN(true);
  std::vector<std::string> tokens;
  if (configured) tokens = ConfiguredServiceTokens(configured);
  // A list that names no service at all cannot mean "every server is up": it counts as none.
  if (configured && tokens.empty()) {
    QMX_ERROR("ServerStatus: Configured services \"%.200s\" name no service; using the role's services",
              configured);
    configured = nullptr;
  }
  const uint32_t need = NeedOfRole(role);
  if (family == PRE2007) {
    // Releases 1 and 2: every counted service must answer and run (state 4). A failed query makes
    // the server down at once. Without a configured list, a manual or disabled service may stay
    // stopped.
    for (const ServiceInfo* s : Services(family, ServiceList::WALK)) {
      // Case-sensitive substring test, so a name that appears anywhere in the configured text
      // counts.
      bool counted = configured ? std::strstr(configured, s->name) != nullptr
                                : (s->required & NEED_DEFAULT) != 0;
      if (!counted) continue;
      ServiceAnswer answer;
      if (!query(s->name, &answer)) {
        QMX_DETAIL("ServerStatus: GetData( \"%s\") failed! ", s->name);
        QMX_RETURN(false);
      }
      if (answer.state != 4 && (configured || StartsAutomatically(answer))) QMX_RETURN(false);
    }
    QMX_RETURN(true);
  }
  if (configured) QMX_DETAIL("reqdServices = %s", configured);
  int failed = 0;
  // 2007 and later: the first required, not running, automatically started service makes the
  // server down.
  for (const ServiceInfo* s : Services(family, ServiceList::WALK)) {
    bool listed = false;
    for (const std::string& t : tokens) listed = listed || EqualNoCase(t, s->name);
    if (configured && !listed) continue;
    ServiceAnswer answer;
    if (!query(s->name, &answer)) {
      QMX_DETAIL("TakeSample: GetData( \"%s\") failed! ", s->name);
      // Many services are simply not installed; only a server where almost none answers is down.
      if (++failed == 27) QMX_RETURN(false);
      continue;
    }
    // With a configured list, every listed service is required and its start type is not checked.
    bool required = configured || (s->required & need) != 0;
    if (!required || answer.state == 4) continue;
    if (!configured && !StartsAutomatically(answer)) {
      QMX_DETAIL("ServerStatus: service \"%s\" is in state %d, start type %d: not expected to run",
                 s->name, static_cast<int>(answer.state), static_cast<int>(answer.startType));
      continue;
    }
    QMX_DETAIL("ServerStatus: required service \"%s\" is in state %d", s->name,
               static_cast<int>(answer.state));
    QMX_RETURN(false);
  }
  QMX_RETURN(true);
}

// Example: class 10 "M H|E" with Mailbox and Edge installed. 'M' gives "Mailbox". The blank opens
// a new place, where 'H' is not installed, '|' is skipped and 'E' gives "Edge Transport". With
// both H and E installed, that place yields only "Hub Transport".
std::vector<const char*> RowRolesOfClass(int roleClass, uint32_t roles) {
  std::vector<const char*> out;
  if (roleClass < 0 || roleClass >= static_cast<int>(std::size(kRoleClasses))) {
    out.push_back("Unknown");
    return out;
  }
  const char* p = kRoleClasses[roleClass];
  bool placeFilled = false;
  for (; *p; ++p) {
    if (*p == ' ') {
      placeFilled = false;
      continue;
    }
    if (*p == '|' || placeFilled) continue;
    for (const RowRole& r : kRowRoles) {
      if (r.letter == *p && (roles & r.flag)) {
        out.push_back(r.text);
        placeFilled = true;
      }
    }
  }
  return out;
}

// The result is in hundredths of a percent. Example: 25 free of 100 total gives 2500.
double PercentFree(uint64_t freeMB, uint64_t totalMB) {
  // Without a total there is no share: the not-available marker, never a division by zero.
  if (totalMB == 0) return -1.0;
  return static_cast<double>(freeMB) / static_cast<double>(totalMB) * 10000.0;
}

// Example: "C:\a;d:\b;C:\c" queries "C:" and "d:" once each, since the upper-cased letter is the
// key. A drive whose query fails adds nothing. When none answers, the total stays 0 and the result
// is -1.
double LogSpaceOfPaths(const std::string& paths, const DiskSpaceQuery& diskSpace) {
  QMX_ENTRY();
  std::set<std::string> seen;
  uint64_t freeSum = 0, totalSum = 0;
  size_t start = 0;
  // Using <= lets a trailing empty segment, or an empty string, be visited. It is then skipped by
  // the check below.
  while (start <= paths.size()) {
    size_t end = paths.find(';', start);
    if (end == std::string::npos) end = paths.size();
    // The drive is passed to diskSpace in its original case. Segments without a ':' as their
    // second character, such as UNC paths, are skipped.
    std::string drive = paths.substr(start, std::min<size_t>(2, end - start));
    start = end + 1;
    if (drive.size() < 2 || drive[1] != ':') continue;
    std::string key(1, static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0]))));
    if (!seen.insert(key).second) continue;
    uint64_t freeMB = 0, totalMB = 0;
    if (diskSpace(drive, &freeMB, &totalMB)) {
      freeSum += freeMB;
      totalSum += totalMB;
    }
  }
  double result = PercentFree(freeSum, totalSum);
  QMX_DETAIL("GetServerLogSpace: %.2f", result);
  QMX_RETURN(result);
}

}  // namespace qmx
