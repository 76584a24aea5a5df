// Chat and player blocks on this node (see server_chat.h). Main thread only.
#include "targets/server/adapters/chat/server_chat.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "engine/array.h"
#include "engine/log/log.h"
#include "engine/memory.h"
#include "engine/timing.h"
#include "game/domain/chat_text.h"
#include "game/domain/players.h"
#include "generated/rpc_server_send.h"
#include "targets/server/adapters/sessions/client_context.h"
#include "targets/server/adapters/sessions/session_accounts.h"
#include "targets/server/database/players/database_player_contracts.h"
#include "targets/server/server_ports.h"

namespace server_chat {

// History texts are the node's own copies: the call's bytes live only for the call.
String copy_text(String text) {
  // A text without bytes gives a default String and allocates nothing.
  String out;
  if (text.count <= 0) return out;
  out.data = static_cast<u8*>(std::malloc(size_t(text.count)));
  std::memcpy(out.data, text.data, size_t(text.count));
  out.count = text.count;
  return out;
}
// Each removal from the history calls this first: the overflow in send_global, the reset and the
// destructor. Taking a message out of the deque does not free its text.
void free_text(ChatMessage& message) {
  std::free(message.text.data);
  message.text = String{};
}

// The history owns its texts, up to the program's end.
struct Chat_History : std::deque<ChatMessage> {
  ~Chat_History() {
    for (ChatMessage& message : *this) free_text(message);
  }
};

// Null until install_server_chat. With a null store, loading blocks succeeds without rows, while
// changing a block fails with PERSISTENCE_FAILED.
DatabaseState* chat_db = nullptr;
Chat_History server_global_chat_history;
// Time of each sender's last accepted send, in seconds_since_init. Global and direct messages
// share the entry, so a send on one channel also holds back the other.
std::unordered_map<u64, f64> server_chat_last_send;
// Both channels draw from this counter, so direct messages leave gaps between the ids in the
// global history.
u64 server_chat_next_id = 1;
// In the order made and without duplicate pairs, because additions go through
// server_chat_set_block_in_memory.
std::vector<PlayerBlock> server_player_blocks;

// Takes the text as given, without calling copy_text. send_global hands in a copy that the history
// then owns; send_direct hands in the call's own bytes, so its message must not outlive the call.
// A recipient of 0 marks a global message.
ChatMessage server_chat_make_message(CHAT_CHANNEL channel, u64 sender_id, u64 recipient_id, String text) {
  ChatMessage message;
  message.id = server_chat_next_id++;
  message.channel = channel;
  message.sender_id = player_id{sender_id};
  message.recipient_id = player_id{recipient_id};
  message.sent_at = seconds_since_init();
  message.text = text;
  return message;
}

// Refusals are answered as well as successes. other_id is the recipient or the blocked player, and
// 0 for a global message.
void server_chat_reply(const Client_Context& context, CHAT_ACTION action, u64 other_id, CHAT_RESULT result) {
  if (context.peer) send_rpc_chat_action_result(context.peer, action, other_id, result);
}

bool player_known(u64 id) { return id != 0 && get_player(id) != nullptr; }

// The peer of a logged-in player whose session is on this node; null otherwise.
Socket_Peer* reachable_peer(u64 id) {
  const Player* player = get_player(id);
  if (!player || !player->logged_in) return nullptr;
  return server_parts_port.player_session_peer(id);
}

// The text is checked before the rate, so an invalid text does not start the cool-down. The result
// is OK even if no other player was reached, since the message is in the history by then.
CHAT_RESULT send_global(const Client_Context& context, String text) {
  if (!chat_text_valid(text.view())) return CHAT_RESULT::INVALID_TEXT;
  if (!server_chat_accept_rate(context.id)) return CHAT_RESULT::RATE_LIMITED;
  server_global_chat_history.push_back(server_chat_make_message(CHAT_CHANNEL::GLOBAL, context.id, 0, copy_text(text)));
  // One message is added per call, so removing one is enough: the 101st message makes the size
  // 101, the oldest is freed and 100 remain. The text must be freed before pop_front drops the
  // pointer to it.
  if (s64(server_global_chat_history.size()) > CHAT_GLOBAL_HISTORY_CAPACITY) {
    free_text(server_global_chat_history.front());
    server_global_chat_history.pop_front();
  }
  const ChatMessage& message = server_global_chat_history.back();
  for (auto& entry : authoritative_players) {
    const u64 id = u64(entry.value.id);
    if (!entry.value.logged_in) continue;
    // A player who blocked the sender misses the message; the sender gets its own as the echo.
    if (id != context.id && server_player_has_blocked(id, context.id)) continue;
    if (Socket_Peer* peer = server_parts_port.player_session_peer(id)) send_rpc_chat_message(peer, message);
  }
  return CHAT_RESULT::OK;
}

// The rate check comes before the reachability and block checks, so a message that cannot be
// delivered still starts the cool-down. An absent recipient and a block in either direction give
// the same result, so the sender cannot tell them apart.
CHAT_RESULT send_direct(const Client_Context& context, u64 recipient_id, String text) {
  if (recipient_id == context.id || !player_known(recipient_id)) return CHAT_RESULT::INVALID_RECIPIENT;
  if (!chat_text_valid(text.view())) return CHAT_RESULT::INVALID_TEXT;
  if (!server_chat_accept_rate(context.id)) return CHAT_RESULT::RATE_LIMITED;
  Socket_Peer* recipient = reachable_peer(recipient_id);
  if (!recipient) return CHAT_RESULT::DELIVERY_UNAVAILABLE;
  if (server_chat_relationship_blocked(context.id, recipient_id)) return CHAT_RESULT::DELIVERY_UNAVAILABLE;
  // Direct messages are not kept in the history, so the text is not copied.
  const ChatMessage message = server_chat_make_message(CHAT_CHANNEL::DIRECT, context.id, recipient_id, text);
  send_rpc_chat_message(recipient, message);
  // The sender's echo is the same message with the same id.
  if (context.peer) send_rpc_chat_message(context.peer, message);
  return CHAT_RESULT::OK;
}

// The store is written first and memory follows only on success, so a failed write leaves the
// block list as it was and a restart does not bring back a different setting.
CHAT_RESULT set_blocked(const Client_Context& context, u64 blocked_id, bool blocked) {
  const u64 blocker_id = context.id;
  if (blocked_id == blocker_id || !player_known(blocked_id)) return CHAT_RESULT::INVALID_RECIPIENT;
  // A setting that already holds skips the store, but the client still gets the update and OK, so
  // repeating a request does no harm.
  if (server_player_has_blocked(blocker_id, blocked_id) != blocked) {
    Db_Result<bool> stored = chat_db ? db_set_player_block(*chat_db, blocker_id, blocked_id, blocked)
                                     : Db_Result<bool>{false, false, "no database"};
    if (!stored.ok) {
      log_error(Log_Subsystem::DATABASE, "Could not persist player block blocker=% blocked=% setting=%: %", blocker_id,
                blocked_id, blocked, stored.error);
      return CHAT_RESULT::PERSISTENCE_FAILED;
    }
    server_chat_set_block_in_memory(blocker_id, blocked_id, blocked);
  }
  if (context.peer) send_rpc_chat_block_update(context.peer, blocked_id, blocked);
  return CHAT_RESULT::OK;
}

// The reset drops the blocks before the read, so after a failed read the list is empty rather than
// left over from an earlier load.
bool load_chat_state() {
  reset_server_chat_state(true);
  return load_server_player_blocks();
}

}  // namespace server_chat

