// The Argon2id pool: new passwords hash to Argon2id strings that verify, wrong passwords do not,
// weaker stored strings come back rehashed, and one name has one job in flight.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "targets/server/adapters/sessions/password_pool.h"

namespace password_pool_test {

std::vector<Password_Result> wait_for(Password_Pool& pool, size_t count) {
  std::vector<Password_Result> all;
  for (int i = 0; i < 3000 && all.size() < count; i++) {
    for (Password_Result& r : pool.collect()) all.push_back(r);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return all;
}

TEST(PasswordPool, HashesVerifiesAndRehashesOffTheCallingThread) {
  ASSERT_GE(sodium_init(), 0);
  Password_Pool pool;
  ASSERT_EQ(pool.submit_hash(1, "ann", "correct horse"), Password_Submit::QUEUED);
  // The same name cannot queue a second job while the first is in flight.
  EXPECT_EQ(pool.submit_hash(2, "ann", "other"), Password_Submit::NAME_BUSY);
  std::vector<Password_Result> hashed = wait_for(pool, 1);
  ASSERT_EQ(hashed.size(), 1u);
  EXPECT_EQ(hashed[0].ticket, 1u);
  ASSERT_TRUE(hashed[0].ok);
  EXPECT_EQ(hashed[0].hash.rfind("$argon2id$", 0), 0u) << hashed[0].hash;
  EXPECT_FALSE(password_needs_rehash(hashed[0].hash));

  // A stored string with weaker limits verifies and comes back rehashed; a wrong password fails.
  char weak[crypto_pwhash_STRBYTES];
  ASSERT_EQ(crypto_pwhash_str_alg(weak, "pw", 2, crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN,
                                  crypto_pwhash_ALG_ARGON2ID13), 0);
  ASSERT_EQ(pool.submit_verify(3, "ann", "correct horse", hashed[0].hash), Password_Submit::QUEUED);
  ASSERT_EQ(pool.submit_verify(4, "bob", "pw", weak), Password_Submit::QUEUED);
  ASSERT_EQ(pool.submit_verify(5, "cy", "wrong", weak), Password_Submit::QUEUED);
  std::vector<Password_Result> verified = wait_for(pool, 3);
  ASSERT_EQ(verified.size(), 3u);
  for (const Password_Result& r : verified) {
    SCOPED_TRACE(r.ticket);
    if (r.ticket == 3) {
      EXPECT_TRUE(r.ok);
      EXPECT_TRUE(r.hash.empty());  // already as strong as asked
    } else if (r.ticket == 4) {
      EXPECT_TRUE(r.ok);
      EXPECT_EQ(r.hash.rfind("$argon2id$", 0), 0u);
      EXPECT_TRUE(password_verify("pw", r.hash));
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_TRUE(r.hash.empty());
    }
  }
  EXPECT_EQ(pool.in_flight(), 0);
  EXPECT_FALSE(password_verify("x", ""));
  EXPECT_FALSE(password_verify("x", "not a hash"));
}

TEST(PasswordPool, RefusesBeyondItsQueue) {
  Password_Pool pool(0);  // no workers: everything stays queued
  for (int i = 0; i < PASSWORD_POOL_MAX_QUEUED; i++)
    ASSERT_EQ(pool.submit_hash(u64(i), "n" + std::to_string(i), "pw"), Password_Submit::QUEUED);
  EXPECT_EQ(pool.submit_hash(999, "late", "pw"), Password_Submit::QUEUE_FULL);
  EXPECT_EQ(pool.in_flight(), PASSWORD_POOL_MAX_QUEUED);
}

}  // namespace password_pool_test
