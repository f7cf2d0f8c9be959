/*
 * Links report sampling to a counter service reached through the global pDuzovev.
 * ZrtStartInterface describes a sample, stores its handle in a SampleBfr and sets bCtrObject.
 * ZrtTalloInterface then fills that buffer from the stored handle, so it must run after
 * ZrtStartInterface. It also records each HRESULT in bfr->ulResult. Failures go both to stderr and
 * to the trace. GetClassId resolves the service's class id from a resource ProgID, and if the
 * lookup fails it registers the library through RegIt and looks it up once more.
 */
#include "zrtcoi.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "qmxtrace.h"
#include "zrtmsg.h"

// Every entry point checks this for null first and reports "not initialized"; nothing in this file
// assigns it.
IDuzovev* pDuzovev = nullptr;
volatile LONG bCtrServiceInitialized = 0;

namespace {

// "0x" and eight lower-case hexadecimal digits.
std::string ErrorText(HRESULT hr) {
  // Sixteen bytes hold "0x", eight digits and the terminator, for example "0x80070005" for
  // E_ACCESSDENIED.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(hr));
  return text;
}

// Writes the message with the code in hex and decimal to stderr, then traces it through
// traceFormat, which takes the code as %d and %.8x.
void Complain(QmxTrace& qmx_trace, const char* what, const char* traceFormat, HRESULT hr) {
  std::fprintf(stderr, "%s%s (%ld)\n", what, ErrorText(hr).c_str(), static_cast<long>(hr));
  QMX_ERROR(traceFormat, static_cast<int>(hr), static_cast<unsigned>(hr));
}

}  // namespace

void ZrtStartInterface(SampleBfr* bfr, ULONG definitionId, ULONG headerId, const char* columnName,
                       const char* columnValue, ULONG columnWidth, ULONG flag) {
  QMX_ENTRY();
  if (!pDuzovev) {
    bfr->bCtrObject = 0;
    bfr->Allocate(0);
    std::fprintf(stderr, "Interface is not initialized.  Unable to process.\n");
    QMX_ERROR("Interface is not initialized.  Unable to process.");
    return;
  }
  ULONGLONG sample = 0;
  HRESULT hr = pDuzovev->DescribeSampleI(definitionId, headerId, 0, 0, 0, flag, &sample);
  // E_ACCESSDENIED does not stop the call here, so its sample handle can still be stored below.
  if (FAILED(hr) && hr != E_ACCESSDENIED) {
    bfr->bCtrObject = 0;
    bfr->Allocate(0);
    std::string text = ErrorText(hr);
    std::fprintf(stderr,
                 "Unable to describe the sample for this report.  DescribeSampleI() returned: %s (%ld)\n",
                 text.c_str(), static_cast<long>(hr));
    QMX_ERROR("Unable to describe the sample for this report.  DescribeSampleI() returned: %s [%.8x]",
              text.c_str(), static_cast<unsigned>(hr));
    return;
  }
  // A zero handle returns without touching bfr, so bCtrObject keeps whatever value it had before.
  if (sample == 0) {
    std::fprintf(stderr, "Sample is not initialized.  Unable to process.\n");
    QMX_ERROR("Sample is not initialized.  Unable to process.");
    return;
  }
  // Only S_OK enables collection; E_ACCESSDENIED and any other success code clear bCtrObject and
  // release the buffer.
  if (hr == S_OK) {
    bfr->bCtrObject = 1;
  } else {
    bfr->bCtrObject = 0;
    bfr->Allocate(0);
  }
  bfr->hSample = sample;
  if (columnValue) {
    // The first blank-delimited word, at most the column width.
    size_t start = std::strspn(columnValue, " ");
    size_t len = std::strcspn(columnValue + start, " ");
    // For example, "  host1 x" with width 3 gives start 2 and length 5, which is clipped to 3,
    // giving "hos".
    if (len > columnWidth) len = columnWidth;
    std::string word(columnValue + start, len);
    bfr->SetSysName(word.c_str());
  }
  hr = pDuzovev->DescribeSampleFixedData(sample, columnName, columnValue, columnWidth);
  // This failure only warns, and bfr stays set up for collection.
  if (FAILED(hr)) {
    std::string text = ErrorText(hr);
    std::fprintf(stderr,
                 "WARNING:  Sample description may be incomplete.  DescribeSampleFixedData() returned: %s (%ld)\n",
                 text.c_str(), static_cast<long>(hr));
    QMX_ERROR("WARNING:  Sample description may be incomplete.  DescribeSampleFixedData() returned: %s [%.8x]",
              text.c_str(), static_cast<unsigned>(hr));
  }
}

