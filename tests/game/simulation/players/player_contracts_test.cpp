/*
 * Follows player contracts through proposal, acceptance, rejection, breaking, renegotiation and
 * expiry, and checks the term helpers on their own. Most cases go through the authoritative calls,
 * which change the shared contract table, write through the store port and record the change in
 * the host journal. The fixture can make writes fail from a chosen call on, which shows that an
 * unstored change is rolled back and not published. Game days come from the world clock, so a case
 * sets the day before it binds a contract whose dates matter.
 */
#include "game/simulation/players/player_contracts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "contract_fixture.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/world/simulation_units.h"
#include "support/assert_capture.h"

namespace {
using R = PLAYER_CONTRACT_ACTION_RESULT;

// The bytes copied are capped at the 256 the cases use as the text limit, while the length is
// recorded separately. A length that disagrees with the bytes can therefore be built: 257 for a
// full buffer, or 2 for a three-byte character.
PlayerContractTerm text_term(CONTRACT_TERM_KIND kind, const std::string& bytes, s64 length = -1) {
  PlayerContractTerm term{};
  term.kind = kind;
  std::memcpy(term.text, bytes.data(), bytes.size() < 256 ? bytes.size() : 256);
  term.text_length = length >= 0 ? length : static_cast<s64>(bytes.size());
  return term;
}

R propose(u64 proposer, u64 liege, u64 vassal, const std::vector<PlayerContractTerm>& terms = {}, u64 supersedes = 0) {
  return authoritative_propose_player_contract_result(proposer, liege, vassal, terms.data(),
                                                      static_cast<s64>(terms.size()), supersedes)
      .result;
}
}  // namespace

