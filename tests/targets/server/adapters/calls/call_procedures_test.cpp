// The command, exchange, contract, loan and camera calls through the session dispatcher: each
// acts for the caller's session player whatever ids its arguments carry, refusals are answered
// as each family says, hostile bytes queue nothing, and the area calls reach the area router.
// Sends and closes are recorded; commands for creatures elsewhere are taken by a recording router.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/memory.h"
#include "engine/socket/socket.h"
#include "game/domain/game_commands.h"
#include "game/simulation/command_fixture.h"
#include "generated/records.h"
#include "networking/packet/packet.h"
#include "support/log_capture.h"
#include "targets/server/adapters/calls/call_procedures.h"
#include "targets/server/adapters/calls/call_routing.h"
#include "targets/server/adapters/sessions/session_dispatch.h"
#include "targets/server/adapters/sessions/session_network.h"
#include "targets/server/adapters/sessions/session_peer.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime_state.h"

namespace call_procedures_test {

constexpr u64 PLAYER = 5;
constexpr u64 OTHER = 6;  // a second player: every id argument names it, and no call may act for it

struct Sent {
  Socket_Peer* peer;
  std::vector<u8> bytes;
};
std::vector<Sent> sent;
std::vector<std::pair<Socket_Peer*, u32>> closed;
std::vector<AuthenticatedGameCommand> routed;  // commands the queue handed to routing
bool routing_accepts = true;

std::vector<u8> bytes_of(const Packet& packet) { return {packet.buffer, packet.buffer + packet.writehead}; }

std::vector<u8> command_bytes(const GameCommand& command) {
  Packet packet;
  packet_write(packet, command);
  return bytes_of(packet);
}

class Call_Procedures_Test : public Command_Test {
 protected:
  Push_Allocator temporary{temporary_allocator()};
  Socket_Peer peer;
  Session_Peer session;
  SimulationUnit* unit = nullptr;

  void SetUp() override {
    Command_Test::SetUp();
    // What an earlier test left queued is not this test's.
    forget_commands();
    sent.clear();
    closed.clear();
    routing_accepts = true;
    session_transport.send = [](Socket_Peer* to, const void* data, s64 size) {
      sent.push_back({to, {static_cast<const u8*>(data), static_cast<const u8*>(data) + size}});
      return true;
    };
    session_transport.close = [](Socket_Peer* p, u32 code) { closed.push_back({p, code}); };
    simulation_command_port.route_simulation_command_for_target = [](const AuthenticatedGameCommand& command, vec2l,
                                                                       bool) {
      routed.push_back(command);
      return Command_Routing{true, routing_accepts};
    };
    rpc_client_procedures = {};
    install_call_procedures();
    add_player(PLAYER);
    add_player(OTHER);
    unit = make_unit_with_chunks({0, 0}, 2);  // tiles 0..63 on both axes run here
    peer.state = Socket_Peer_State::CONNECTED;
    peer.data = &session;
    session.peer = &peer;
    session.state = SESSION_STATE::LOGGED_IN;
    session.player_id = PLAYER;
    session.bucket.refilled_at = 100.0;
  }
  void TearDown() override {
    rpc_client_procedures = {};
    session_transport = default_session_transport();
    peer.data = nullptr;
    reset_temporary_storage();
    Command_Test::TearDown();
  }

  Session_Outcome dispatch(const std::vector<u8>& bytes) {
    return session_dispatch(session, bytes.data(), s64(bytes.size()), 100.0);
  }
  Session_Outcome dispatch(const Packet& packet) { return dispatch(bytes_of(packet)); }