ULONG ZrtTalloInterface(SampleBfr* bfr) {
  QMX_ENTRY();
  if (!pDuzovev) {
    std::fprintf(stderr, "Interface is not initialized.  Unable to process.\n");
    QMX_ERROR("Interface is not initialized.  Unable to process.");
    // When not initialized, or when bCtrObject is 0, the previous ulResult is returned unchanged.
    QMX_RETURN(bfr->ulResult);
  }
  if (!bfr->bCtrObject) QMX_RETURN(bfr->ulResult);

  ULONG bytes = 0;
  if (bfr->pBuffer) {
    HRESULT hr = pDuzovev->SampleCopy(bfr->hSample, bfr->nBufferSize, &bytes,
                                      reinterpret_cast<BYTE*>(bfr->pBuffer.get()));
    bfr->ulResult = static_cast<ULONG>(hr);
    if (SUCCEEDED(hr)) {
      bfr->nBufferUsed = bytes;
      // For example, 240 bytes with nRowSize 80 gives 3 rows; a zero row size gives 0 rather than
      // dividing.
      bfr->nRowsUsed = bfr->nRowSize ? bytes / bfr->nRowSize : 0;
      QMX_RETURN(bfr->ulResult);
    }
  }

  // Locked path: the buffer is missing or too small for the sample.
  HRESULT hr = pDuzovev->SampleLock(bfr->hSample, DUZOVEV_LOCK);
  bfr->ulResult = static_cast<ULONG>(hr);
  if (FAILED(hr)) {
    Complain(qmx_trace, "Unable to lock sample.  SampleLock() returned: ",
             "Unable to lock sample.  SampleLock() returned: %d [%.8x]", hr);
    QMX_RETURN(bfr->ulResult);
  }
  ULONG rows = 0;
  hr = pDuzovev->SampleRows(bfr->hSample, &rows);
  bfr->ulResult = static_cast<ULONG>(hr);
  if (FAILED(hr)) {
    Complain(qmx_trace, "Unable to determine number of rows in sample.  SampleRows() returned: ",
             "Unable to determine number of rows in sample.  SampleRows() returned: %d [%.8x]", hr);
  } else {
    // The buffer only grows, when the row count exceeds its capacity; the product is widened to
    // long long so it cannot wrap in ULONG.
    if (rows > bfr->nRowsInBuffer) bfr->Allocate(static_cast<long long>(bfr->nRowSize) * rows);
    // Allocate can leave no buffer; the data step is then skipped, but the unlock below still
    // runs.
    if (bfr->pBuffer) {
      hr = pDuzovev->SampleData(bfr->hSample, bfr->nBufferSize, &bytes,
                                reinterpret_cast<BYTE*>(bfr->pBuffer.get()));
      bfr->ulResult = static_cast<ULONG>(hr);
      if (FAILED(hr)) {
        Complain(qmx_trace, "Unable to collect sample data.  SampleData() returned: ",
                 "Unable to collect sample data.  SampleData() returned: %d [%.8x]", hr);
      } else {
        bfr->nRowsUsed = rows;
        bfr->nBufferUsed = bytes;
      }
    }
  }
  // The unlock runs whenever the lock succeeded, even after SampleRows or SampleData failed; its
  // result does not replace ulResult.
  hr = pDuzovev->SampleLock(bfr->hSample, DUZOVEV_UNLOCK);
  if (FAILED(hr))
    Complain(qmx_trace, "Unable to unlock sample.  SampleLock() returned: ",
             "Unable to unlock sample.  SampleLock() returned: %d [%.8x]", hr);
  QMX_RETURN(bfr->ulResult);
}