TEST_F(Contract_Test, ProposalTermsAreValidatedBeforeAnythingIsStored) {
  PlayerContractTerm kind_zero{};
  PlayerContractTerm kind_eight{};
  kind_eight.kind = static_cast<CONTRACT_TERM_KIND>(8);
  PlayerContractTerm too_long = text_term(CONTRACT_TERM_KIND::NOTE, std::string(256, 'a'), 257);
  PlayerContractTerm negative_length = text_term(CONTRACT_TERM_KIND::NOTE, "", -1);
  // A length of -1 tells text_term to take the string's size, which is 0 here, so the negative
  // length has to be written into the field afterwards.
  negative_length.text_length = -1;
  struct Case {
    const char* name;
    std::vector<PlayerContractTerm> terms;
    R result;
  };
  const std::vector<Case> cases = {
      {"no terms", {}, R::OK},
      {"duration of one day", {duration(1)}, R::OK},
      {"duration of 36500 days", {duration(36500)}, R::OK},
      {"duration of 0 days", {duration(0)}, R::INVALID_TERMS},
      {"duration of 36501 days", {duration(36501)}, R::INVALID_TERMS},
      {"kind 0", {kind_zero}, R::INVALID_TERMS},
      {"kind 8", {kind_eight}, R::INVALID_TERMS},
      {"text of 256 bytes", {text_term(CONTRACT_TERM_KIND::NOTE, std::string(256, 'x'))}, R::OK},
      {"text length 257", {too_long}, R::INVALID_TERMS},
      {"negative text length", {negative_length}, R::INVALID_TERMS},
      {"UTF-8 text", {text_term(CONTRACT_TERM_KIND::RIGHT, "caf\xC3\xA9 \xE2\x82\xAC")}, R::OK},
      {"invalid UTF-8", {text_term(CONTRACT_TERM_KIND::RIGHT, "caf\xC3(")}, R::INVALID_TERMS},
      {"UTF-8 cut inside a character", {text_term(CONTRACT_TERM_KIND::RIGHT, "\xE2\x82\xAC", 2)}, R::INVALID_TERMS},
      {"NUL byte inside the text", {text_term(CONTRACT_TERM_KIND::NOTE, std::string("a\0b", 3))}, R::INVALID_TERMS},
      {"sixteen terms", std::vector<PlayerContractTerm>(16, duration(5)), R::OK},
      {"seventeen terms", std::vector<PlayerContractTerm>(17, duration(5)), R::INVALID_TERMS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each accepted row leaves a pending proposal from 1 to 2. Without the reset, the next valid
    // row would be refused as a duplicate instead of being judged on its terms.
    reset_player_contract_authoritative_runtime();
    EXPECT_EQ(propose(1, 1, 2, c.terms), c.result);
    // Counts the table as well as checking the code, since a refused proposal must leave no entry
    // behind.
    EXPECT_EQ(player_contracts.count(), c.result == R::OK ? 1 : 0);
  }
}

TEST_F(Contract_Test, ProposalChecksPartiesInOrder) {
  ASSERT_NE(bind(3, 4), 0u);  // 4 already has an active liege
  // This pending proposal is what the duplicate row below runs into.
  ASSERT_EQ(propose(1, 1, 2), R::OK);
  struct Case {
    const char* name;
    u64 proposer, liege, vassal;
    R result;
  };
  // Several rows break more than one rule, and the code returned shows which check comes first.
  // Actor 9 is also an unknown vassal but is reported as a missing actor. The duplicate row is
  // proposed by player 2, so a pending proposal counts as identical whichever party made it.
  const Case cases[] = {
      {"no actor", 0, 1, 2, R::MISSING_ACTOR},
      {"unknown actor", 9, 1, 9, R::MISSING_ACTOR},
      {"unknown vassal before same-party", 1, 1, 77, R::MISSING_PARTY},
      {"liege 0", 1, 0, 1, R::MISSING_PARTY},
      {"same party", 1, 1, 1, R::SAME_PARTY},
      {"proposer outside the pair", 5, 1, 3, R::ACTOR_NOT_PARTY},
      {"identical pending proposal", 2, 1, 2, R::DUPLICATE_PENDING},
      {"the reverse direction is allowed", 2, 2, 1, R::OK},
      {"vassal already bound", 4, 5, 4, R::VASSAL_ALREADY_BOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(propose(c.proposer, c.liege, c.vassal), c.result);
  }
}

TEST_F(Contract_Test, AcceptRejectAndBreakFollowTheirRules) {
  auto proposal = authoritative_propose_player_contract_result(1, 1, 2, nullptr, 0, 0);
  ASSERT_EQ(proposal.result, R::OK);
  u64 id = static_cast<u64>(proposal.contract->id);
  EXPECT_EQ(proposal.contract->proposed_game_day, 1);
  EXPECT_EQ(authoritative_accept_player_contract_result(1, id), R::PROPOSER_CANNOT_ACCEPT);
  EXPECT_EQ(authoritative_accept_player_contract_result(3, id), R::ACTOR_NOT_PARTY);
  EXPECT_EQ(authoritative_accept_player_contract_result(2, 424242), R::CONTRACT_NOT_FOUND);
  EXPECT_EQ(authoritative_break_player_contract_result(2, id), R::CONTRACT_NOT_ACTIVE);
  EXPECT_EQ(authoritative_reject_player_contract_result(1, id), R::OK) << "the proposer withdraws";
  EXPECT_EQ(get_player_contract(id)->status, CONTRACT_STATUS::REJECTED);
  EXPECT_EQ(authoritative_accept_player_contract_result(2, id), R::CONTRACT_NOT_PENDING);

  // The rejected contract does not block the pair: the same liege and vassal can be bound again
  // under a new id.
  u64 active = bind(1, 2);
  ASSERT_NE(active, 0u);
  EXPECT_EQ(get_active_liege(2), 1u);
  EXPECT_EQ(get_player_contract(active)->expires_game_day, 0) << "no duration: never expires";
  ASSERT_FALSE(published().empty());
  EXPECT_EQ(published().back().id, active);
  // Proposing and accepting both happened since the journal was last emptied, so they fold into
  // one change that is still a CREATE.
  EXPECT_EQ(published().back().operation, CommittedWorldOperation::CREATE);
  // Emptying the journal here makes the break stand alone. Otherwise it would fold into the
  // pending CREATE and the UPDATE expected below would not appear.
  forget_published();
  EXPECT_EQ(authoritative_break_player_contract_result(5, active), R::ACTOR_NOT_PARTY);
  EXPECT_EQ(authoritative_break_player_contract_result(2, active), R::OK);
  EXPECT_EQ(get_player_contract(active)->status, CONTRACT_STATUS::BROKEN);
  // A liege of 0 means none: breaking the contract frees the vassal at once.
  EXPECT_EQ(get_active_liege(2), 0u);

  ASSERT_EQ(published().size(), 1u);
  EXPECT_EQ(published().back().operation, CommittedWorldOperation::UPDATE);
  EXPECT_EQ(published().back().status, CONTRACT_STATUS::BROKEN);
}

TEST_F(Contract_Test, DurationsTenAndSevenFromDayTwentyExpireOnDayTwentySeven) {
  set_day(20);
  // With several durations the shortest decides: 20 + 7 = 27, not 20 + 10 = 30. The days count
  // from acceptance, which is recorded as day 20.
  u64 id = bind(1, 2, {duration(10), duration(7)});
  ASSERT_NE(id, 0u);
  EXPECT_EQ(get_player_contract(id)->activated_game_day, 20);
  EXPECT_EQ(get_player_contract(id)->expires_game_day, 27);

  // The sweep returns how many contracts it expired. Day 26 is before the expiry day and gives 0;
  // on day 27 itself the contract is already over, so it is in force from day 20 through day 26.
  EXPECT_EQ(schedule_player_contract_expirations(seconds_of_day(26)), 0);
  EXPECT_EQ(get_player_contract(id)->status, CONTRACT_STATUS::ACTIVE);
  EXPECT_EQ(schedule_player_contract_expirations(seconds_of_day(27)), 1);
  EXPECT_EQ(get_player_contract(id)->status, CONTRACT_STATUS::EXPIRED);
  EXPECT_EQ(published().back().status, CONTRACT_STATUS::EXPIRED);
  EXPECT_EQ(player_contract_expiration_last_day, 27);
}

TEST_F(Contract_Test, ExpirySweepRunsOncePerDayAndRepeatsAfterAFailedWrite) {
  // Bound on day 1, so the expiry day is 1 + 3 = 4.
  u64 id = bind(1, 2, {duration(3)});
  ASSERT_EQ(get_player_contract(id)->expires_game_day, 4);

  // persist_calls is the index of the next write, so this makes that write and those after it
  // fail, however many the setup has used.
  fail_persist_from_call = persist_calls;
  EXPECT_EQ(schedule_player_contract_expirations(seconds_of_day(4)), 0);
  EXPECT_EQ(get_player_contract(id)->status, CONTRACT_STATUS::ACTIVE) << "a failed write is undone";
  // The last swept day may advance just when the sweep has stored its work. Were it set to 4 here,
  // the retry one second later would be skipped and the contract would stay active.
  EXPECT_NE(player_contract_expiration_last_day, 4) << "the day stays unfinished";

  fail_persist_from_call = -1;
  EXPECT_EQ(schedule_player_contract_expirations(seconds_of_day(4) + 1), 1) << "the next tick sweeps again";
  s64 writes = persist_calls;
  EXPECT_EQ(schedule_player_contract_expirations(seconds_of_day(4) + 2), 0);
  // The return value alone could be 0 after a second sweep that found nothing, so the write count
  // confirms that nothing was stored again.
  EXPECT_EQ(persist_calls, writes) << "a finished day is not swept twice";
}

TEST_F(Contract_Test, AcceptingIntoALoopIsAHierarchyCycle) {
  ASSERT_NE(bind(1, 2), 0u);  // A liege of B
  ASSERT_NE(bind(2, 3), 0u);  // B liege of C
  auto proposal = authoritative_propose_player_contract_result(3, 3, 1, nullptr, 0, 0);  // C liege of A
  ASSERT_EQ(proposal.result, R::OK) << "no cycle check at proposal";
  u64 id = static_cast<u64>(proposal.contract->id);
  // The chain is 1 over 2 over 3, and making 3 the liege of 1 would close it. Player 1 has no
  // liege yet, so the already-bound rule does not hide the cycle, and the refused contract stays
  // pending.
  EXPECT_EQ(authoritative_accept_player_contract_result(1, id), R::HIERARCHY_CYCLE);
  EXPECT_EQ(get_player_contract(id)->status, CONTRACT_STATUS::PENDING);
  // The arguments are liege, then vassal. Player 1 already stands above 3, so (3, 1) loops, while
  // player 4 has nobody below and (1, 4) is fine. A player over themselves counts as a cycle;
  // liege 0 does not.
  EXPECT_TRUE(player_contract_would_cycle(3, 1));
  EXPECT_FALSE(player_contract_would_cycle(1, 4));
  EXPECT_TRUE(player_contract_would_cycle(4, 4));
  EXPECT_FALSE(player_contract_would_cycle(0, 4));
}

TEST_F(Contract_Test, RenegotiationSupersedesTheActiveContract) {
  u64 old_id = bind(1, 2);
  set_day(5);
  const PlayerContractTerm terms[] = {duration(2)};
  // Naming the old contract is what lets a vassal who is already bound receive a new offer. The
  // old contract stays in force until this one is accepted.
  auto offer = authoritative_propose_player_contract_result(1, 1, 2, terms, 1, old_id);
  ASSERT_EQ(offer.result, R::OK);
  u64 new_id = static_cast<u64>(offer.contract->id);
  // Cleared after the proposal, so the two changes counted below come from the acceptance alone:
  // the old contract superseded and the new one activated.
  forget_published();
  ASSERT_EQ(authoritative_accept_player_contract_result(2, new_id), R::OK);
  EXPECT_EQ(get_player_contract(old_id)->status, CONTRACT_STATUS::SUPERSEDED);
  EXPECT_EQ(get_player_contract(new_id)->status, CONTRACT_STATUS::ACTIVE);
  EXPECT_EQ(get_player_contract(new_id)->activated_game_day, 5);
  ASSERT_EQ(published().size(), 2u);
  // In this order, a reader applying the changes one by one ends the old tie before the new one
  // takes effect.
  EXPECT_EQ(published()[published().size() - 2].id, old_id) << "the superseded contract is published first";
  EXPECT_EQ(published().back().id, new_id);

  // A renegotiation whose old contract was broken meanwhile cannot be accepted.
  auto proposal = authoritative_propose_player_contract_result(1, 1, 2, nullptr, 0, new_id);
  ASSERT_EQ(proposal.result, R::OK);
  u64 pending = static_cast<u64>(proposal.contract->id);
  ASSERT_EQ(authoritative_break_player_contract_result(2, new_id), R::OK);
  // The replacement is checked again at acceptance, because the contract it names can end while
  // the offer is pending. The refused offer stays pending, which the next check depends on.
  EXPECT_EQ(authoritative_accept_player_contract_result(2, pending), R::INVALID_REPLACEMENT);
  EXPECT_EQ(propose(1, 1, 2, {}, new_id), R::DUPLICATE_PENDING) << "the pending proposal is checked first";
  ASSERT_EQ(authoritative_reject_player_contract_result(2, pending), R::OK);
  // With the pending offer rejected, the duplicate check no longer applies and the same proposal
  // gets as far as the replacement check.
  EXPECT_EQ(propose(1, 1, 2, {}, new_id), R::INVALID_REPLACEMENT);
}

TEST_F(Contract_Test, AFailedWriteUndoesTheChange) {
  u64 old_id = bind(1, 2);
  // Player 2 proposes here so that player 1 is the one who may accept, and the refusals below can
  // come from the failed write alone.
  auto proposal = authoritative_propose_player_contract_result(2, 1, 2, nullptr, 0, old_id);
  ASSERT_EQ(proposal.result, R::OK);
  u64 id = static_cast<u64>(proposal.contract->id);
  size_t published_before = published().size();

  fail_persist_from_call = persist_calls;
  EXPECT_EQ(authoritative_accept_player_contract_result(1, id), R::INTERNAL_FAILURE);
  EXPECT_EQ(get_player_contract(id)->status, CONTRACT_STATUS::PENDING);
  EXPECT_EQ(get_player_contract(id)->activated_game_day, 0);
  // Acceptance touches two contracts, so the rollback must cover both: the offer returns to
  // pending with no activation day, and the one it would replace stays active.
  EXPECT_EQ(get_player_contract(old_id)->status, CONTRACT_STATUS::ACTIVE);
  EXPECT_EQ(authoritative_reject_player_contract_result(1, id), R::INTERNAL_FAILURE);
  EXPECT_EQ(get_player_contract(id)->status, CONTRACT_STATUS::PENDING);
  EXPECT_EQ(authoritative_break_player_contract_result(1, old_id), R::INTERNAL_FAILURE);
  EXPECT_EQ(get_player_contract(old_id)->status, CONTRACT_STATUS::ACTIVE);
  s64 count = player_contracts.count();
  // Players 3 and 4 have no contract or proposal between them, so this request passes the rule
  // checks and fails at the store.
  EXPECT_EQ(propose(3, 3, 4), R::INTERNAL_FAILURE);
  EXPECT_EQ(player_contracts.count(), count) << "a proposal that could not be stored is removed";
  EXPECT_EQ(published().size(), published_before) << "nothing unstored is published";

  fail_persist_from_call = -1;
  set_next_id(static_cast<s64>(old_id));  // an allocator handing out a used id must not overwrite that contract
  EXPECT_EQ(propose(3, 3, 4), R::INTERNAL_FAILURE);
  // The proposal drew an id already in the table. The stored contract must still name vassal 2,
  // not the 4 of the refused proposal.
  EXPECT_EQ(static_cast<u64>(get_player_contract(old_id)->vassal_id), 2u);
  // The fixture configures the allocator anew around each case, so the shrunken range does not
  // carry over.
  ids().range_end = 0;  // used up: the allocator reports it and hands out 0
  Assert_Capture exhausted;
  EXPECT_EQ(propose(3, 3, 4), R::INTERNAL_FAILURE) << "no contract under id 0";
  EXPECT_EQ(exhausted.all().size(), 1u);
}

TEST_F(Contract_Test, APublicationThatFailsAfterTheWriteIsReported) {
  u64 id = bind(1, 2);
  Assert_Capture asserts;
  // On a unit worker the host journal takes no change, so the publication fails.
  SimulationUnit elsewhere{};
  simulation_unit_worker = &elsewhere;
  // The break is already stored by the time publication fails, so the caller gets OK and the
  // failure is just reported through the assert.
  EXPECT_EQ(authoritative_break_player_contract_result(1, id), R::OK);
  ASSERT_EQ(asserts.all().size(), 1u);
  EXPECT_NE(asserts.all()[0].find("broken player-contract publication failed id=" + std::to_string(id)), std::string::npos);
  EXPECT_EQ(propose(3, 3, 4), R::INTERNAL_FAILURE) << "at proposal the contract is dropped instead";
  // Must be cleared before the local unit goes out of scope, since the pointer is shared with
  // later cases. The count below is still 1, so the dropped proposal raised no assert of its own.
  simulation_unit_worker = nullptr;
  EXPECT_EQ(asserts.all().size(), 1u);
}

TEST(PlayerContractTerms, CopyEvaluateAndSummarise) {
  PlayerContractTerm terms[20]{};
  // Twenty terms, each with a text length of 3, against the 16 a contract holds. The 'z' at index
  // 5 thus lies past the length and must be zeroed by the copy, and the length of 900 must be cut
  // to 256.
  for (PlayerContractTerm& t : terms) t = PlayerContractTerm{CONTRACT_TERM_KIND::NOTE, 1, 2, 3, {}};
  terms[0].text[0] = 'a';
  terms[0].text[5] = 'z';  // behind the length: must not survive the copy
  terms[1].text_length = 900;
  PlayerContract contract{};
  player_contract_copy_terms(contract, terms, 20);
  EXPECT_EQ(contract.term_count, 16);
  EXPECT_EQ(contract.terms[0].text[5], 0);
  EXPECT_EQ(contract.terms[1].text_length, 256);

  contract.status = CONTRACT_STATUS::ACTIVE;
  contract.liege_id = static_cast<player_id>(1);
  contract.vassal_id = static_cast<player_id>(2);
  contract.id = static_cast<player_contract_id>(8);
  contract.term_count = 3;
  const CONTRACT_TERM_ASSESSMENT assessed[] = {CONTRACT_TERM_ASSESSMENT::SATISFIED, CONTRACT_TERM_ASSESSMENT::BREACHED};
  // Three terms get two assessments, so the third counts as unknown. Bit n of a mask stands for
  // term n: a breach at index 1 gives 0x2, and the unknown at index 2 gives 0x4.
  PlayerContractEvaluation e = evaluate_player_contract(&contract, 2, assessed, 2);
  EXPECT_EQ(e.result, CONTRACT_EVALUATION_RESULT::OK);
  EXPECT_EQ(e.breached_term_count, 1);
  EXPECT_EQ(e.breached_term_mask, 0x2);
  EXPECT_EQ(e.unknown_term_count, 1);
  EXPECT_EQ(e.unknown_term_mask, 0x4);
  EXPECT_TRUE(e.in_breach);
  EXPECT_EQ(evaluate_player_contract(&contract, 3, assessed, 2).result, CONTRACT_EVALUATION_RESULT::PARTY_NOT_INVOLVED);
  EXPECT_EQ(evaluate_player_contract(nullptr, 3, assessed, 2).result, CONTRACT_EVALUATION_RESULT::CONTRACT_NOT_FOUND);
  // The same assessments on a contract not in force must yield no breaches, though the result
  // still names the contract it was asked about.
  contract.status = CONTRACT_STATUS::PENDING;
  PlayerContractEvaluation pending = evaluate_player_contract(&contract, 1, assessed, 2);
  EXPECT_EQ(pending.result, CONTRACT_EVALUATION_RESULT::CONTRACT_NOT_IN_FORCE);
  EXPECT_EQ(pending.breached_term_count, 0);
  EXPECT_EQ(static_cast<u64>(pending.contract_id), 8u);

  PlayerContractTerm term{};
  term.kind = CONTRACT_TERM_KIND::TRIBUTE;
  // The summary varies with what is set: the kind alone, values after the colon, text after the
  // colon, or text with the values in brackets. Both values at zero count as none, so the last
  // call drops the brackets.
  EXPECT_EQ(player_contract_term_summary(term), "Tribute");
  term.value_a = 10;
  term.value_b = 100;
  EXPECT_EQ(player_contract_term_summary(term), "Tribute: 10 / 100");
  player_contract_set_term_text(term, "10 percent tribute");
  EXPECT_EQ(player_contract_term_summary(term), "Tribute: 10 percent tribute (10, 100)");
  term.value_a = term.value_b = 0;
  EXPECT_EQ(player_contract_term_summary(term), "Tribute: 10 percent tribute");

  // 255 ASCII bytes then a euro sign: the euro does not fit whole and is left out.
  std::string long_text(255, 'x');
  long_text.append("\xE2\x82\xAC");  // appended: GCC 12 warns, wrongly, on `string + literal`
  // 255 + 3 = 258 bytes do not fit in 256. Cutting at the limit would keep one byte of the euro
  // sign and leave invalid UTF-8, so the cut falls back to 255, and the term still passes
  // validation.
  player_contract_set_term_text(term, long_text);
  EXPECT_EQ(term.text_length, 255);
  EXPECT_EQ(term.text[255], 0);
  EXPECT_TRUE(player_contract_terms_valid(&term, 1));

  // Values outside the enum must fall back to a fixed text, since a status or result code is cast
  // here from a plain number.
  EXPECT_STREQ(player_contract_status_name(static_cast<CONTRACT_STATUS>(99)), "Unknown");
  EXPECT_STREQ(player_contract_term_kind_name(CONTRACT_TERM_KIND::BREAK_PENALTY), "Break penalty");
  EXPECT_STREQ(player_contract_action_result_message(static_cast<PLAYER_CONTRACT_ACTION_RESULT>(18)),
               "The contract action failed.");
  EXPECT_STREQ(player_contract_action_result_message(PLAYER_CONTRACT_ACTION_RESULT::HIERARCHY_CYCLE),
               "Accepting would create a cycle in the liege hierarchy.");
}

TEST_F(Contract_Test, TheTickAdvancesTheClockSweepsExpiriesAndTheResetEmptiesContractsAndPlayers) {
  clock = WorldClock{};
  world_clock_advance(clock, 1.0);
  // A fresh clock starts at 21600 seconds, six in the morning of day 1, and one real second at the
  // normal rate adds 60 game seconds.
  EXPECT_EQ(authoritative_game_created(), 21600 + 60);
  EXPECT_EQ(authoritative_game_day(), 1);

  // Accepted on day 1 with a one-day term, so it expires on day 2, the day the clock is moved to
  // next.
  u64 id = bind(1, 2, {duration(1)});
  clock.elapsed_game_seconds = seconds_of_day(2);
  const u64 tick = game_simulation.simulation_tick;
  // Time left over from an earlier case could add a second tick to this update, so the accumulator
  // is zeroed for the exact count checked below.
  game_simulation.simulation_accumulator = 0;
  update_simulation(0.005);  // one tick
  ASSERT_EQ(game_simulation.simulation_tick, tick + 1);
  EXPECT_GT(authoritative_game_created(), seconds_of_day(2)) << "the tick advanced the clock";
  EXPECT_EQ(get_player_contract(id)->status, CONTRACT_STATUS::EXPIRED);

  reset_authoritative_world_storage();
  EXPECT_EQ(player_contracts.count(), 0);
  EXPECT_EQ(authoritative_players.count(), 0);

  WorldClock stored{};
  stored.rate_multiplier = 4;
  // A negative stored time is raised to 0, and the multiplier of 4 set beforehand returns to 1, so
  // loading overwrites the whole clock state checked here.
  world_clock_load_stored(stored, -50);
  EXPECT_EQ(stored.elapsed_game_seconds, 0);
  EXPECT_EQ(stored.rate_multiplier, 1.0) << "the rate is not stored";
}
