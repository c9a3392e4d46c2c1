/* A libmodbus slave for the master tests, over TCP or RTU.
 *
 * Usage: mb_libmodbus_slave tcp PORT UNIT | rtu DEVICE BAUD UNIT
 * Holding register i holds 1000 + i, input register i 2000 + i, coil i is i % 3 == 0,
 * discrete input i is i % 2. Serves until it is signalled. Says "ready" once it serves, over
 * TCP followed by its port: PORT 0 takes one the system gives, so no other program can take
 * it between a check and the bind. A slave that cannot serve says why on standard error. */
#include <arpa/inet.h>
#include <errno.h>
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  int tcp = strcmp(argv[1], "tcp") == 0;
  modbus_t* ctx = tcp ? modbus_new_tcp("127.0.0.1", atoi(argv[2]))
                      : modbus_new_rtu(argv[2], atoi(argv[3]), 'N', 8, 1);
  if (!ctx) {
    fprintf(stderr, "mb_libmodbus_slave: %s\n", strerror(errno));
    return 1;
  }
  modbus_set_slave(ctx, atoi(argv[tcp ? 3 : 4]));
  modbus_mapping_t* map = modbus_mapping_new(200, 200, 200, 200);
  for (int i = 0; i < 200; ++i) {
    map->tab_registers[i] = (uint16_t)(1000 + i);
    map->tab_input_registers[i] = (uint16_t)(2000 + i);
    map->tab_bits[i] = i % 3 == 0;
    map->tab_input_bits[i] = i % 2;
  }
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  int server = -1;
  if (tcp) {
    server = modbus_tcp_listen(ctx, 1);
    if (server < 0) {
      fprintf(stderr, "mb_libmodbus_slave: listen on port %s: %s\n", argv[2],
              modbus_strerror(errno));
      return 1;
    }
    struct sockaddr_in bound;
    socklen_t size = sizeof bound;
    if (getsockname(server, (struct sockaddr*)&bound, &size) != 0) return 1;
    printf("ready %u\n", (unsigned)ntohs(bound.sin_port));
  } else if (modbus_connect(ctx) != 0) {
    fprintf(stderr, "mb_libmodbus_slave: %s: %s\n", argv[2], modbus_strerror(errno));
    return 1;
  } else {
    printf("ready\n");
  }
  fflush(stdout);
  for (;;) {
    if (tcp && modbus_tcp_accept(ctx, &server) < 0) return 1;
    for (;;) {
      int n = modbus_receive(ctx, query);
      if (n > 0) modbus_reply(ctx, query, n, map);
      else if (n < 0 && tcp) break; /* connection closed: accept the next */
    }
    modbus_close(ctx);
  }
}
