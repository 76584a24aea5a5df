#pragma once
// What this node's memory holds of the objects its watching clients are sent, in the client's
// canonical text (networking/replication_objects.h): every live block, creature, item stack and
// stockpile of the chunks some client watches (ACTIVE and served here), the stacks the creatures
// there carry, the orders and latest trades of their exchanges that a client follows, every
// task a player owns with its subtree, and every player's record. Each record is printed from the
// authoritative stores with its own descriptor, never through the senders or a decoder, so a
// member the senders leave off the wire shows as a difference from a client's dump
// (client_store_dump.h). The few members whose wire form is not the stored value are printed as
// sent: a world stack's slot owner key is 0 on the wire. Tests compare the two.
// State: main thread only.
#include <string>
#include <vector>

// Sorted lines, "<type> <id> <text>"; empty when no chunk has a subscriber here.
std::vector<std::string> server_memory_object_lines();
