#pragma once
// Chat on this node: the global channel's recent history, direct messages, the per-sender rate
// limit and the players' blocks (kept in memory and, for blocks only, in the store). Messages reach
// only players whose session is on this node. State: main thread only.
#include <deque>
#include <string_view>
#include <vector>

#include "engine/base.h"
#include "generated/records.h"

struct Client_Context;
struct DatabaseState;
struct Socket_Peer;

constexpr s64 CHAT_GLOBAL_HISTORY_CAPACITY = 100;
constexpr f64 CHAT_SEND_COOLDOWN_SECONDS = 0.5;

// The three client calls.
void handle_rpc_send_global_chat(const Client_Context& context, const RpcClientSendGlobalChatArgs& args);
void handle_rpc_send_direct_chat(const Client_Context& context, const RpcClientSendDirectChatArgs& args);
void handle_rpc_set_player_blocked(const Client_Context& context, const RpcClientSetPlayerBlockedArgs& args);

// At login: the history less the senders the player blocks, then the player's own blocks.
void send_init_chat(Socket_Peer* peer, u64 owner_id);
// Reads every stored block; pairs naming an unknown player or the blocker itself are skipped with a
// warning. False (logged) when the read fails.
bool load_server_player_blocks();
// Empties the history and the rate limit, restarts message ids at 1, and drops the blocks when
// asked.
void reset_server_chat_state(bool clear_blocks);

// True when the sender may send now; an accepted send starts the sender's cool-down.
bool server_chat_accept_rate(u64 sender_id);
bool server_player_has_blocked(u64 blocker_id, u64 blocked_id);
// Whether either player has blocked the other.
bool server_chat_relationship_blocked(u64 a, u64 b);
void server_chat_set_block_in_memory(u64 blocker_id, u64 blocked_id, bool blocked);

// The global history, oldest first; its texts are owned here until the message leaves it.
const std::deque<ChatMessage>& server_chat_history();
const std::vector<PlayerBlock>& server_chat_blocks();

// Installs the three procedures, the login hook and the state load's block step (a reset, then the
// load) on the given store connection.
void install_server_chat(DatabaseState* db);
