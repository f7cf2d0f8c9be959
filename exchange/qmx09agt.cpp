// Table 9 (MSESERVR): whether the server is up, its roles and free space; the service states
// and role flags it publishes for table 39's role-based services rows.
#include "qmx09agt.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "qmxservices_portable.h"
#include "qmxtrace.h"

#ifdef _WIN32
#include "qmxcommon.h"
#include "qmxstorage.h"
#include "win_text.h"
#endif

namespace qmx {

namespace {
// The published snapshot; replaced whole under the lock, never changed in place.
std::mutex g_servicesLock;
// The first snapshot is value-initialized (no valid states, no roles), so a reader before any
// collection still gets a non-null pointer, to zeros.
std::shared_ptr<const ServerServices> g_services = std::make_shared<const ServerServices>();
// Not set back between refreshes, so SAMPLENO keeps rising across samples; only
// ResetServerStatusForTests returns it to 0.
std::atomic<int32_t> g_rbsSequence{0};  // sampleno of the role-based services rows

// Publishes a copy of the current snapshot with `change` applied.
template <class Change>
void Republish(Change change) {
  // Copy, change and swap all happen under the one lock, so two concurrent publications cannot
  // both start from the same old snapshot and lose one change. Readers holding the old pointer
  // keep an unchanged object.
  std::lock_guard<std::mutex> hold(g_servicesLock);
  auto next = std::make_shared<ServerServices>(*g_services);
  change(*next);
  g_services = std::move(next);
}
}  // namespace

// The pointer is copied under the lock because copying a shared_ptr while Republish assigns it
// would race. The caller then reads the snapshot without the lock, since it is never modified.
std::shared_ptr<const ServerServices> CurrentServerServices() {
  std::lock_guard<std::mutex> hold(g_servicesLock);
  return g_services;
}

// Each call takes a fresh snapshot. Two calls can differ if a publication comes between them, but
// outside the test reset the later value holds every bit of the earlier one.
uint32_t ServerRoleFlags() { return CurrentServerServices()->roles; }

// `valid` is stored as given, while only the answered entries are copied. A service whose query
// threw keeps the state of the previous publication, or 0 before any.
void PublishServiceStates(int valid, const ServiceStateArray& states, const bool (&answered)[27]) {
  Republish([&](ServerServices& next) {
    next.states.valid = valid;
    for (size_t i = 0; i < std::size(answered); ++i)
      if (answered[i]) next.states.state[i] = states.state[i];
  });
}

// OR rather than assignment: publishing Mailbox and later HubTransport leaves both bits set, and a
// later collection that reports fewer roles clears none.
void PublishServerRoles(uint32_t roles) {
  Republish([&](ServerServices& next) { next.roles |= roles; });
}

// Only the snapshot swap needs the lock; the sequence is atomic and is reset after it.
void ResetServerStatusForTests() {
  {
    std::lock_guard<std::mutex> hold(g_servicesLock);
    g_services = std::make_shared<const ServerServices>();
  }
  g_rbsSequence = 0;
}

void ServerRequestDataDeleter::operator()(ServerRequestData* data) const { delete data; }

bool ServerLogPathsFromDirectory(int release, const char* server, std::string* paths) {
  QMX_ENTRY();
  // Cleared first so that every failing path leaves the caller an empty string.
  paths->clear();
#ifdef _WIN32
  // A null server name is passed on as an empty one.
  const std::string name = server ? server : "";
  std::wstring text;
  // The release alone picks which directory query runs.
  const long rc = release == kExchange2010 ? GetLogFileDataFromActiveDirectoryData(nullptr, name, &text)
                                           : GetLogFileActiveDirectoryData(nullptr, name, &text);
  // Any nonzero result is a failure, and `paths` stays empty.
  if (rc != 0) {
    QMX_ERROR("GetServerLogSpace: no log paths of \"%s\" from the directory (0x%x)", name.c_str(),
              static_cast<unsigned>(rc));
    QMX_RETURN(false);
  }
  *paths = qmx::FromWide(text, CP_ACP);
  QMX_RETURN(true);
#else
  // Non-Windows builds always return false, so log space becomes -1.
  QMX_ERROR("GetServerLogSpace: the log paths of \"%s\" come from the directory, which this build "
            "does not read",
            server ? server : "");
  QMX_RETURN(false);
#endif
}

}  // namespace qmx

