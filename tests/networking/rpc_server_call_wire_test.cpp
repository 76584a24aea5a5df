// The server's calls as a client receives them: each whole message's size and the bytes that
// matter, then the client's generated decode of the same message, which must take every byte and
// give back the arguments the server packed.
#include <cstring>
#include <string>
#include <vector>

#include "wire_test_support.h"

// The client side's procedure context; the decode only passes it through.
struct Server_Connection {
  int tag = 0;
};

namespace rpc_server_call_wire_test {

using RpcServerCallWire = Wire_Frame;

std::vector<u8> bytes_of(const Packet& p) { return std::vector<u8>(p.buffer, p.buffer + p.writehead); }
std::vector<u8> text_bytes(const char* text) { return std::vector<u8>(text, text + std::strlen(text)); }
std::vector<u8> zeros(size_t n) { return std::vector<u8>(n, 0); }

// What the client's procedure got, encoded again: a decode that drops, moves or invents a byte
// shows up as a difference from the packed arguments.
struct Decoded {
  int calls = 0;
  RPC_SERVER_ID id = RPC_SERVER_ID::NONE;
  std::vector<u8> args;
  PlayerContract contract{};
  String chat_text{};
};
Decoded decoded;

template <RPC_SERVER_ID Id, typename Args>
void record_call(const Server_Connection&, const Args& args) {
  decoded.calls++;
  decoded.id = Id;
  decoded.args = encode(args);
}

void install_recording_procedures() {
  rpc_server_procedures = {};
  rpc_server_procedures.chat_action_result = record_call<RPC_SERVER_ID::CHAT_ACTION_RESULT>;
  rpc_server_procedures.chat_block_snapshot = record_call<RPC_SERVER_ID::CHAT_BLOCK_SNAPSHOT>;
  rpc_server_procedures.exchange_items_snapshot = record_call<RPC_SERVER_ID::EXCHANGE_ITEMS_SNAPSHOT>;
  rpc_server_procedures.loan_offer_snapshot = record_call<RPC_SERVER_ID::LOAN_OFFER_SNAPSHOT>;
  rpc_server_procedures.loan_snapshot = record_call<RPC_SERVER_ID::LOAN_SNAPSHOT>;
  rpc_server_procedures.player_contract_snapshot = record_call<RPC_SERVER_ID::PLAYER_CONTRACT_SNAPSHOT>;
  rpc_server_procedures.player_login = record_call<RPC_SERVER_ID::PLAYER_LOGIN>;
  rpc_server_procedures.player_contract_upsert = [](const Server_Connection& c,
                                                    const RpcServerPlayerContractUpsertArgs& a) {
    record_call<RPC_SERVER_ID::PLAYER_CONTRACT_UPSERT>(c, a);
    decoded.contract = a.contract;
  };
  rpc_server_procedures.chat_message = [](const Server_Connection& c, const RpcServerChatMessageArgs& a) {
    record_call<RPC_SERVER_ID::CHAT_MESSAGE>(c, a);
    decoded.chat_text = a.message.text;  // the decode's temporary storage outlives the check
  };
}

// Reads the message as the client does: type byte, call id, then the generated dispatch. Returns
// the outcome; `consumed` is how much of the message the decode read.
Rpc_Call_Outcome client_decode(const std::vector<u8>& bytes, s64* consumed = nullptr) {
  Packet p;
  init_packet_to_read(p, bytes.data(), s64(bytes.size()));
  PACKET_TYPE type{};
  RPC_SERVER_ID id{};
  EXPECT_TRUE(packet_read(p, &type));
  EXPECT_EQ(type, PACKET_TYPE::RPC_EVENT);
  Rpc_Call_Outcome outcome = read_rpc_server_id(p, &id) ? dispatch_rpc_server(p, id, Server_Connection{1})
                                                         : Rpc_Call_Outcome::MALFORMED;
  if (consumed) *consumed = p.readhead;
  return outcome;
}

PlayerContractTerm term(CONTRACT_TERM_KIND kind, s64 a, const char* text) {
  PlayerContractTerm t;
  t.kind = kind;
  t.value_a = a;
  t.text_length = s64(std::strlen(text));
  std::memcpy(t.text, text, std::strlen(text));
  return t;
}

PlayerContract two_term_contract(u64 id) {
  PlayerContract c;
  c.id = player_contract_id{id};
  c.liege_id = player_id{2};
  c.vassal_id = player_id{3};
  c.proposed_by = player_id{2};
  c.status = CONTRACT_STATUS::PENDING;
  c.term_count = 2;
  c.terms[0] = term(CONTRACT_TERM_KIND::TRIBUTE, 10, "tithe");
  c.terms[1] = term(CONTRACT_TERM_KIND::DURATION, 30, "30 days");
  return c;
}

PlayerLoan loan(u64 id) {
  PlayerLoan l;
  l.id = player_loan_id{id};
  l.owner_id = player_id{5};
  l.principal = 1000;
  l.outstanding = 1020;
  l.rate_bps = 450;
  l.installment = 60;
  l.horizon_days = 20;
  l.status = LOAN_STATUS::PAID_OFF;
  l.revision = 0xDDDDDDDD;  // stays on the server
  return l;
}

TEST_F(RpcServerCallWire, EachMessageHasItsSizeAndTheClientDecodesItWhole) {
  install_recording_procedures();
  const s64 h = 3;  // type byte 13 and the u16 call id

  PlayerContract contract = two_term_contract(0xC0FFEE);
  Array<PlayerContract> two_contracts;
  array_add(two_contracts, two_term_contract(1));
  array_add(two_contracts, two_term_contract(2));

  LoanOffer offer;
  offer.min_horizon_days = 7;
  offer.max_horizon_days = 60;
  offer.planning_capacity = 5000;
  offer.outstanding = 1200;
  offer.revenue_per_day = 80;
  offer.is_first_loan = true;

  Array<PlayerLoan> one_loan;
  array_add(one_loan, loan(0x10AD));

  ItemSlot slot;
  slot.owner = {OWNER_KIND::EXCHANGE, 0x55};
  slot.pos = {{-1, 2}};
  slot.index = 4;
  slot.stack_id = 0xA1A2A3A4A5A6A7A8;
  slot.state = ITEM_SLOT_STATE::OCCUPIED;
  slot.pool_id = 0xEEEEEEEE;  // stays on the server, as does pool_index
  slot.pool_index = 9;
  Array<ItemSlot> slots;
  array_add(slots, slot);

  ChatMessage chat;
  chat.id = 12;
  chat.channel = CHAT_CHANNEL::GLOBAL;
  chat.sender_id = player_id{6};
  chat.sent_at = 2.5;
  chat.text = string_view_of("hello");

  const s64 term_slot = 288, first_term = h + 80;
  const Golden_Row rows[] = {
      {"CHAT_ACTION_RESULT", bytes_of(pack_rpc_chat_action_result(CHAT_ACTION::BLOCK, 0x0102030405060708,
                                                                  CHAT_RESULT::RATE_LIMITED)),
       13,
       {{0, {13, 4, 0}}, {h, {3}}, {h + 1, le(0x0102030405060708, 8)}, {h + 9, {5}}}},
      {"PLAYER_LOGIN", bytes_of(pack_rpc_player_login(0xAB)), 11, {{0, {13, 22, 0}}, {h, le(0xAB, 8)}}},
      // All sixteen term slots travel; the two in use first, the rest zero.
      {"PLAYER_CONTRACT_UPSERT with two terms", bytes_of(pack_rpc_player_contract_upsert(contract)), 4691,
       {{0, {13, 19, 0}},
        {h, le(0xC0FFEE, 8)},
        {h + 32, le(1, 8)},  // status in eight bytes
        {h + 72, le(2, 8)},  // term_count
        {first_term, le(1, 8)},
        {first_term + 24, le(5, 8)},
        {first_term + 32, text_bytes("tithe")},
        {first_term + term_slot, le(2, 8)},
        {first_term + term_slot + 32, text_bytes("30 days")},
        {first_term + 2 * term_slot, zeros(size_t(14 * term_slot))}}},
      {"PLAYER_CONTRACT_SNAPSHOT of two", bytes_of(pack_rpc_player_contract_snapshot(two_contracts)),
       3 + 8 + 2 * 4688,
       {{0, {13, 18, 0}}, {h, le(2, 8)}, {h + 8, le(1, 8)}, {h + 8 + 4688, le(2, 8)}}},
      {"LOAN_OFFER_SNAPSHOT", bytes_of(pack_rpc_loan_offer_snapshot(offer)), 3 + 41,
       {{0, {13, 14, 0}}, {h, le(7, 8)}, {h + 8, le(60, 8)}, {h + 32, le(80, 8)}, {h + 40, {1}}}},
      // 85 bytes per loan: the status byte ends it, the revision is not there.
      {"LOAN_SNAPSHOT of one", bytes_of(pack_rpc_loan_snapshot(one_loan)), 3 + 8 + 85,
       {{0, {13, 16, 0}}, {h, le(1, 8)}, {h + 8, le(0x10AD, 8)}, {h + 8 + 48, le(450, 4)}, {h + 8 + 84, {1}}}},
      {"LOAN_SNAPSHOT empty", bytes_of(pack_rpc_loan_snapshot({})), 11, {{0, {13, 16, 0}}, {h, le(0, 8)}}},
      {"CHAT_BLOCK_SNAPSHOT empty", bytes_of(pack_rpc_chat_block_snapshot({})), 11, {{0, {13, 5, 0}}, {h, le(0, 8)}}},
      // No stacks (a count of 0), then one 42-byte slot without its pool members.
      {"EXCHANGE_ITEMS_SNAPSHOT with one slot", bytes_of(pack_rpc_exchange_items_snapshot({3, 4}, 9, {}, slots)),
       3 + 16 + 8 + 8 + 8 + 42,
       {{0, {13, 12, 0}},
        {h, le(3, 8)},
        {h + 16, le(9, 8)},
        {h + 24, le(0, 8)},
        {h + 32, le(1, 8)},
        {h + 40, {4}},
        {h + 41, le(0x55, 8)},
        {h + 49, le(u64(-1), 8)},
        {h + 57, le(2, 8)},
        {h + 65, le(4, 8)},
        {h + 73, le(0xA1A2A3A4A5A6A7A8, 8)},
        {h + 81, {4}}}},
      // The text is its byte count and the bytes; nothing follows them.
      {"CHAT_MESSAGE", bytes_of(pack_rpc_chat_message(chat)), 3 + 41 + 5,
       {{0, {13, 8, 0}}, {h, le(12, 8)}, {h + 8, {1}}, {h + 9, le(6, 8)}, {h + 33, le(5, 8)}, {h + 41, text_bytes("hello")}}},
  };
  for (const Golden_Row& row : rows) {
    check_golden(row);
    SCOPED_TRACE(row.name);
    decoded = {};
    s64 consumed = 0;
    ASSERT_EQ(client_decode(row.encoded, &consumed), Rpc_Call_Outcome::CALLED);
    EXPECT_EQ(consumed, s64(row.encoded.size()));
    EXPECT_EQ(decoded.calls, 1);
    EXPECT_EQ(u16(decoded.id), u16(row.encoded[1] | row.encoded[2] << 8));
    EXPECT_EQ(decoded.args, std::vector<u8>(row.encoded.begin() + h, row.encoded.end()));
  }

  // The client's records themselves: the contract's unused slots and the text as sent.
  decoded = {};
  ASSERT_EQ(client_decode(bytes_of(pack_rpc_player_contract_upsert(contract))), Rpc_Call_Outcome::CALLED);
  EXPECT_EQ(decoded.contract.term_count, 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded.contract.terms[1].text), 7), "30 days");
  EXPECT_EQ(decoded.contract.terms[2].kind, CONTRACT_TERM_KIND::NONE);
  ASSERT_EQ(client_decode(bytes_of(pack_rpc_chat_message(chat))), Rpc_Call_Outcome::CALLED);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded.chat_text.data), size_t(decoded.chat_text.count)),
            "hello");
  rpc_server_procedures = {};
}

TEST_F(RpcServerCallWire, ArraysPastTheLimitGoOutWholeAndTheClientRefusesThem) {
  install_recording_procedures();
  for (s64 n : {4096, 4097}) {
    SCOPED_TRACE(n);
    Array<u64> ids;
    for (s64 i = 0; i < n; i++) array_add(ids, u64(i + 1));
    std::vector<u8> bytes = bytes_of(pack_rpc_chat_block_snapshot(ids));
    EXPECT_EQ(s64(bytes.size()), 3 + 8 + 8 * n);  // the sender writes whatever it holds
    decoded = {};
    EXPECT_EQ(client_decode(bytes), n == 4096 ? Rpc_Call_Outcome::CALLED : Rpc_Call_Outcome::MALFORMED);
    EXPECT_EQ(decoded.calls, n == 4096 ? 1 : 0);
  }
  rpc_server_procedures = {};
}

}  // namespace rpc_server_call_wire_test