void handle_rpc_send_global_chat(const Client_Context& context, const RpcClientSendGlobalChatArgs& args) {
  server_chat::server_chat_reply(context, CHAT_ACTION::SEND_GLOBAL, 0, server_chat::send_global(context, args.text));
}

void handle_rpc_send_direct_chat(const Client_Context& context, const RpcClientSendDirectChatArgs& args) {
  server_chat::server_chat_reply(context, CHAT_ACTION::SEND_DIRECT, args.recipient_id,
                                 server_chat::send_direct(context, args.recipient_id, args.text));
}

void handle_rpc_set_player_blocked(const Client_Context& context, const RpcClientSetPlayerBlockedArgs& args) {
  const CHAT_ACTION action = args.blocked ? CHAT_ACTION::BLOCK : CHAT_ACTION::UNBLOCK;
  server_chat::server_chat_reply(context, action, args.blocked_id,
                                 server_chat::set_blocked(context, args.blocked_id, args.blocked));
}

void send_init_chat(Socket_Peer* peer, u64 owner_id) {
  if (!peer) return;
  Array<ChatMessage> history;
  history.allocator = temporary_allocator();
  for (const ChatMessage& message : server_chat::server_global_chat_history) {
    const u64 sender = u64(message.sender_id);
    // The filter matches live delivery in send_global: blocked senders are left out, the player's
    // own messages stay. It uses the blocks of this moment, so messages sent before a block was
    // made are hidden too.
    if (sender != owner_id && server_player_has_blocked(owner_id, sender)) continue;
    array_add(history, message);
  }
  send_rpc_chat_history_snapshot(peer, history);
  Array<u64> blocked;
  blocked.allocator = temporary_allocator();
  for (const PlayerBlock& block : server_chat::server_player_blocks)
    if (block.blocker_id == owner_id) array_add(blocked, block.blocked_id);
  send_rpc_chat_block_snapshot(peer, blocked);
}