#ifdef _WIN32

#include "earegenv.h"
#include "jbx.h"
#include "qmxcommon.h"
#include "qmxrows.h"
#include "qmxservices.h"

namespace {

// The request's own record, made at its first use (the request is created without one); null
// without a request, or when the record could not be allocated.
qmx::ServerRequestData* Data(qmx_mseservr_agent* self) {
  // Allocation failure yields null without caching anything, so the next call tries again. Callers
  // must handle null, as they do for a null `self`.
  if (self && !self->pServerData) self->pServerData.reset(new (std::nothrow) qmx::ServerRequestData());
  return self ? self->pServerData.get() : nullptr;
}

// The reader of the sample running now on this thread, so that one manager handle serves the
// whole sample; a call outside a sample brings its own. Per thread: other tables' samples call in
// from their own threads while this one runs, and must neither use nor see a reader that this
// sample removes under them. Set only by SampleReaderScope, which clears it on every way out.
thread_local qmx::ServiceStatusReader* g_sampleReader = nullptr;

// Saves the reader that was active and restores it on exit, so a nested scope hands back the outer
// reader instead of leaving the thread with none.
class SampleReaderScope {
 public:
  explicit SampleReaderScope(qmx::ServiceStatusReader& reader) : outer_(g_sampleReader) {
    g_sampleReader = &reader;
  }
  ~SampleReaderScope() { g_sampleReader = outer_; }
  SampleReaderScope(const SampleReaderScope&) = delete;
  SampleReaderScope& operator=(const SampleReaderScope&) = delete;

 private:
  qmx::ServiceStatusReader* outer_;
};

// The choice is made at construction. Inside a SampleReaderScope it borrows the scoped reader and
// `own_` stays empty; outside one it creates a reader that lives as long as this object.
class ReaderOfCall {
 public:
  ReaderOfCall() {
    if (!g_sampleReader) own_.reset(new qmx::ServiceStatusReader(nullptr));
  }
  qmx::ServiceStatusReader& get() { return g_sampleReader ? *g_sampleReader : *own_; }

 private:
  std::unique_ptr<qmx::ServiceStatusReader> own_;
};

// A total of 0, which includes text that does not parse, since strtoull then yields 0, is reported
// as no figures for the drive.
bool DriveSpace(const std::string& drive, uint64_t* freeMB, uint64_t* totalMB) {
  char total[32], free[32];
  GetDiskSpaceInMB(drive.c_str(), total, sizeof total, free, sizeof free);
  *totalMB = std::strtoull(total, nullptr, 10);
  *freeMB = std::strtoull(free, nullptr, 10);
  return *totalMB != 0;
}

}  // namespace

