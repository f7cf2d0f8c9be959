// The mail reachability test: the cycle of the reachability thread, the mail tool runs, the
// directory look-ups of the sender's and the targets' mailboxes, and the results file.
#pragma once

#include <string>
#include <vector>

#include "qmxmailbox_portable.h"

#ifdef _WIN32
#include <windows.h>

// The mail tool's path: the log directory's parent, "\qmxews.exe".
std::string MailToolPath(const std::string& logDirectory);

// The home server of the mailbox with that mail address, followed by its DNS domain
// ("...cn=EXCH01.CORP.EXAMPLE"); empty when the directory has none. Mode 1 only.
std::string GetActiveDirectoryUserData(const std::string& address, int mode);

// The sender's mail address: a subtree search of the domain for the user whose sAMAccountName is
// QMX_EXCH_USERID, its "mail", else the primary SMTP address of its "proxyAddresses". 0 and the
// address, or the failing status.
long GetUserEmailFromAD(std::string* mail);

// What CheckEmailResponse and TestReachability return when the agent stopped during a pause: the
// result is then empty.
constexpr int kReachStopped = 1;
// ... and when the sender's mail address is not in the directory: no tool runs, no result.
constexpr int kReachNoSender = 2;

// The internal URL of an EWS virtual directory (msExchWebServicesVirtualDirectory,
// msExchInternalHostName) of `server`, else of a Client Access server of its site; empty when the
// directory has none.
std::string EwsUrlFromDirectory(const std::string& server);
// What the mail tool's server argument holds: QMX_EWS_URL when set, else the directory's URL,
// else the server name (the tool then posts to https://<server>/EWS/Exchange.asmx).
std::string MailToolEndpoint(const std::string& server);

// One target: up to threshold / 30 s runs of the mail tool, 30 s apart, until a reply counts.
// The password reaches the tool on its standard input. *result holds the target's record(s) as
// ";"-joined fields. Returns 0, kReachStopped, or kReachNoSender (the sender's address is not in
// the directory: no tool run, no record).
int CheckEmailResponse(const std::string& target, const char* threshold, const char* password,
                       std::string* result);

// Every target of QMX_EMAIL_ADDRESSES in order (the sender looked up once); *result the joined
// records. Returns 0, kReachStopped or kReachNoSender (no records then).
int TestReachability(const char* password, std::string* result);

// One cycle's records; *count their number as decimal text (when given). No records, and no tool
// run, when the password is empty or does not decipher; none when the agent stopped during the
// cycle (*stopped then says so).
std::vector<qmx::reach::ReachRecord> GetEmailResponseTime(std::string* count, bool* stopped = nullptr);

// Replaces "MailBox_Reachability_Results.log" in `directory` in one step (temporary file, then
// move). 0 or a Win32 error code.
DWORD WriteReachabilityFile(const std::string& directory,
                            const std::vector<qmx::reach::ReachRecord>& records);

// The cycle loop; returns 0 only when the interval or the server name is not set, 1 once the agent
// stops (a cycle it stopped writes no file).
int RunReachability(void* context);

// The reachability thread's body (thread parameter ignored).
unsigned __stdcall ReachabilityThread(void* unused);

// The waits of the cycle (between attempts and between cycles) and the bound of one tool run.
// Tests replace them so that nothing waits for real; a wait that answers false ends the cycle
// loop, which the agent's own wait never does.
struct ReachabilityWaits {
  bool (*wait)(DWORD ms) = nullptr;  // null: Sleep
  DWORD toolBoundMs = 0;             // 0: the threshold plus one attempt spacing
};
void SetReachabilityWaits(const ReachabilityWaits& waits);

#endif
