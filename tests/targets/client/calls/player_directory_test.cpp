// The player directory: the names it gives player ids, the sorted lists of recipients and
// counterparties, and how snapshots, upserts and presence change it.
#include "targets/client/calls/player_directory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/memory.h"
#include "game/domain/players.h"

namespace player_directory_test {
namespace {

// Both flags default to true, so a row spells them out where they matter. The username is text for
// apply_snapshot; entry does not read it.
struct Entry_Row {
  u64 id;
  const char* username;
  bool online = true;
  bool can_receive_contracts = true;
};

struct Replicated_Row {
  u64 id;
  const char* username;
};

// The directory and the replicated players are globals that outlive a test, so the fixture clears
// the directory on both sides of each test and takes back the players it added.
class Player_Directory_Test : public ::testing::Test {
 protected:
  void SetUp() override { client_player_directory_clear(); }
  void TearDown() override {
    client_player_directory_clear();
    for (u64 id : replicated_) authoritative_players.remove(id);
    reset_temporary_storage();
  }

  // A snapshot as the pump reads it: the array and the names in frame storage. The names are
  // overwritten afterwards, so a directory that kept them instead of copying shows garbage.
  void apply_snapshot(const std::vector<Entry_Row>& rows) {
    // The names are all in place before an entry refers to one. Growing the vector moves its
    // strings, and a view into a short string's own buffer would be left dangling.
    std::vector<std::string> names;
    for (const Entry_Row& row : rows) names.emplace_back(row.username);
    Array<PlayerDirectoryEntry> entries;
    entries.allocator = temporary_allocator();
    for (size_t i = 0; i < rows.size(); i++) array_add(entries, entry(rows[i], names[i]));
    {
      // The pump applies calls with frame storage current; the directory must not take it.
      Push_Allocator frame{temporary_allocator()};
      client_apply_player_directory_snapshot(entries);
    }
    // Assigning the same length writes over the bytes a kept view would still point at.
    for (std::string& name : names) name.assign(name.size(), '?');
    // After the reset the same storage is handed out again and filled with question marks, which
    // also spoils an entry array kept from the frame.
    reset_temporary_storage();
    std::memset(temporary_alloc(TEMPORARY_STORAGE_DEFAULT_SIZE / 2, 1), '?', TEMPORARY_STORAGE_DEFAULT_SIZE / 2);
  }
  // The username is a view of the name argument, so that string must live until the directory has
  // taken the entry. The row's own username is ignored, which is why the upsert test can leave it
  // empty.
  static PlayerDirectoryEntry entry(const Entry_Row& row, const std::string& name) {
    PlayerDirectoryEntry result;
    result.id = player_id{row.id};
    result.username = string_view_of(name);
    result.colour = {0.5f, 0.25f, 1.0f};
    result.online = row.online;
    result.can_receive_contracts = row.can_receive_contracts;
    return result;
  }
  // Adds players to the table that display names fall back on, and remembers the ids so TearDown
  // can remove them.
  void replicate(const std::vector<Replicated_Row>& rows) {
    for (const Replicated_Row& row : rows) {
      Player player = make_default_player(row.id);
      player.username = string_view_of(row.username);  // literals outlive the table's use
      authoritative_players.set(row.id, player);
      replicated_.push_back(row.id);
    }
  }

  // Takes over the list and frees its elements, so callers pass a freshly collected heap list
  // straight in and must not use it afterwards.
  static std::vector<u64> ids_of(Array<PlayerDirectoryEntry> list) {
    std::vector<u64> ids;
    for (const PlayerDirectoryEntry& entry : list) ids.push_back(static_cast<u64>(entry.id));
    array_free(list);
    return ids;
  }

