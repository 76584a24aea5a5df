/*
 * Checks how tprint fills percent signs in order and prints numbers, text and booleans.
 */
#include "engine/format.h"

#include <gtest/gtest.h>

// A percent sign without an argument stays in the text, and a surplus argument is dropped.
TEST(Tprint, ReplacesEachPercentWithTheNextArgument) {
  struct Row {
    std::string got, want;
  } rows[] = {
      {tprint("Rejected startup phase transition: % -> %.", "RUNNING", "INITIALIZING"),
       "Rejected startup phase transition: RUNNING -> INITIALIZING."},
      {tprint("n=% s=% b=%", -42, std::string("x"), true), "n=-42 s=x b=true"},
      {tprint("f=%", 0.5), "f=0.5"},
      {tprint("no args %"), "no args %"},
      {tprint("extra", 1), "extra"},
      {tprint("u64=%", UINT64_MAX), "u64=18446744073709551615"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want);
}
