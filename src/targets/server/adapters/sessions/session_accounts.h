#pragma once
// Logins and logouts on this node: the name and password rules, the recent-failure limit, the
// account lookup (created at a name's first login), the password check on the Argon2id pool with
// the peer VERIFYING meanwhile, then the bound session: the login reply, the world clock, the
// player directory and the login broadcasts; at the disconnect the reverse. It fills the login
// port. State: main thread only (the pool's workers see only their jobs).
#include <string>
#include <string_view>

#include "engine/base.h"
#include "engine/math.h"
#include "engine/ports/port_tables.h"

struct Player;
struct Session_Peer;
struct Socket_Peer;

// The most entries one GET_PLAYER_DIRECTORY_PAGE answer carries.
constexpr s64 PLAYER_DIRECTORY_PAGE_ENTRIES = 256;

// Whether empty passwords are accepted (an operator's choice, warned at start).
extern bool session_allow_empty_passwords;

// What other parts of the server send a player at its login, and undo at its logout, in the
// order the login and logout call them. A part this node does not run leaves its member doing
// nothing.
struct Session_Player_Hooks {
  // At login, to the new player's peer, after the player directory.
  void (*send_init_chat)(Socket_Peer* peer, u64 player_id);
  void (*send_init_contracts)(Socket_Peer* peer, u64 player_id);
  void (*send_init_loans)(Socket_Peer* peer, u64 player_id);
  void (*send_topology_snapshot)(Socket_Peer* peer);
  // Every player's tasks, to the new peer only: the others hold them already.
  void (*send_init_tasks)(Socket_Peer* peer);
  // At logout, before the player's entry goes offline.
  void (*unsubscribe_chunks)(u64 player_id);
  void (*remove_exchange_subscriptions)(u64 player_id);
};
QUORLS_PORT_SLOTS(Session_Player_Hooks, send_init_chat, send_init_contracts, send_init_loans, send_topology_snapshot,
                  send_init_tasks, unsubscribe_chunks, remove_exchange_subscriptions);
Session_Player_Hooks default_session_player_hooks();
extern Session_Player_Hooks session_player_hooks;

void install_session_accounts();
// Binds the session to the player and sends what a new client starts from: the records and
// directory entries of the players it sees (its own, the world owner's, the players logged in
// here, its contracts' other parties, the chat history's senders and the players it blocked;
// the rest of the directory it asks for by pages), the other parts' initial messages, LOGIN_REPLY OK with the player's saved
// camera and the world clock; the others learn of the login.
void session_complete_login(Session_Peer& session, Player& player);
// Finishes the password checks the pool completed: each waiting peer logs in or is refused.
// Called by the tick's command phase before the new messages.
void resume_session_logins();
// The disconnect of a session (before its record goes): unbinds and announces a logged-in
// player.
void session_logout(Session_Peer& session);
// Every binding and every waiting login forgotten; the pool's late results are dropped.
void reset_session_accounts();

// The player's saved camera, in memory (when the player is known here) and in the store; false
// when the store refused it.
bool save_player_camera_position(u64 owner_id, vec2 pos);

// A new account: its row in the store, then its player, announced to the logged-in players.
// Null with the store's error, or with no error when the player could not be applied.
Player* register_new_player(std::string_view name, std::string& error);
// The player's record, to one peer.
void session_send_player(Socket_Peer* peer, const Player& player);
// The player's directory entry, to every logged-in player.
void broadcast_player_directory_upsert(const Player& player);

u64 session_logged_in_player_count();
Socket_Peer* server_player_session_peer(u64 player_id);
