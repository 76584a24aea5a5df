// Contract terms and names. Pure functions, safe from any thread.
#include "game/domain/player_contract_terms.h"

#include <cstring>

#include "engine/format.h"
#include "engine/utf8.h"

namespace {
// Checks, copies, describes and assesses contract terms. Counts and text lengths are part of the
// records and are handled in two ways: player_contract_terms_valid refuses lengths and counts that
// are too large, while the functions that copy or read terms clamp them before they index an array
// or form a view. The clamped term count bounds both the duration search and the evaluation, and
// the clamped text view feeds the summary. Enum values map to fixed texts, with a fallback for the
// rest.
s64 clamp_s64(s64 v, s64 lo, s64 hi) { return v < lo ? lo : (v > hi ? hi : v); }

bool term_text_valid(const PlayerContractTerm& term) {
  // Checked before the view is built, because the view would otherwise reach outside the term's
  // text.
  if (term.text_length < 0 || term.text_length > PLAYER_CONTRACT_TERM_TEXT_MAX) return false;
  std::string_view text(reinterpret_cast<const char*>(term.text), static_cast<size_t>(term.text_length));
  // A zero byte is well-formed UTF-8, so it needs a test of its own.
  return text.find('\0') == std::string_view::npos && utf8_valid(text);
}
}  // namespace

// A count of -1 reads as 0 and one above the maximum as the maximum, so callers can index
// contract.terms with it.
s64 player_contract_used_terms(const PlayerContract& contract) {
  return clamp_s64(contract.term_count, 0, PLAYER_CONTRACT_MAX_TERMS);
}

const char* player_contract_status_name(CONTRACT_STATUS status) {
  switch (status) {
    case CONTRACT_STATUS::PENDING: return "Pending";
    case CONTRACT_STATUS::ACTIVE: return "Active";
    case CONTRACT_STATUS::REJECTED: return "Rejected";
    case CONTRACT_STATUS::BROKEN: return "Broken";
    case CONTRACT_STATUS::EXPIRED: return "Expired";
    case CONTRACT_STATUS::SUPERSEDED: return "Superseded";
    default: return "Unknown";
  }
}

const char* player_contract_term_kind_name(CONTRACT_TERM_KIND kind) {
  switch (kind) {
    case CONTRACT_TERM_KIND::TRIBUTE: return "Tribute";
    case CONTRACT_TERM_KIND::DURATION: return "Duration";
    case CONTRACT_TERM_KIND::BREAK_PENALTY: return "Break penalty";
    case CONTRACT_TERM_KIND::OBLIGATION: return "Obligation";
    case CONTRACT_TERM_KIND::RIGHT: return "Right";
    case CONTRACT_TERM_KIND::NOTE: return "Note";
    case CONTRACT_TERM_KIND::RENEWAL: return "Renewal";
    default: return "Term";
  }
}

const char* player_contract_action_result_message(PLAYER_CONTRACT_ACTION_RESULT result) {
  using R = PLAYER_CONTRACT_ACTION_RESULT;
  switch (result) {
    // NONE gives an empty text, whereas a value not listed falls through to the general failure
    // message.
    case R::NONE: return "";
    case R::OK: return "Contract action completed.";
    case R::REQUEST_NOT_QUEUED: return "The contract request could not be queued.";
    case R::MISSING_ACTOR: return "Your player session is unavailable.";
    case R::MISSING_PARTY: return "One of the selected players no longer exists.";
    case R::SAME_PARTY: return "A player cannot contract with themselves.";
    case R::ACTOR_NOT_PARTY: return "Only a named party may perform that action.";
    case R::INVALID_TERMS: return "One or more contract terms are invalid.";
    case R::DUPLICATE_PENDING: return "That relationship already has a pending proposal.";
    case R::VASSAL_ALREADY_BOUND: return "The proposed vassal already has an active liege.";
    case R::INVALID_REPLACEMENT: return "The contract selected for renegotiation is no longer valid.";
    case R::CONTRACT_NOT_FOUND: return "That contract no longer exists.";
    case R::CONTRACT_NOT_PENDING: return "That contract is no longer pending.";
    case R::CONTRACT_NOT_ACTIVE: return "That contract is no longer active.";
    case R::PROPOSER_CANNOT_ACCEPT: return "The proposing party cannot accept their own proposal.";
    case R::ACTIVE_LIEGE_CONFLICT: return "The vassal's active liege changed before acceptance.";
    case R::HIERARCHY_CYCLE: return "Accepting would create a cycle in the liege hierarchy.";
    case R::INTERNAL_FAILURE: return "The contract could not be committed.";
    default: return "The contract action failed.";
  }
}