void GetServicesDetail(qmx_mseservr_agent* self, int release) {
  QMX_ENTRY();
  // With a null `self` (RefreshRBSData) the record is this local, so the services drive found here
  // is not kept.
  qmx::ServerRequestData own;  // the record of a call without a request
  qmx::ServerRequestData* record = Data(self);
  qmx::ServerRequestData& data = record ? *record : own;
  // Cleared first; only a successful service query sets it again.
  data.servicesFound = false;
  qmx::ServiceFamily family;
  RegKey key;
  bool opened = false;
  // An unknown release leaves `opened` false, so the function returns before publishing and the
  // previous snapshot stays.
  if (qmx::FamilyOfRelease(release, &family)) {
    // Pre-2007 releases read the 32-bit registry view; later ones read the 64-bit view, with a key
    // path chosen by release.
    if (family == qmx::ServiceFamily::PRE2007)
      opened = act_regopenkey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Exchange\\Setup", key);
    else
      opened = act_regopenkey64(HKEY_LOCAL_MACHINE,
                                release == kExchange2007
                                    ? "SOFTWARE\\Microsoft\\Exchange\\Setup"
                                    : "SOFTWARE\\Microsoft\\ExchangeServer\\v14\\Setup",
                                key);
  }
  if (!opened) {
    QMX_ERROR("TakeSample: Registry Key opening failed! ");
    return;
  }
  QMX_FLOW("TakeSample: Registry Key Succeded! ");
  std::string services;
  if (act_reggetstring(key, "Services", services)) {
    QMX_DETAIL("TakeSample(): Services Path: %s", services.c_str());
    // "%.2s" keeps at most two characters, so "D:\\Exchange\\bin" gives "D:", which fits the
    // three-byte field with its terminator. If the value is missing, a request's record keeps the
    // drive from its earlier call.
    std::snprintf(data.servicesDrive, sizeof data.servicesDrive, "%.2s", services.c_str());
  } else {
    QMX_ERROR("TakeSample(): Reading services path failed.");
  }
  // The key is closed before the service queries, which do not need it.
  key.reset();

  const auto& list = qmx::Services(family, qmx::ServiceList::STATE);
  qmx::ServiceStateArray states;
  bool answered[std::size(states.state)] = {};
  ReaderOfCall reader;
  // Bounded both by the list and by the 27 state slots.
  for (size_t i = 0; i < list.size() && i < std::size(states.state); ++i) {
    QMX_FLOW("TakeSample: GetData( \"%s\" )", list[i]->name);
    try {
      // Query throws ServiceQueryError on failure, which skips both the state and the answered
      // flag for this entry.
      reader.get().Query(list[i]->name);
      data.servicesFound = true;
      states.state[i] = qmx::StoredState(reader.get().currentState());
      answered[i] = true;
    } catch (const qmx::ServiceQueryError& e) {
      QMX_DETAIL("TakeSample: GetData( \"%s\" ) failed! %s, error %lu", list[i]->name, e.what(),
                 static_cast<unsigned long>(e.code()));
    }
  }
  // `valid` is the list size even when some queries failed. The failed entries keep their
  // previously published states rather than becoming zeros.
  qmx::PublishServiceStates(static_cast<int>(list.size()), states, answered);
}

void GetRolesDetail(qmx_mseservr_agent* self, int release) {
  QMX_ENTRY();
  qmx::PublishServerRoles(GetExchangeServerRoleInfo(release));
}

void ServerStatus(qmx_mseservr_agent* self, int release, char* statusText, size_t size,
                  const char* role) {
  QMX_ENTRY();
  // An empty value is treated like an unset variable.
  const char* configured = BSS1_GetEnv("QMX_REQD_SERVICES", 0);
  if (configured && !*configured) configured = nullptr;
  if (configured)
    QMX_DETAIL("ServerStatus: Configured services to determine up/down status : \"%s\"", configured);
  else
    QMX_DETAIL("ServerStatus: Configured services to determine up/down status not defined");
  ReaderOfCall reader;
  bool up = qmx::DecideServerUp(release, configured, role, qmx::ReaderQuery(reader.get()));
  std::snprintf(statusText, size, "%s", up ? "up" : "down");
}

