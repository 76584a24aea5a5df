// The server's options over its environment: precedence, seeds from both sources, the port and
// endpoint texts, node ids and the configuration rules, each error naming its source.
#include "targets/server/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One run of the parser: the texts it gets and what must come out. When an error is expected, the
// ports and seeds are fillers that are not compared.
struct Case {
  // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
  // and underscores, as GoogleTest requires.
  const char* name;
  // Handed to the parser as an argument, so a row sets its variables without touching the
  // environment of the test process.
  Server_Environment_Texts env;
  std::vector<const char*> args;
  const char* error;  // "" when the result is ok
  u16 port;
  u16 metrics_port;
  const char* seeds;  // "host:port" joined with spaces
};

// Flattens the parsed seeds into one text, so that a single comparison covers their number, order,
// hosts and ports.
std::string seeds_text(const Server_Config& config) {
  std::string out;
  // The separator goes before each seed but the first. A host's own blank stays visible: hosts "a"
  // and " b" with ports 1 and 2 give "a:1  b:2", with two spaces.
  for (const Cluster_Endpoint& seed : config.node_seeds) out += (out.empty() ? "" : " ") + seed.host + ":" + std::to_string(seed.port);
  return out;
}

// Fills in a database URL only where there is none, so a row about another option does not fail
// for lack of one. with_url({}) is the smallest environment the parser accepts.
Server_Environment_Texts with_url(Server_Environment_Texts env) {
  if (env.database_url.empty()) env.database_url = "postgresql:///quorls";
  return env;
}

class Server_Options : public ::testing::TestWithParam<Case> {};