HRESULT ZrtDescribeSampleFixedData(ULONGLONG sample, const char* columnName, const char* value,
                                   ULONG width) {
  QMX_ENTRY();
  // Returns E_POINTER silently; no message is written.
  if (!pDuzovev) QMX_RETURN(E_POINTER);
  QMX_RETURN(pDuzovev->DescribeSampleFixedData(sample, columnName, value, width));
}

bool RegIt() {
  QMX_ENTRY();
  char name[64];
  LoadResourceString(5046, name, sizeof name);
  // From the agent's own folder only: by bare name the search order could run a library planted
  // in another folder, in the service's account.
  std::string path(MAX_PATH, '\0');
  DWORD length = GetModuleFileNameA(nullptr, &path[0], static_cast<DWORD>(path.size()));
  // A failed or truncated module path becomes empty, so find_last_of gives npos, npos plus 1 is 0,
  // and path is then just the bare name.
  path.resize(length < path.size() ? length : 0);
  path = path.substr(0, path.find_last_of('\\') + 1) + name;
  QMX_FLOW("Attempting to register DLL: %s", path.c_str());
  // The library stays loaded: the service object lives in it.
  HMODULE lib = path.size() > std::strlen(name) ? LoadLibraryA(path.c_str()) : nullptr;
  if (!lib) {
    Message0(10106);
    QMX_RETURN(false);
  }
  using RegisterFn = HRESULT(STDAPICALLTYPE*)();
  auto reg = reinterpret_cast<RegisterFn>(reinterpret_cast<void*>(GetProcAddress(lib, "DllRegisterServer")));
  if (!reg) {
    Message0(10107);
    QMX_RETURN(false);
  }
  // The HRESULT is ignored, so true means only that DllRegisterServer was found and called.
  reg();
  QMX_RETURN(true);
}

CLSID GetClassId() {
  QMX_ENTRY();
  char progIdA[64];
  LoadResourceString(5047, progIdA, sizeof progIdA);
  wchar_t progId[64] = {0};
  MultiByteToWideChar(CP_ACP, 0, progIdA, -1, progId, 64);
  QMX_FLOW("GetClassId: Retrieving CLSID from ProgID.");
  CLSID clsid = CLSID_NULL;
  // Registration is retried at most once; if RegIt fails or the second lookup fails, the result is
  // CLSID_NULL.
  HRESULT hr = CLSIDFromProgID(progId, &clsid);
  if (SUCCEEDED(hr)) {
    QMX_FLOW("CLSIDFromProgID() successful.");
  } else if (!RegIt()) {
    QMX_FLOW("DLL re-registration failed.");
    clsid = CLSID_NULL;
  } else {
    QMX_FLOW("DLL re-registration successful.");
    hr = CLSIDFromProgID(progId, &clsid);
    if (FAILED(hr)) {
      QMX_FLOW("Exhausted all retry attempts.");
      clsid = CLSID_NULL;
    }
  }
  QMX_FLOW("ProgID: %s", progIdA);
  QMX_FLOW("CLSID: {%.8lX-%.4X-%.4X-%.2X%.2X-%.2X%.2X%.2X%.2X%.2X%.2X}", clsid.Data1, clsid.Data2,
           clsid.Data3, clsid.Data4[0], clsid.Data4[1], clsid.Data4[2], clsid.Data4[3],
           clsid.Data4[4], clsid.Data4[5], clsid.Data4[6], clsid.Data4[7]);
  return clsid;
}
