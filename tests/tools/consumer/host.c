/* A host of libZRInterB2C: the constants and version macros of the header
   and a call into the library. Prints "ok" and exits 0 when they agree. */
#include <stdio.h>
#include <string.h>

#include "ZRInterB2C.h"

int main(void) {
  char message[256];
  if (ZRI_GetErrorMessage_B2C(ZRI_ERR_CUSTOMER, message, (int)sizeof(message)) != ZRI_ERR_CUSTOMER) return 1;
  if (strncmp(message, "[ZRI_B2C]", 9) != 0) return 1;
  if (ZRI_GetConnectionStatus_B2C() != 0) return 1;
  printf("ok %s\n", ZRI_VERSION_STRING);
  return 0;
}
