// What a login may name, and the limit on recent failures by name and by address.
#include <gtest/gtest.h>

#include <string>

#include "targets/server/adapters/sessions/login_rules.h"

namespace login_rules_test {

TEST(LoginRules, NamesAndPasswords) {
  struct Row {
    std::string name;
    bool ok;
  };
  const Row names[] = {
      {"ann", true},
      {std::string(20, 'n'), true},
      {"\xC3\xA9l\xC3\xA8ve", true},  // UTF-8 letters
      {"", false},
      {std::string(21, 'n'), false},
      {"\xC3\x28", false},  // not UTF-8
      {"a\tb", false},
      {"a\x7F", false},
      {"GAIA", false},
      {"gAiA", false},
      {"gaia2", true},
  };
  for (const Row& row : names) EXPECT_EQ(login_name_acceptable(row.name), row.ok) << row.name;
  EXPECT_TRUE(login_password_acceptable("x", false));
  EXPECT_TRUE(login_password_acceptable(std::string(1024, 'p'), false));
  EXPECT_FALSE(login_password_acceptable(std::string(1025, 'p'), true));
  EXPECT_FALSE(login_password_acceptable("", false));
  EXPECT_TRUE(login_password_acceptable("", true));
}

TEST(LoginRules, FailuresAreLimitedPerNameAndPerAddressWithinAMinute) {
  Login_Failure_Limiter limiter;
  for (int i = 0; i < 5; i++) {
    EXPECT_FALSE(limiter.refused("ann", "10.0.0.1", 100 + i));
    limiter.record_failure("ann", "10.0.0.1", 100 + i);
  }
  EXPECT_TRUE(limiter.refused("ann", "10.0.0.9", 105));   // the name is spent, from anywhere
  EXPECT_FALSE(limiter.refused("bob", "10.0.0.1", 105));  // the address is not yet
  EXPECT_FALSE(limiter.refused("ann", "10.0.0.9", 160));  // the first failure left the window
  // Twenty failures from one address across names spend the address.
  for (int i = 0; i < 20; i++) limiter.record_failure("n" + std::to_string(i), "10.0.0.2", 200);
  EXPECT_TRUE(limiter.refused("new", "10.0.0.2", 200));
  EXPECT_FALSE(limiter.refused("new", "10.0.0.3", 200));
  EXPECT_FALSE(limiter.refused("new", "10.0.0.2", 260));
}

}  // namespace login_rules_test
