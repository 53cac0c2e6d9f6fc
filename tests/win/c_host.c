/* A C host linked against the import library of ZRInterB2C.dll: calls the
 * exported __stdcall functions by their plain names. Without arguments it
 * checks what needs no gateway; with "host port [login|push|relogin]" it logs
 * in to the gateway there and exchanges requests, fetches pushed packets, or
 * rides out a dropped link. Prints "N passed, N failed". */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ZRInterB2C.h"

static int g_passed;
static int g_failed;

static void Check(int ok, const char* what, int got) {
  if (ok) {
    ++g_passed;
  } else {
    ++g_failed;
    printf("FAILED: %s (got %d)\n", what, got);
  }
}

static void CheckOffline(void) {
  char message[64];
  int r;
  Check(ZRI_GetConnectionStatus_B2C() == 0, "status before initialisation is 0", ZRI_GetConnectionStatus_B2C());
  memset(message, 'x', sizeof(message));
  r = ZRI_GetErrorMessage_B2C(-3001, message, (int)sizeof(message));
  Check(r == -3001, "message of -3001 returns the code", r);
  Check(strcmp(message, "[ZRI_B2C]客户号校验失败.") == 0, "message of -3001 is the customer check text", 0);
  r = ZRI_GetErrorMessage_B2C(-2, message, (int)sizeof(message));
  Check(r == -2 && strcmp(message, "[ZRI]通讯超时.") == 0, "message of -2 is the core's time-out text", r);

  r = ZRI_InitSystem_B2C();
  Check(r == 0, "InitSystem", r);
  Check(ZRI_GetConnectionStatus_B2C() == 1, "status 1 after InitSystem", ZRI_GetConnectionStatus_B2C());
  r = ZRI_InitSystem_B2C();
  Check(r == -15, "a second InitSystem is refused", r);
  r = ZRI_Stop_B2C();
  Check(r == -19, "Stop before Start", r);
  r = ZRI_Start_B2C();
  Check(r == 0, "Start", r);
  Check(ZRI_GetConnectionStatus_B2C() == 2, "status 2 after Start", ZRI_GetConnectionStatus_B2C());
  Check(ZRI_CheckPushDataArrival_B2C() == 0, "no pushed packets yet", ZRI_CheckPushDataArrival_B2C());
  r = ZRI_Stop_B2C();
  Check(r == 0, "Stop", r);
  r = ZRI_CleanUp_B2C();
  Check(r == 0, "CleanUp", r);
  Check(ZRI_GetConnectionStatus_B2C() == 0, "status 0 after CleanUp", ZRI_GetConnectionStatus_B2C());
}

/* Whether field n of a '|'-separated text is exactly value. */
static int FieldIs(const char* text, int n, const char* value) {
  const char* start = text;
  const char* end;
  for (; n > 0; --n) {
    start = strchr(start, '|');
    if (start == NULL) return 0;
    ++start;
  }
  end = strchr(start, '|');
  if (end == NULL) end = start + strlen(start);
  return (size_t)(end - start) == strlen(value) && strncmp(start, value, strlen(value)) == 0;
}

/* Polls the connection status until it is `status` or limitMs pass. */
static int WaitForStatus(int status, DWORD limitMs) {
  const DWORD start = GetTickCount();
  while (ZRI_GetConnectionStatus_B2C() != status) {
    if (GetTickCount() - start >= limitMs) return 0;
    Sleep(10);
  }
  return 1;
}

static int OpenAndLogIn(const char* host, int port) {
  static char loginAnswer[8193];
  int r = ZRI_InitSystem_B2C();
  Check(r == 0, "InitSystem", r);
  r = ZRI_Start_B2C();
  Check(r == 0, "Start", r);
  r = ZRI_Open_B2C("ZRInter Futures", host, port, 0, "", 0, "", "", "R|1|1|6011||X|C001|pw", loginAnswer);
  Check(r == 0, "Open logs in", r);
  Check(strncmp(loginAnswer, "A|1|1|", 6) == 0, "login answer belongs to the login command", 0);
  Check(ZRI_GetConnectionStatus_B2C() == 5, "status 5 when logged in", ZRI_GetConnectionStatus_B2C());
  return r == 0;
}

