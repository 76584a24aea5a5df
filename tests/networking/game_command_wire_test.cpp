// A game command travels as its type byte and then every payload record in declaration order,
// so the receiving node gets the payload that its type names.
#include "wire_test_support.h"

namespace {

using GameCommandWire = Wire_Frame;

// Shared by the tests below, so the golden offsets and the round trip work from the same values;
// the negative coordinate also exercises sign handling.
GameCommand place_bid() {
  GameCommand c;
  c.type = GameCommandType::EXCHANGE_PLACE_BID;
  c.exchange_place_bid = {{12, -4}, 0xE1, &type_info_Bread, 25, 300};
  return c;
}

TEST_F(GameCommandWire, TypeByteThenEveryPayloadInOrder) {
  const s64 bid = 4995;  // 1 type byte + the 13 payloads before exchange_place_bid
  // The bid fills 41 bytes: 16 for the position, 8 for 0xE1, one kind byte for Bread, then 8 each
  // for 25 and 300.
  check_golden({"exchange place bid",
                encode(place_bid()),
                5241,
                {{0, {17}},
                 {1, std::vector<u8>(18, 0)},  // place_block, unused
                 {bid, le(12, 8)},
                 {bid + 8, le(u64(-4), 8)},
                 {bid + 16, le(0xE1, 8)},
                 {bid + 24, {10}},
                 {bid + 25, le(25, 8)},
                 {bid + 33, le(300, 8)},
                 {bid + 41, {0}}}});  // exchange_place_ask's tile starts right after
}

TEST_F(GameCommandWire, PayloadSurvivesTheTrip) {
  GameCommand timetable;
  timetable.type = GameCommandType::SET_PLAYER_TIMETABLE;
  // A high slot is set, so a read that stopped short of it would encode differently afterwards.
  timetable.set_player_timetable.timetable.slots[23] = QUORL_TIMETABLE_ACTIVITY::SLEEP;
  GameCommand contract;
  contract.type = GameCommandType::PROPOSE_PLAYER_CONTRACT;
  contract.propose_player_contract.liege_id = player_id{5};
  contract.propose_player_contract.term_count = 1;
  contract.propose_player_contract.terms[15].text[255] = 'z';

  for (const GameCommand& sent : {place_bid(), timetable, contract}) {
    GameCommand got;
    bool ok = false;
    Packet p = decode(encode(sent), &got, &ok);
    ASSERT_TRUE(ok) << int(sent.type);
    // The total is the same for all three types because unused payloads are written too.
    EXPECT_EQ(p.readhead, 5241);
    EXPECT_EQ(got.type, sent.type);
    // Encoding the result again compares every byte on the wire, whichever payload was filled.
    EXPECT_EQ(encode(got), encode(sent));
  }
  GameCommand got;
  bool ok = false;
  decode(encode(place_bid()), &got, &ok);
  // Members are also checked directly, since an encoded comparison alone cannot show which member
  // received a value.
  EXPECT_EQ(got.exchange_place_bid.item_type, &type_info_Bread);
  EXPECT_EQ(got.exchange_place_bid.volume, 300);
  EXPECT_EQ(got.exchange_place_ask.volume, 0);
}

TEST_F(GameCommandWire, ShortCommandFails) {
  std::vector<u8> bytes = encode(place_bid());
  // The cut at 4000 falls before the bid at 4995, so the type is stored but the payloads run out.
  bytes.resize(4000);
  GameCommand got;
  bool ok = true;
  Packet p = decode(bytes, &got, &ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(p.failed);
  EXPECT_EQ(got.type, GameCommandType::EXCHANGE_PLACE_BID);
}

}  // namespace
