#pragma once
// The `data` column of the creature kinds: each kind's own members as a JSON object (the
// `Entity` base lives in the table's ordinary columns). Cow and Pig keep where they walk to,
// their state and eating figures; a Quorl its target, name, speed, abilities, hunger, tool and
// selection; a Cart its target. Paths, timers, tasks and trees are not stored here.
// State: none; works on the entity it is given, on the thread that owns it.
#include <string>
#include <string_view>

#include "generated/records.h"

// True for a member the creature kinds leave out: the embedded `Entity` and the shared rules'
// exclusions.
bool entity_specialization_ignore(const Member_Info* member);

// The kind's JSON object; "{}" for a missing entity or a kind outside the four.
std::string entity_specialization_to_json(const Entity* entity);
// The same text appended to `out`; the checkpoint frame reuses one buffer for every creature.
void entity_specialization_append_json(std::string& out, const Entity* entity);

// Lays the stored text onto `entity`, a record of its kind freshly set to the kind's declared
// defaults: the kind's stored members replace the defaults, the base is not touched. Empty
// text: true, nothing changed. False, nothing changed, for a text that does not parse (the
// caller keeps the defaults) or a kind outside the four.
bool entity_read_specialization_json(Entity* entity, std::string_view text);
