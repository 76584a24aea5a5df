#pragma once
// Behaviour tree nodes as such: the saved kind code of a node, a new node from a code, and
// freeing a tree. The records live in behaviours.records. State: none of its own; a tree is
// touched only by the thread that owns its quorl's unit.
#include "generated/records.h"

// ROOT for a plain BehaviourNode, each record's code for the others; NONE for null or a node
// whose type is not a node record. Never SELECTOR or HAUL.
BehaviourNodeKind behaviour_node_kind(const BehaviourNode* node);
// A new heap node of the record the code names, with the record's defaults; null for NONE,
// SELECTOR, HAUL and any code above ATTACK.
BehaviourNode* make_behaviour_node_kind(BehaviourNodeKind kind);
// Frees the children depth first, then their array, then the node; null does nothing. The
// caller clears its own reference.
void destroy_behaviour(BehaviourNode* node);