int GetServerStatus(qmx_mseservr_agent* self, int release) {
  QMX_ENTRY();
  // Starts as "up" so the role loop keeps checking until some role reports "down".
  char status[8] = "up";
  // Reads the roles GetRolesDetail published, so within a sample it must run after GetRolesDetail.
  const uint32_t roles = qmx::ServerRoleFlags();
  const uint32_t single = kRoleHubTransport | kRoleMailbox | kRoleClientAccess;
  if (release == kExchange2003) {
    ServerStatus(self, release, status, sizeof status, "");
  } else if ((roles & single) == single) {
    QMX_DETAIL("SingleServer found");
    ServerStatus(self, release, status, sizeof status, "SingleServer");
  } else {
    static const struct {
      uint32_t flag;
      const char* role;
    } kOrder[] = {{kRoleMailbox, "MailBoxRole"},
                  {kRoleClientAccess, "ClientAccessRole"},
                  {kRoleHubTransport, "HubTransportRole"},
                  {kRoleUnifiedMessaging, "UnifiedMessagingRole"},
                  {kRoleEdgeTransport, "EdgeTransportRole"}};
    for (const auto& r : kOrder) {
      // Once a role reports "down", the remaining roles are skipped. For example, with Mailbox and
      // UnifiedMessaging, a "down" from MailBoxRole means UnifiedMessagingRole is never asked.
      if (!(roles & r.flag) || std::strcmp(status, "up") != 0) continue;
      QMX_DETAIL("%s found", r.role);
      ServerStatus(self, release, status, sizeof status, r.role);
    }
    // No known role bit at all overrides the initial "up" with "down".
    if (!(roles & (single | kRoleUnifiedMessaging | kRoleEdgeTransport))) {
      QMX_DETAIL("Server role does not exists. Hence setting the server status as down");
      std::snprintf(status, sizeof status, "down");
    }
  }
  if (std::strcmp(status, "down") == 0) {
    QMX_DETAIL("Server status is : down");
    QMX_RETURN(0);
  }
  QMX_DETAIL("Server status is : up");
  QMX_RETURN(1);
}

double GetServerFreeSpace(qmx_mseservr_agent* self) {
  QMX_ENTRY();
  // The drive comes from the request's record, which GetServicesDetail filled earlier in the same
  // sample. Without a request the drive is empty and the result is -1.
  const qmx::ServerRequestData* data = Data(self);
  const char* drive = data ? data->servicesDrive : "";
  double result = -1.0;
  uint64_t freeMB = 0, totalMB = 0;
  // Without a drive letter and colon there is no drive to ask (the Services value was missing,
  // empty or too short).
  if (std::strlen(drive) == 2 && drive[1] == ':' && DriveSpace(drive, &freeMB, &totalMB))
    result = qmx::PercentFree(freeMB, totalMB);
  else
    QMX_ERROR("GetServerFreeSpace: no free space for the services drive \"%s\"", drive);
  QMX_DETAIL("GetServerFreeSpace: %.2f", result);
  QMX_RETURN(result);
}

double ServerLogSpaceOfPaths(const std::string& paths) {
  return qmx::LogSpaceOfPaths(paths, DriveSpace);
}

double GetServerLogSpace(qmx_mseservr_agent* self) {
  QMX_ENTRY();
  // A missing variable gives a null server, which the directory lookup treats as an empty name.
  const char* server = BSS1_GetEnv("QMX_EXCH_SERVER", 0);
  std::string paths;
  if (!qmx::ServerLogPathsFromDirectory(GetExchangeVersion(), server, &paths)) QMX_RETURN(-1.0);
  QMX_RETURN(ServerLogSpaceOfPaths(paths));
}