  // Every command the calls produced so far: queued here, then handed to routing.
  static std::vector<AuthenticatedGameCommand> commands() {
    std::vector<AuthenticatedGameCommand> all;
    const Array<AuthenticatedGameCommand>& queue = game_simulation.authoritative_host.pending_commands;
    for (s64 i = 0; i < queue.count; i++) all.push_back(queue.data[i]);
    all.insert(all.end(), routed.begin(), routed.end());
    return all;
  }
  static void forget_commands() {
    reset_authoritative_host();
    ensure_authoritative_host();
    routed.clear();
  }
};

PlayerTimetable sample_timetable() {
  PlayerTimetable timetable{};
  timetable.schema_version = 1;
  for (int hour = 0; hour < 24; hour++) timetable.slots[hour] = QUORL_TIMETABLE_ACTIVITY(1 + hour % 4);
  return timetable;
}

Array<PlayerContractTerm> numbered_terms(int n) {
  Array<PlayerContractTerm> terms;
  for (int i = 0; i < n; i++) {
    PlayerContractTerm term{};
    term.kind = CONTRACT_TERM_KIND::TRIBUTE;
    term.value_a = 100 + i;
    array_add(terms, term);
  }
  return terms;
}

// One row per command call: the call with OTHER in every id argument, and the command it must
// queue for PLAYER.
TEST_F(Call_Procedures_Test, EveryCommandCallQueuesItsCommandForTheCaller) {
  const vec2l ex{3, 4};
  const Array<PlayerContractTerm> two_terms = numbered_terms(2);
  struct Row {
    const char* name;
    Packet call;
    GameCommand expected;
  };
  const Row rows[] = {
      {"ACCEPT_PLAYER_CONTRACT", pack_rpc_accept_player_contract(OTHER), make_accept_player_contract_command(OTHER)},
      {"REJECT_PLAYER_CONTRACT", pack_rpc_reject_player_contract(OTHER), make_reject_player_contract_command(OTHER)},
      {"BREAK_PLAYER_CONTRACT", pack_rpc_break_player_contract(OTHER), make_break_player_contract_command(OTHER)},
      {"PROPOSE_PLAYER_CONTRACT", pack_rpc_propose_player_contract(OTHER, OTHER, two_terms, OTHER),
       make_propose_player_contract_command(OTHER, OTHER, {two_terms.data, 2}, OTHER)},
      {"APPLY_FOR_LOAN", pack_rpc_apply_for_loan(500, 7, 80), make_apply_for_loan_command(500, 7, 80)},
      {"REPAY_LOAN", pack_rpc_repay_loan(OTHER, 40), make_repay_loan_command(OTHER, 40)},
      {"ASK_ORDER", pack_rpc_ask_order(ex, OTHER, ITEM_TYPE::BREAD, 12, 3),
       make_exchange_place_ask_command(ex, OTHER, &type_info_Bread, 12, 3)},
      {"BID_ORDER", pack_rpc_bid_order(ex, OTHER, ITEM_TYPE::BERRY, 11, 2),
       make_exchange_place_bid_command(ex, OTHER, &type_info_Berry, 11, 2)},
      {"CANCEL_ORDER", pack_rpc_cancel_order(ex, OTHER, ORDER_TYPE::BIDORDER, OTHER),
       make_exchange_cancel_order_command(ex, OTHER, ORDER_TYPE::BIDORDER, OTHER)},
      {"EXCHANGE_DEPOSIT", pack_rpc_exchange_deposit(ex, OTHER, ITEM_TYPE::BERRY, 9),
       make_exchange_deposit_command(ex, OTHER, &type_info_Berry, 9)},
      {"EXCHANGE_WITHDRAW", pack_rpc_exchange_withdraw(ex, OTHER, ITEM_TYPE::BREAD, 4),
       make_exchange_withdraw_command(ex, OTHER, &type_info_Bread, 4)},
      {"CRAFT_ORDER", pack_rpc_craft_order(OTHER, {5, 6}, CRAFT_ORDER_TYPE::MANY, ITEM_TYPE::BREAD, 3),
       make_add_craft_order_command({5, 6}, OTHER, CRAFT_ORDER_TYPE::MANY, &type_info_Bread, 3)},
      {"REMOVE_CRAFT_ORDER", pack_rpc_remove_craft_order(OTHER, {5, 6}, OTHER),
       make_cancel_craft_order_command({5, 6}, OTHER, OTHER)},
      {"DEPLOY_CART", pack_rpc_deploy_cart({7, 8}), make_deploy_cart_command({7, 8})},
      {"SEND_TRADE_RUN", pack_rpc_send_trade_run(OTHER, ex, OTHER, ITEM_TYPE::BREAD),
       make_send_trade_run_command(OTHER, ex, OTHER, &type_info_Bread)},
      {"SET_PLAYER_TIMETABLE", pack_rpc_set_player_timetable(sample_timetable()),
       make_set_player_timetable_command(sample_timetable())},
      {"PLACE_BLOCK", pack_rpc_place_block({9, 10}, BLOCK_TYPE::WORKSHOP, WORKSHOP_TYPE::BAKERY),
       make_place_block_command({9, 10}, BLOCK_TYPE::WORKSHOP, WORKSHOP_TYPE::BAKERY)},
      {"SELECT_TREE", pack_rpc_select_tree({11, 12}, OTHER), make_cut_tree_target_command({11, 12}, OTHER)},
      {"SELECT_ORE", pack_rpc_select_ore({13, 14}, OTHER), make_mine_ore_target_command({13, 14}, OTHER)},
      {"SELECT_HUNT_TARGET", pack_rpc_select_hunt_target(OTHER), make_hunt_target_command(OTHER)},
  };
  for (const Row& row : rows) {
    forget_commands();
    ASSERT_EQ(dispatch(row.call), Session_Outcome::HANDLED) << row.name;
    const std::vector<AuthenticatedGameCommand> made = commands();
    ASSERT_EQ(made.size(), 1u) << row.name;
    EXPECT_EQ(made[0].actor_id, PLAYER) << row.name;
    EXPECT_EQ(command_bytes(made[0].command), command_bytes(row.expected)) << row.name;
    EXPECT_TRUE(sent.empty()) << row.name << ": a queued command is answered only after it runs";
  }
  EXPECT_TRUE(closed.empty());
}

// Queued or refused, a contract call answers nothing at once; a refusal is a warning naming the
// caller as actor. An exchange call refused by the queue is answered INVALID_REQUEST with its
// tile and id. The queue refuses here because the target tile runs nowhere and routing declines.
TEST_F(Call_Procedures_Test, RefusedCallsAnswerAsTheirFamilySays) {
  const vec2l far{900, 900};
  struct Row {
    const char* name;
    Packet call;
    std::vector<u8> answer;  // empty: nothing sent
    const char* warning;     // null: none
  };
  const Row rows[] = {
      {"ASK_ORDER", pack_rpc_ask_order(far, 77, ITEM_TYPE::BREAD, 1, 1),
       bytes_of(pack_rpc_exchange_action_result(far, 77, EXCHANGE_ACTION_RESULT::INVALID_REQUEST)), nullptr},
      {"BID_ORDER", pack_rpc_bid_order(far, 78, ITEM_TYPE::BREAD, 1, 1),
       bytes_of(pack_rpc_exchange_action_result(far, 78, EXCHANGE_ACTION_RESULT::INVALID_REQUEST)), nullptr},
      {"CANCEL_ORDER", pack_rpc_cancel_order(far, 79, ORDER_TYPE::ASKORDER, 3),
       bytes_of(pack_rpc_exchange_action_result(far, 79, EXCHANGE_ACTION_RESULT::INVALID_REQUEST)), nullptr},
      {"EXCHANGE_DEPOSIT", pack_rpc_exchange_deposit(far, 80, ITEM_TYPE::BERRY, 2),
       bytes_of(pack_rpc_exchange_action_result(far, 80, EXCHANGE_ACTION_RESULT::INVALID_REQUEST)), nullptr},
      {"EXCHANGE_WITHDRAW", pack_rpc_exchange_withdraw(far, 81, ITEM_TYPE::BERRY, 2),
       bytes_of(pack_rpc_exchange_action_result(far, 81, EXCHANGE_ACTION_RESULT::INVALID_REQUEST)), nullptr},
      {"PLACE_BLOCK", pack_rpc_place_block(far, BLOCK_TYPE::BED, WORKSHOP_TYPE::NONE), {},
       "[Server PlaceBlock] authenticated and queued: owner=5, tile="},
      {"SPAWN_STOCKPILE", pack_rpc_spawn_stockpile({30, 3}, {33, 3}), {},
       "Stockpile command rejected because its atomic footprint crosses chunks actor=5"},
      // The area calls reach the cluster's router as the caller; with no store it has no view of the units.
      {"SPAWN_WHEATS", pack_rpc_spawn_wheats({60, 0}, {70, 0}), {},
       "Could not take a stable ready-leaf snapshot for area command type=SOW_WHEAT_AREA actor=5."},
      {"REAP_WHEATS", pack_rpc_reap_wheats({1, 2}, {3, 4}), {},
       "Could not take a stable ready-leaf snapshot for area command type=REAP_WHEAT_AREA actor=5."},
      {"GATHER", pack_rpc_gather({1, 2}, {3, 4}), {},
       "Could not take a stable ready-leaf snapshot for area command type=GATHER_BERRY_AREA actor=5."},
  };
  routing_accepts = false;
  for (const Row& row : rows) {
    forget_commands();
    sent.clear();
    Captured_Log log;
    ASSERT_EQ(dispatch(row.call), Session_Outcome::HANDLED) << row.name;
    EXPECT_EQ(game_simulation.authoritative_host.pending_commands.count, 0) << row.name;
    if (row.answer.empty()) {
      EXPECT_TRUE(sent.empty()) << row.name;
    } else {
      ASSERT_EQ(sent.size(), 1u) << row.name;
      EXPECT_EQ(sent[0].peer, &peer) << row.name;
      EXPECT_EQ(sent[0].bytes, row.answer) << row.name;
    }
    if (row.warning) {
      EXPECT_EQ(log.count_containing(row.warning), 1u) << row.name;
    }
  }

  // The same deposit at an exchange that runs here is queued and answered later.
  forget_commands();
  sent.clear();
  ASSERT_EQ(dispatch(pack_rpc_exchange_deposit({3, 4}, 80, ITEM_TYPE::BERRY, 2)), Session_Outcome::HANDLED);
  EXPECT_EQ(game_simulation.authoritative_host.pending_commands.count, 1);
  EXPECT_TRUE(sent.empty());

  // Contract calls the queue refuses (a command with no target unit when control lies elsewhere)
  // warn with the caller as actor and send nothing.
  simulation_command_port.route_control_command_for_target = [](const AuthenticatedGameCommand&) {
    return Command_Routing{true, false};
  };
  struct Contract_Row {
    Packet call;
    std::string warning;
  };
  const Array<PlayerContractTerm> terms = numbered_terms(1);
  const Contract_Row contract_rows[] = {
      {pack_rpc_accept_player_contract(OTHER), "Rejected player contract accept actor=5 contract=6"},
      {pack_rpc_reject_player_contract(OTHER), "Rejected player contract rejection actor=5 contract=6"},
      {pack_rpc_break_player_contract(OTHER), "Rejected player contract break actor=5 contract=6"},
      {pack_rpc_propose_player_contract(OTHER, PLAYER, terms, 44),
       "Rejected player contract proposal actor=5 liege=6 vassal=5 supersedes=44"},
  };
  for (const Contract_Row& row : contract_rows) {
    sent.clear();
    Captured_Log log;
    ASSERT_EQ(dispatch(row.call), Session_Outcome::HANDLED) << row.warning;
    EXPECT_EQ(log.count_containing(row.warning), 1u) << row.warning;
    EXPECT_TRUE(sent.empty()) << row.warning;
  }
}

TEST_F(Call_Procedures_Test, AProposalKeepsItsFirstSixteenTerms) {
  const Array<PlayerContractTerm> terms = numbered_terms(20);
  ASSERT_EQ(dispatch(pack_rpc_propose_player_contract(OTHER, PLAYER, terms, 0)), Session_Outcome::HANDLED);
  const std::vector<AuthenticatedGameCommand> made = commands();
  ASSERT_EQ(made.size(), 1u);
  const ProposePlayerContractCommand& proposal = made[0].command.propose_player_contract;
  ASSERT_EQ(proposal.term_count, 16);
  for (int i = 0; i < 16; i++) EXPECT_EQ(proposal.terms[i].value_a, 100 + i) << i;
  EXPECT_EQ(made[0].actor_id, PLAYER);
}

// Bytes a client may send: cut short or over a count limit they are malformed and queue
// nothing; extra bytes after the arguments are ignored; an item byte outside 1..12 arrives as
// no item kind.
TEST_F(Call_Procedures_Test, HostileBytesQueueNothingOrDecodeAsTheWireSays) {
  const std::vector<u8> deposit = bytes_of(pack_rpc_exchange_deposit({3, 4}, 80, ITEM_TYPE::BERRY, 2));
  const size_t item_at = deposit.size() - 8 - 1;  // the kind byte sits before the s64 amount
  auto with_item = [&](u8 kind) {
    std::vector<u8> bytes = deposit;
    bytes[item_at] = kind;
    return bytes;
  };
  std::vector<u8> proposal_header = bytes_of(pack_rpc_propose_player_contract(OTHER, PLAYER, {}, 0));
  proposal_header.resize(3 + 16);
  for (int i = 0; i < 8; i++) proposal_header.push_back(u8((u64(4097) >> (8 * i)) & 0xFF));
  struct Row {
    const char* name;
    std::vector<u8> bytes;
    Session_Outcome outcome;
    bool queues;
    const Type_Info* item;  // the deposit's item kind when queued
  };
  std::vector<u8> longer = deposit;
  longer.insert(longer.end(), {0xEE, 0xEE, 0xEE});
  const Row rows[] = {
      {"deposit whole", deposit, Session_Outcome::HANDLED, true, &type_info_Berry},
      {"deposit one byte short", {deposit.begin(), deposit.end() - 1}, Session_Outcome::MALFORMED, false, nullptr},
      {"deposit with extra bytes", longer, Session_Outcome::HANDLED, true, &type_info_Berry},
      {"item byte 0", with_item(0), Session_Outcome::HANDLED, true, &type_info_Empty},
      {"item byte 12", with_item(12), Session_Outcome::HANDLED, true, &type_info_ItemCart},
      {"item byte 13", with_item(13), Session_Outcome::HANDLED, true, &type_info_Empty},
      {"proposal counting 4097 terms", proposal_header, Session_Outcome::MALFORMED, false, nullptr},
      {"account name of 4097 bytes", bytes_of(pack_rpc_debug_create_player(string_view_of(std::string(4097, 'n')))),
       Session_Outcome::MALFORMED, false, nullptr},
  };
  for (const Row& row : rows) {
    forget_commands();
    session.close_code = DISCONNECT_CODE::NONE;
    EXPECT_EQ(dispatch(row.bytes), row.outcome) << row.name;
    const std::vector<AuthenticatedGameCommand> made = commands();
    ASSERT_EQ(made.size(), row.queues ? 1u : 0u) << row.name;
    if (!row.queues) {
      EXPECT_EQ(session.close_code, DISCONNECT_CODE::MALFORMED_MESSAGE) << row.name;
      continue;
    }
    EXPECT_EQ(made[0].command.exchange_deposit.item_type, row.item) << row.name;
    EXPECT_EQ(made[0].command.exchange_deposit.amount, 2) << row.name;
  }
}

// Before its login a connection may make no call at all: each is refused at the gate with
// ERROR(SESSION_STATE, RPC), and nothing is queued.
TEST_F(Call_Procedures_Test, EveryCallBeforeTheLoginIsRefusedAtTheGate) {
  session.state = SESSION_STATE::HANDSHAKEN;
  session.player_id = 0;
  for (u16 id = 1; id < u16(RPC_CLIENT_ID_COUNT); id++) {
    sent.clear();
    forget_commands();
    EXPECT_EQ(dispatch({u8(PACKET_TYPE::RPC), u8(id & 0xFF), u8(id >> 8)}), Session_Outcome::REFUSED_STATE) << id;
    ASSERT_EQ(sent.size(), 1u) << id;
    EXPECT_EQ(sent[0].bytes, (std::vector<u8>{1, 2, 12})) << id;
    EXPECT_TRUE(commands().empty()) << id;
  }
}

// A camera over a chunk this node runs keeps the client while the node may serve it; when no node
// can take it the client gets LOGIN_REPLY OWNER_UNAVAILABLE and a close with code 0.
TEST_F(Call_Procedures_Test, RouteCameraWithNoOwnerClosesTheConnection) {
  struct Row {
    const char* name;
    bool persistence_ready;
    bool lease_live;
    bool closes;
  };
  const Row rows[] = {
      {"this node serves", true, true, false},
      {"persistence not ready", false, true, true},
      {"lease does not allow simulation", true, false, true},
  };
  const bool saved_ready = server_persistence_ready;
  const u64 saved_token = server_game_node_lease_token;
  const f64 saved_deadline = server_game_node_lease_deadline;
  for (const Row& row : rows) {
    sent.clear();
    closed.clear();
    server_persistence_ready = row.persistence_ready;
    server_game_node_lease_token = row.lease_live ? 99 : 0;
    server_game_node_lease_deadline = 1e18;
    Captured_Log log;
    ASSERT_EQ(dispatch(pack_rpc_route_camera({500.0f, 20.0f})), Session_Outcome::HANDLED) << row.name;
    if (!row.closes) {
      EXPECT_TRUE(sent.empty()) << row.name;
      EXPECT_TRUE(closed.empty()) << row.name;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << row.name;
    ASSERT_GE(sent[0].bytes.size(), 2u) << row.name;
    EXPECT_EQ(sent[0].bytes[0], u8(PACKET_TYPE::LOGIN_REPLY)) << row.name;
    EXPECT_EQ(sent[0].bytes[1], u8(LOGIN_RESULT::OWNER_UNAVAILABLE)) << row.name;
    EXPECT_EQ(closed, (std::vector<std::pair<Socket_Peer*, u32>>{{&peer, 0u}})) << row.name;
    EXPECT_EQ(log.count_containing("OWNER_UNAVAILABLE_DISCONNECT_REQUEST"), 1u) << row.name;
  }
  server_persistence_ready = saved_ready;
  server_game_node_lease_token = saved_token;
  server_game_node_lease_deadline = saved_deadline;
}

// Messages wait for the tick; a peer that leaves in the same frame takes its PLACE_BLOCK with
// it. A timetable queued before its peer left still runs, and nothing goes to the gone peer.
TEST_F(Call_Procedures_Test, ADisconnectDiscardsWaitingCallsButNotQueuedCommands) {
  Socket_Peer client;
  client.state = Socket_Peer_State::CONNECTED;
  auto event = [&](Socket_Event_Type type, std::vector<u8> bytes = {}) {
    Socket_Event e;
    e.type = type;
    e.peer = &client;
    e.packet.data = bytes.empty() ? nullptr : bytes.data();
    e.packet.size = s64(bytes.size());
    process_session_network_event(&e);
  };
  auto log_in = [&] {
    event(Socket_Event_Type::CONNECT);
    Session_Peer* s = session_of(&client);
    ASSERT_NE(s, nullptr);
    s->state = SESSION_STATE::LOGGED_IN;
    s->player_id = PLAYER;
  };

  log_in();
  event(Socket_Event_Type::RECEIVE, bytes_of(pack_rpc_place_block({9, 9}, BLOCK_TYPE::BED, WORKSHOP_TYPE::NONE)));
  event(Socket_Event_Type::DISCONNECT);
  process_session_commands();
  EXPECT_TRUE(commands().empty()) << "the block call left with its peer";

  log_in();
  event(Socket_Event_Type::RECEIVE, bytes_of(pack_rpc_set_player_timetable(sample_timetable())));
  process_session_commands();
  ASSERT_EQ(commands().size(), 1u);
  event(Socket_Event_Type::DISCONNECT);
  sent.clear();
  results.clear();
  drain_authoritative_game_commands();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].type, GameCommandType::SET_PLAYER_TIMETABLE);
  EXPECT_TRUE(results[0].result.ok) << "the timetable was set for the player who left";
  EXPECT_EQ(results[0].result.actor_id, PLAYER);
  EXPECT_TRUE(sent.empty());
}

