// Chat and player blocks over recorded sessions and the real database: the text rule, the rate
// limit, the history and the login snapshot, direct messages, the global audience, blocks in memory
// and in the store, the blocks' load, and chat calls through the session dispatcher. Every message
// a peer receives is decoded by the generated client-side dispatch.
#include "targets/server/adapters/chat/server_chat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/format.h"
#include "engine/memory.h"
#include "engine/socket/socket.h"
#include "game/domain/players.h"
#include "generated/records.h"
#include "networking/packet/packet.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/test_client/test_client.h"
#include "targets/server/adapters/sessions/client_context.h"
#include "targets/server/adapters/sessions/session_accounts.h"
#include "targets/server/adapters/sessions/session_dispatch.h"
#include "targets/server/adapters/sessions/session_peer.h"
#include "targets/server/database/migrated_database_test.h"
#include "targets/server/server_ports.h"

namespace server_chat_test {

// Ana, Bo and Cy have sessions here; Far is logged in on another node; Off is offline; Ghost is
// known in memory but has no account row, so the store refuses any block naming it.
constexpr u64 ANA = 1, BO = 2, CY = 3, FAR = 4, OFF = 5, GHOST = 9, UNKNOWN = 77;
// The position in this list ties a player to peers[i] and sessions[i]; the dispatcher test relies
// on sessions[0] being Ana's.
constexpr u64 WITH_SESSION[] = {ANA, BO, CY};

// One message as the transport got it. The bytes are copied, so they outlive the sender's buffer.
struct Sent {
  Socket_Peer* peer = nullptr;
  std::vector<u8> bytes;
};
// Messages to all peers in the order they were sent. take() removes one player's and leaves the
// others, so a test can check the recipients one after another.
std::vector<Sent> sent;
Socket_Peer peers[3];
Session_Peer sessions[3];
// Where the recording procedures write. They capture nothing, so they reach the output through
// this pointer; it is set only while take() runs and is null otherwise.
std::vector<std::string>* decoded = nullptr;

// Stands in for the server's session lookup as well. Null means no session on this node, which is
// the answer for FAR, OFF, GHOST and any unknown id.
Socket_Peer* peer_of(u64 player) {
  for (size_t i = 0; i < std::size(WITH_SESSION); i++)
    if (WITH_SESSION[i] == player) return &peers[i];
  return nullptr;
}

// Ids 2 and 3 give "2,3" and no ids give an empty string, which is why an empty list is expected
// as "blocks " with its trailing space.
std::string joined(const u64* ids, s64 count) {
  std::string out;
  for (s64 i = 0; i < count; i++) out += tprint("%%", i ? "," : "", ids[i]);
  return out;
}

// The client's view of each call, one line per call.
Rpc_Server_Procedures recording_procedures() {
  Rpc_Server_Procedures p;
  p.chat_action_result = [](const Server_Connection&, const RpcServerChatActionResultArgs& a) {
    decoded->push_back(tprint("result % % %", a.action, a.other_id, a.result));
  };
  p.chat_message = [](const Server_Connection&, const RpcServerChatMessageArgs& a) {
    const ChatMessage& m = a.message;
    // Reads as id:channel sender->recipient text, for example "message 1:DIRECT 1->2 psst". A
    // global message has recipient 0.
    decoded->push_back(
        tprint("message %:% %->% %", m.id, m.channel, u64(m.sender_id), u64(m.recipient_id), m.text.view()));
  };
  p.chat_block_update = [](const Server_Connection&, const RpcServerChatBlockUpdateArgs& a) {
    decoded->push_back(tprint("block_update % %", a.blocked_id, a.blocked));
  };
  p.chat_history_snapshot = [](const Server_Connection&, const RpcServerChatHistorySnapshotArgs& a) {
    std::vector<u64> ids;
    // Keeps just the ids: they are enough to show which messages were sent and in what order.
    for (s64 i = 0; i < a.messages.count; i++) ids.push_back(a.messages.data[i].id);
    decoded->push_back("history " + joined(ids.data(), s64(ids.size())));
  };
  p.chat_block_snapshot = [](const Server_Connection&, const RpcServerChatBlockSnapshotArgs& a) {
    decoded->push_back("blocks " + joined(a.blocked_ids.data, a.blocked_ids.count));
  };
  return p;
}

// Runs the real chat code against a real database, with the transport, the session lookup and the
// clock replaced. Tests call a handler through global(), direct() or set_blocked() and then read
// what a player received with take().
class Server_Chat_Test : public Migrated_Database_Test {
 protected:
  Push_Allocator temporary{temporary_allocator()};
  // Time stands still unless a test moves it, so two sends in a row fall within the cooldown.
  // Times in the tests count from this 100.0.
  Fake_Process_Clock clock{100.0};

