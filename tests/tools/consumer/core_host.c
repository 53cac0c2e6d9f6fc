/* A host of libZRInterM: the library loaded has the version of its header. */
#include <stdio.h>

#include "ZRInterM.h"

int main(void) {
  if (ZRI_GetVersion() != ZRI_VERSION_NUMBER) return 1;
  if (ZRI_GetStatus(0) != 0 || ZRI_Close(1) != ZRI_ERR_INDEX) return 1;
  printf("ok %d\n", ZRI_GetVersion());
  return 0;
}
