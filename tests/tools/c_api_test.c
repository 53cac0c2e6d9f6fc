/* Compiled as strict C: both public headers in one translation unit, and
 * every function of both called, in the states that need no gateway. */
#include <stdio.h>
#include <string.h>

#include "ZRInterB2C.h"
#include "ZRInterM.h"

static int g_failures = 0;

#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++g_failures;                                                   \
    }                                                                 \
  } while (0)

static void exported_functions(void) {
  char message[128];
  char answer[8192];
  char login_answer[8193];
  char push[8192];
  int length = -1;

  CHECK(ZRI_GetConnectionStatus_B2C() == 0);
  CHECK(ZRI_CheckPushDataArrival_B2C() == 0);
  CHECK(ZRI_GetErrorMessage_B2C(-3001, message, (int)sizeof(message)) == -3001);
  CHECK(strcmp(message, "[ZRI_B2C]客户号校验失败.") == 0); /* GBK: the build's execution character set */
  CHECK(ZRI_GetErrorMessage_B2C(-2, message, (int)sizeof(message)) == -2);
  CHECK(strcmp(message, "[ZRI]通讯超时.") == 0);
  /* No login yet: the stored customer number is empty, so any named customer is refused. */
  CHECK(ZRI_SendToServer_B2C("R|1|1|2001||X|C1", answer) == -3001);
  CHECK(ZRI_ReceivePushData_B2C(push, &length) == -17);

  CHECK(ZRI_InitSystem_B2C() == 0);
  CHECK(ZRI_GetConnectionStatus_B2C() == 1);
  CHECK(ZRI_Start_B2C() == 0);
  CHECK(ZRI_GetConnectionStatus_B2C() == 2);
  /* Port 0 on the loopback: nothing can be connected. */
  CHECK(ZRI_Open_B2C("Company", "127.0.0.1", 0, 0, "", 0, "", "", "R|1|1|6011||X|C1|pw", login_answer) < 0);
  CHECK(ZRI_GetConnectionStatus_B2C() == 2);
  CHECK(ZRI_SendToServer_B2C("R|2|1|2001||X|C1", answer) == -20);
  CHECK(ZRI_ReceivePushData_B2C(push, &length) == -20);
  CHECK(ZRI_Close_B2C() == 0);
  CHECK(ZRI_Stop_B2C() == 0);
  CHECK(ZRI_GetConnectionStatus_B2C() == 1);
  CHECK(ZRI_CleanUp_B2C() == 0);
  CHECK(ZRI_GetConnectionStatus_B2C() == 0);
}

static void core_functions(void) {
  InterfaceConfig config;
  ConnectParams params;
  char text[128];
  char buffer[8192];
  int index = -1, length = -1;
  ZRI_EVENT event = ZRI_CreateEvent();

  CHECK(event != NULL);
  ZRI_SetEvent(event);
  ZRI_ResetEvent(event);

  CHECK(ZRI_GetErrorMessage(0, text, (int)sizeof(text)) == 0);
  CHECK(strcmp(text, "[ZRI]成功.") == 0);
  CHECK(ZRI_GetStatus(0) == 0);
  CHECK(ZRI_GetPushCount() == 0);
  CHECK(ZRI_Init(NULL) == -14);
  memset(&config, 0, sizeof(config));
  config.nSize = (int32_t)sizeof(config);
  config.nConnections = 2;
  CHECK(ZRI_Init(&config) == -14);
  /* Before a successful ZRI_Init the configuration holds no connection:
     ZRI_Start has nothing to start, and index 0 is out of range. */
  CHECK(ZRI_Start() == 0);

  CHECK(ZRI_SetCompany(NULL) == -14);
  CHECK(ZRI_SetCompany("") == -14);
  CHECK(ZRI_SetCompany("Company") == 0);
  /* The library loaded is the one of these headers; the constants are the codes. */
  CHECK(ZRI_GetVersion() == ZRI_VERSION_NUMBER);
  CHECK(ZRI_VERSION_NUMBER == ZRI_VERSION_MAJOR * 10000 + ZRI_VERSION_MINOR * 100 + ZRI_VERSION_PATCH);
  CHECK(ZRI_Close(1) == ZRI_ERR_INDEX);
  CHECK(ZRI_GetErrorMessage(ZRI_ERR_TIMEOUT, text, (int)sizeof(text)) == ZRI_ERR_TIMEOUT);

  memset(&params, 0, sizeof(params));
  strcpy(params.servers[0].szHost, "127.0.0.1");
  CHECK(ZRI_Open(0, &params, 1257, NULL, 0, "R|1|1|6011||X|C1|pw", buffer, event, -2) == -100);
  CHECK(ZRI_Open(1, &params, 1257, NULL, 0, "R|1|1|6011||X|C1|pw", buffer, event, -2) == -100);
  CHECK(ZRI_Send(0, "R|1|1|2001||X|C1") == -100);
  CHECK(ZRI_SendAndWait(0, 1, "R|1|1|2001||X|C1", buffer, event, 0) == -100);
  CHECK(ZRI_ReceivePush(&index, buffer, &length, event, 0) == -17);
  CHECK(ZRI_Close(0) == -100);
  ZRI_Trace(0, "%s", "no configuration: goes nowhere");
  CHECK(ZRI_Stop() == 0);
  CHECK(ZRI_Cleanup() == 0);
  ZRI_DestroyEvent(event);
}

int main(void) {
  exported_functions();
  core_functions();
  if (g_failures != 0) {
    fprintf(stderr, "%d checks failed\n", g_failures);
    return 1;
  }
  puts("all checks passed");
  return 0;
}