  void SetUp() override {
    Migrated_Database_Test::SetUp();
    // A skip or a fatal failure in the base SetUp merely returns to this point; without the check
    // the statements below would run without a usable database.
    if (IsSkipped() || HasFatalFailure()) return;
    // The ids must match the constants above, since a stored block refers to these rows.
    sql("INSERT INTO users (id, username, password, firstname, lastname, "
        "email) VALUES "
        "(1, 'ana', '', '', '', ''), (2, 'bo', '', '', '', ''), (3, 'cy', '', "
        "'', '', ''), "
        "(4, 'far', '', '', '', ''), (5, 'off', '', '', '', '')");
    for (u64 id : {ANA, BO, CY, FAR, OFF, GHOST}) {
      Player player = make_default_player(id);
      // Off is known but not logged in, while Far is logged in and has no peer. The direct message
      // rows need both cases.
      player.logged_in = id != OFF;
      authoritative_players.set(id, player);
    }
    // These tables are global to the process, so they are copied before anything below replaces an
    // entry and put back in TearDown.
    saved_parts_ = server_parts_port;
    saved_hooks_ = session_player_hooks;
    saved_client_ = rpc_client_procedures;
    saved_server_ = rpc_server_procedures;
    sent.clear();
    for (size_t i = 0; i < std::size(WITH_SESSION); i++) {
      // The sessions outlive a test, so they start afresh here; otherwise the close code left by
      // the malformed call would be seen by the next test.
      sessions[i] = Session_Peer{};
      sessions[i].peer = &peers[i];
      sessions[i].state = SESSION_STATE::LOGGED_IN;
      sessions[i].player_id = WITH_SESSION[i];
      sessions[i].bucket.refilled_at = clock.now();
      peers[i].state = Socket_Peer_State::CONNECTED;
      // Peer and session point at each other, so either one leads to the other, and both arrays
      // have to stay where they are.
      peers[i].data = &sessions[i];
    }
    session_transport.send = [](Socket_Peer* peer, const void* data, s64 size) {
      sent.push_back({peer, std::vector<u8>(static_cast<const u8*>(data), static_cast<const u8*>(data) + size)});
      return true;
    };
    // Closing does nothing, so a test reads the reason from the session's close_code.
    session_transport.close = [](Socket_Peer*, u32) {};
    server_parts_port.player_session_peer = peer_of;
    rpc_server_procedures = recording_procedures();
    install_server_chat(&db);
    reset_server_chat_state(true);
  }
  void TearDown() override {
    reset_server_chat_state(true);
    // Chat lets go of the database before the base TearDown runs.
    install_server_chat(nullptr);
    server_parts_port = saved_parts_;
    session_player_hooks = saved_hooks_;
    rpc_client_procedures = saved_client_;
    rpc_server_procedures = saved_server_;
    session_transport = default_session_transport();
    deinit_authoritative_players();
    reset_temporary_storage();
    Migrated_Database_Test::TearDown();
  }

