// The client's chat store: the caps on live messages, history snapshots, the unread rules against
// the chat window's state, blocking, and the world reset.
#include "targets/client/calls/client_chat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/memory.h"
#include "targets/client/network/client_network.h"

namespace client_chat_test {
namespace {

// The next frame: everything in temporary storage is handed out again and overwritten.
void scribble_temporary_storage() {
  // Resetting first makes the next allocation start again at storage handed out before, so the
  // fill of question marks lands on whatever the test had put there. A store that still points
  // into it then fails the text check in ids_of.
  reset_temporary_storage();
  std::memset(temporary_alloc(TEMPORARY_STORAGE_DEFAULT_SIZE / 2, 1), '?', TEMPORARY_STORAGE_DEFAULT_SIZE / 2);
}

// LOCAL is the player the session belongs to, B and C are two others. None of them is 0, which the
// tests pass where a message has no recipient or the window has no partner.
constexpr u64 LOCAL = 1;
constexpr u64 B = 2;
constexpr u64 C = 3;

// Received messages point into one scratch buffer that every new message overwrites, as the
// frame's storage is reused: a store that kept the pointer instead of copying shows the wrong
// text.
class Client_Chat_Test : public ::testing::Test {
 protected:
  // The store, the window state and the session are globals shared by the tests. The clear also
  // closes the window and selects the global tab, so a test that sets no window state starts from
  // there. The local id must be set before a message arrives, because own messages are expected
  // not to count as unread.
  void SetUp() override {
    client_chat_clear();
    client_session.localplayer_id = LOCAL;
  }
  // Puts the globals back so that a later suite in the same program does not inherit messages,
  // blocks or a local player.
  void TearDown() override {
    client_chat_clear();
    client_session.localplayer_id = 0;
  }

  // The text is a view of scratch_, so the returned message is good only until the next call. Id 7
  // gives the text "message 7" and the time 7.0, so text and time both follow from the id.
  ChatMessage received(u64 id, CHAT_CHANNEL channel, u64 sender, u64 recipient) {
    scratch_ = "message " + std::to_string(id);
    ChatMessage message;
    message.id = id;
    message.channel = channel;
    message.sender_id = player_id{sender};
    message.recipient_id = player_id{recipient};
    message.sent_at = double(id);
    message.text = string_view_of(scratch_);
    return message;
  }
  void arrive(u64 id, CHAT_CHANNEL channel, u64 sender, u64 recipient = 0) {
    client_apply_chat_message(received(id, channel, sender, recipient));
  }

  // The ids in the list, each checked against the text it arrived with.
  static std::vector<u64> ids_of(const Array<ChatMessage>& list) {
    // The expected text is rebuilt from the id, so a message whose text was overwritten after it
    // arrived fails here even if its id is right. The ids come back in list order, which lets
    // callers check order and content in one comparison.
    std::vector<u64> ids;
    for (const ChatMessage& message : list) {
      EXPECT_EQ(message.text.view(), "message " + std::to_string(message.id));
      ids.push_back(message.id);
    }
    return ids;
  }
  // Both ends are included: range(2, 301) holds 300 ids. A first above last gives an empty list.
  static std::vector<u64> range(u64 first, u64 last) {
    std::vector<u64> ids;
    for (u64 id = first; id <= last; id++) ids.push_back(id);
    return ids;
  }

