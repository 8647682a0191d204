/* The throughput floor: a host loop with nothing but framing. Reads a frame, writes one fixed
 * reply frame (the helper's ping reply, byte for byte) and loops until the input ends. Plain
 * read and write calls, no buffering, as the helper's own framing does; one write per reply
 * (two when built with TWO_WRITES). */
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include "floor_common.h"

int main(void) {
  char out[4 + sizeof kReply];
  size_t size = replyFrame(out);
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
    if (write(1, out, 4) != 4 || write(1, out + 4, size - 4) != (ssize_t)(size - 4)) return 1;
#else
    if (write(1, out, size) != (ssize_t)size) return 1;
#endif
  }
}