  // Builds the context a handler receives. The peer is null for a player without a session, so
  // callers here are Ana, Bo or Cy.
  static Client_Context caller(u64 player) { return {peer_of(player), player, get_player(player)}; }
  static void global(u64 from, std::string_view text) {
    RpcClientSendGlobalChatArgs args;
    args.text = string_view_of(text);
    handle_rpc_send_global_chat(caller(from), args);
  }
  static void direct(u64 from, u64 to, std::string_view text) {
    RpcClientSendDirectChatArgs args;
    args.recipient_id = to;
    args.text = string_view_of(text);
    handle_rpc_send_direct_chat(caller(from), args);
  }
  static void set_blocked(u64 from, u64 who, bool blocked) {
    RpcClientSetPlayerBlockedArgs args;
    args.blocked_id = who;
    args.blocked = blocked;
    handle_rpc_set_player_blocked(caller(from), args);
  }
  // Decodes and forgets what the player's peer received so far.
  static std::vector<std::string> take(u64 player) {
    std::vector<std::string> out;
    decoded = &out;
    Server_Connection connection;
    // Messages for other peers are set aside in their order and become the new contents of sent,
    // so taking one player's messages never loses another's.
    std::vector<Sent> rest;
    for (Sent& message : sent) {
      if (message.peer != peer_of(player)) {
        rest.push_back(message);
        continue;
      }
      EXPECT_EQ(message.bytes.at(0), u8(PACKET_TYPE::RPC_EVENT));
      Packet packet;
      // Skips the type byte checked above. The packet reader then takes the call id, and the
      // generated dispatch decodes the arguments, so a message the client could not read fails
      // here.
      init_packet_to_read(packet, message.bytes.data() + 1, s64(message.bytes.size()) - 1);
      RPC_SERVER_ID id{};
      EXPECT_TRUE(read_rpc_server_id(packet, &id));
      EXPECT_EQ(dispatch_rpc_server(packet, id, connection), Rpc_Call_Outcome::CALLED);
    }
    sent = rest;
    // The pointer refers to a local vector and must not outlive this call.
    decoded = nullptr;
    return out;
  }
  // Returns the newest line but consumes them all. After an accepted global message that is the
  // result, because the echo comes before it. Nothing received gives an empty string.
  static std::string last(u64 player) {
    const std::vector<std::string> lines = take(player);
    return lines.empty() ? std::string() : lines.back();
  }
  // Moves on by exactly one cooldown, which works because a send at the very end of the cooldown
  // is accepted.
  void next_turn() { clock.advance_ms(CHAT_SEND_COOLDOWN_SECONDS * 1000); }
  std::string stored_blocks() {
    // Two rows read "1>2,1>3", sorted so that insertion order does not matter. string_agg gives
    // NULL for an empty table, and coalesce turns that into an empty string.
    return sql(
        "SELECT coalesce(string_agg(blocker_id || '>' || blocked_id, "
        "',' ORDER BY blocker_id, blocked_id), '') "
        "FROM player_blocks");
  }

