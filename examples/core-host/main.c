/*
 * A host of the interface core that configures its own settings and the
 * status, push and trace callbacks, logs in, sends one request and prints
 * the pushed packets delivered to its callback for a few seconds.
 *
 *   zri-example-core HOST PORT COMPANY LOGIN_COMMAND REQUEST
 *
 * The texts on the wire are GBK; this example prints them as they come.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "ZRInterM.h"

static void ZRI_CALLBACK OnStatus(int32_t index, int32_t from, int32_t to) {
  /* Runs on the thread that changed the status: never call ZRI_Open,
     ZRI_Close, ZRI_Start or ZRI_Stop from here. */
  printf("status of connection %d: %d -> %d\n", (int)index, (int)from, (int)to);
}

static void ZRI_CALLBACK OnPush(int32_t index, const char* data, int32_t length) {
  printf("pushed on %d (%d bytes): %s\n", (int)index, (int)length, data);
}

static void ZRI_CALLBACK OnTrace(const char* line) { fprintf(stderr, "%s\n", line); }

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s HOST PORT COMPANY LOGIN_COMMAND REQUEST\n", argv[0]);
    return 2;
  }
  InterfaceConfig config;
  memset(&config, 0, sizeof(config));
  config.nSize = (int32_t)sizeof(config);
  config.nTraceLevel = 0;
  config.nTimeout = 5000;
  config.nKeepAliveIdle = 5;
  config.nKeepAliveWait = 3;
  config.nKeepAliveMisses = 3;
  config.bPushEnabled = 1;
  config.nPushQueueSize = 64;
  config.nAnswerQueueSize = 64;
  config.pOnStatusChange = OnStatus;
  config.pOnReadPushData = OnPush;
  config.pOnTrace = OnTrace;
  config.nConnections = 1;

  char message[256];
  int r = ZRI_Init(&config);
  if (r == 0) r = ZRI_Start();
  if (r != 0) {
    ZRI_GetErrorMessage(r, message, sizeof(message));
    fprintf(stderr, "start failed: %d %s\n", r, message);
    return 1;
  }

  /* The codec's initial key is derived from the futures company's name. */
  ZRI_SetCompany(argv[3]);

  ConnectParams params;
  memset(&params, 0, sizeof(params));
  for (int i = 0; i < 3; ++i) {
    snprintf(params.servers[i].szHost, sizeof(params.servers[i].szHost), "%s", argv[1]);
    params.servers[i].nPort = atoi(argv[2]);
  }
  static char answer[8193];
  r = ZRI_Open(0, &params, 1257, NULL, 0, argv[4], answer, NULL, -2);
  if (r == 0) {
    printf("login answer: %s\n", answer);
    static char reply[8192];
    r = ZRI_SendAndWait(0, 1, argv[5], reply, NULL, -2);
    if (r == 0) printf("answer: %s\n", reply);
  }
  if (r != 0) {
    ZRI_GetErrorMessage(r, message, sizeof(message));
    fprintf(stderr, "failed: %d %s\n", r, message);
  } else {
    /* Pushed packets arrive on the push thread meanwhile. */
    struct timespec pause = {3, 0};
    nanosleep(&pause, NULL);
  }
  ZRI_Close(0);
  ZRI_Stop();
  ZRI_Cleanup();
  return r == 0 ? 0 : 1;
}
