/* Loads the library, initialises and cleans up, and prints the result of
   ZRI_InitSystem_B2C: what a host's process does around the log at load and
   unload. */
#include <stdio.h>

#include "ZRInterB2C.h"

int main(void) {
  const int init = ZRI_InitSystem_B2C();
  printf("init=%d\n", init);
  ZRI_CleanUp_B2C();
  return 0;
}