bool player_contract_terms_valid(const PlayerContractTerm* terms, s64 count) {
  if (count > PLAYER_CONTRACT_MAX_TERMS) return false;
  // No terms are valid whatever the pointer is. A negative count passes as well, and
  // player_contract_copy_terms turns it into 0.
  if (count <= 0) return true;
  if (!terms) return false;
  for (s64 i = 0; i < count; i++) {
    const PlayerContractTerm& term = terms[i];
    // As u64 a negative value becomes huge and fails the upper bound. A kind declared outside
    // TRIBUTE to RENEWAL is refused until these bounds are changed.
    u64 kind = static_cast<u64>(term.kind);
    if (kind < static_cast<u64>(CONTRACT_TERM_KIND::TRIBUTE) || kind > static_cast<u64>(CONTRACT_TERM_KIND::RENEWAL))
      return false;
    if (!term_text_valid(term)) return false;
    // Only a duration has its value checked; the values of the other kinds pass as they are.
    if (term.kind == CONTRACT_TERM_KIND::DURATION &&
        (term.value_a < 1 || term.value_a > PLAYER_CONTRACT_MAX_DURATION_DAYS))
      return false;
  }
  return true;
}

s64 player_contract_duration_days(const PlayerContract* contract) {
  if (!contract) return 0;
  // 0 means no duration found so far, which works because only positive values are taken: terms of
  // 30, 0 and 14 days give 14.
  s64 shortest = 0;
  for (s64 i = 0; i < player_contract_used_terms(*contract); i++) {
    const PlayerContractTerm& term = contract->terms[i];
    if (term.kind != CONTRACT_TERM_KIND::DURATION || term.value_a <= 0) continue;
    if (shortest == 0 || term.value_a < shortest) shortest = term.value_a;
  }
  return shortest;
}

void player_contract_copy_terms(PlayerContract& contract, const PlayerContractTerm* terms, s64 count) {
  // Without a source array the contract ends up with no terms, whatever the count says.
  contract.term_count = terms ? clamp_s64(count, 0, PLAYER_CONTRACT_MAX_TERMS) : 0;
  // Runs over every slot, not just the copied ones, so going from five terms to two leaves nothing
  // of the old three behind.
  for (s64 i = 0; i < PLAYER_CONTRACT_MAX_TERMS; i++) {
    PlayerContractTerm& slot = contract.terms[i];
    if (i >= contract.term_count) {
      slot = PlayerContractTerm{};
      continue;
    }
    slot = terms[i];
    // Has to come before the clearing below, which takes its start and size from this length; an
    // unclamped one would write outside the text.
    slot.text_length = clamp_s64(slot.text_length, 0, PLAYER_CONTRACT_TERM_TEXT_MAX);
    // Bytes behind the length would otherwise be stored and sent to the other party.
    std::memset(slot.text + slot.text_length, 0, static_cast<size_t>(PLAYER_CONTRACT_TERM_TEXT_MAX - slot.text_length));
  }
}

// The view points into the term, so it holds only as long as the term lives and its text is
// unchanged.
std::string_view player_contract_term_text(const PlayerContractTerm* term) {
  if (!term) return {};
  s64 length = clamp_s64(term->text_length, 0, PLAYER_CONTRACT_TERM_TEXT_MAX);
  return std::string_view(reinterpret_cast<const char*>(term->text), static_cast<size_t>(length));
}