static void CloseAndStop(void) {
  int r = ZRI_Close_B2C();
  Check(r == 0, "Close", r);
  r = ZRI_Stop_B2C();
  Check(r == 0, "Stop", r);
  ZRI_CleanUp_B2C();
}

/* Pushed packets arrive on the receive thread and wait in the push queue;
 * each is handed out with its function number raised by 1000. */
static void CheckPush(const char* host, int port) {
  static char data[8192];
  int length = 0;
  int r;
  int taken = 0;
  const DWORD start = GetTickCount();
  if (!OpenAndLogIn(host, port)) return;
  while (taken < 3 && GetTickCount() - start < 20000) {
    if (ZRI_CheckPushDataArrival_B2C() == 0) {
      Sleep(10);
      continue;
    }
    r = ZRI_ReceivePushData_B2C(data, &length);
    Check(r == 0, "ReceivePushData", r);
    Check(data[0] == 'B' && FieldIs(data, 3, "13345"), "pushed packet with its function raised by 1000", 0);
    Check(length == (int)strlen(data), "length of the pushed text", length);
    ++taken;
  }
  Check(taken == 3, "three pushed packets fetched", taken);
  CloseAndStop();
}

/* The gateway drops the link: the receive thread sees the close event,
 * reports status 6 and logs in again by itself; requests work afterwards. */
static void CheckRelogin(const char* host, int port) {
  static char answer[8192];
  int r;
  if (!OpenAndLogIn(host, port)) return;
  Check(WaitForStatus(6, 20000), "status 6 after the gateway dropped the link", ZRI_GetConnectionStatus_B2C());
  Check(WaitForStatus(5, 20000), "logged in again by itself", ZRI_GetConnectionStatus_B2C());
  r = ZRI_SendToServer_B2C("R|2|1|2001||X|C001", answer);
  if (r != 0 && WaitForStatus(5, 20000)) r = ZRI_SendToServer_B2C("R|3|1|2001||X|C001", answer);
  Check(r == 0, "a request after the new login", r);
  CloseAndStop();
}

static void CheckOnline(const char* host, int port) {
  static char answer[8192];
  int r;
  if (!OpenAndLogIn(host, port)) return;
  r = ZRI_SendToServer_B2C("R|2|1|2001||X|C001", answer);
  Check(r == 0, "request of the logged-in customer", r);
  Check(strncmp(answer, "A|2|1|2001", 10) == 0, "answer matches the request", 0);
  r = ZRI_SendToServer_B2C("R|3|1|2001||X|C002", answer);
  Check(r == -3001, "request naming another customer", r);
  r = ZRI_Close_B2C();
  Check(r == 0, "Close", r);
  Check(ZRI_GetConnectionStatus_B2C() == 2, "status 2 after Close", ZRI_GetConnectionStatus_B2C());
  r = ZRI_Stop_B2C();
  Check(r == 0, "Stop", r);
  ZRI_CleanUp_B2C();
}

int main(int argc, char** argv) {
  if (argc >= 4 && strcmp(argv[3], "push") == 0) {
    CheckPush(argv[1], atoi(argv[2]));
  } else if (argc >= 4 && strcmp(argv[3], "relogin") == 0) {
    CheckRelogin(argv[1], atoi(argv[2]));
  } else if (argc >= 3) {
    CheckOnline(argv[1], atoi(argv[2]));
  } else {
    CheckOffline();
  }
  printf("%d passed, %d failed\n", g_passed, g_failed);
  return g_failed == 0 && g_passed > 0 ? 0 : 1;
}
