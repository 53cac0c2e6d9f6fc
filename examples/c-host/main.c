/*
 * A minimal C host: logs one customer in, sends one request, prints its
 * answer and any pushed packets that arrive within a second, then closes.
 *
 *   zri-example-c HOST PORT COMPANY LOGIN REQUEST
 *   zri-example-c 127.0.0.1 9000 "Demo Futures" "R|1|1|6011||X|CUST001|secret" \
 *                 "R|2|1|2001||X|CUST001"
 *
 * Texts are passed to and from the library as GBK; this example prints them
 * unchanged, so non-ASCII characters need a GBK terminal.
 */
#define _POSIX_C_SOURCE 199309L /* nanosleep */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "ZRInterB2C.h"

static void print_error(const char* what, int code) {
  char message[256];
  ZRI_GetErrorMessage_B2C(code, message, (int)sizeof(message));
  fprintf(stderr, "%s: %d %s\n", what, code, message);
}

static void sleep_ms(long ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (ms % 1000) * 1000000L;
  nanosleep(&ts, NULL);
}

/* Fetches the pushed packets that are waiting; returns how many there were. */
static int drain_pushes(void) {
  int count = 0;
  while (ZRI_CheckPushDataArrival_B2C() > 0) {
    char data[8192];
    int length = 0;
    int r = ZRI_ReceivePushData_B2C(data, &length);
    if (r != 0) {
      print_error("push", r);
      break;
    }
    printf("push: %.*s\n", length, data);
    ++count;
  }
  return count;
}

int main(int argc, char** argv) {
  static char login_answer[8193];
  static char answer[8192];
  int r, i, exit_code = 0;

  if (argc != 6) {
    fprintf(stderr, "usage: %s HOST PORT COMPANY LOGIN REQUEST\n", argv[0]);
    return 2;
  }
  if ((r = ZRI_InitSystem_B2C()) != 0) {
    print_error("init", r);
    return 1;
  }
  if ((r = ZRI_Start_B2C()) != 0) {
    print_error("start", r);
    ZRI_CleanUp_B2C();
    return 1;
  }

  r = ZRI_Open_B2C(argv[3], argv[1], atoi(argv[2]), 0, "", 0, "", "", argv[4], login_answer);
  if (r != 0) {
    print_error("open", r);
    exit_code = 1;
  } else {
    printf("login answer: %s\n", login_answer);
    printf("status: %d\n", ZRI_GetConnectionStatus_B2C());
    r = ZRI_SendToServer_B2C(argv[5], answer);
    if (r == 0) {
      printf("answer: %s\n", answer);
    } else {
      print_error("request", r);
      exit_code = 1;
    }
    /* The library queues pushed packets; a host polls for them. */
    for (i = 0; i < 10; ++i) {
      drain_pushes();
      sleep_ms(100);
    }
  }

  ZRI_Close_B2C();
  ZRI_Stop_B2C();
  ZRI_CleanUp_B2C();
  return exit_code;
}