qmx::RbsRowHolder RefreshRBSData() {
  QMX_ENTRY();
  const int release = GetExchangeVersion();
  // The states and roles of now, collected here: table 9's requests belong to other samples.
  {
    // A reader and scope of its own, with a null request, so the table 9 request records are never
    // touched from here.
    qmx::ServiceStatusReader reader(nullptr);
    SampleReaderScope scope(reader);
    GetServicesDetail(nullptr, release);
    GetRolesDetail(nullptr, release);
  }
  // Taken after this call's publications; it may also include other samples' publications made
  // since.
  const std::shared_ptr<const qmx::ServerServices> services = qmx::CurrentServerServices();
  qmx::RbsRowHolder holder;
  const qmx::TableLayout& layout = qmx_mserbs_base::Layout();
  const size_t rowSize = static_cast<size_t>(layout.rowSize);
  // Room for 50 rows up front; `add` grows the buffer 10 rows at a time.
  holder.rows.assign(50 * rowSize, '\0');
  holder.rowCount = 0;
  holder.release = release;
  // Origin and timestamp are fetched once, so every row of one refresh shares them.
  char origin[kManagedSystemNameLen], stamp[kHQTimeStampLen];
  ReturnLocalHost(origin);
  getHQTimeStamp(stamp);

  const qmx::ServiceStateArray& states = services->states;
  if (states.valid == 0) return holder;
  // The family is inferred from the published count: 13 valid states selects the pre-2007 list,
  // any other count the current one.
  const qmx::ServiceFamily family =
      states.valid == 13 ? qmx::ServiceFamily::PRE2007 : qmx::ServiceFamily::CURRENT;
  const auto& list = qmx::Services(family, qmx::ServiceList::STATE);
  std::vector<char> row(rowSize);
  auto add = [&](const char* role) {
    // Grows when the next row would overrun. With row size R, the 51st row (rowCount 50) needs 51R
    // > 50R, so the buffer becomes 60R.
    if (static_cast<size_t>(holder.rowCount + 1) * rowSize > holder.rows.size())
      holder.rows.resize(holder.rows.size() + 10 * rowSize, '\0');
    // Computed after the resize, because resizing can move the buffer.
    char* out = holder.rows.data() + static_cast<size_t>(holder.rowCount) * rowSize;
    std::memcpy(out, row.data(), rowSize);
    // The role is written only into the copied row, so `row` stays reusable for the same service's
    // next role.
    if (role) qmx::RowFields(layout, out).Text("ROLENAME", role);
    ++holder.rowCount;
  };
  for (size_t i = 0; i < list.size() && static_cast<int>(i) < states.valid; ++i) {
    const qmx::ServiceInfo& s = *list[i];
    // Current-family services with a negative role class get no rows, and no SAMPLENO is used for
    // them.
    if (family == qmx::ServiceFamily::CURRENT && s.roleClass < 0) continue;
    std::fill(row.begin(), row.end(), '\0');
    qmx::RowFields f(layout, row.data());
    std::memcpy(f.At("ORIGINNODE"), origin, sizeof origin);
    std::memcpy(f.At("TIMESTAMP"), stamp, sizeof stamp);
    // Incremented once per service, so the role copies of one service share a SAMPLENO. A service
    // that ends up with no rows still uses a number.
    f.Int("SAMPLENO", ++qmx::g_rbsSequence);
    // The list position plus one, so skipped services leave gaps in ROWNO.
    f.Int("ROWNO", static_cast<int32_t>(i + 1));
    f.Int("SRVSTATUS", states.state[i]);
    // Pre-2007 services give exactly one row each, with the internal name and no ROLENAME.
    if (family == qmx::ServiceFamily::PRE2007) {
      f.Text("SRVCNAME", s.name);
      add(nullptr);
      continue;
    }
    f.Text("SRVCNAME", s.display);
    // One row per role the class yields for the current roles; if it yields none, the service gets
    // no row.
    for (const char* role : qmx::RowRolesOfClass(s.roleClass, services->roles)) add(role);
  }
  QMX_DETAIL("RefreshRBSData: %d rows", holder.rowCount);
  return holder;
}