  std::vector<u64> replicated_;
};

struct Name_Row {
  const char* name;
  std::vector<Entry_Row> directory;
  std::vector<Replicated_Row> replicated;
  u64 id;
  const char* expected;
};

class Display_Name : public Player_Directory_Test, public ::testing::WithParamInterface<Name_Row> {};

// The rules in order: id 0 is Gaia; an id in the directory takes its name from there, or its
// number if that name is empty; otherwise a replicated player's name is used; failing that, the
// number.
TEST_P(Display_Name, FirstApplicableRuleNamesTheId) {
  const Name_Row& row = GetParam();
  apply_snapshot(row.directory);
  replicate(row.replicated);
  EXPECT_EQ(player_directory_display_name(row.id), row.expected);
}

// In EmptyDirectoryNameIsNumbered the replicated Bob is not consulted, because an entry with an
// empty name still settles the answer. The largest id checks that it is printed as unsigned; as a
// signed number it would read -1.
const Name_Row NAME_ROWS[] = {
    {"ZeroIsGaiaEvenWithAnEntry", {{0, "Zero"}}, {{0, "Nobody"}}, 0, "Gaia"},
    {"UnknownIdIsNumbered", {{8, "Eight"}}, {}, 7, "Player #7"},
    {"EmptyDirectoryNameIsNumbered", {{7, ""}}, {{7, "Bob"}}, 7, "Player #7"},
    {"DirectoryNameWinsOverReplicated", {{7, "Ann"}}, {{7, "Bob"}}, 7, "Ann"},
    {"ReplicatedPlayerWhenNotInDirectory", {}, {{7, "Bob"}}, 7, "Bob"},
    {"ReplicatedPlayerWithoutNameIsNumbered", {}, {{7, ""}}, 7, "Player #7"},
    {"LargestIdInDecimal", {}, {}, 18446744073709551615ull, "Player #18446744073709551615"},
};

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Rules, Display_Name, ::testing::ValuesIn(NAME_ROWS),
                         [](const ::testing::TestParamInfo<Name_Row>& info) { return std::string(info.param.name); });

// One directory gives two lists: recipients, and the counterparties, who must also be open to
// contracts. The excluded id is left out of both.
struct Order_Row {
  const char* name;
  std::vector<Entry_Row> directory;
  u64 excluded;
  std::vector<u64> recipients;
  std::vector<u64> counterparties;
};

class Directory_Order : public Player_Directory_Test, public ::testing::WithParamInterface<Order_Row> {};

// Both lists are allocated on the heap because ids_of frees them.
TEST_P(Directory_Order, OnlineFirstThenNameBytesThenId) {
  const Order_Row& row = GetParam();
  apply_snapshot(row.directory);
  EXPECT_EQ(ids_of(collect_chat_recipients(row.excluded, heap_allocator())), row.recipients);
  EXPECT_EQ(ids_of(collect_contract_counterparties(row.excluded, heap_allocator())), row.counterparties);
}

// Id 0 is left out even when another id is excluded, so an excluded value of 0 removes nobody
// else. In EmptyNameSortsAsNumbered, id 4 sorts as "Player #4", between "Ozzy" and "Q", which
// gives 6, 4, 5.
const Order_Row ORDER_ROWS[] = {
    {"UpperCaseBeforeLowerCase", {{1, "bob"}, {2, "Zed"}}, 0, {2, 1}, {2, 1}},
    {"PrefixFirst", {{1, "Anna"}, {2, "Ann"}, {3, "An"}}, 0, {3, 2, 1}, {3, 2, 1}},
    {"EqualNamesById", {{9, "Sam"}, {3, "Sam"}, {5, "Sam"}}, 0, {3, 5, 9}, {3, 5, 9}},
    {"OnlineBeforeOfflineWhateverTheName",
     {{1, "Aaa", false}, {2, "Zzz", true}, {3, "Mmm", false}, {4, "Yyy", true}}, 0, {4, 2, 1, 3}, {4, 2, 1, 3}},
    // Bytes compare unsigned: a UTF-8 lead byte sorts after every ASCII letter.
    {"NonAsciiAfterAscii", {{1, "\xC3\xA9mile"}, {2, "zoe"}}, 0, {2, 1}, {2, 1}},
    // An empty name sorts as the name shown for it.
    {"EmptyNameSortsAsNumbered", {{4, ""}, {5, "Q"}, {6, "Ozzy"}}, 0, {6, 4, 5}, {6, 4, 5}},
    {"WithoutZeroAndTheExcludedId", {{0, "Gaia"}, {5, "Me"}, {6, "You"}}, 5, {6}, {6}},
    {"CounterpartiesOnlyThoseOpenToContracts",
     {{1, "Ann", true, false}, {2, "Bob", true, true}, {3, "Cid", false, true}}, 0, {1, 2, 3}, {2, 3}},
    {"EmptyDirectory", {}, 0, {}, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, Directory_Order, ::testing::ValuesIn(ORDER_ROWS),
                         [](const ::testing::TestParamInfo<Order_Row>& info) { return std::string(info.param.name); });

// The steps build on one another: each expectation depends on what the earlier snapshot, upserts
// and presence changes left behind.
TEST_F(Player_Directory_Test, SnapshotReplacesUpsertAddsAndPresenceSetsOnline) {
  // Three entries with two distinct ids leave two players.
  apply_snapshot({{1, "Ann"}, {2, "Bob"}, {1, "Anne"}});
  EXPECT_EQ(player_directory.count(), 2);
  EXPECT_EQ(player_directory_display_name(1), "Anne");  // a later entry with the same id wins

  std::string name = "Cid";
  client_apply_player_directory_upsert(entry({3, "", false}, name));
  // Changes the caller's string after the upsert; the name must have been copied to still read
  // "Cid".
  name = "???";
  EXPECT_EQ(player_directory_display_name(3), "Cid");
  std::string renamed = "Bobby";
  // Id 2 is already present, so the upsert replaces its name and flags and adds no second entry.
  client_apply_player_directory_upsert(entry({2, "", true, false}, renamed));
  renamed.assign(renamed.size(), '?');
  EXPECT_EQ(player_directory_display_name(2), "Bobby");
  EXPECT_FALSE(player_directory.find(2)->can_receive_contracts);

  EXPECT_TRUE(player_directory_set_online(3, true));
  EXPECT_TRUE(player_directory.find(3)->online);
  EXPECT_TRUE(player_directory_set_online(1, false));
  EXPECT_FALSE(player_directory.find(1)->online);
  // Presence for an unknown id reports false and must not create an entry, as the lookup below
  // confirms.
  EXPECT_FALSE(player_directory_set_online(42, true));
  EXPECT_EQ(player_directory.find(42), nullptr);

  // Players missing from the next snapshot leave the directory.
  apply_snapshot({{2, "Bob"}});
  EXPECT_EQ(player_directory.find(3), nullptr);
  // No player 3 is replicated in this test, so once the entry is gone the name falls through to
  // the number.
  EXPECT_EQ(player_directory_display_name(3), "Player #3");
  // The snapshot's "Bob" replaces the "Bobby" set by the upsert.
  EXPECT_EQ(player_directory_display_name(2), "Bob");

  client_player_directory_clear();
  EXPECT_EQ(player_directory.count(), 0);
  EXPECT_EQ(player_directory_display_name(2), "Player #2");
}

}  // namespace
}  // namespace player_directory_test
