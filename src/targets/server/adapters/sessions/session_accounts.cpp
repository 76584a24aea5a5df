// Logins and logouts on this node. State: main thread only.
#include "targets/server/adapters/sessions/session_accounts.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/log/log.h"
#include "engine/socket/socket.h"
#include "engine/timing.h"
#include "game/domain/players.h"
#include "game/simulation/players/player_contracts.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/simulation_tick.h"
#include "generated/rpc_server_send.h"
#include "networking/messages.h"
#include "networking/packet/packet.h"
#include "targets/server/adapters/chat/server_chat.h"
#include "targets/server/adapters/players/player_store.h"
#include "targets/server/adapters/calls/call_routing.h"
#include "targets/server/adapters/cross_node/client_handoff.h"
#include "targets/server/adapters/replication/replication_send.h"
#include "targets/server/adapters/sessions/client_context.h"
#include "targets/server/adapters/sessions/login_rules.h"
#include "targets/server/adapters/sessions/password_pool.h"
#include "targets/server/adapters/sessions/session_dispatch.h"
#include "targets/server/adapters/sessions/session_login.h"
#include "targets/server/adapters/sessions/session_peer.h"
#include "targets/server/database/accounts/database_account_writes.h"
#include "targets/server/database/database_accounts.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime_state.h"
#include "targets/server/server_accounts.h"

bool session_allow_empty_passwords = false;

Session_Player_Hooks default_session_player_hooks() {
  Session_Player_Hooks hooks;
  hooks.send_init_chat = [](Socket_Peer*, u64) {};
  hooks.send_init_contracts = [](Socket_Peer*, u64) {};
  hooks.send_init_loans = [](Socket_Peer*, u64) {};
  hooks.send_topology_snapshot = [](Socket_Peer*) {};
  hooks.send_init_tasks = [](Socket_Peer*) {};
  hooks.unsubscribe_chunks = [](u64) {};
  hooks.remove_exchange_subscriptions = [](u64) {};
  return hooks;
}
Session_Player_Hooks session_player_hooks = default_session_player_hooks();
QUORLS_REGISTER_PORT(Session_Player_Hooks, session_player_hooks);

