#pragma once
// Contract terms and names, shared by both programs: validation of what a client proposes,
// copying, term text, summaries, durations and a party's self-assessment. Pure functions,
// safe from any thread.
#include <string>
#include <string_view>

#include "engine/base.h"
#include "generated/records.h"

constexpr s64 PLAYER_CONTRACT_MAX_TERMS = 16;
constexpr s64 PLAYER_CONTRACT_TERM_TEXT_MAX = 256;
constexpr s64 PLAYER_CONTRACT_MAX_DURATION_DAYS = 36500;

const char* player_contract_status_name(CONTRACT_STATUS status);
const char* player_contract_term_kind_name(CONTRACT_TERM_KIND kind);
const char* player_contract_action_result_message(PLAYER_CONTRACT_ACTION_RESULT result);

// At most 16 terms, each of kind 1..7 with a text of 0..256 bytes that is UTF-8 without NUL
// bytes; a DURATION lasts 1..36500 days. No terms at all is valid.
bool player_contract_terms_valid(const PlayerContractTerm* terms, s64 count);

// The term slots in use: term_count within 0..16, whatever the record claims.
s64 player_contract_used_terms(const PlayerContract& contract);
// The shortest positive DURATION over the used slots; 0 when there is none or no contract.
s64 player_contract_duration_days(const PlayerContract* contract);

// Copies min(count, 16) terms with lengths clamped to 0..256 and zeroes everything unused:
// the slots behind term_count and each text's bytes behind its length.
void player_contract_copy_terms(PlayerContract& contract, const PlayerContractTerm* terms, s64 count);
std::string_view player_contract_term_text(const PlayerContractTerm* term);
// Keeps at most 256 bytes, cut before a character that would not fit whole.
void player_contract_set_term_text(PlayerContractTerm& term, std::string_view text);
std::string player_contract_term_summary(const PlayerContractTerm& term);

bool player_contract_participates(u64 id, const PlayerContract* contract);

// Counts the party's assessments over the used slots; missing assessments count as UNKNOWN.
PlayerContractEvaluation evaluate_player_contract(const PlayerContract* contract, u64 party_id,
                                                  const CONTRACT_TERM_ASSESSMENT* assessments, s64 assessment_count);
