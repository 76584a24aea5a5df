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

Login_Gate gate(Login_Failure_Limiter& limiter, const char* name, const char* address, f64 now) {
  return limiter.admit(name, address, now).gate;
}

// One address's failures on a name refuse that address only: the owner's address stays open.
TEST(LoginRules, FailuresAreLimitedPerNameAndAddressWithinAMinute) {
  Login_Failure_Limiter limiter;
  for (int i = 0; i < 10; i++) limiter.record_failure("ann", "10.0.0.1", 100 + i * 0.1);
  EXPECT_EQ(gate(limiter, "ann", "10.0.0.1", 105), Login_Gate::REFUSE);
  EXPECT_EQ(gate(limiter, "ann", "10.0.0.9", 105), Login_Gate::ALLOW);  // the victim's own address
  EXPECT_EQ(gate(limiter, "bob", "10.0.0.1", 105), Login_Gate::ALLOW);  // the address, other names
  EXPECT_EQ(gate(limiter, "ann", "10.0.0.1", 161), Login_Gate::ALLOW);  // the failures left the minute
  // Twenty failures from one address across names spend the address for every name.
  for (int i = 0; i < 20; i++) limiter.record_failure("n" + std::to_string(i), "10.0.0.2", 200);
  EXPECT_EQ(gate(limiter, "new", "10.0.0.2", 200), Login_Gate::REFUSE);
  EXPECT_EQ(gate(limiter, "new", "10.0.0.3", 200), Login_Gate::ALLOW);
  EXPECT_EQ(gate(limiter, "new", "10.0.0.2", 260), Login_Gate::ALLOW);
}

// Past the hourly bound of a name (here 10) its checks are answered a second apart, to addresses
// that did not fail on it within the hour; those that did are refused until the hour passed.
TEST(LoginRules, ANameFailingFromManyAddressesIsSlowedNotClosed) {
  Login_Failure_Limiter limiter(10);
  for (int i = 0; i < 10; i++) limiter.record_failure("ann", ("10.1.0." + std::to_string(i)).c_str(), 100);
  EXPECT_EQ(gate(limiter, "ann", "10.1.0.3", 200), Login_Gate::REFUSE);  // took part, a minute on
  EXPECT_EQ(gate(limiter, "bob", "10.1.0.3", 200), Login_Gate::ALLOW);
  Login_Gate_Verdict first = limiter.admit("ann", "10.9.0.1", 200);
  Login_Gate_Verdict second = limiter.admit("ann", "10.9.0.2", 200);
  EXPECT_EQ(first.gate, Login_Gate::DELAY);
  EXPECT_EQ(first.answer_at, 200);
  EXPECT_EQ(second.gate, Login_Gate::DELAY);
  EXPECT_EQ(second.answer_at, 200 + LOGIN_THROTTLED_ANSWER_SECONDS);
  // The slots are booked at most 20 s ahead; beyond, a login is busy rather than queued.
  Login_Gate last = Login_Gate::DELAY;
  for (int i = 0; i < 40 && last == Login_Gate::DELAY; i++) last = gate(limiter, "ann", "10.9.1.1", 200);
  EXPECT_EQ(last, Login_Gate::BUSY);
  // An hour after the failures the name is checked at once again, from every address.
  EXPECT_EQ(gate(limiter, "ann", "10.1.0.3", 100 + 3600), Login_Gate::ALLOW);
  EXPECT_EQ(gate(limiter, "ann", "10.9.0.1", 100 + 3600), Login_Gate::ALLOW);
}

TEST(LoginRules, NewAccountsAreLimitedPerAddressAndPerNode) {
  New_Account_Limiter limiter;
  limiter.set_limits(3, 5);
  auto take = [&](const char* address, f64 now) {
    New_Account_Verdict verdict = limiter.check(address, now);
    if (verdict == New_Account_Verdict::ALLOW) limiter.count(address, now);
    return verdict;
  };
  for (int i = 0; i < 3; i++) EXPECT_EQ(take("10.0.0.1", 10 + i), New_Account_Verdict::ALLOW);
  EXPECT_EQ(take("10.0.0.1", 13), New_Account_Verdict::ADDRESS_LIMIT);
  EXPECT_EQ(take("10.0.0.2", 13), New_Account_Verdict::ALLOW);
  EXPECT_EQ(take("10.0.0.3", 14), New_Account_Verdict::ALLOW);
  EXPECT_EQ(take("10.0.0.4", 15), New_Account_Verdict::NODE_LIMIT);  // five within the minute
  EXPECT_EQ(take("10.0.0.4", 70.5), New_Account_Verdict::ALLOW);     // the first left the minute
  EXPECT_EQ(take("10.0.0.1", 609), New_Account_Verdict::ADDRESS_LIMIT);
  EXPECT_EQ(take("10.0.0.1", 610), New_Account_Verdict::ALLOW);  // its first left the ten minutes
  limiter.set_limits(0, 5);
  EXPECT_EQ(take("10.0.0.9", 700), New_Account_Verdict::ADDRESS_LIMIT);  // none at all
}

}  // namespace login_rules_test