// The old list is cleared only after a successful read. Players must be in memory before this
// runs, because player_known looks them up there and would otherwise reject the stored pairs.
bool load_server_player_blocks() {
  if (!server_chat::chat_db) return true;
  Db_List_Result<PlayerBlock> rows = db_read_player_blocks(*server_chat::chat_db);
  if (!rows.ok) {
    log_error(Log_Subsystem::DATABASE, "Failed to load player blocks: %", rows.error);
    return false;
  }
  server_chat::server_player_blocks.clear();
  for (const PlayerBlock& row : rows.rows) {
    if (row.blocker_id == row.blocked_id || !server_chat::player_known(row.blocker_id) ||
        !server_chat::player_known(row.blocked_id)) {
      log_warning(Log_Subsystem::DATABASE, "Ignoring invalid player block blocker=% blocked=%.", row.blocker_id,
                  row.blocked_id);
      continue;
    }
    // Adding through this function drops duplicate rows, so the count logged below is of the pairs
    // kept, not of the rows read.
    server_chat_set_block_in_memory(row.blocker_id, row.blocked_id, true);
  }
  log_info(Log_Subsystem::DATABASE, "Loaded % player block records from the database.",
           server_chat::server_player_blocks.size());
  return true;
}

void reset_server_chat_state(bool clear_blocks) {
  // The texts go first: clearing the deque would lose the only pointers to them.
  for (ChatMessage& message : server_chat::server_global_chat_history) server_chat::free_text(message);
  server_chat::server_global_chat_history.clear();
  server_chat::server_chat_last_send.clear();
  server_chat::server_chat_next_id = 1;
  if (clear_blocks) server_chat::server_player_blocks.clear();
}

// A sender without an entry is accepted. After a send accepted at 10.0, one at 10.4 is refused
// (0.4 is below 0.5) and one at 10.5 passes. A refused attempt does not change the stored time, so
// trying too early does not lengthen the wait.
bool server_chat_accept_rate(u64 sender_id) {
  const f64 now = seconds_since_init();
  auto last = server_chat::server_chat_last_send.find(sender_id);
  if (last != server_chat::server_chat_last_send.end() && now - last->second < CHAT_SEND_COOLDOWN_SECONDS) return false;
  server_chat::server_chat_last_send[sender_id] = now;
  return true;
}

// The direction matters: a block by one player says nothing about the other. The scan is linear
// over the blocks of all players.
bool server_player_has_blocked(u64 blocker_id, u64 blocked_id) {
  return std::any_of(
      server_chat::server_player_blocks.begin(), server_chat::server_player_blocks.end(),
      [&](const PlayerBlock& block) { return block.blocker_id == blocker_id && block.blocked_id == blocked_id; });
}

bool server_chat_relationship_blocked(u64 a, u64 b) {
  return server_player_has_blocked(a, b) || server_player_has_blocked(b, a);
}

// Safe to repeat in both directions: a pair already present is not added again, and removing an
// absent pair changes nothing. This touches memory only; set_blocked writes the store beforehand.
void server_chat_set_block_in_memory(u64 blocker_id, u64 blocked_id, bool blocked) {
  if (blocker_id == blocked_id) return;
  if (blocked) {
    if (!server_player_has_blocked(blocker_id, blocked_id))
      server_chat::server_player_blocks.push_back({blocker_id, blocked_id});
    return;
  }
  // Unblocking keeps the order of the rest: the login snapshot lists blocks in the order made.
  std::erase_if(server_chat::server_player_blocks, [&](const PlayerBlock& block) {
    return block.blocker_id == blocker_id && block.blocked_id == blocked_id;
  });
}

// A reference to the live container, not a copy: later sends and resets show through it.
const std::deque<ChatMessage>& server_chat_history() { return server_chat::server_global_chat_history; }
const std::vector<PlayerBlock>& server_chat_blocks() { return server_chat::server_player_blocks; }

// The connection is borrowed and must stay valid while these handlers are installed. It may be
// null, which leaves chat working without stored blocks.
void install_server_chat(DatabaseState* db) {
  server_chat::chat_db = db;
  rpc_client_procedures.send_global_chat = handle_rpc_send_global_chat;
  rpc_client_procedures.send_direct_chat = handle_rpc_send_direct_chat;
  rpc_client_procedures.set_player_blocked = handle_rpc_set_player_blocked;
  session_player_hooks.send_init_chat = send_init_chat;
  server_parts_port.load_server_player_blocks = server_chat::load_chat_state;
}
