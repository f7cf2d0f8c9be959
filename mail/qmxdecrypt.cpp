/*
 * Turns an enciphered configuration password into NUL-terminated plain text in the caller's buffer
 * through CRY_Decrypt. It cuts the text to fit and reports a failure through the optional error
 * code, or through the trace when no code is asked for.
 */
#include "qmxdecrypt.h"

#include <cstring>

#include "hvl.h"
#include "qmxtrace.h"

int DecryptPassword(const char* enciphered, char* result, size_t size, long* error) {
  QMX_ENTRY();
  if (error) *error = 0;
  if (!result || size == 0) QMX_RETURN(0);
  result[0] = '\0';
  if (!enciphered) enciphered = "";
  // The enciphered text is a secret too: only its length is traced.
  QMX_FLOW("To be decrypted : <%d characters>", static_cast<int>(std::strlen(enciphered)));
  char* plain = nullptr;
  int32_t length = 0;
  int32_t rc = CRY_Decrypt(enciphered, static_cast<int32_t>(std::strlen(enciphered)), &plain, &length);
  if (rc != 0 || !plain) {
    // A call that reports success but yields no buffer still counts as a failure, with code -1.
    if (error) *error = rc ? rc : -1;
    if (!error) QMX_ERROR("DecryptPassword: the password could not be deciphered, error %d", static_cast<int>(rc));
    CRY_Free(plain);
    QMX_RETURN(0);
  }
  // Keeps room for the terminator: with size 256, a 300-byte plain text keeps 255 bytes and a
  // 10-byte one keeps all 10.
  size_t n = static_cast<size_t>(length) < size ? static_cast<size_t>(length) : size - 1;
  std::memcpy(result, plain, n);
  result[n] = '\0';
  CRY_Free(plain);
  QMX_RETURN(0);
}