// Replaces the term's text, cut to the maximum length. The text must not be a view of this same
// term, as player_contract_term_text returns, because the old bytes are zeroed before the new ones
// are read.
void player_contract_set_term_text(PlayerContractTerm& term, std::string_view text) {
  std::memset(term.text, 0, sizeof(term.text));
  s64 length = utf8_prefix_length(text, PLAYER_CONTRACT_TERM_TEXT_MAX);
  // An empty view may have a null data pointer, which memcpy must not be given even for 0 bytes.
  if (length > 0) std::memcpy(term.text, text.data(), static_cast<size_t>(length));
  term.text_length = length;
}

// A tribute with text "grain" and values 5 and 0 reads "Tribute: grain (5, 0)", without the text
// "Tribute: 5 / 0", and with neither just "Tribute".
std::string player_contract_term_summary(const PlayerContractTerm& term) {
  const char* name = player_contract_term_kind_name(term.kind);
  std::string_view text = player_contract_term_text(&term);
  bool has_values = term.value_a != 0 || term.value_b != 0;
  if (!text.empty()) return has_values ? tprint("%: % (%, %)", name, text, term.value_a, term.value_b) : tprint("%: %", name, text);
  return has_values ? tprint("%: % / %", name, term.value_a, term.value_b) : std::string(name);
}

bool player_contract_participates(u64 id, const PlayerContract* contract) {
  // Id 0 is refused first, so it cannot match a party id that was left at 0.
  return contract && id != 0 && (id == static_cast<u64>(contract->liege_id) || id == static_cast<u64>(contract->vassal_id));
}

// The first failed check decides the result: no contract, then a party not named in it, then a
// contract that is not ACTIVE. Terms are assessed only after all three, so on failure the counts
// and masks keep their initial values.
PlayerContractEvaluation evaluate_player_contract(const PlayerContract* contract, u64 party_id,
                                                  const CONTRACT_TERM_ASSESSMENT* assessments, s64 assessment_count) {
  PlayerContractEvaluation evaluation{};
  evaluation.party_id = static_cast<player_id>(party_id);
  if (!contract) {
    evaluation.result = CONTRACT_EVALUATION_RESULT::CONTRACT_NOT_FOUND;
    return evaluation;
  }
  evaluation.contract_id = contract->id;
  if (!player_contract_participates(party_id, contract)) {
    evaluation.result = CONTRACT_EVALUATION_RESULT::PARTY_NOT_INVOLVED;
    return evaluation;
  }
  if (contract->status != CONTRACT_STATUS::ACTIVE) {
    evaluation.result = CONTRACT_EVALUATION_RESULT::CONTRACT_NOT_IN_FORCE;
    return evaluation;
  }
  evaluation.result = CONTRACT_EVALUATION_RESULT::OK;
  for (s64 i = 0; i < player_contract_used_terms(*contract); i++) {
    // assessments[i] belongs to term i. Terms without an entry count as UNKNOWN, and entries
    // beyond the used terms are ignored.
    CONTRACT_TERM_ASSESSMENT assessment =
        (assessments && i < assessment_count) ? assessments[i] : CONTRACT_TERM_ASSESSMENT::UNKNOWN;
    // Bit i stands for term i: breaches of terms 0 and 2 give a mask of 5. A u16 has room for
    // indices 0 to 15, so a maximum above 16 terms would need wider masks.
    u16 bit = static_cast<u16>(1u << i);
    // An unknown term is reported but does not put the party in breach; an assessment that is
    // neither UNKNOWN nor BREACHED leaves no trace.
    if (assessment == CONTRACT_TERM_ASSESSMENT::UNKNOWN) {
      evaluation.unknown_term_count++;
      evaluation.unknown_term_mask |= bit;
    } else if (assessment == CONTRACT_TERM_ASSESSMENT::BREACHED) {
      evaluation.breached_term_count++;
      evaluation.breached_term_mask |= bit;
      evaluation.in_breach = true;
    }
  }
  return evaluation;
}