TEST_P(Server_Options, ParseAsAnOperatorExpects) {
  const Case& c = GetParam();
  std::vector<const char*> argv{"/srv/bin/server"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  Server_Command_Line_Result result = parse_server_command_line(argv, server_command_line_definition(), c.env);
  // The whole message is compared, so a row also pins which source the error names. An empty text
  // stands for success, and the next check ties the ok flag to it.
  EXPECT_EQ(result.command_line.error, c.error);
  EXPECT_EQ(result.command_line.ok, std::string(c.error).empty());
  // The configuration is only compared after a successful parse.
  if (!result.command_line.ok) return;
  EXPECT_EQ(result.config.port, c.port);
  EXPECT_EQ(result.config.metrics_port, c.metrics_port);
  EXPECT_EQ(seeds_text(result.config), c.seeds);
}

// Seeds need a node id and an advertise endpoint beside them, as the seed_without_node_id and
// node_id_without_advertise rows show; both are set here so that only the seed text is under test.
Server_Environment_Texts cluster_env(const char* seeds) {
  Server_Environment_Texts env;
  env.database_url = "postgresql:///quorls";
  env.node_id = "node-a";
  env.node_advertise = "10.0.0.1:4000";
  env.node_seeds = seeds;
  return env;
}

// An empty text counts as unset: port_env("42 ", "") leaves the metrics port at its default, while
// "0" as the metrics text turns it off.
Server_Environment_Texts port_env(const char* port, const char* metrics) {
  Server_Environment_Texts env;
  env.database_url = "postgresql:///quorls";
  env.port = port;
  env.metrics_port = metrics;
  return env;
}

const char* const DB_MESSAGE = "A database URL is required. Set QUORLS_DATABASE_URL or pass --database-url.";
// The same message answers a missing id, one that is too long and one with a forbidden character.
const char* const NODE_MESSAGE = "Node id is required and may only contain letters, digits, '_', '-', and '.'.";
// The longest id accepted and the first one refused. The rows keep only the c_str() pointers, so
// these strings must outlive the tests; as locals or temporaries they would leave the pointers
// dangling.
const std::string ID_64(64, 'a');
const std::string ID_65(65, 'a');

// An option replaces its variable even when the option's value is empty, so --database-url ""
// fails although the environment has a URL. Seeds are the exception: both sources add up, so
// "a:1,,b:2" loses its empty piece and --node-seed c:3 goes last, giving "a:1 b:2 c:3". A bad port
// in the environment is an error even when --port holds a good one. Number texts may begin with
// blanks and a sign, so " \t+ 42" reads as 42, but nothing may follow the digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, Server_Options,
    ::testing::Values(
        Case{"nothing_set_asks_for_a_database_url", {}, {}, DB_MESSAGE, 0, 0, ""},
        Case{"defaults", with_url({}), {}, "", DEFAULT_SERVER_PORT, DEFAULT_METRICS_PORT, ""},
        Case{"empty_command_line_url_wins_over_the_environment", with_url({}), {"--database-url", ""}, DB_MESSAGE, 0, 0, ""},
        Case{"command_line_port_wins", port_env("4000", "0"), {"--port", "5000"}, "", 5000, 0, ""},
        Case{"leading_blanks_and_sign_are_accepted", port_env(" \t+ 42", ""), {}, "", 42, DEFAULT_METRICS_PORT, ""},
        Case{"trailing_blank_fails", port_env("42 ", ""), {}, "QUORLS_SERVER_PORT must be an integer from 1 through 65535.", 0, 0, ""},
        Case{"trailing_letter_fails", with_url({}), {"--port", "42x"}, "--port must be an integer from 1 through 65535.", 0, 0, ""},
        Case{"port_zero_fails", with_url({}), {"--port", "0"}, "--port must be an integer from 1 through 65535.", 0, 0, ""},
        Case{"negative_port_fails", with_url({}), {"--port", "-1"}, "--port must be an integer from 1 through 65535.", 0, 0, ""},
        Case{"port_above_range_fails", with_url({}), {"--port", "65536"}, "--port must be an integer from 1 through 65535.", 0, 0, ""},
        Case{"metrics_port_zero_disables", with_url({}), {"--metrics-port", "0"}, "", DEFAULT_SERVER_PORT, 0, ""},
        Case{"bad_environment_port_is_reported_despite_the_option", port_env("x", ""), {"--port", "5000"},
             "QUORLS_SERVER_PORT must be an integer from 1 through 65535.", 0, 0, ""},
        Case{"seeds_from_both_sources_environment_first", cluster_env("a:1,,b:2"), {"--node-seed", "c:3"}, "", DEFAULT_SERVER_PORT, DEFAULT_METRICS_PORT, "a:1 b:2 c:3"},
        Case{"blank_after_a_comma_joins_the_host", cluster_env("a:1, b:2"), {}, "", DEFAULT_SERVER_PORT, DEFAULT_METRICS_PORT, "a:1  b:2"},
        Case{"bracketed_ipv6_host_keeps_its_brackets", cluster_env("[::1]:7"), {}, "", DEFAULT_SERVER_PORT, DEFAULT_METRICS_PORT, "[::1]:7"},
        Case{"advertise_ending_with_a_colon_fails", with_url({}), {"--node-advertise", "host:"}, "--node-advertise must be host:port.", 0, 0, ""},
        Case{"advertise_starting_with_a_colon_fails", with_url({}), {"--node-advertise", ":1"}, "--node-advertise must be host:port.", 0, 0, ""},
        Case{"advertise_without_colon_fails", with_url({}), {"--node-advertise", "host"}, "--node-advertise must be host:port.", 0, 0, ""},
        Case{"advertise_port_zero_names_the_option", with_url({}), {"--node-advertise", "h:0"},
             "--node-advertise must be an integer from 1 through 65535.", 0, 0, ""},
        Case{"node_id_without_advertise", with_url({}), {"--node-id", "a"},
             "Node advertise endpoint is required when node discovery is configured.", 0, 0, ""},
        Case{"seed_without_node_id", with_url({}), {"--node-seed", "a:1"}, NODE_MESSAGE, 0, 0, ""},
        Case{"node_id_of_64_letters", with_url({}), {"--node-id", ID_64.c_str(), "--node-advertise", "h:1"}, "", DEFAULT_SERVER_PORT, DEFAULT_METRICS_PORT, ""},
        Case{"node_id_of_65_letters", with_url({}), {"--node-id", ID_65.c_str(), "--node-advertise", "h:1"}, NODE_MESSAGE, 0, 0, ""},
        Case{"node_id_with_a_slash", with_url({}), {"--node-id", "a/b", "--node-advertise", "h:1"}, NODE_MESSAGE, 0, 0, ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Covers the default of 32, the option winning over the variable, and both ends of the range from
// 1 through 4087.
TEST(Server_Max_Clients, DefaultEnvironmentAndOptionWithinTheTransportsLimit) {
  struct Row {
    const char* env;
    std::vector<const char*> args;
    const char* error;
    // Compared only when the parse succeeds; the refused rows carry 0 as a filler.
    s64 max_clients;
  };
  // 4087 and 4088 stand on either side of the upper limit. An out-of-range variable is refused
  // rather than cut down to the limit, and the error then names the variable instead of the
  // option.
  const Row rows[] = {
      {"", {}, "", 32},
      {"200", {}, "", 200},
      {"200", {"--max-clients", "7"}, "", 7},
      {"", {"--max-clients", "4087"}, "", 4087},
      {"", {"--max-clients", "4088"}, "--max-clients must be an integer from 1 through 4087.", 0},
      {"4095", {}, "QUORLS_MAX_CLIENTS must be an integer from 1 through 4087.", 0},
      {"0", {}, "QUORLS_MAX_CLIENTS must be an integer from 1 through 4087.", 0},
      {"", {"--max-clients", "x"}, "--max-clients must be an integer from 1 through 4087.", 0},
  };
  for (const Row& row : rows) {
    // Only the URL and the text under test are set, so an error can come from nothing else in the
    // environment.
    Server_Environment_Texts env = with_url({});
    env.max_clients = row.env;
    std::vector<const char*> argv{"/srv/bin/server"};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    Server_Command_Line_Result result = parse_server_command_line(argv, server_command_line_definition(), env);
    EXPECT_EQ(result.command_line.error, row.error) << row.env;
    if (result.command_line.ok) {
      EXPECT_EQ(result.config.max_clients, row.max_clients) << row.env;
    }
  }
}

// 0 leaves the choice to the start-up: one worker per processor.
TEST(Server_Simulation_Workers, DefaultEnvironmentAndOption) {
  struct Row {
    const char* env;
    std::vector<const char*> args;
    const char* error;
    s64 workers;
  };
  // A result of 0 comes only from leaving both sources empty; writing "0" is refused, since the
  // accepted range starts at 1. 1024 and 1025 mark the upper edge.
  const Row rows[] = {
      {"", {}, "", 0},
      {"3", {}, "", 3},
      {"3", {"--simulation-workers", "2"}, "", 2},
      {"", {"--simulation-workers", "1024"}, "", 1024},
      {"", {"--simulation-workers", "1025"}, "--simulation-workers must be an integer from 1 through 1024.", 0},
      {"0", {}, "QUORLS_SIMULATION_WORKERS must be an integer from 1 through 1024.", 0},
      {"", {"--simulation-workers", "two"}, "--simulation-workers must be an integer from 1 through 1024.", 0},
  };
  for (const Row& row : rows) {
    Server_Environment_Texts env = with_url({});
    // An empty text here means the variable is not set, which is how the first row reaches the
    // default.
    env.simulation_workers = row.env;
    std::vector<const char*> argv{"/srv/bin/server"};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    Server_Command_Line_Result result = parse_server_command_line(argv, server_command_line_definition(), env);
    EXPECT_EQ(result.command_line.error, row.error) << row.env;
    if (result.command_line.ok) {
      EXPECT_EQ(result.config.simulation_workers, row.workers) << row.env;
    }
  }
}

// Per address 0 makes no new accounts at all; per node at least one.
TEST(Server_New_Accounts, DefaultsEnvironmentAndOptions) {
  // Both limits sit in one row because the parser reads them side by side: the third row changes
  // both by option and expects each value in its own field.
  struct Row {
    const char* address_env;
    const char* node_env;
    std::vector<const char*> args;
    const char* error;
    s64 per_address, per_node;
  };
  // The lower bounds differ: per address 0 is accepted and -1 refused, while per node 0 is already
  // refused. Both share the upper bound, with 100000 accepted and 100001 refused. With nothing set
  // the limits are 3 and 60.
  const Row rows[] = {
      {"", "", {}, "", 3, 60},
      {"10", "5", {}, "", 10, 5},
      {"10", "5", {"--new-accounts-per-address", "0", "--new-accounts-per-node", "100000"}, "", 0, 100000},
      {"", "", {"--new-accounts-per-address", "-1"},
       "--new-accounts-per-address must be an integer from 0 through 100000.", 0, 0},
      {"", "0", {}, "QUORLS_NEW_ACCOUNTS_PER_NODE must be an integer from 1 through 100000.", 0, 0},
      {"", "", {"--new-accounts-per-node", "100001"},
       "--new-accounts-per-node must be an integer from 1 through 100000.", 0, 0},
  };
  for (const Row& row : rows) {
    Server_Environment_Texts env = with_url({});
    env.new_accounts_per_address = row.address_env;
    env.new_accounts_per_node = row.node_env;
    std::vector<const char*> argv{"/srv/bin/server"};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    Server_Command_Line_Result result = parse_server_command_line(argv, server_command_line_definition(), env);
    // The expected error also serves as the label, as the environment texts are empty in several
    // rows and would not tell them apart.
    EXPECT_EQ(result.command_line.error, row.error) << row.error;
    if (result.command_line.ok) {
      EXPECT_EQ(result.config.new_accounts_per_address, row.per_address);
      EXPECT_EQ(result.config.new_accounts_per_node, row.per_node);
    }
  }
}

TEST(Server_Empty_Passwords, RefusedUnlessTheFlagIsGiven) {
  // The same command line with and without the flag, so the flag alone accounts for the
  // difference. It takes no value.
  for (bool given : {false, true}) {
    std::vector<const char*> argv{"/srv/bin/server"};
    if (given) argv.push_back("--allow-empty-passwords");
    Server_Command_Line_Result result = parse_server_command_line(argv, server_command_line_definition(), with_url({}));
    ASSERT_TRUE(result.command_line.ok) << result.command_line.error;
    EXPECT_EQ(result.config.allow_empty_passwords, given);
  }
}

// Off unless the flag or QUORLS_DEBUG_CALLS=1; the list's names lose their blanks and empty
// pieces, so a stray comma lists nobody.
TEST(Server_Debug_Calls, SwitchedOnByTheFlagOrTheVariableForTheListedNames) {
  struct Row {
    const char* name;
    const char* env_switch;
    bool flag;
    const char* env_players;
    // The expected switch. It is separate from the list of players, which is parsed whether or not
    // the calls are on.
    bool on;
    std::vector<std::string> players;
  };
  // The first row keeps "ann" in the list although the switch is off, so a filled list alone turns
  // nothing on. Only the exact text "1" does; "true" is no error but leaves the calls off. In the
  // fifth row the commas cut " ann ", "bob", an empty piece, " \tcy\t" and a last empty piece,
  // which leaves ann, bob and cy. Node seeds differ here: they keep the blank after a comma.
  const Row rows[] = {
      {"off by default", "", false, "ann", false, {"ann"}},
      {"the variable set to 1", "1", false, "", true, {}},
      {"any other value leaves it off", "true", false, "", false, {}},
      {"the flag", "", true, "", true, {}},
      {"names trimmed, empty pieces dropped", "1", false, " ann ,bob,, \tcy\t,", true, {"ann", "bob", "cy"}},
      {"only commas list nobody", "", true, ",,", true, {}},
  };
  for (const Row& row : rows) {
    // Adds the row's name to each failure below, including the ASSERT that ends the whole test.
    SCOPED_TRACE(row.name);
    Server_Environment_Texts env = with_url({});
    env.debug_calls = row.env_switch;
    env.debug_players = row.env_players;
    std::vector<const char*> argv{"/srv/bin/server"};
    if (row.flag) argv.push_back("--debug-calls");
    Server_Command_Line_Result result = parse_server_command_line(argv, server_command_line_definition(), env);
    ASSERT_TRUE(result.command_line.ok) << result.command_line.error;
    EXPECT_EQ(result.config.debug_calls, row.on);
    // Compares the order as well as the names, so the list must keep the order it was written in.
    EXPECT_EQ(result.config.debug_players, row.players);
  }
}

// The node's folder: the working directory unless the variable or the option names one; the
// option wins.
TEST(Server_Game_Root, DefaultEnvironmentAndOption) {
  struct Row {
    const char* env;
    std::vector<const char*> args;
    const char* root;
  };
  // The folder comes back as the text that was given: "node-c" stays relative, and an empty result
  // stands for the working directory. No folder is made for these rows, so parsing must not depend
  // on one being there.
  const Row rows[] = {
      {"", {}, ""},
      {"/srv/quorls/b", {}, "/srv/quorls/b"},
      {"/srv/quorls/b", {"--game-root", "node-c"}, "node-c"},
  };
  for (const Row& row : rows) {
    Server_Environment_Texts env = with_url({});
    env.game_root = row.env;
    std::vector<const char*> argv{"/srv/bin/server"};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    Server_Command_Line_Result result = parse_server_command_line(argv, server_command_line_definition(), env);
    ASSERT_TRUE(result.command_line.ok) << result.command_line.error;
    EXPECT_EQ(result.config.game_root, row.root) << row.env;
  }
}

// The level is checked for refused texts too, so a caller that looks at it after a failure finds
// NORMAL.
struct Level_Case {
  const char* text;
  bool ok;
  Project_Log_Level level;
};

TEST(Server_Log_Level, OnlyTheThreeExactNamesAreAccepted) {
  // The match is exact: a capital letter, a leading blank or an empty text is refused, with none
  // of the trimming that the debug player names get.
  const Level_Case cases[] = {{"normal", true, NORMAL},   {"verbose", true, VERBOSE}, {"very-verbose", true, VERY_VERBOSE},
                              {"Verbose", false, NORMAL}, {"", false, NORMAL},        {" verbose", false, NORMAL}};
  for (const Level_Case& c : cases) {
    Server_Log_Level_Result result = parse_server_log_level(c.text);
    // The quotes around the text make an empty one or a leading blank visible in a failure
    // message.
    EXPECT_EQ(result.ok, c.ok) << '"' << c.text << '"';
    EXPECT_EQ(result.level, c.level) << '"' << c.text << '"';
  }
}

}  // namespace
