// A test agent: the two test tables served by the framework until standard input ends or says
// "quit". The end-to-end tests start it (under Wine for the Windows build) and talk HTTP to it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pxr.h"
#include "pxr_monitor.h"
#include "test_tables.h"

namespace {
int Loader() {
  http_test::RegisterTestTables();
  // QMXHT_TARGETS: comma-separated hosts offered as discovery targets (label "site": "test").
  if (const char* hosts = std::getenv("QMXHT_TARGETS")) {
    std::vector<pxr::DiscoveryTarget> targets;
    std::string list = hosts;
    for (size_t start = 0; start <= list.size();) {
      size_t end = list.find(',', start);
      if (end == std::string::npos) end = list.size();
      if (end > start) targets.push_back({list.substr(start, end - start), {{"site", "test"}}});
      start = end + 1;
    }
    pxr::SetDiscoveryTargets(std::move(targets));
  }
  return 0;
}
}  // namespace

int main() {
  if (const char* d = std::getenv("QMXHT_B_DELAY_MS")) http_test::gTableBDelayMs = std::atoi(d);
  OPQ_RegisterAgentLoader(Loader);
  std::thread stopper([] {
    char line[64];
    while (std::fgets(line, sizeof line, stdin))
      if (std::strncmp(line, "quit", 4) == 0) break;
    OPQ_Shutdown(1);
  });
  char name[] = "qmx_agent", empty[] = "";
  char* argv[] = {name, empty, nullptr};
  int rc = pxrmain(1, argv);
  stopper.join();
  std::fprintf(stderr, "http_agent: pxrmain returned %d\n", rc);
  return rc;
}
