/* The start-up floor: the least a native messaging host can do. Reads one frame from standard
 * input, writes one fixed reply frame (the helper's ping reply, byte for byte) and exits. */
#include <stdint.h>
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
  uint32_t m = sizeof kReply - 1;
  out[0] = (char)m;
  out[1] = (char)(m >> 8);
  out[2] = (char)(m >> 16);
  out[3] = (char)(m >> 24);
  memcpy(out + 4, kReply, m);
  return write(1, out, 4 + m) == (ssize_t)(4 + m) ? 0 : 1;
}