  std::string scratch_;
};

// The name becomes the end of the test's name, so it must be unique in its suite and made of
// letters, digits or underscores.
struct Cap_Row {
  const char* name;
  CHAT_CHANNEL channel;
  s64 capacity;
};

class Chat_Caps : public Client_Chat_Test, public ::testing::WithParamInterface<Cap_Row> {};

TEST_P(Chat_Caps, OneMessagePastTheCapDropsTheOldestAndKeepsArrivalOrder) {
  const Cap_Row& row = GetParam();
  // This is a reference to the live list, not a copy, so the checks below see the effect of later
  // arrivals.
  const Array<ChatMessage>& list =
      row.channel == CHAT_CHANNEL::GLOBAL ? client_chat.global_messages : client_chat.direct_messages;
  const u64 arrivals = u64(row.capacity) + 1;
  // The loop stops one short of arrivals and so fills the list exactly: for a capacity of 300, ids
  // 1 to 300 arrive here and 301 is held back. Direct messages are addressed to LOCAL, global ones
  // to nobody.
  for (u64 id = 1; id < arrivals; id++) arrive(id, row.channel, B, row.channel == CHAT_CHANNEL::DIRECT ? LOCAL : 0);
  ASSERT_EQ(list.count, row.capacity);
  EXPECT_EQ(ids_of(list), range(1, arrivals - 1));

  // The message past the cap. With a capacity of 300 the list goes from 1..300 to 2..301: the
  // count stands still and only id 1 is gone.
  arrive(arrivals, row.channel, B, row.channel == CHAT_CHANNEL::DIRECT ? LOCAL : 0);
  EXPECT_EQ(list.count, row.capacity);
  EXPECT_EQ(ids_of(list), range(2, arrivals));
}

INSTANTIATE_TEST_SUITE_P(Lists, Chat_Caps,
                         ::testing::Values(Cap_Row{"Global", CHAT_CHANNEL::GLOBAL, CLIENT_CHAT_GLOBAL_CAPACITY},
                                           Cap_Row{"Direct", CHAT_CHANNEL::DIRECT, CLIENT_CHAT_DIRECT_CAPACITY}),
                         [](const ::testing::TestParamInfo<Cap_Row>& info) { return std::string(info.param.name); });

TEST_F(Client_Chat_Test, HistorySnapshotIsKeptWholeAndALiveMessageKeepsItsLength) {
  // The pump applies calls with frame storage current; the store must not take it.
  Push_Allocator frame{temporary_allocator()};
  // Ids 1000 and 1001 lie outside the snapshot's 1..300, so a live global message that survived
  // the snapshot would show up in the id list.
  arrive(1000, CHAT_CHANNEL::GLOBAL, B);
  arrive(1001, CHAT_CHANNEL::DIRECT, B, LOCAL);
  ASSERT_EQ(client_chat.global_unread_count, 1);

  // The received array and its texts live in frame storage, as the pump reads them.
  std::vector<std::string> texts;
  // All the strings are built before any view of them is taken. A vector that grows moves its
  // strings, and short ones keep their characters inside the object, so earlier views would be
  // left pointing at freed memory.
  for (u64 id = 1; id <= 300; id++) texts.push_back("message " + std::to_string(id));
  Array<ChatMessage> history;
  // The array must take its elements from temporary storage, otherwise the scribble below would
  // not reach them and a store that kept the received array would go unnoticed.
  history.allocator = temporary_allocator();
  for (u64 id = 1; id <= 300; id++) {
    ChatMessage message;
    message.id = id;
    message.channel = CHAT_CHANNEL::GLOBAL;
    message.sender_id = player_id{C};
    message.text = string_view_of(texts[id - 1]);
    array_add(history, message);
  }
  // After this call both sources are spoiled: the texts are overwritten in place at the same
  // length, and the array's storage is reused. What the store shows afterwards can only be its own
  // copy.
  client_apply_chat_history_snapshot(history);
  for (std::string& text : texts) text.assign(text.size(), '?');
  scribble_temporary_storage();

  // The snapshot replaces the global list instead of adding to it, so message 1000 is gone, and
  // the unread count of 1 it had caused goes back to 0.
  EXPECT_EQ(client_chat.global_messages.count, 300);
  EXPECT_EQ(ids_of(client_chat.global_messages), range(1, 300));
  EXPECT_EQ(client_chat.global_unread_count, 0);
  // The direct side is not the snapshot's.
  EXPECT_EQ(ids_of(client_chat.direct_messages), std::vector<u64>{1001});
  EXPECT_EQ(client_chat_direct_unread_count(B), 1);

  // The snapshot has filled the list to its cap, so the next live message pushes out the
  // snapshot's oldest, id 1.
  arrive(301, CHAT_CHANNEL::GLOBAL, C);
  EXPECT_EQ(client_chat.global_messages.count, 300);
  EXPECT_EQ(ids_of(client_chat.global_messages), range(2, 301));
}

// One message, or the same message `times` over, against one window state.
struct Unread_Row {
  // The first fields describe the window and the message, the last four the state expected
  // afterwards. The name also ends the test's name, so it must be unique.
  const char* name;
  bool open;
  s32 tab;
  u64 partner;
  CHAT_CHANNEL channel;
  u64 sender;
  u64 recipient;
  s64 times;
  s64 global_unread;
  s64 b_unread;
  s64 c_unread;
  s64 stored;  // messages in both lists afterwards
};

class Chat_Unread : public Client_Chat_Test, public ::testing::WithParamInterface<Unread_Row> {};

TEST_P(Chat_Unread, CountsFollowWhatTheWindowShows) {
  const Unread_Row& row = GetParam();
  // The window state has to be in place before the messages arrive, because the counts expected
  // afterwards depend on what the window was showing.
  chat_window_state.chat_open = row.open;
  chat_window_state.chat_tab = row.tab;
  chat_window_state.chat_direct_partner = row.partner;
  // Ids run from 1 to times, so a repeated row sends distinct messages that differ only in id,
  // time and text.
  for (s64 i = 0; i < row.times; i++) arrive(u64(i + 1), row.channel, row.sender, row.recipient);

  EXPECT_EQ(client_chat.global_unread_count, row.global_unread);
  EXPECT_EQ(client_chat_direct_unread_count(B), row.b_unread);
  EXPECT_EQ(client_chat_direct_unread_count(C), row.c_unread);
  // An own message must not turn up as unread under the local player's id, which a store that
  // files by sender alone would do for OwnDirectToBWindowClosed.
  EXPECT_EQ(client_chat_direct_unread_count(LOCAL), 0);
  EXPECT_EQ(client_chat.global_messages.count + client_chat.direct_messages.count, row.stored);
}

constexpr auto GLOBAL = CHAT_CHANNEL::GLOBAL;
constexpr auto DIRECT = CHAT_CHANNEL::DIRECT;
constexpr auto NONE = CHAT_CHANNEL::NONE;
// The rows come down to one rule: a stored message counts as unread unless LOCAL sent it or the
// open window is showing its conversation. For a direct message that takes three things at once,
// the window open, tab 1 and the sender as partner. DirectFromBGlobalTabPartnerB and
// DirectFromBClosedPartnerB each lack one of them and expect 1.
const Unread_Row UNREAD_ROWS[] = {
    // name                          open   tab  partner channel sender recipient times glob  B  C stored
    {"OwnGlobalWindowClosed",        false, 0,   0,      GLOBAL, LOCAL, 0,        1,    0,    0, 0, 1},
    {"OwnDirectToBWindowClosed",     false, 0,   0,      DIRECT, LOCAL, B,        1,    0,    0, 0, 1},
    {"GlobalFromBWindowClosed",      false, 0,   0,      GLOBAL, B,     0,        3,    3,    0, 0, 3},
    {"GlobalFromBOnGlobalTab",       true,  0,   0,      GLOBAL, B,     0,        1,    0,    0, 0, 1},
    {"GlobalFromBOnDirectTab",       true,  1,   B,      GLOBAL, B,     0,        1,    1,    0, 0, 1},
    {"GlobalFromBClosedOnGlobalTab", false, 0,   0,      GLOBAL, B,     0,        1,    1,    0, 0, 1},
    {"DirectFromBOpenOnC",           true,  1,   C,      DIRECT, B,     LOCAL,    1,    0,    1, 0, 1},
    {"DirectFromBTwiceOpenOnC",      true,  1,   C,      DIRECT, B,     LOCAL,    2,    0,    2, 0, 2},
    {"DirectFromBOpenOnB",           true,  1,   B,      DIRECT, B,     LOCAL,    1,    0,    0, 0, 1},
    {"DirectFromBGlobalTabPartnerB", true,  0,   B,      DIRECT, B,     LOCAL,    1,    0,    1, 0, 1},
    {"DirectFromBClosedPartnerB",    false, 1,   B,      DIRECT, B,     LOCAL,    1,    0,    1, 0, 1},
    {"ChannelNoneIgnored",           false, 0,   0,      NONE,   B,     0,        1,    0,    0, 0, 0},
    {"UnknownChannelIgnored",        false, 0,   0,      CHAT_CHANNEL(7), B, LOCAL, 1,  0,    0, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, Chat_Unread, ::testing::ValuesIn(UNREAD_ROWS),
                         [](const ::testing::TestParamInfo<Unread_Row>& info) { return std::string(info.param.name); });

TEST_F(Client_Chat_Test, BlockingRemovesOnlyTheBlockedPlayersGlobalMessages) {
  // The global list becomes 1, 2, 4, 5, 6, with B's messages at the front, in the middle and at
  // the end. A removal that skips the element after a removed one, or misses the last, would leave
  // more than 2 and 5.
  arrive(1, GLOBAL, B);
  arrive(2, GLOBAL, C);
  arrive(3, DIRECT, B, LOCAL);
  arrive(4, GLOBAL, B);
  arrive(5, GLOBAL, LOCAL);
  arrive(6, GLOBAL, B);

  client_apply_chat_block_update(B, true);
  EXPECT_TRUE(client_chat_is_blocked(B));
  EXPECT_FALSE(client_chat_is_blocked(C));
  EXPECT_EQ(ids_of(client_chat.global_messages), (std::vector<u64>{2, 5}));
  EXPECT_EQ(ids_of(client_chat.direct_messages), std::vector<u64>{3});

  // Unblocking does not bring the removed messages back; new ones are stored again.
  client_apply_chat_block_update(B, false);
  EXPECT_FALSE(client_chat_is_blocked(B));
  // The new message goes behind the survivors, which shows that the list is still usable after
  // elements were taken out of it.
  arrive(7, GLOBAL, B);
  EXPECT_EQ(ids_of(client_chat.global_messages), (std::vector<u64>{2, 5, 7}));
  client_apply_chat_block_update(C, false);  // not blocked: nothing to remove
  EXPECT_FALSE(client_chat_is_blocked(C));
}

TEST_F(Client_Chat_Test, BlockSnapshotReplacesTheBlockedPlayers) {
  // C is blocked before the snapshot and missing from it, so a snapshot that merged with the old
  // set would leave C blocked.
  client_apply_chat_block_update(C, true);
  Array<u64> first;
  first.allocator = temporary_allocator();
  array_add(first, B);
  array_add(first, u64(9));
  client_apply_chat_block_snapshot(first);
  EXPECT_TRUE(client_chat_is_blocked(B));
  EXPECT_TRUE(client_chat_is_blocked(9));
  EXPECT_FALSE(client_chat_is_blocked(C));

  // An empty snapshot is a valid one that blocks nobody; it must not be taken for "no change".
  client_apply_chat_block_snapshot(Array<u64>{});
  EXPECT_FALSE(client_chat_is_blocked(B));
  EXPECT_FALSE(client_chat_is_blocked(9));
}

TEST_F(Client_Chat_Test, ClearEmptiesTheStoreAndResetsTheWindow) {
  // The lines up to the clear move the state away from its reset values, so that a field the clear
  // forgot makes a check fail. With the window closed, B and C each have an unread direct message
  // by then.
  arrive(1, GLOBAL, B);
  arrive(2, DIRECT, B, LOCAL);
  arrive(3, DIRECT, C, LOCAL);
  client_apply_chat_block_update(C, true);
  chat_window_state.chat_open = true;
  chat_window_state.chat_focus_input = true;
  chat_window_state.chat_captures_input = true;
  chat_window_state.chat_status_text = "Player blocked.";
  chat_window_state.chat_tab = CHAT_TAB_DIRECT;
  chat_window_state.chat_direct_partner = B;

  client_chat_clear();
  EXPECT_EQ(client_chat.global_messages.count, 0);
  EXPECT_EQ(client_chat.direct_messages.count, 0);
  EXPECT_EQ(client_chat.global_unread_count, 0);
  for (u64 id : {LOCAL, B, C}) {
    EXPECT_FALSE(client_chat_is_blocked(id)) << id;
    EXPECT_EQ(client_chat_direct_unread_count(id), 0) << id;
  }
  EXPECT_FALSE(chat_window_state.chat_open);
  EXPECT_FALSE(chat_window_state.chat_focus_input);
  EXPECT_FALSE(chat_window_state.chat_captures_input);
  EXPECT_TRUE(chat_window_state.chat_status_text.empty());
  EXPECT_EQ(chat_window_state.chat_tab, CHAT_TAB_GLOBAL);
  EXPECT_EQ(chat_window_state.chat_direct_partner, 0u);

  // The store works again after the reset.
  arrive(4, GLOBAL, B);
  EXPECT_EQ(ids_of(client_chat.global_messages), std::vector<u64>{4});
  // A count of 1 also shows that the reset left the window closed and B unblocked.
  EXPECT_EQ(client_chat.global_unread_count, 1);
}

TEST_F(Client_Chat_Test, CopyOwnsItsTextAndAnEmptyTextAllocatesNothing) {
  ChatMessage message = received(5, GLOBAL, B, 0);
  ChatMessage copy = client_chat_copy_message(message);
  // Equal text would not prove a copy, so the pointers are compared: the original still points
  // into scratch_.
  EXPECT_NE(copy.text.data, message.text.data);
  EXPECT_EQ(copy.text.view(), "message 5");
  EXPECT_EQ(copy.id, 5u);
  EXPECT_EQ(copy.sender_id, player_id{B});

  message.text = String{};
  ChatMessage empty = client_chat_copy_message(message);
  EXPECT_EQ(empty.text.data, nullptr);
  EXPECT_EQ(empty.text.count, 0);

  // The list holds one message with text and one whose text pointer is null, so the release has to
  // cope with both. It must also give back the array itself, hence the null data pointer and not
  // just a count of 0.
  Array<ChatMessage> list;
  list.allocator = heap_allocator();
  array_add(list, copy);
  array_add(list, empty);
  client_chat_release_messages(list);
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(list.data, nullptr);
}

}  // namespace
}  // namespace client_chat_test
