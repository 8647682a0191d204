/* The start-up floor: the least a native messaging host can do. Reads one frame from standard
 * input, writes one fixed reply frame (the helper's ping reply, byte for byte) and exits. */
#include <stdint.h>
#include <unistd.h>

#include "floor_common.h"

int main(void) {
  unsigned char len[4];
  if (readFull((char*)len, 4) != 0) return 0;
  uint32_t n = (uint32_t)len[0] | (uint32_t)len[1] << 8 | (uint32_t)len[2] << 16 |
               (uint32_t)len[3] << 24;
  char buf[4096];
  while (n > 0) {
    size_t chunk = n < sizeof buf ? n : sizeof buf;
    if (readFull(buf, chunk) != 0) return 0;
    n -= (uint32_t)chunk;
  }
  char out[4 + sizeof kReply];
  size_t size = replyFrame(out);
  return write(1, out, size) == (ssize_t)size ? 0 : 1;
}
