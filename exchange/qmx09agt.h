// Table 9 (MSESERVR): server status, roles and free space; the service states and role flags it
// publishes, and the role-based services rows of table 39 built from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qmx_tables.h"

namespace qmx {

// Service states by position in the release's state list (qmxservices.def); `valid` entries.
struct ServiceStateArray {
  int32_t state[27] = {};
  int valid = 0;
};

// The Exchange services' states and the installed roles as the collections left them, shared by
// tables 9 and 39. Each snapshot is complete and never changes once published: a sample keeps the
// one it took however other samples update the states meanwhile.
struct ServerServices {
  ServiceStateArray states;
  uint32_t roles = 0;  // ServerRoleMask bits seen so far; only ever added to
};
std::shared_ptr<const ServerServices> CurrentServerServices();
// Installed roles seen so far (ServerRoleMask bits).
uint32_t ServerRoleFlags();
// Publishes the states of one collection: `valid` entries, and the state of each service whose
// query succeeded (`answered`); the others keep the state they had.
void PublishServiceStates(int valid, const ServiceStateArray& states, const bool (&answered)[27]);
// Adds roles to the published ones.
void PublishServerRoles(uint32_t roles);
// Tests only: forget the states, the roles and the role-based row numbering.
void ResetServerStatusForTests();

// The rows of table 39 (role-based services) one refresh built: owned by the sample that asked.
struct RbsRowHolder {
  std::vector<char> rows;  // rowCount rows of the table's row size
  int rowCount = 0;
  int32_t release = 0;     // Exchange release the rows were built for
};

// What a table 9 request keeps between its calls.
struct ServerRequestData {
  bool servicesFound = false;
  char servicesDrive[3] = {};  // "C:", or empty while none is known
};

// The server's log paths (";"-separated entries; those of log files begin with their drive) from
// the directory: the storage groups' log files, or on release 5 the mailbox databases'. False
// when the query failed or found nothing (and always in the host build).
bool ServerLogPathsFromDirectory(int release, const char* server, std::string* paths);

}  // namespace qmx

#ifdef _WIN32
void GetServicesDetail(qmx_mseservr_agent* self, int release);
void GetRolesDetail(qmx_mseservr_agent* self, int release);
int GetServerStatus(qmx_mseservr_agent* self, int release);
// Writes "up" or "down".
void ServerStatus(qmx_mseservr_agent* self, int release, char* statusText, size_t size,
                  const char* role);
// Hundredths of a percent free; -1 when nothing could be computed.
double GetServerFreeSpace(qmx_mseservr_agent* self);
double GetServerLogSpace(qmx_mseservr_agent* self);
// The log space over a list of log paths, from the drives' real figures.
double ServerLogSpaceOfPaths(const std::string& paths);
// Collects the service states and roles itself (publishing them for table 9 too) and builds the
// role-based services rows from them.
qmx::RbsRowHolder RefreshRBSData();
#endif
