/* A program that uses an installed libqeltra, built once with find_package(qeltra) and once with
 * pkg-config: against the simulator on 127.0.0.1:PORT it opens a packet session and sends the echo
 * command, then connects through the device data interface, adds a user and counts the users; it
 * also encodes a text in Base64, and names a result through the header-only companion. Exit
 * status 0 when all of it worked. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <qeltra.h>
#include <qeltra_util.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  const int port = atoi(argv[1]);

  void *session = QELTRA_INIT("netwire.dll", "127.0.0.1", port, 0, NULL, 0, 0);
  if (session == NULL) {
    fprintf(stderr, "QELTRA_INIT failed, stage %d\n", (int)QELTRA_LASTERROR());
    return 1;
  }
  char buffer[1025] = "installed";
  int16_t command = 201; /* the simulator's echo command */
  QELTRA_SENDCMD(session, &command, buffer, 1024, (int32_t)strlen(buffer), 2000);
  QELTRA_CLOSE(session);
  if (command != QELTRA_REPLY_OK || strcmp(buffer, "installed") != 0) {
    fprintf(stderr, "echo failed: reply code %d, data \"%s\"\n", command, buffer);
    return 1;
  }

  char connection[128];
  snprintf(connection, sizeof connection, "protocol=UDP,ipaddress=127.0.0.1,port=%d,timeout=2000", port);
  void *device = Connect(connection);
  if (device == NULL) {
    const int32_t stage = QELTRA_LASTERROR();
    fprintf(stderr, "Connect failed, stage %d: %s\n", (int)stage, qeltra_stage_text(stage) ? qeltra_stage_text(stage) : "?");
    return 1;
  }
  const int32_t before = DataCount(device, "user", NULL, NULL);
  const int32_t added = DataAppend(device, "user", "pin=7\tname=Installed", NULL);
  const int32_t after = DataCount(device, "user", NULL, NULL);
  Disconnect(device);
  if (before < 0 || added < 0 || after != before + 1) {
    fprintf(stderr, "device data: count %d, append %d, count %d\n", (int)before, (int)added, (int)after);
    return 1;
  }

  char text[16];
  const int32_t length = base64_encode((const uint8_t *)"qeltra", 6, text);
  if (length != 8 || strcmp(text, "cWVsdHJh") != 0) {
    fprintf(stderr, "base64_encode gave \"%s\"\n", text);
    return 1;
  }
  const char *words = qeltra_result_text(QELTRA_RESULT_REPLY_TOO_LARGE);
  if (words == NULL || strstr(words, "larger than the buffer") == NULL || QELTRA_VERSION_MAJOR < 0) {
    fprintf(stderr, "qeltra_util.h: no text for -100\n");
    return 1;
  }
  printf("consumer: echo, device data and base64 worked (headers %s)\n", QELTRA_VERSION_STRING);
  return 0;
}