// The start-up check names exactly the calls no part installed.
TEST_F(Call_Procedures_Test, TheStartUpCheckNamesCallsWithoutAProcedure) {
  rpc_client_procedures = {};
  std::vector<std::string> all = client_calls_without_procedure();
  ASSERT_EQ(all.size(), size_t(RPC_CLIENT_ID_COUNT - 1));
  EXPECT_EQ(all.front(), "ACCEPT_PLAYER_CONTRACT");
  EXPECT_EQ(all.back(), "GET_PLAYER_DIRECTORY_PAGE");

  install_call_procedures();
  const std::vector<std::string> left = client_calls_without_procedure();
  EXPECT_EQ(left.size(), all.size() - 25) << "this folder serves 25 calls";
  EXPECT_EQ(left.front(), "DEBUG_CLEAR_WORLD");
  for (const char* mine : {"PLACE_BLOCK", "ROUTE_CAMERA", "EXCHANGE_DEPOSIT", "PROPOSE_PLAYER_CONTRACT", "GATHER"})
    EXPECT_EQ(std::count(left.begin(), left.end(), mine), 0) << mine;
  EXPECT_EQ(std::count(left.begin(), left.end(), "SEND_GLOBAL_CHAT"), 1);
  Captured_Log log;
  EXPECT_FALSE(check_client_call_procedures());
  EXPECT_EQ(log.count_containing("Refusing to start: 25 client calls have no procedure on this node: DEBUG_CLEAR_WORLD, "
                                 "DEBUG_CREATE_PLAYER, "),
            1u);
}

}  // namespace call_procedures_test