  Server_Parts_Port saved_parts_{};
  Session_Player_Hooks saved_hooks_{};
  Rpc_Client_Procedures saved_client_{};
  Rpc_Server_Procedures saved_server_{};
};

using Lines = std::vector<std::string>;

// Runs the same texts through both channels, so global and direct messages are held to one rule.
TEST_F(Server_Chat_Test, TextRuleDecidesTheResultAndWhatIsDelivered) {
  struct Row {
    const char* name;
    std::string text;
    bool accepted;
  };
  // The first five rows are accepted, the rest refused. The lone continuation byte is written as
  // two literals because a hex escape takes in every hex digit after it, and a, b and c are hex
  // digits.
  const Row rows[] = {
      {"512 bytes", std::string(512, 'a'), true},
      {"one byte", "a", true},
      {"spaces around a word", "  hi  ", true},
      {"two-byte UTF-8", "caf\xC3\xA9", true},
      {"four-byte UTF-8", "\xF0\x9F\x8C\xBE", true},
      {"513 bytes", std::string(513, 'a'), false},
      {"empty", "", false},
      {"spaces only", "   ", false},
      {"tab", "a\tb", false},
      {"line feed", "a\nb", false},
      {"byte 127", "a\x7f", false},
      {"cut UTF-8 sequence", "caf\xC3", false},
      {"lone continuation byte",
       "\x80"
       "abc",
       false},
      {"overlong slash", "\xC0\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both channels share one cooldown, so time has to move before the direct message too;
    // otherwise RATE_LIMITED would hide the verdict on the text.
    next_turn();
    global(ANA, row.text);
    EXPECT_EQ(last(ANA), row.accepted ? "result SEND_GLOBAL 0 OK" : "result SEND_GLOBAL 0 INVALID_TEXT");
    // Also empties Bo's messages, so the count after the direct message starts from zero.
    EXPECT_EQ(take(BO).size(), row.accepted ? 1u : 0u);
    next_turn();
    direct(ANA, BO, row.text);
    EXPECT_EQ(last(ANA), row.accepted ? "result SEND_DIRECT 2 OK" : "result SEND_DIRECT 2 INVALID_TEXT");
    EXPECT_EQ(take(BO).size(), row.accepted ? 1u : 0u);
  }
  EXPECT_EQ(server_chat_history().size(), 5u) << "only the accepted global messages are kept";
}

TEST_F(Server_Chat_Test, RateLimitIsPerSenderSharedByBothChannelsAndKeptByRefusals) {
  global(ANA, "first");  // at 100.0
  // The cooldown runs from the last accepted message. At 100.4 Ana is 0.4 seconds past her first
  // and is refused twice; at 100.5 she is accepted, although the refusals were 0.1 seconds ago.
  // Refused messages also use up no id, so the accepted ones are numbered 1, 2 and 3.
  clock.set(100.4);
  global(ANA, "too soon");
  direct(ANA, BO, "also too soon");
  global(BO, "another sender is not limited");
  clock.set(100.5);
  global(ANA, "half a second after the first");
  EXPECT_EQ(take(ANA),
            (Lines{"message 1:GLOBAL 1->0 first", "result SEND_GLOBAL 0 OK", "result SEND_GLOBAL 0 RATE_LIMITED",
                   "result SEND_DIRECT 2 RATE_LIMITED", "message 2:GLOBAL 2->0 another sender is not limited",
                   "message 3:GLOBAL 1->0 half a second after the first", "result SEND_GLOBAL 0 OK"}));
}

TEST_F(Server_Chat_Test, HistoryKeepsTheLastHundredAndALoginGetsThemLessBlockedSenders) {
  server_chat_set_block_in_memory(CY, BO, true);
  // One message more than the history holds: m1 drops out and ids 2 to 101 remain. Odd numbers
  // come from Ana and even ones from Bo, whom Cy blocks.
  for (int i = 1; i <= 101; i++) {
    next_turn();
    global(i % 2 ? ANA : BO, tprint("m%", i));
  }
  ASSERT_EQ(server_chat_history().size(), 100u);
  EXPECT_EQ(server_chat_history().front().id, 2u);
  EXPECT_EQ(server_chat_history().front().text.view(), "m2") << "the texts moved with their messages";
  EXPECT_EQ(server_chat_history().back().id, 101u);
  // Drops the live messages of the loop, so that take() below sees the login snapshot alone.
  sent.clear();

  std::vector<u64> all, from_ana;
  for (u64 id = 2; id <= 101; id++) {
    all.push_back(id);
    // The odd ids from 3 to 101, fifty in all, are what remains for Cy once Bo's messages are left
    // out.
    if (id % 2) from_ana.push_back(id);
  }
  send_init_chat(peer_of(ANA), ANA);
  EXPECT_EQ(take(ANA), (Lines{"history " + joined(all.data(), s64(all.size())), "blocks "}));
  send_init_chat(peer_of(CY), CY);
  EXPECT_EQ(take(CY), (Lines{"history " + joined(from_ana.data(), s64(from_ana.size())), "blocks 2"}));
  // A player without a peer here gets no snapshot, and the call must cope with the null.
  send_init_chat(nullptr, CY);
  EXPECT_TRUE(sent.empty());
}

// The checks run in a fixed order: the recipient, then the text, then whether it can be delivered.
// The row with an unknown id and an empty text breaks two rules and must report the first.
TEST_F(Server_Chat_Test, DirectMessageRefusalsInTheirOrder) {
  server_chat_set_block_in_memory(CY, ANA, true);
  server_chat_set_block_in_memory(BO, CY, true);
  struct Row {
    const char* name;
    u64 from, to;
    std::string text;
    CHAT_RESULT result;
  };
  // An absent recipient and a block in either direction give the same DELIVERY_UNAVAILABLE, so the
  // answer does not tell the sender which it was.
  const Row rows[] = {
      {"to oneself", ANA, ANA, "hi", CHAT_RESULT::INVALID_RECIPIENT},
      {"to id 0", ANA, 0, "hi", CHAT_RESULT::INVALID_RECIPIENT},
      {"to an unknown id", ANA, UNKNOWN, "hi", CHAT_RESULT::INVALID_RECIPIENT},
      {"recipient checked before text", ANA, UNKNOWN, "", CHAT_RESULT::INVALID_RECIPIENT},
      {"bad text to a real player", ANA, BO, "a\tb", CHAT_RESULT::INVALID_TEXT},
      {"logged in on another node", ANA, FAR, "hi", CHAT_RESULT::DELIVERY_UNAVAILABLE},
      {"offline", ANA, OFF, "hi", CHAT_RESULT::DELIVERY_UNAVAILABLE},
      {"the recipient blocked the sender", ANA, CY, "hi", CHAT_RESULT::DELIVERY_UNAVAILABLE},
      {"the sender blocked the recipient", BO, CY, "hi", CHAT_RESULT::DELIVERY_UNAVAILABLE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    next_turn();
    direct(row.from, row.to, row.text);
    EXPECT_EQ(take(row.from), (Lines{tprint("result SEND_DIRECT % %", row.to, row.result)}));
    // The sender's result was taken above, so all three sessions, the sender's included, must now
    // have nothing left.
    for (u64 other : WITH_SESSION) EXPECT_TRUE(take(other).empty()) << other;
  }
}

TEST_F(Server_Chat_Test, DirectMessageGoesToTheRecipientThenTheSenderAndIsNotKept) {
  direct(ANA, BO, "psst");
  EXPECT_EQ(take(BO), (Lines{"message 1:DIRECT 1->2 psst"}));
  EXPECT_EQ(take(ANA), (Lines{"message 1:DIRECT 1->2 psst", "result SEND_DIRECT 2 OK"}));
  EXPECT_TRUE(take(CY).empty());
  EXPECT_TRUE(server_chat_history().empty());
  // take() leaves behind messages for peers it was not asked about, so an empty list proves that
  // nothing went to anyone else.
  ASSERT_EQ(sent.size(), 0u);
}

TEST_F(Server_Chat_Test, GlobalMessageSkipsWhoBlockedTheSenderButEchoesToTheSender) {
  server_chat_set_block_in_memory(BO, ANA, true);
  server_chat_set_block_in_memory(ANA, CY, true);  // the sender's own blocks do not narrow its audience
  global(ANA, "hello");
  EXPECT_EQ(take(ANA), (Lines{"message 1:GLOBAL 1->0 hello", "result SEND_GLOBAL 0 OK"}));
  EXPECT_TRUE(take(BO).empty());
  // Ana blocks Cy, yet Cy still gets the message: a block decides what the blocker receives, not
  // who receives the blocker's messages.
  EXPECT_EQ(take(CY), (Lines{"message 1:GLOBAL 1->0 hello"}));
}

TEST_F(Server_Chat_Test, BlockIsStoredOnceAndAnsweredEveryTime) {
  set_blocked(ANA, BO, true);
  EXPECT_EQ(take(ANA), (Lines{"block_update 2 true", "result BLOCK 2 OK"}));
  EXPECT_EQ(stored_blocks(), "1>2");
  EXPECT_TRUE(server_player_has_blocked(ANA, BO));

  // With the row gone behind its back, a second block answers the same and writes nothing.
  sql("DELETE FROM player_blocks");
  // Memory already holds the pair, so the store is not asked again: the deleted row stays gone and
  // the client still gets its usual two lines.
  set_blocked(ANA, BO, true);
  EXPECT_EQ(take(ANA), (Lines{"block_update 2 true", "result BLOCK 2 OK"}));
  EXPECT_EQ(stored_blocks(), "");
  EXPECT_EQ(server_chat_blocks().size(), 1u);

  // Puts 1>2 back for the unblock to delete and adds 1>3, which memory does not know. The unblock
  // must remove its own pair and leave the other.
  sql("INSERT INTO player_blocks (blocker_id, blocked_id) VALUES (1, 2), (1, "
      "3)");
  set_blocked(ANA, BO, false);
  EXPECT_EQ(take(ANA), (Lines{"block_update 2 false", "result UNBLOCK 2 OK"}));
  EXPECT_EQ(stored_blocks(), "1>3");
  EXPECT_FALSE(server_player_has_blocked(ANA, BO));

  // Unblocking a player who is not blocked answers the same and writes nothing.
  set_blocked(ANA, CY, false);
  EXPECT_EQ(take(ANA), (Lines{"block_update 3 false", "result UNBLOCK 3 OK"}));
  // Memory has no block on Cy, so the row survives although the client is told the unblock went
  // well. Memory, not the table, decides whether anything is written.
  EXPECT_EQ(stored_blocks(), "1>3");
}

TEST_F(Server_Chat_Test, BlockOfAnInvalidPlayerIsRefusedWithItsId) {
  // Oneself, id 0 and an unknown id are refused for blocking and unblocking alike, with the result
  // alone and no block_update.
  for (u64 who : {ANA, u64(0), UNKNOWN}) {
    for (bool blocked : {true, false}) {
      SCOPED_TRACE(tprint("% %", who, blocked));
      set_blocked(ANA, who, blocked);
      EXPECT_EQ(take(ANA), (Lines{tprint("result % % INVALID_RECIPIENT", blocked ? "BLOCK" : "UNBLOCK", who)}));
    }
  }
  EXPECT_EQ(stored_blocks(), "");
  EXPECT_TRUE(server_chat_blocks().empty());
}

TEST_F(Server_Chat_Test, FailedStoreWriteAnswersPersistenceFailedAndLeavesMemory) {
  Captured_Log log;
  set_blocked(ANA, GHOST, true);  // no account row: the store refuses the pair
  EXPECT_EQ(take(ANA), (Lines{"result BLOCK 9 PERSISTENCE_FAILED"}));
  // Ghost passes the check in memory and fails in the store. Memory may change only after the
  // store has taken the write, or the two would disagree until the next load.
  EXPECT_FALSE(server_player_has_blocked(ANA, GHOST));
  EXPECT_EQ(log.count_containing("Could not persist player block blocker=1 blocked=9 setting=true: "), 1u);

  // The block has to be in memory first: unblocking someone who is not blocked never reaches the
  // store, so the renamed table would go unnoticed.
  server_chat_set_block_in_memory(ANA, BO, true);
  sql("ALTER TABLE player_blocks RENAME TO player_blocks_gone");
  set_blocked(ANA, BO, false);
  EXPECT_EQ(take(ANA), (Lines{"result UNBLOCK 2 PERSISTENCE_FAILED"}));
  EXPECT_TRUE(server_player_has_blocked(ANA, BO));
  EXPECT_EQ(log.count_containing("Could not persist player block blocker=1 blocked=2 setting=false: "), 1u);
}

TEST_F(Server_Chat_Test, StateLoadRestartsChatAndKeepsOnlyValidStoredBlocks) {
  // Gives the load something to reset: three messages in the history, ids used up to 3 and a
  // cooldown that has just begun.
  for (int i = 0; i < 3; i++) {
    next_turn();
    global(ANA, "before");
  }
  server_chat_set_block_in_memory(CY, ANA,
                                  true);  // not in the store: the load drops it
  // Player 6 is the reverse of Ghost: it has an account row, so the store accepts its pairs, but
  // no player in memory, so the load must skip them on either side of a block.
  sql("INSERT INTO users (id, username, password, firstname, lastname, email) "
      "VALUES (6, 'gone', '', '', '', '')");
  // Five rows in mixed order. Two name player 6 and are ignored, which leaves three, expected
  // below sorted by blocker and then by blocked player.
  sql("INSERT INTO player_blocks (blocker_id, blocked_id) VALUES (3, 2), (1, "
      "6), (1, 2), (6, 1), (1, 3)");
  Captured_Log log;
  ASSERT_TRUE(server_parts_port.load_server_player_blocks());
  EXPECT_EQ(log.count_containing("Ignoring invalid player block blocker=1 blocked=6."), 1u);
  EXPECT_EQ(log.count_containing("Ignoring invalid player block blocker=6 blocked=1."), 1u);
  EXPECT_EQ(log.count_containing("Loaded 3 player block records from the database."), 1u);
  std::string pairs;
  for (const PlayerBlock& b : server_chat_blocks()) pairs += tprint("%>% ", b.blocker_id, b.blocked_id);
  EXPECT_EQ(pairs, "1>2 1>3 3>2 ");
  EXPECT_TRUE(server_chat_history().empty());

  sent.clear();
  // The clock has not moved since the last "before", so an old cooldown would refuse this message.
  // Its id is 1 again because the numbering restarts with the load.
  global(ANA, "after");  // the rate limit restarted too
  EXPECT_EQ(take(ANA), (Lines{"message 1:GLOBAL 1->0 after", "result SEND_GLOBAL 0 OK"}));
  EXPECT_EQ(take(CY), (Lines{"message 1:GLOBAL 1->0 after"})) << "the block held only in memory went with the load";
}

TEST_F(Server_Chat_Test, FailedBlockReadFailsTheLoad) {
  sql("ALTER TABLE player_blocks RENAME TO player_blocks_gone");
  Captured_Log log;
  // An unreadable table must fail the load and not pass for an empty one, which would silently
  // lift every stored block.
  EXPECT_FALSE(server_parts_port.load_server_player_blocks());
  EXPECT_EQ(log.count_containing("Failed to load player blocks: "), 1u);
}

// Chat calls as a client sends them: the session's player is the actor, an over-long text is
// refused by the chat rule alone, and a count past the reader's limit closes the connection.
TEST_F(Server_Chat_Test, CallsThroughTheDispatcher) {
  Session_Peer& ana = sessions[0];
  // 600 bytes are over the chat rule's 512 but within what the packet reader accepts, so the call
  // is handled and answered, and the session stays open.
  const std::string long_text(600, 'a');
  Packet call = pack_rpc_send_global_chat(string_view_of(long_text));
  EXPECT_EQ(session_dispatch(ana, call.buffer, call.writehead, clock.now()), Session_Outcome::HANDLED);
  EXPECT_EQ(take(ANA), (Lines{"result SEND_GLOBAL 0 INVALID_TEXT"}));
  EXPECT_EQ(ana.close_code, DISCONNECT_CODE::NONE);

  Packet block = pack_rpc_set_player_blocked(BO, true);
  EXPECT_EQ(session_dispatch(ana, block.buffer, block.writehead, clock.now()), Session_Outcome::HANDLED);
  EXPECT_EQ(take(ANA), (Lines{"block_update 2 true", "result BLOCK 2 OK"}));
  EXPECT_EQ(stored_blocks(), "1>2");

  // The text's count says 4097, and the bytes are there.
  std::vector<u8> oversized{u8(PACKET_TYPE::RPC)};
  const u16 id = u16(RPC_CLIENT_ID::SEND_GLOBAL_CHAT);
  const s64 count = 4097;
  oversized.insert(oversized.end(), reinterpret_cast<const u8*>(&id), reinterpret_cast<const u8*>(&id) + 2);
  oversized.insert(oversized.end(), reinterpret_cast<const u8*>(&count), reinterpret_cast<const u8*>(&count) + 8);
  // With the bytes present the message is 1 + 2 + 8 + 4097 = 4108 bytes long and complete, so it
  // is refused for its count and not for being cut short.
  oversized.insert(oversized.end(), size_t(count), u8('a'));
  EXPECT_EQ(session_dispatch(ana, oversized.data(), s64(oversized.size()), clock.now()), Session_Outcome::MALFORMED);
  EXPECT_EQ(ana.close_code, DISCONNECT_CODE::MALFORMED_MESSAGE);
  // Read straight from sent because take() expects RPC events. The one message is the error
  // packet, so the chat handler gave no result of its own.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes.at(0), u8(PACKET_TYPE::ERROR));
  EXPECT_TRUE(server_chat_history().empty());
}

}  // namespace server_chat_test
