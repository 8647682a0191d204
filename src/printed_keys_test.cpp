/*
 * Checks which job PrintedKeys gives back for a key, and that it holds at most 2000 keys. The
 * tests fill a fresh object through rememberPrinted and read it through alreadyPrinted, which
 * yields nullopt for a key that is not held. Eviction follows first insertion, so neither a repeat
 * nor a lookup moves a key back in the line.
 */
#include "printed_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

std::string key(int i) { return "key-" + std::to_string(i); }

TEST(PrintedKeys, ForgetsTheFirstRememberedKeyAtTheLimit) {
  PrintedKeys keys;
  for (int i = 1; i <= 2000; ++i) keys.rememberPrinted(key(i), "job-" + std::to_string(i));
  for (int i = 1; i <= 2000; ++i)
    ASSERT_EQ("job-" + std::to_string(i), keys.alreadyPrinted(key(i)));

  keys.rememberPrinted(key(2001), "job-2001");
  EXPECT_EQ(std::nullopt, keys.alreadyPrinted(key(1)));
  for (int i = 2; i <= 2001; ++i) EXPECT_TRUE(keys.alreadyPrinted(key(i))) << key(i);

  // With 2 to 2001 held, adding 2002 drops exactly one key, 2, and leaves 3 as the oldest.
  keys.rememberPrinted(key(2002), "job-2002");
  EXPECT_EQ(std::nullopt, keys.alreadyPrinted(key(2)));
  EXPECT_EQ("job-3", keys.alreadyPrinted(key(3)));
}

TEST(PrintedKeys, SecondRememberKeepsFirstJobAndFirstPlace) {
  PrintedKeys keys;
  keys.rememberPrinted("a", "A");
  keys.rememberPrinted("b", "B");
  keys.rememberPrinted("a", "A2");
  EXPECT_EQ("A", keys.alreadyPrinted("a"));

  // "a" is still the oldest: 1999 more keys push it out, and "b" stays.
  for (int i = 1; i <= 1999; ++i) keys.rememberPrinted(key(i), "");
  EXPECT_EQ(std::nullopt, keys.alreadyPrinted("a"));
  EXPECT_EQ("B", keys.alreadyPrinted("b"));
}

TEST(PrintedKeys, LookupsDoNotSaveAKeyFromEviction) {
  PrintedKeys keys;
  keys.rememberPrinted("old", "1");
  // "old" and 1999 more make exactly 2000, so it is still held in the last round; if lookups
  // renewed a key, "new" would push out key-1 instead.
  for (int i = 1; i <= 1999; ++i) {
    keys.rememberPrinted(key(i), "");
    ASSERT_EQ("1", keys.alreadyPrinted("old"));
  }
  keys.rememberPrinted("new", "2");
  EXPECT_EQ(std::nullopt, keys.alreadyPrinted("old"));
}

TEST(PrintedKeys, EmptyJobIdAndEmptyKeyAreHeld) {
  PrintedKeys keys;
  EXPECT_EQ(std::nullopt, keys.alreadyPrinted("k"));
  keys.rememberPrinted("k", "");
  // An empty job ID must come back as a present value, distinct from the nullopt of a key never
  // remembered.
  EXPECT_EQ(std::optional<std::string>(""), keys.alreadyPrinted("k"));
  keys.rememberPrinted("", "x");
  EXPECT_EQ("x", keys.alreadyPrinted(""));
}

TEST(PrintedKeys, SafeFromSeveralThreads) {
  PrintedKeys keys;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&keys, t] {
      for (int i = 0; i < 1000; ++i) {
        // Thread t inserts keys t * 1000 to t * 1000 + 999, so the four threads add 4000 distinct
        // keys.
        std::string k = key(t * 1000 + i);
        keys.rememberPrinted(k, k);
        (void)keys.alreadyPrinted(key(i));
      }
    });
  }
  for (auto& t : threads) t.join();
  int held = 0;
  for (int i = 0; i < 4000; ++i) {
    if (auto job = keys.alreadyPrinted(key(i))) {
      EXPECT_EQ(key(i), *job);
      ++held;
    }
  }
  // Which keys survive depends on how the threads interleave, but not how many.
  EXPECT_EQ(2000, held);
}

}  // namespace