unsigned long qmx_mseservr_agent::TakeSample() {
  QMX_ENTRY_NAMED("qmx_mseservr_agent::TakeSample");
  std::fputs("qmx_mseservr_agent::TakeSample()  invoked (qmx09agt)\n", stderr);
  const qmx::TableLayout& layout = Layout();
  std::vector<char> row(static_cast<size_t>(layout.rowSize), '\0');
  qmx::RowFields f(layout, row.data());
  static const char* const kRoleFields[] = {"EDGETRANS", "MAILSRVR", "CLIENTACC", "UNIFIEDMSG",
                                            "HUBTRANS"};
  static const uint32_t kRoleFlags[] = {kRoleEdgeTransport, kRoleMailbox, kRoleClientAccess,
                                        kRoleUnifiedMessaging, kRoleHubTransport};
  // Every role field defaults to "N"; the end of the sample sets "Y" for each role present.
  for (const char* field : kRoleFields) f.Text(field, "N");
  const int release = GetExchangeVersion();
  ReturnLocalHost(f.At("ORIGINNODE"));
  f.Int("SAMPLENO", 1);
  f.Int("ROWNO", 1);
  getHQTimeStamp(f.At("TIMESTAMP"));

  int status;
  {
    // One reader serves the whole sample. The order matters: services fill the drive and states,
    // roles come next, and GetServerStatus then reads those roles.
    qmx::ServiceStatusReader reader(nullptr);
    SampleReaderScope scope(reader);
    GetServicesDetail(this, release);
    GetRolesDetail(this, release);
    status = GetServerStatus(this, release);
  }
  // One snapshot for the whole row, whatever other samples publish meanwhile.
  const std::shared_ptr<const qmx::ServerServices> services = qmx::CurrentServerServices();
  f.Int("STATUS", status);
  // Releases not listed report -1.
  const int32_t version = release == kExchangePre2007 ? 0
                          : release == kExchange2003  ? 1
                          : release == kExchange2007  ? 2
                          : release == kExchange2010  ? 3
                                                      : -1;
  f.Int("VERSION", version);
  const uint32_t roles = services->roles;
  // The double is truncated toward zero, and -1 stays -1.
  f.Int("APPPCTFREE", static_cast<int32_t>(GetServerFreeSpace(this)));
  const bool old = release == kExchange2003 || release == kExchangePre2007;
  // Other releases without the Mailbox role get -1 with no directory query.
  f.Int("LOGPCTFREE", (roles & kRoleMailbox) || old ? static_cast<int32_t>(GetServerLogSpace(this))
                                                    : -1);
  // Each state field from the service of that name in the release's state list.
  static const struct {
    const char* field;
    const char* current;
    const char* pre2007;
  } kStateFields[] = {{"SASTATUS", "MSExchangeSA", "MSExchangeSA"},
                      {"MTASTATUS", nullptr, "MSExchangeMTA"},
                      {"ISSTATUS", "MSExchangeIS", "MSExchangeIS"},
                      {"RESSTATUS", nullptr, "RESvc"},
                      {"SMTPSTATUS", nullptr, "SMTPSVC"},
                      {"WWWSTATUS", "W3Svc", "W3SVC"}};
  qmx::ServiceFamily family;
  // With an unknown release family every state field stays 0.
  if (qmx::FamilyOfRelease(release, &family)) {
    for (const auto& s : kStateFields) {
      const char* name = family == qmx::ServiceFamily::PRE2007 ? s.pre2007 : s.current;
      // A null name (service absent from that family) or a name missing from the list gives -1,
      // and the field keeps its 0.
      const int i = name ? qmx::StateIndex(family, name) : -1;
      if (i >= 0) f.Int(s.field, services->states.state[i]);
    }
  }
  for (size_t r = 0; r < std::size(kRoleFields); ++r)
    if (roles & kRoleFlags[r]) f.Text(kRoleFields[r], "Y");
  QMX_RETURN(AddData(row.data(), 1));
}

void qmx_mseservr_agent::TakeSampleConstructor() {
  QMX_ENTRY_NAMED("qmx_mseservr_agent::TakeSampleConstructor");
}

void qmx_mseservr_agent::TakeSampleDestructor() {
  QMX_ENTRY_NAMED("qmx_mseservr_agent::TakeSampleDestructor");
  // Drops the request's record; a later Data call creates an empty one.
  pServerData.reset();
}

#else

// The service control manager and the registry exist only on Windows.
QMX_SAMPLE_FUNCTIONS(mseservr, 0UL)

#endif