namespace {

// A login waiting for the pool: which session (by serial, as its peer record may be reused), the
// player and what to do with a good result.
struct Waiting_Login {
  u64 session_serial = 0;
  u64 player_id = 0;
  std::string name;
  std::string address;
  bool first_password = false;  // the stored password was empty: this one becomes it
  bool new_account = false;     // a name this node did not know: the hash is for a new row
  Wiped_Text password;          // a new name's, until its row is written: a name taken meanwhile
                                // is checked against the stored password instead
  f64 answer_at = 0;            // a throttled name's answer waits until then
};

std::unique_ptr<Password_Pool> pool;
std::unordered_map<u64, Waiting_Login> waiting;  // by ticket
u64 next_ticket = 1;
std::unordered_map<u64, Socket_Peer*> session_peers;  // player id -> peer
u64 logged_in_count = 0;
Login_Failure_Limiter failures;
New_Account_Limiter new_accounts;
std::vector<Password_Result> answered;  // checks done, waiting for their answer time

Password_Pool& password_pool() {
  if (!pool) pool = std::make_unique<Password_Pool>();
  return *pool;
}

vec2 login_camera(const Player* player) {
  return player && player->saved_camera_pos_set ? player->saved_camera_pos : vec2{0, 0};
}

void reply_to_login(Session_Peer& session, LOGIN_RESULT result, u64 id = 0, vec2 camera = {0, 0}) {
  log_info(Log_Subsystem::NETWORK, "Sending login reply: result=% player_id=% camera=%", result, id,
           tprint("(%, %)", camera.x, camera.y));
  session_send_login_reply(session, result, id, camera);
}

void send_world_clock(Socket_Peer* peer) {
  const WorldClock& clock = game_simulation.world_clock;
  send_rpc_world_clock_snapshot(peer, clock.elapsed_game_seconds, clock.rate_multiplier);
}

PlayerDirectoryEntry directory_entry(const Player& player) {
  PlayerDirectoryEntry entry{};
  entry.id = player.id;
  entry.username = player.username;
  entry.colour = player.colour;
  entry.online = player.logged_in;
  entry.can_receive_contracts = u64(player.id) != 0;
  return entry;
}

// The players a client sees from its login; at most a few hundred whatever the number of
// accounts: it sees the others through the directory's pages.
std::vector<u64> related_player_ids(u64 id) {
  std::vector<u64> ids = {0, id};
  for (const auto& [other, peer] : session_peers) ids.push_back(other);
  for (auto& entry : player_contracts) {
    const PlayerContract& contract = entry.value;
    if (u64(contract.liege_id) == id) ids.push_back(u64(contract.vassal_id));
    if (u64(contract.vassal_id) == id) ids.push_back(u64(contract.liege_id));
  }
  for (const ChatMessage& message : server_chat_history()) {
    ids.push_back(u64(message.sender_id));
    if (u64(message.recipient_id) != 0) ids.push_back(u64(message.recipient_id));
  }
  for (const PlayerBlock& block : server_chat_blocks())
    if (block.blocker_id == id) ids.push_back(block.blocked_id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

void send_init_players(Socket_Peer* peer, const std::vector<u64>& ids) {
  log_info(Log_Subsystem::NETWORK, "Sending init players: count=% of %", ids.size(), authoritative_players.count());
  for (u64 id : ids) {
    const Player* player = get_player(id);
    if (!player) continue;
    log_verbose(Log_Subsystem::NETWORK, "Sending init player id=% username='%' colour=% logged_in=%", id,
                player->username.view(), tprint("(%, %, %)", player->colour.x, player->colour.y, player->colour.z),
                player->logged_in);
    send_player_replication_upsert(peer, *player);
  }
}

void send_init_player_directory(Socket_Peer* peer, const std::vector<u64>& ids) {
  Array<PlayerDirectoryEntry> entries;
  entries.allocator = temporary_allocator();
  for (u64 id : ids)
    if (const Player* player = get_player(id)) array_add(entries, directory_entry(*player));
  send_rpc_player_directory_snapshot(peer, entries);
}

// Every player id in order, for the directory's pages; made again when accounts were added
// (they are never removed while the node runs, and a reset empties it).
std::vector<u64> directory_ids;

const std::vector<u64>& sorted_directory_ids() {
  if (s64(directory_ids.size()) != s64(authoritative_players.count())) {
    directory_ids.clear();
    for (auto& entry : authoritative_players) directory_ids.push_back(entry.key);
    std::sort(directory_ids.begin(), directory_ids.end());
  }
  return directory_ids;
}

void rpc_get_player_directory_page(const Client_Context& context, const RpcClientGetPlayerDirectoryPageArgs& args) {
  const std::vector<u64>& ids = sorted_directory_ids();
  Array<PlayerDirectoryEntry> entries;
  entries.allocator = temporary_allocator();
  auto it = std::upper_bound(ids.begin(), ids.end(), args.after_id);
  u64 last = args.after_id;
  for (; it != ids.end() && entries.count < PLAYER_DIRECTORY_PAGE_ENTRIES; ++it) {
    if (const Player* player = get_player(*it)) array_add(entries, directory_entry(*player));
    last = *it;
  }
  send_rpc_player_directory_page(context.peer, entries, it == ids.end() ? 0 : last);
}

void refuse(Session_Peer& session, LOGIN_RESULT result) { reply_to_login(session, result); }

}  // namespace

void session_complete_login(Session_Peer& session, Player& player) {
  const u64 id = u64(player.id);
  session.player_id = id;
  session.state = SESSION_STATE::LOGGED_IN;
  session_peers[id] = session.peer;
  logged_in_count++;
  player.logged_in = true;
  broadcast_rpc_player_directory_upsert(directory_entry(player));
  const std::vector<u64> related = related_player_ids(id);
  send_init_players(session.peer, related);
  send_init_player_directory(session.peer, related);
  session_player_hooks.send_init_chat(session.peer, id);
  session_player_hooks.send_init_contracts(session.peer, id);
  session_player_hooks.send_init_loans(session.peer, id);
  session_player_hooks.send_topology_snapshot(session.peer);
  session_player_hooks.send_init_tasks(session.peer);
  vec2 camera = login_camera(&player);
  reply_to_login(session, LOGIN_RESULT::OK, id, camera);
  send_world_clock(session.peer);
  broadcast_rpc_player_login(id);
}

namespace {

// A synchronous store call while the pipelined writer may run.
template <typename F>
bool with_store(const char* label, F call) {
  const bool barrier = server_database.async_active;
  if (barrier && !db_sync_barrier_begin(server_database, label)) return false;
  bool ok = call();
  if (barrier && !db_sync_barrier_end(server_database)) return false;
  return ok;
}

// The row of a new account, made with its password string in one statement, then its player.
// Null with `taken` set when the name has a row already (made by another node or a debug call
// meanwhile); null with `error` set when the store failed.
Player* create_account(std::string_view name, std::string_view password_hash, bool& taken, std::string& error) {
  taken = false;
  const u64 id = allocate_persistent_id(game_simulation.runtime.persistent_id_allocator);
  Db_Result<bool> created;
  bool ran = with_store("create user", [&] {
    created = db_create_user(server_database, id, name, password_hash);
    return created.ok;
  });
  if (!ran || !created.ok) {
    error = created.error.empty() ? std::string("could not resume database pipeline") : created.error;
    return nullptr;
  }
  if (!created.value) {
    taken = true;
    return nullptr;
  }
  Account account{};
  account.id = player_id{id};
  account.username = string_view_of(name);
  account.password = string_view_of(password_hash);
  account.colour = 0xFFFFFFFFu;
  Player* player = apply_server_account(account, false);
  if (!player) return nullptr;
  initialize_player_timetable(player);
  // The row was made without a timetable; a refused write waits on the retry list.
  player_timetable_persist_authoritative(player);
  log_info(Log_Subsystem::DATABASE, "Created account '%' (id=%).", name, id);
  log_info(Log_Subsystem::NETWORK, "Registered new player id=% username='%' colour=%", id, name,
           tprint("(%, %, %)", player->colour.x, player->colour.y, player->colour.z));
  // The players already in learn of the new one: its record, then its (offline) directory entry.
  broadcast_player_replication_upsert(*player);
  broadcast_rpc_player_directory_upsert(directory_entry(*player));
  return player;
}

// The stored account of a name this node does not hold: one row, read by its name.
Player* read_account(std::string_view name, bool& failed) {
  failed = false;
  Db_List_Result<Account> read;
  if (!with_store("account by name", [&] {
        read = db_read_account_by_name(server_database, name);
        return read.ok;
      })) {
    log_error(Log_Subsystem::DATABASE, "Login: could not read the account '%': %", name,
              read.error.empty() ? std::string("could not resume database pipeline") : read.error);
    failed = true;
    return nullptr;
  }
  return read.rows.empty() ? nullptr : apply_server_account(read.rows.front(), false);
}

u64 refused_new_accounts = 0;
u64 refused_guesses = 0;
u64 refused_busy = 0;

bool submit_check(Session_Peer& session, Waiting_Login login, std::string_view password, const Player* player) {
  const u64 ticket = next_ticket++;
  Password_Submit submitted = login.new_account || login.first_password
                                  ? password_pool().submit_hash(ticket, login.name, password)
                                  : password_pool().submit_verify(ticket, login.name, password, player->password.view());
  if (submitted != Password_Submit::QUEUED) {
    if (should_log_repeated_failure(++refused_busy))
      log_warning(Log_Subsystem::NETWORK, "Login: refusing '%': % refused_total=%.", login.name,
                  submitted == Password_Submit::NAME_BUSY ? "a login of this name is already being checked"
                                                          : "too many logins are being checked",
                  refused_busy);
    // Not OWNER_UNAVAILABLE: the client may try again at once, no node is missing.
    refuse(session, LOGIN_RESULT::LOGIN_BUSY);
    return false;
  }
  login.session_serial = session.serial;
  if (!login.new_account) login.password.wipe();
  waiting[ticket] = std::move(login);
  session.state = SESSION_STATE::VERIFYING;
  return true;
}

void login(Session_Peer& session, const LoginRequest& request) {
  const std::string_view name = request.username.view();
  const std::string_view password = request.password.view();
  const f64 now = seconds_since_init();
  const std::string address(socket_peer_ip(session.peer));

  // A connection that already belongs to a player: the same name again is fine, another is not.
  if (session.state == SESSION_STATE::LOGGED_IN) {
    Player* player = get_player(session.player_id);
    if (player && player->username.view() == name) {
      reply_to_login(session, LOGIN_RESULT::OK, session.player_id, login_camera(player));
      send_world_clock(session.peer);
    } else {
      refuse(session, LOGIN_RESULT::ALREADY_AUTHENTICATED);
    }
    return;
  }
  if (!login_name_acceptable(name)) {
    log_warning(Log_Subsystem::NETWORK, "Login: refusing a user name of % bytes: not a valid account name.", name.size());
    return refuse(session, LOGIN_RESULT::UNKNOWN_ACCOUNT);
  }
  if (!login_password_acceptable(password, session_allow_empty_passwords)) {
    log_warning(Log_Subsystem::NETWORK, "Login: refusing '%': a password of % bytes is not accepted.", name, password.size());
    return refuse(session, LOGIN_RESULT::INVALID_CREDENTIALS);
  }
  const Login_Gate_Verdict gate = failures.admit(name, address, now);
  if (gate.gate == Login_Gate::REFUSE) {
    if (should_log_repeated_failure(++refused_guesses))
      log_warning(Log_Subsystem::NETWORK, "Login: refusing '%' from %: too many failed attempts refused_total=%.", name,
                  address, refused_guesses);
    return refuse(session, LOGIN_RESULT::TOO_MANY_ATTEMPTS);
  }
  if (gate.gate == Login_Gate::BUSY) return refuse(session, LOGIN_RESULT::LOGIN_BUSY);

  Waiting_Login waiting_login;
  waiting_login.name = std::string(name);
  waiting_login.address = address;
  waiting_login.answer_at = gate.answer_at;
  Player* player = server_player_by_name(name);
  if (!player) {
    // A name this node does not know: a new account, unless another node made it since this one
    // started (found when the row is written). Its password is hashed first; only then is the
    // row made, with it, so a refused or abandoned login leaves nothing behind.
    const New_Account_Verdict verdict = new_accounts.check(address, now);
    if (verdict != New_Account_Verdict::ALLOW) {
      if (should_log_repeated_failure(++refused_new_accounts))
        log_warning(Log_Subsystem::NETWORK, "Login: refusing a new account '%' from %: too many new accounts % lately refused_total=%.",
                    name, address, verdict == New_Account_Verdict::ADDRESS_LIMIT ? "from this address" : "on this node",
                    refused_new_accounts);
      return refuse(session, LOGIN_RESULT::TOO_MANY_NEW_ACCOUNTS);
    }
    waiting_login.new_account = true;
    waiting_login.password = Wiped_Text(password);
    if (submit_check(session, std::move(waiting_login), password, nullptr)) new_accounts.count(address, now);
    return;
  }
  const u64 id = u64(player->id);
  if (id == 0) return refuse(session, LOGIN_RESULT::UNKNOWN_ACCOUNT);  // the world owner's account
  auto bound = session_peers.find(id);
  if (bound != session_peers.end() && bound->second != session.peer && player->logged_in)
    return refuse(session, LOGIN_RESULT::ALREADY_LOGGED_IN);
  waiting_login.player_id = id;
  waiting_login.first_password = player->password.count == 0;
  submit_check(session, std::move(waiting_login), password, player);
}

// A checked login of a known player: bound here or elsewhere, then served here or handed off.
void serve_checked_login(Session_Peer& session, const Waiting_Login& login, Player* player, bool read_camera) {
  auto bound = session_peers.find(login.player_id);
  if (bound != session_peers.end() && bound->second != session.peer && player->logged_in)
    return refuse(session, LOGIN_RESULT::ALREADY_LOGGED_IN);
  // Another node may have served the player since this node read its account, and moved its
  // camera: the stored camera decides where the login goes.
  Db_Result<Stored_Camera> camera;
  if (read_camera && !with_store("login camera", [&] {
        camera = db_read_player_camera(server_database, login.player_id);
        return camera.ok;
      })) {
    log_error(Log_Subsystem::DATABASE, "Login: could not read the saved camera of '%': %", login.name,
              camera.error.empty() ? std::string("could not resume database pipeline") : camera.error);
    return refuse(session, LOGIN_RESULT::OWNER_UNAVAILABLE);
  }
  if (camera.value.found && camera.value.set) {
    player->saved_camera_pos = camera.value.pos;
    player->saved_camera_pos_set = true;
  }
  // The node owning the saved camera's chunk serves the player: this one, or another by hand-off.
  const Client_Route route = server_route_client_to_camera_owner(session.peer, player, login_camera(player));
  if (route.serve_locally) return session_complete_login(session, *player);
  if (route.handoff_started) return;
  log_warning(Log_Subsystem::NETWORK, "Login: refusing '%': no node can serve its camera now.", login.name);
  refuse(session, LOGIN_RESULT::OWNER_UNAVAILABLE);
}

// The hash of a new name's password is done: the row is made now, with it.
void finish_new_account(Session_Peer& session, Waiting_Login login, const Password_Result& result) {
  if (!result.ok) {
    log_error(Log_Subsystem::NETWORK, "Login: could not hash the password of the new account '%'.", login.name);
    return refuse(session, LOGIN_RESULT::UNKNOWN_ACCOUNT);
  }
  bool taken = false;
  std::string error;
  Player* player = server_player_by_name(login.name);
  if (!player) player = create_account(login.name, result.hash, taken, error);
  else taken = true;
  if (!player && !taken) {
    if (!error.empty()) log_error(Log_Subsystem::DATABASE, "Login: could not create account '%': %", login.name, error);
    return refuse(session, LOGIN_RESULT::UNKNOWN_ACCOUNT);
  }
  if (!taken) {
    login.player_id = u64(player->id);
    return serve_checked_login(session, login, player, false);
  }
  // The name has a row already: this login is one of its owner's, and its password decides.
  if (!player) {
    bool failed = false;
    player = read_account(login.name, failed);
    if (failed) return refuse(session, LOGIN_RESULT::OWNER_UNAVAILABLE);
    if (!player) return refuse(session, LOGIN_RESULT::UNKNOWN_ACCOUNT);
  }
  if (u64(player->id) == 0) return refuse(session, LOGIN_RESULT::UNKNOWN_ACCOUNT);
  login.player_id = u64(player->id);
  login.new_account = false;
  if (player->password.count == 0) {
    // A row without a password (a debug call's): the hash just made becomes its first.
    Db_Result<bool> stored;
    if (!with_store("set password", [&] {
          stored = db_set_user_password(server_database, login.player_id, result.hash, true);
          return stored.ok;
        })) {
      log_error(Log_Subsystem::DATABASE, "Login: could not store the password of '%': %", login.name, stored.error);
      return refuse(session, LOGIN_RESULT::OWNER_UNAVAILABLE);
    }
    if (!stored.value) return refuse(session, LOGIN_RESULT::INVALID_CREDENTIALS);
    set_server_player_password(*player, result.hash);
    return serve_checked_login(session, login, player, true);
  }
  const Wiped_Text password = std::move(login.password);
  submit_check(session, std::move(login), password.view(), player);
}

void finish(const Password_Result& result) {
  auto it = waiting.find(result.ticket);
  if (it == waiting.end()) return;
  Waiting_Login login = std::move(it->second);
  waiting.erase(it);
  Session_Peer* session = session_by_serial(login.session_serial);
  // A peer that left while its password was checked binds nothing, and a new name gets no row.
  if (!session || session->state != SESSION_STATE::VERIFYING) return;
  session->state = SESSION_STATE::HANDSHAKEN;
  if (login.new_account) return finish_new_account(*session, std::move(login), result);
  Player* player = get_player(login.player_id);
  if (!player) return refuse(*session, LOGIN_RESULT::UNKNOWN_ACCOUNT);
  if (!result.ok) {
    failures.record_failure(login.name, login.address, seconds_since_init());
    log_warning(Log_Subsystem::NETWORK, "Login: wrong password for '%' from %.", login.name, login.address);
    return refuse(*session, LOGIN_RESULT::INVALID_CREDENTIALS);
  }
  if (!result.hash.empty()) {
    // A first password is set only while the row's is still empty; a rehash replaces it.
    Db_Result<bool> stored;
    bool ran = with_store("set password", [&] {
      stored = db_set_user_password(server_database, login.player_id, result.hash, login.first_password);
      return stored.ok;
    });
    if (!ran || !stored.ok) {
      log_error(Log_Subsystem::DATABASE, "Login: could not store the password of '%': %", login.name, stored.error);
      return refuse(*session, LOGIN_RESULT::OWNER_UNAVAILABLE);
    }
    if (login.first_password && !stored.value) return refuse(*session, LOGIN_RESULT::INVALID_CREDENTIALS);
    set_server_player_password(*player, result.hash);  // the player's password text follows the row
  }
  serve_checked_login(*session, login, player, true);
}

void rpc_save_camera_position(const Client_Context& context, const RpcClientSaveCameraPositionArgs& args) {
  save_player_camera_position(context.id, args.pos);
}

}  // namespace

Player* register_new_player(std::string_view name, std::string& error) {
  bool taken = false;
  Player* player = create_account(name, "", taken, error);
  if (taken) {
    // Made meanwhile by another node: this node learns of it.
    bool failed = false;
    player = read_account(name, failed);
  }
  return player;
}
void session_send_player(Socket_Peer* peer, const Player& player) { send_player_replication_upsert(peer, player); }
void broadcast_player_directory_upsert(const Player& player) { broadcast_rpc_player_directory_upsert(directory_entry(player)); }

bool save_player_camera_position(u64 owner_id, vec2 pos) {
  // A position that is no place at all is never kept: no chunk owns it, so a login routed by it
  // would find no node. The store keeps a finite one inside the world square.
  if (!std::isfinite(pos.x) || !std::isfinite(pos.y)) {
    log_warning(Log_Subsystem::NETWORK, "Ignoring a camera position that is not finite for player %: %", owner_id,
                tprint("(%, %)", pos.x, pos.y));
    return false;
  }
  if (Player* player = get_player(owner_id)) {
    player->saved_camera_pos = pos;
    player->saved_camera_pos_set = true;
  }
  Db_Result<bool> saved = db_update_player_camera_position(server_database, owner_id, pos);
  if (!saved.ok || !saved.value) {
    log_error(Log_Subsystem::DATABASE, "Failed to persist camera position for player %: %", owner_id,
              saved.error.empty() ? std::string("the write could not be queued") : saved.error);
    return false;
  }
  return true;
}

void install_session_accounts() {
  session_login_port.login = login;
  install_client_handoff();
  rpc_client_procedures.save_camera_position = rpc_save_camera_position;
  rpc_client_procedures.get_player_directory_page = rpc_get_player_directory_page;
  session_allow_empty_passwords = server_config.allow_empty_passwords;
  new_accounts.set_limits(server_config.new_accounts_per_address, server_config.new_accounts_per_node);
  if (session_allow_empty_passwords)
    log_warning(Log_Subsystem::NETWORK, "Empty passwords are accepted: any account without a password is open to anyone.");
}

void resume_session_logins() {
  if (!pool) return;
  for (Password_Result& result : pool->collect()) answered.push_back(std::move(result));
  const f64 now = seconds_since_init();
  std::vector<Password_Result> due;
  std::erase_if(answered, [&](Password_Result& result) {
    auto it = waiting.find(result.ticket);
    if (it != waiting.end() && it->second.answer_at > now) return false;
    due.push_back(std::move(result));
    return true;
  });
  for (const Password_Result& result : due) finish(result);
}

void session_logout(Session_Peer& session) {
  if (session.state != SESSION_STATE::LOGGED_IN || session.player_id == 0) return;
  const u64 id = session.player_id;
  auto bound = session_peers.find(id);
  Player* player = get_player(id);
  if (bound == session_peers.end() || bound->second != session.peer) {
    if (player) log_info(Log_Subsystem::NETWORK, "Ignoring disconnect from stale peer for %.", player->username.view());
    return;
  }
  session_peers.erase(bound);
  if (!player) return;
  log_info(Log_Subsystem::NONE, "% disconnected.", player->username.view());
  player->logged_in = false;
  if (logged_in_count > 0) logged_in_count--;
  session_player_hooks.unsubscribe_chunks(id);
  session_player_hooks.remove_exchange_subscriptions(id);
  // The leaving player's peer no longer counts as logged in for the broadcasts.
  session.state = SESSION_STATE::HANDSHAKEN;
  broadcast_rpc_player_directory_upsert(directory_entry(*player));
  broadcast_rpc_player_logout(id);
}

void reset_session_accounts() {
  reset_client_handoffs();
  waiting.clear();
  answered.clear();
  directory_ids.clear();
  new_accounts.clear();
  session_peers.clear();
  logged_in_count = 0;
  failures.clear();
}

u64 session_logged_in_player_count() { return logged_in_count; }

Socket_Peer* server_player_session_peer(u64 player_id) {
  auto it = session_peers.find(player_id);
  return it == session_peers.end() ? nullptr : it->second;
}
