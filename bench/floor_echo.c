/* The throughput floor: a host loop with nothing but framing. Reads a frame, writes one fixed
 * reply frame (the helper's ping reply, byte for byte) and loops until the input ends. Plain
 * read and write calls, no buffering, as the helper's own framing does; one write per reply
 * (two when built with TWO_WRITES). */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char kReply[] =
    "{\"arch\":\"amd64\",\"id\":\"1\",\"ok\":true,\"os\":\"linux\",\"protocol\":1,\"version\":\"0.3.0\"}";

static int readFull(char* p, size_t n) {
  while (n > 0) {
    ssize_t got = read(0, p, n);
    if (got <= 0) return -1;
    p += got;
    n -= (size_t)got;
  }
  return 0;
}

int main(void) {
  char out[4 + sizeof kReply];
  uint32_t m = sizeof kReply - 1;
  out[0] = (char)m;
  out[1] = (char)(m >> 8);
  out[2] = (char)(m >> 16);
  out[3] = (char)(m >> 24);
  memcpy(out + 4, kReply, m);
  size_t cap = 0;
  char* body = NULL;
  for (;;) {
    unsigned char len[4];
    if (readFull((char*)len, 4) != 0) return 0;
    uint32_t n = (uint32_t)len[0] | (uint32_t)len[1] << 8 | (uint32_t)len[2] << 16 |
                 (uint32_t)len[3] << 24;
    if (n > 67108864u) return 1;
    if (n > cap) {
      free(body);
      body = malloc(n);
      if (body == NULL) return 1;
      cap = n;
    }
    if (readFull(body, n) != 0) return 0;
#ifdef TWO_WRITES
    /* The helper's framing: the length and the body in two writes, so that a second floor can
     * show what that rule alone costs. */
    if (write(1, out, 4) != 4 || write(1, out + 4, m) != (ssize_t)m) return 1;
#else
    if (write(1, out, 4 + m) != (ssize_t)(4 + m)) return 1;
#endif
  }
}
