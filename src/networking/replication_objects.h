#pragma once
// The objects a client holds from the server's REPLICATION messages, and their canonical text:
// one line per object, its wire members in declaration order, printed generically from the
// record descriptors. A client applies each message as it arrives (UPSERT and UPDATE replace the
// object whole, DESTROY removes it). The client's stores and the server's memory print their
// records with the same printer, so a decoded stream, a client and the server can be compared
// line by line.
// State: one Replicated_Objects belongs to the thread that applies messages to it.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/base.h"
#include "engine/math.h"

struct Type_Info;

struct Replicated_Objects {
  // (OBJECT_TYPE, id) -> the object's canonical text, without the type and id that lead its line.
  std::map<std::pair<u8, u64>, std::string> objects;
};

// Applies one whole REPLICATION message (packet type byte first). False when the message is not
// a replication message, names an unknown object or kind, or is cut short or overlong; the
// entries before the fault stay applied, as they would in a client that reads entry by entry.
bool apply_replication_message(Replicated_Objects& objects, const u8* bytes, s64 size);

// One line per object, sorted by object type and then id: "<type> <id> <text>".
std::vector<std::string> replicated_object_lines(const Replicated_Objects& objects);

// A record's wire members in declaration order, "{name=value ...}"; nested records, arrays and
// strings printed in place, kinds and enumerators by name (no kind as Empty, as it reads back),
// floats so they read back exactly.
std::string format_wire_record(const Type_Info* type, const void* record);

// The pieces of a line, for a dump of held objects printed as the decoder prints what it read: a
// record as "<RecordName> {members}", a tile as "name=(x,y)" and an id as "name=id".
std::string replicated_record_text(const Type_Info* type, const void* record);
std::string replicated_tile_text(const char* name, vec2l tile);
std::string replicated_id_text(const char* name, u64 id);
