/* What the floor hosts share: their fixed reply (the helper's ping reply, byte for byte), a full
 * read from standard input and the reply's frame. */
#pragma once

#include <stdint.h>
#include <string.h>
#include <unistd.h>

static const char kReply[] =
    "{\"arch\":\"amd64\",\"id\":\"1\",\"ok\":true,\"os\":\"linux\",\"protocol\":1,\"version\":\"0."
    "3.0\"}";

/* Reads exactly n bytes from standard input; -1 when it ends first or a read fails. */
static inline int readFull(char* p, size_t n) {
  while (n > 0) {
    ssize_t got = read(0, p, n);
    if (got <= 0) return -1;
    p += got;
    n -= (size_t)got;
  }
  return 0;
}

/* Writes the reply's frame, the length as 4 little-endian bytes and then the reply, to out,
 * which holds 4 + sizeof kReply bytes. Returns the frame's size. */
static inline size_t replyFrame(char* out) {
  uint32_t m = sizeof kReply - 1;
  out[0] = (char)m;
  out[1] = (char)(m >> 8);
  out[2] = (char)(m >> 16);
  out[3] = (char)(m >> 24);
  memcpy(out + 4, kReply, m);
  return 4 + m;
}
