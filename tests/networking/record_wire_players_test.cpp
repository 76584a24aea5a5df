// Byte layouts of players, the directory, chat, contracts, timetables, loans, trade summaries and
// the economy report.
#include "wire_test_support.h"

namespace record_wire_players_test {

namespace {

using PlayerWire = Wire_Frame;

// Lets economy_bytes state the fixed part once, while a row adds the array elements at offsets
// counted from the start of the record.
std::vector<Bytes_At> with(std::vector<Bytes_At> head, std::initializer_list<Bytes_At> more) {
  head.insert(head.end(), more);
  return head;
}

// Stops before the terminating zero, which a name does not send: the count in front of it marks
// its end.
std::vector<u8> text_bytes(const char* text) { return std::vector<u8>(text, text + std::strlen(text)); }

// A player whose server-only members are all set: none of them may show up in the bytes.
Player player(std::initializer_list<u64> quorls, const char* name) {
  Player p;
  p.id = player_id{0x1122334455667788};
  p.colour = {0.5f, 1.0f, 0.25f};
  for (u64 q : quorls) array_add(p.selected_quorls, entity_id{q});
  p.timetable.schema_version = 1;
  p.timetable.slots[3] = QUORL_TIMETABLE_ACTIVITY::EAT;
  p.timetable_revision = 9;
  p.saved_camera_pos = {100.0f, 200.0f};
  p.saved_camera_pos_set = true;
  p.username = string_view_of(name);
  p.logged_in = true;
  p.virtual_input.mouse_left = true;
  p.virtual_input.last_char = 'x';
  // This one does travel. ReadsNeverTouchMembersOffTheWire finds it set after a read, so it is one
  // of the two closing bytes {1, 1} in player_bytes.
  p.starting_bundle_issued = true;
  p.password = string_view_of("hunter2");
  return p;
}

std::vector<Bytes_At> player_bytes(std::initializer_list<u64> quorls, const char* name) {
  // n shifts what follows the quorl ids by eight bytes each, and u shifts what follows the name.
  // With two quorls and Adalia the name count is at 45, the text at 53 and the closing flags at
  // 59, which makes 61 bytes. With neither, the record has 39.
  s64 n = s64(quorls.size()), u = s64(std::strlen(name));
  std::vector<Bytes_At> out = {{0, {7}},
                               {1, le(0x1122334455667788, 8)},
                               {9, le_f32(0.5f)},
                               {13, le_f32(1.0f)},
                               {17, le_f32(0.25f)},
                               {21, le(u64(n), 8)},
                               {29 + 8 * n, le(u64(u), 8)},
                               {37 + 8 * n, text_bytes(name)},
                               {37 + 8 * n + u, {1, 1}}};
  // The ids are appended last though they lie in the middle of the record, from 29 on, eight bytes
  // apart and in the caller's order.
  s64 i = 0;
  for (u64 q : quorls) out.push_back({29 + 8 * i++, le(q, 8)});
  return out;
}

PlayerContractTerm term(CONTRACT_TERM_KIND kind, s64 a, s64 b, const char* text) {
  PlayerContractTerm t;
  t.kind = kind;
  t.value_a = a;
  t.value_b = b;
  // The characters are copied without a terminator, so text_length marks the end. The text must
  // fit the 256 bytes from offset 32 to the end of the term at 288. The bytes behind it keep the
  // zeros of the initialiser, which the contract row checks from 130 to 367.
  t.text_length = s64(std::strlen(text));
  std::memcpy(t.text, text, std::strlen(text));
  return t;
}

PlayerContract contract(s64 terms) {
  PlayerContract c;
  c.id = player_contract_id{0xC1};
  c.liege_id = player_id{2};
  c.vassal_id = player_id{3};
  c.proposed_by = player_id{3};
  c.status = CONTRACT_STATUS::ACTIVE;
  c.supersedes_contract_id = player_contract_id{0xB0};
  c.proposed_game_day = 10;
  c.activated_game_day = 11;
  c.expires_game_day = 41;
  // Only counts of 0, 1 and 2 have matching terms below; a larger one would raise term_count above
  // the slots that are filled. Slots left unfilled are still sent.
  c.term_count = terms;
  if (terms > 0) c.terms[0] = term(CONTRACT_TERM_KIND::TRIBUTE, 10, 100, "10 percent tribute");
  if (terms > 1) c.terms[1] = term(CONTRACT_TERM_KIND::DURATION, 30, 0, "30 days");
  return c;
}

PlayerTimetable timetable() {
  PlayerTimetable t;
  t.schema_version = 1;
  // The activities run 1, 2, 3, 4 and start again at hour 4. Neighbouring hours differ and none is
  // 0, so a skipped or shifted hour changes the bytes.
  for (int h = 0; h < 24; h++) t.slots[h] = QUORL_TIMETABLE_ACTIVITY(1 + h % 4);
  return t;
}

PlayerLoan loan() {
  PlayerLoan l;
  l.id = player_loan_id{0x10AD};
  l.owner_id = player_id{5};
  l.principal = 1000;
  l.interest_accrued = 30;
  l.interest_paid = 10;
  // The amounts agree: 1000 principal plus 30 accrued minus 10 paid. They also all differ, so two
  // swapped members would show.
  l.outstanding = 1020;
  l.rate_bps = 450;
  l.installment = 60;
  l.origination_day = 7;
  l.horizon_days = 20;
  l.last_accrual_day = 9;
  l.status = LOAN_STATUS::DEFAULTED;
  l.revision = 33;
  return l;
}

PlayerTradeRecord trade() {
  PlayerTradeRecord t;
  t.exchange_id = block_id{0xE1};
  t.item_type = &type_info_Bread;
  t.price = 12;
  t.volume = 4;
  // Both parts of the time have their top bits set, so a part written in fewer than eight bytes
  // would not match.
  t.time = {0xFFFFFFFFFFFFFF00, -1};
  t.side = TRADE_SIDE::ASK;
  t.counterparty_id = player_id{8};
  return t;
}

PlayerOpenOrder open_order() {
  PlayerOpenOrder o;
  o.exchange_pos = {{-4, 9}};
  o.exchange_id = block_id{0xE2};
  o.order_id = 77;
  o.side = TRADE_SIDE::ASK;
  o.item_type = &type_info_Log;
  o.price = 3;
  o.volume = 50;
  o.time = {1, 2};
  return o;
}

EconomicItemPrice price(const Type_Info* kind, s64 p) {
  EconomicItemPrice e;
  e.item_type = kind;
  e.price = p;
  e.source = ECONOMIC_PRICE_SOURCE::MARKET_VWAP;
  e.eligible_volume = 500;
  e.quote_depth = 6;
  e.confidence = ECONOMIC_CONFIDENCE::QUALIFIED;
  e.game_day = 12;
  e.status = ECONOMIC_PRICE_STATUS::FINAL;
  return e;
}

EconomicWealthLine wealth_line() {
  EconomicWealthLine w;
  w.item_type = &type_info_Flour;
  w.quantity = 5;
  w.unit_price = 7;
  // This equals 5 * 7, but it is a member of its own and travels next to the quantity and the unit
  // price.
  w.value = 35;
  w.price_source = ECONOMIC_PRICE_SOURCE::CARRIED;
  return w;
}

EconomicDailySummary summary() {
  EconomicDailySummary d;
  d.game_day = 11;
  d.nominal_value_added = 1;
  d.real_value_added = 2;
  d.world_wealth = 3;
  d.gold_supply = 4;
  d.player_closing_wealth = 5;
  d.valid = true;
  d.partial = true;
  return d;
}

EconomicPricePoint point(s64 day) {
  EconomicPricePoint p;
  p.item_type = &type_info_Berry;
  p.game_day = day;
  p.price = 2;
  return p;
}

EconomySnapshot economy(s64 prices, s64 lines, s64 days, s64 points) {
  // The snapshot's own status is not set and stays PROVISIONAL, the 0 at offset 8.
  // nominal_gdp.status is FINAL, the last of the three bytes at 81, so a mix-up of the two would
  // show.
  EconomySnapshot s;
  s.game_day = 12;
  s.generated_game_created = 1036800.5;
  s.nominal_gdp.game_day = 12;
  s.nominal_gdp.nominal_output = 100;
  s.nominal_gdp.event_count = 8;
  s.nominal_gdp.valid = true;
  s.nominal_gdp.partial = true;
  s.nominal_gdp.status = ECONOMIC_PRICE_STATUS::FINAL;
  s.world_wealth = 5000;
  s.gold_supply = 700;
  s.world_wealth_valid = true;
  s.previous_closing_wealth = 90;
  // Prices count up from 2 and the point days below from 10, so elements sent in the wrong order
  // can be told apart.
  for (s64 i = 0; i < prices; i++) array_add(s.prices, price(&type_info_Berry, 2 + i));
  s.player_wealth.owner_id = player_id{6};
  s.player_wealth.game_day = 12;
  s.player_wealth.gold = 40;
  s.player_wealth.non_gold_value = 60;
  s.player_wealth.total = 100;
  s.player_wealth.valid = true;
  for (s64 i = 0; i < lines; i++) array_add(s.player_wealth.lines, wealth_line());
  for (s64 i = 0; i < days; i++) array_add(s.history, summary());
  for (s64 i = 0; i < points; i++) array_add(s.price_history, point(10 + i));
  return s;
}

// The fixed part of an economy report with n prices; P is where player_wealth starts.
std::vector<Bytes_At> economy_bytes(s64 n, s64 m, s64 k, s64 j) {
  // Each array moves what comes after it: 36 bytes per price, 26 per wealth line, 50 per day and
  // 17 per point. With 2 prices P is 189 and the wealth lines start at 239. Three lines put the
  // day count at 317, and one day puts the point count at 375. With all four empty P is 117 and
  // the record ends at 117 + 66 = 183.
  s64 P = 117 + 36 * n;
  return {{0, le(12, 8)},
          {8, {0}},
          {9, le_f64(1036800.5)},
          {17, le(12, 8)},
          {25, le(100, 8)},
          {73, le(8, 8)},
          {81, {1, 1, 1}},
          {84, le(5000, 8)},
          {92, le(700, 8)},
          {100, {1}},
          {101, le(90, 8)},
          {109, le(u64(n), 8)},
          {P, le(6, 8)},
          {P + 8, le(12, 8)},
          {P + 16, le(40, 8)},
          {P + 24, le(60, 8)},
          {P + 32, le(100, 8)},
          {P + 40, {1, 0}},
          {P + 42, le(u64(m), 8)},
          {P + 50 + 26 * m, le(u64(k), 8)},
          {P + 58 + 26 * m + 50 * k, le(u64(j), 8)}};
}

TEST_F(PlayerWire, EveryRecordEncodesToItsStatedBytes) {
  PlayerDirectoryEntry entry;
  entry.id = player_id{42};
  entry.username = string_view_of("ann");
  entry.colour = {1.0f, 0.0f, 0.5f};
  entry.online = true;
  entry.can_receive_contracts = true;
  ChatMessage chat;
  chat.id = 5;
  chat.channel = CHAT_CHANNEL::DIRECT;
  chat.sender_id = player_id{6};
  chat.recipient_id = player_id{7};
  chat.sent_at = 12.5;
  chat.text = string_view_of("hi");
  PlayerTimetableSnapshot tts;
  tts.timetable = timetable();
  tts.game_day = 3;
  tts.hour = 22;
  tts.current_activity = QUORL_TIMETABLE_ACTIVITY::SLEEP;
  tts.revision = 4;
  LoanOffer offer{10, 30, 900, 250, 45, true};
  PlayerTradeSnapshot trades;
  array_add(trades.open_orders, open_order());
  array_add(trades.past_trades, trade());
  array_add(trades.past_trades, trade());
  Array<player_id> blocked;
  array_add(blocked, player_id{3});
  array_add(blocked, player_id{0xFF00});

  std::vector<Bytes_At> timetable_bytes = {{0, {1}}};
  // The schema version takes byte 0, so hour h lies at 1 + h and the last hour at 24, which makes
  // 25 bytes.
  for (int h = 0; h < 24; h++) timetable_bytes.push_back({1 + h, {u8(1 + h % 4)}});

  // A contract has a fixed size: 80 bytes of head and 16 term slots of 288 bytes, so 4688 with no
  // terms or with two. Its last slot starts at 80 + 15 * 288 = 4400. Names and arrays do lengthen
  // a record: the directory entry has 30 bytes plus the three letters of its name.
  std::vector<Golden_Row> rows = {
      {"Player without quorls or name", encode(player({}, "")), 39, player_bytes({}, "")},
      {"Player with two quorls, named Adalia", encode(player({0xA, 0xB}, "Adalia")), 39 + 16 + 6,
       player_bytes({0xA, 0xB}, "Adalia")},
      {"PlayerDirectoryEntry", encode(entry), 33,
       {{0, le(42, 8)}, {8, le(3, 8)}, {16, text_bytes("ann")}, {19, le_f32(1.0f)}, {27, le_f32(0.5f)}, {31, {1, 1}}}},
      {"ChatMessage", encode(chat), 43,
       {{0, le(5, 8)}, {8, {2}}, {9, le(6, 8)}, {17, le(7, 8)}, {25, le_f64(12.5)}, {33, le(2, 8)}, {41, text_bytes("hi")}}},
      {"PlayerContract without terms", encode(contract(0)), 4688,
       {{0, le(0xC1, 8)}, {72, le(0, 8)}, {80, le(0, 8)}, {4400, le(0, 8)}, {4687, {0}}}},
      {"PlayerContract with two terms", encode(contract(2)), 4688,
       {{0, le(0xC1, 8)},
        {8, le(2, 8)},
        {16, le(3, 8)},
        {24, le(3, 8)},
        {32, le(2, 8)},  // status in eight bytes
        {40, le(0xB0, 8)},
        {48, le(10, 8)},
        {56, le(11, 8)},
        {64, le(41, 8)},
        {72, le(2, 8)},
        {80, le(1, 8)},  // slot 0: TRIBUTE
        {88, le(10, 8)},
        {96, le(100, 8)},
        {104, le(18, 8)},
        {112, text_bytes("10 percent tribute")},
        {130, std::vector<u8>(238, 0)},  // the unused text bytes travel too
        {368, le(2, 8)},  // slot 1: DURATION
        {368 + 32, text_bytes("30 days")},
        {656, le(0, 8)}}},  // slot 2 is empty but sent
      {"PlayerContractTerm", encode(term(CONTRACT_TERM_KIND::RENEWAL, -1, 2, "again")), 288,
       {{0, le(7, 8)}, {8, le(u64(-1), 8)}, {16, le(2, 8)}, {24, le(5, 8)}, {32, text_bytes("again")}, {287, {0}}}},
      {"PlayerTimetable", encode(timetable()), 25, timetable_bytes},
      {"PlayerTimetableSnapshot", encode(tts), 46,
       {{0, {1, 1, 2}}, {24, {4}}, {25, le(3, 8)}, {33, le(22, 4)}, {37, {1}}, {38, le(4, 8)}}},
      {"LoanOffer", encode(offer), 41,
       {{0, le(10, 8)}, {8, le(30, 8)}, {16, le(900, 8)}, {24, le(250, 8)}, {32, le(45, 8)}, {40, {1}}}},
      {"PlayerLoan without its revision", encode(loan()), 85,
       {{0, le(0x10AD, 8)},
        {8, le(5, 8)},
        {16, le(1000, 8)},
        {24, le(30, 8)},
        {32, le(10, 8)},
        {40, le(1020, 8)},
        {48, le(450, 4)},
        {52, le(60, 8)},  // straight after rate_bps: the padding is not sent
        {60, le(7, 8)},
        {68, le(20, 8)},
        {76, le(9, 8)},
        {84, {2}}}},
      {"PlayerTradeRecord", encode(trade()), 57,
       {{0, le(0xE1, 8)},
        {8, {10}},
        {9, le(12, 8)},
        {17, le(4, 8)},
        {25, le(0xFFFFFFFFFFFFFF00, 8)},
        {33, le(u64(-1), 8)},
        {41, le(1, 8)},
        {49, le(8, 8)}}},
      {"PlayerOpenOrder", encode(open_order()), 73,
       {{0, le(u64(-4), 8)},
        {8, le(9, 8)},
        {16, le(0xE2, 8)},
        {24, le(77, 8)},
        {32, le(1, 8)},
        {40, {5}},
        {41, le(3, 8)},
        {49, le(50, 8)},
        {57, le(1, 8)},
        {65, le(2, 8)}}},
      {"PlayerTradeSnapshot with one order and two trades", encode(trades), 16 + 73 + 2 * 57,
       {{0, le(1, 8)}, {8 + 40, {5}}, {81, le(2, 8)}, {89, le(0xE1, 8)}, {89 + 57 + 8, {10}}}},
      {"EconomicItemPrice", encode(price(&type_info_Flour, 9)), 36,
       {{0, {11}}, {1, le(9, 8)}, {9, {3}}, {10, le(500, 8)}, {18, le(6, 8)}, {26, {1}}, {27, le(12, 8)}, {35, {1}}}},
      {"EconomicWealthLine", encode(wealth_line()), 26, {{0, {11}}, {1, le(5, 8)}, {9, le(7, 8)}, {17, le(35, 8)}, {25, {1}}}},
      {"EconomicDailySummary", encode(summary()), 50,
       {{0, le(11, 8)}, {8, le(1, 8)}, {16, le(2, 8)}, {24, le(3, 8)}, {32, le(4, 8)}, {40, le(5, 8)}, {48, {1, 1}}}},
      {"EconomicPricePoint", encode(point(30)), 17, {{0, {1}}, {1, le(30, 8)}, {9, le(2, 8)}}},
      {"EconomySnapshot with every array empty", encode(economy(0, 0, 0, 0)), 183, economy_bytes(0, 0, 0, 0)},
      {"EconomySnapshot with 2 prices, 3 lines, 1 day, 4 points", encode(economy(2, 3, 1, 4)),
       183 + 36 * 2 + 26 * 3 + 50 + 17 * 4,
       with(economy_bytes(2, 3, 1, 4), {{117, {1}},  // first price: BERRY
                                        {118, le(2, 8)},
                                        {153, {1}},
                                        {154, le(3, 8)},
                                        {189 + 50, {11}},  // first wealth line: FLOUR
                                        {189 + 50 + 78 + 8, le(11, 8)},
                                        {189 + 50 + 78 + 8 + 50 + 8, {1}},
                                        {189 + 50 + 78 + 8 + 50 + 8 + 1, le(10, 8)}})},
      {"array of player ids", encode(blocked), 24, {{0, le(2, 8)}, {8, le(3, 8)}, {16, le(0xFF00, 8)}}},
  };
  for (const Golden_Row& row : rows) check_golden(row);
}

TEST_F(PlayerWire, ArraysOfRecordsAreACountThenTheElements) {
  Array<PlayerDirectoryEntry> entries;
  Array<ChatMessage> messages;
  Array<PlayerContract> contracts;
  Array<PlayerContractTerm> terms;
  Array<PlayerLoan> loans;
  for (int i = 0; i < 2; i++) {
    array_add(entries, PlayerDirectoryEntry{});
    array_add(messages, ChatMessage{});
    // These contracts have no term and one term, yet both take 4688 bytes. The fresh directory
    // entries and messages have empty strings, hence 30 and 41 bytes.
    array_add(contracts, contract(i));
    array_add(terms, term(CONTRACT_TERM_KIND::NOTE, i, 0, "n"));
    array_add(loans, loan());
  }
  struct Case {
    const char* name;
    std::vector<u8> encoded;
    s64 element;
  } cases[] = {{"PlayerDirectoryEntry", encode(entries), 30}, {"ChatMessage", encode(messages), 41},
               {"PlayerContract", encode(contracts), 4688},   {"PlayerContractTerm", encode(terms), 288},
               {"PlayerLoan", encode(loans), 85}};
  for (const Case& c : cases) {
    ASSERT_EQ(s64(c.encoded.size()), 8 + 2 * c.element) << c.name;
    EXPECT_EQ(std::vector<u8>(c.encoded.begin(), c.encoded.begin() + 8), le(2, 8)) << c.name;
  }
}

// This works only while all members of a record travel and none is followed by padding. Adding a
// member that stays on the server, or one that creates padding, would break both the comparison
// and the plain flag checked below.
TEST_F(PlayerWire, PlainRecordsTravelAsTheirMemoryImage) {
  PlayerContract c = contract(2);
  std::vector<u8> bytes = encode(c);
  // The size is asserted first because memcmp reads sizeof c bytes from the vector.
  ASSERT_EQ(bytes.size(), sizeof(PlayerContract));
  EXPECT_EQ(std::memcmp(bytes.data(), &c, sizeof c), 0);
  PlayerTimetable t = timetable();
  bytes = encode(t);
  ASSERT_EQ(bytes.size(), sizeof(PlayerTimetable));
  EXPECT_EQ(std::memcmp(bytes.data(), &t, sizeof t), 0);

  struct Case {
    const Type_Info* type;
    bool plain;
  } cases[] = {{&type_info_PlayerTimetable, true}, {&type_info_PlayerContractTerm, true},
               {&type_info_PlayerContract, true},  {&type_info_PlayerLoan, false},  // padding, and revision stays home
               {&type_info_LoanOffer, false},      {&type_info_EconomicGDP, false}};
  for (const Case& c : cases) EXPECT_EQ(c.type->plain, c.plain) << c.type->name;
}

// A raw run is read whole or not at all: a packet that ends inside a run leaves every member of
// that run as it was, and a packet that ends just after it leaves them read.
TEST_F(PlayerWire, PacketEndingInsideARunLeavesTheWholeRunUnread) {
  // The first run covers 9 to 83, so a cut at 83 lacks its last byte and a cut at 84 has it whole.
  // The next run holds world_wealth, gold_supply and world_wealth_valid at 84 to 100: a cut at 100
  // lacks just the flag, a cut at 101 lacks nothing.
  struct Case {
    const char* name;
    s64 cut;
    bool gdp_read;  // generated_game_created through nominal_gdp.status, one 75-byte run
    bool world_read;
  } cases[] = {{"after game_day and status", 9, false, false},
               {"one byte short of the run crossing into nominal_gdp", 83, false, false},
               {"just after that run", 84, true, false},
               {"inside world_wealth's run", 100, true, false},
               {"after world_wealth's run", 101, true, true}};
  // One element per array gives 312 bytes. Even the longest cut ends before
  // previous_closing_wealth, so the decode as a whole must fail in every case, including those
  // whose runs were read.
  std::vector<u8> full = encode(economy(1, 1, 1, 1));
  for (const Case& c : cases) {
    std::vector<u8> bytes(full.begin(), full.begin() + c.cut);
    EconomySnapshot read;
    // Markers that the sender never uses. A member that still holds its marker after the decode
    // was not written.
    read.generated_game_created = -7.0;
    read.nominal_gdp.status = ECONOMIC_PRICE_STATUS(9);
    read.nominal_gdp.event_count = -7;
    read.world_wealth = -7;
    read.world_wealth_valid = false;
    bool ok = true;
    Packet p = decode(bytes, &read, &ok);
    EXPECT_FALSE(ok) << c.name;
    EXPECT_TRUE(p.failed) << c.name;
    EXPECT_EQ(read.game_day, 12) << c.name;
    EXPECT_EQ(read.generated_game_created, c.gdp_read ? 1036800.5 : -7.0) << c.name;
    EXPECT_EQ(read.nominal_gdp.event_count, c.gdp_read ? 8 : -7) << c.name;
    EXPECT_EQ(read.nominal_gdp.status, c.gdp_read ? ECONOMIC_PRICE_STATUS::FINAL : ECONOMIC_PRICE_STATUS(9)) << c.name;
    EXPECT_EQ(read.world_wealth, c.world_read ? 5000 : -7) << c.name;
    EXPECT_EQ(read.world_wealth_valid, c.world_read) << c.name;
  }

  // The loan's first run ends at rate_bps: a cut inside its second run keeps what the first read.
  std::vector<u8> loan_bytes = encode(loan());
  // installment lies at 52 to 59 and has arrived in full, but its run goes on to the status at 84,
  // so it must keep its -1.
  loan_bytes.resize(60);
  PlayerLoan l;
  l.installment = -1;
  bool ok = true;
  decode(loan_bytes, &l, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(l.rate_bps, 450);
  EXPECT_EQ(l.installment, -1);
}

TEST_F(PlayerWire, ReadsNeverTouchMembersOffTheWire) {
  Player read;
  // timetable() puts activity 4, WORK, in hour 3, where the sender has EAT, so a timetable taken
  // from the packet would be noticed.
  read.timetable = timetable();
  read.timetable_revision = 44;
  read.saved_camera_pos = {1.0f, 2.0f};
  read.saved_camera_pos_set = true;
  read.virtual_input.right = true;
  read.password = string_view_of("kept");
  bool ok = false;
  decode(encode(player({5}, "Bo")), &read, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(read.username.view(), "Bo");
  ASSERT_EQ(read.selected_quorls.count, 1);
  EXPECT_EQ(read.selected_quorls[0], entity_id{5});
  EXPECT_TRUE(read.starting_bundle_issued);
  EXPECT_EQ(read.timetable.slots[3], QUORL_TIMETABLE_ACTIVITY::WORK);  // not the sender's EAT
  EXPECT_EQ(read.timetable_revision, 44u);
  EXPECT_EQ(read.saved_camera_pos.y, 2.0f);
  EXPECT_TRUE(read.saved_camera_pos_set);
  // The reader's own key stays pressed and the sender's mouse button does not arrive, so the input
  // is neither replaced nor cleared.
  EXPECT_TRUE(read.virtual_input.right);
  EXPECT_FALSE(read.virtual_input.mouse_left);
  EXPECT_EQ(read.password.view(), "kept");

  PlayerLoan l;
  // The sender's loan has revision 33 and a fresh one has 1, so a 2 afterwards means the reader
  // neither took nor reset it.
  l.revision = 2;
  decode(encode(loan()), &l, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(l.outstanding, 1020);
  EXPECT_EQ(l.revision, 2u);
}

TEST_F(PlayerWire, OutOfRangeKindBytesReadAsEmptyAndTheReadGoesOn) {
  struct Case {
    const char* name;
    u8 byte;
  } cases[] = {{"item kind 13", 13}, {"item kind 0", 0}, {"item kind 255", 255}};
  for (const Case& c : cases) {
    std::vector<u8> bytes = encode(trade());
    // Byte 8 is the item kind, right after the eight-byte exchange id. The read must still consume
    // all 57 bytes and find the counterparty at 49, so one unknown kind neither stops nor shifts
    // the rest.
    bytes[8] = c.byte;
    PlayerTradeRecord read;
    bool ok = false;
    Packet p = decode(bytes, &read, &ok);
    EXPECT_TRUE(ok) << c.name;
    EXPECT_EQ(p.readhead, 57) << c.name;
    EXPECT_EQ(read.item_type, &type_info_Empty) << c.name;
    EXPECT_EQ(read.counterparty_id, player_id{8}) << c.name;
  }
  std::vector<u8> bytes = encode(Player{});
  // The object kind is the first byte of the record, and it follows the same rule as the item
  // kinds above.
  bytes[0] = 11;  // object kinds end at 10
  Player read;
  bool ok = false;
  decode(bytes, &read, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(read.object.object_type, &type_info_Empty);
}

TEST_F(PlayerWire, InitialisersSetTheDeclaredDefaults) {
  Player p;
  EXPECT_EQ(p.object.object_type, &type_info_Player);
  EXPECT_EQ(p.timetable_revision, 1u);
  EXPECT_EQ(p.timetable.schema_version, 0);  // the default schedule is set by its own procedure
  // Revisions start at 1, not 0. They are not sent, so a loan decoded into a fresh record shows
  // this 1 whatever the sender had.
  EXPECT_EQ(PlayerLoan{}.revision, 1u);
  EXPECT_EQ(PlayerLoan{}.status, LOAN_STATUS::ACTIVE);
  EXPECT_EQ(EconomySnapshot{}.status, ECONOMIC_PRICE_STATUS::PROVISIONAL);
}

}  // namespace

}  // namespace record_wire_players_test
