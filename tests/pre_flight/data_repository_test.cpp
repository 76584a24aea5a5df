/*
 * Checks which repository addresses are accepted and how the address in use is chosen. The first
 * test runs a table through data_repository_address_allowed. The second changes the environment
 * variable, calls load_data_repository_address and compares the global data_repository_address.
 * Both the variable and the global are process-wide, so that test saves them first and puts them
 * back at the end.
 */
#include "pre_flight/data_repository.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace data_repository_test {

TEST(Data_Repository, OnlyEncryptedSchemesReachOtherHosts) {
  struct Row {
    const char* address;
    bool allowed;
  };
  const Row rows[] = {
      // Encrypted or tunnelled: any host, with a user and a port or without.
      {"https://svn.quorls.net/quorls/run_tree/data", true},
      {"https://ann@svn.quorls.net:8443/quorls/run_tree/data", true},
      {"https://10.1.2.3/quorls/run_tree/data", true},
      {"https://[2001:db8::1]:443/quorls/run_tree/data", true},
      {"svn+ssh://svn.quorls.net/quorls/run_tree/data", true},
      {"svn+ssh://ann@svn.quorls.net:2222/quorls/run_tree/data", true},
      {"https:///quorls/run_tree/data", false},
      {"svn+ssh://", false},
      // Plain: loopback only.
      {"svn://127.0.0.1/quorls/run_tree/data", true},
      {"svn://127.0.0.1:3690/quorls/run_tree/data", true},
      {"svn://ann@127.0.0.1:3690/quorls/run_tree/data", true},
      {"svn://127.255.10.2/quorls/run_tree/data", true},
      {"svn://localhost/quorls/run_tree/data", true},
      {"svn://localhost:3690/quorls/run_tree/data", true},
      {"svn://[::1]/quorls/run_tree/data", true},
      {"svn://[::1]:3690/quorls/run_tree/data", true},
      {"http://127.0.0.1:8080/quorls/run_tree/data", true},
      {"http://localhost/quorls/run_tree/data", true},
      {"http://[::1]/quorls/run_tree/data", true},
      {"svn://svn.quorls.net/quorls/run_tree/data", false},
      {"svn://ann@svn.quorls.net:3690/quorls/run_tree/data", false},
      {"http://svn.quorls.net/quorls/run_tree/data", false},
      {"svn://10.0.0.1/quorls/run_tree/data", false},
      {"svn://[2001:db8::1]/quorls/run_tree/data", false},
      // Names that only start like a loopback host.
      {"svn://127.0.0.1.evil.example/quorls/run_tree/data", false},
      {"svn://127.0.0.1@evil.example/quorls/run_tree/data", false},
      {"svn://localhost.evil.example/quorls/run_tree/data", false},
      {"svn://127.0.0/quorls/run_tree/data", false},
      {"svn://127.0.0.256/quorls/run_tree/data", false},
      {"svn://127..0.1/quorls/run_tree/data", false},
      {"http://[::1/quorls/run_tree/data", false},
      // Other schemes, case and nothing at all.
      {"file:///srv/svn/quorls/run_tree/data", false},
      {"file://localhost/srv/svn/quorls/run_tree/data", false},
      {"SVN://127.0.0.1/quorls/run_tree/data", false},
      {"ftp://127.0.0.1/quorls/run_tree/data", false},
      {"127.0.0.1/quorls/run_tree/data", false},
      {"", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(data_repository_address_allowed(row.address), row.allowed) << row.address;
  }
}

TEST(Data_Repository, SettingReplacesTheBuiltInAddress) {
  const char* saved = getenv("QUORLS_DATA_REPOSITORY_URL");
  // getenv points into the environment, which the setenv calls below may change, so the text is
  // copied. The pointer itself serves later only to tell set from unset.
  const std::string saved_value = saved ? saved : "";
  const std::string saved_address = data_repository_address;
  EXPECT_TRUE(data_repository_address_allowed(DATA_REPOSITORY_DEFAULT_ADDRESS));

  setenv("QUORLS_DATA_REPOSITORY_URL", "svn://127.0.0.1:3690/quorls/run_tree/data", 1);
  load_data_repository_address();
  EXPECT_EQ(data_repository_address, "svn://127.0.0.1:3690/quorls/run_tree/data");
  // Empty counts as unset.
  setenv("QUORLS_DATA_REPOSITORY_URL", "", 1);
  load_data_repository_address();
  EXPECT_EQ(data_repository_address, DATA_REPOSITORY_DEFAULT_ADDRESS);
  unsetenv("QUORLS_DATA_REPOSITORY_URL");
  // The default is already in place from the step before; a different value here proves that the
  // load really assigns it.
  data_repository_address = "changed";
  load_data_repository_address();
  EXPECT_EQ(data_repository_address, DATA_REPOSITORY_DEFAULT_ADDRESS);

  // Without an earlier value nothing is left to do, as the variable was unset above.
  if (saved) {
    setenv("QUORLS_DATA_REPOSITORY_URL", saved_value.c_str(), 1);
  }
  data_repository_address = saved_address;
}

}  // namespace data_repository_test
