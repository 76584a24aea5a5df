// The client's view of replicated objects and its canonical dump. State: see the header.
#include "networking/replication_objects.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/memory.h"
#include "engine/type_info.h"
#include "generated/records.h"
#include "networking/packet/packet.h"

namespace replication_objects {

// The strings and arrays one message's records read: freed together when the message is done,
// so a decoded record never outlives the text made from it.
struct Decode_Arena {
  // Each block handed out is listed here once, including those a later reallocation has replaced,
  // and is freed by the destructor.
  std::vector<void*> blocks;
  ~Decode_Arena() {
    for (void* block : blocks) std::free(block);
  }
};
void* arena_allocate(void* data, size_t size, size_t) {
  // A request for 0 bytes becomes 1, because malloc(0) may return null.
  void* block = std::malloc(size ? size : 1);
  static_cast<Decode_Arena*>(data)->blocks.push_back(block);
  return block;
}
// Always moves to a new block and copies the smaller of the two sizes: growing from 64 to 128
// copies 64 bytes. The old block stays listed in the arena until the destructor runs.
void* arena_reallocate(void* data, void* memory, size_t old_size, size_t new_size, size_t alignment) {
  void* block = arena_allocate(data, new_size, alignment);
  if (memory && old_size) std::memcpy(block, memory, old_size < new_size ? old_size : new_size);
  return block;
}
// Does nothing on purpose: the block is still listed in the arena, so freeing it here would free
// it twice.
void arena_release(void*, void*, size_t) {}

u64 read_unsigned(const u8* at, s64 size) {
  // Starts at zero so that a value shorter than 8 bytes leaves the upper bytes clear: the bytes 2c
  // 01 read with size 2 give 300. The size must not exceed 8.
  u64 value = 0;
  std::memcpy(&value, at, size_t(size));
  return value;
}

// Copies into a variable of the exact width so that the return extends the sign: the single byte
// ff gives -1, where read_unsigned gives 255. A size other than 1, 2 or 4 is read as 8 bytes.
s64 read_signed(const u8* at, s64 size) {
  switch (size) {
    case 1: { s8 v; std::memcpy(&v, at, 1); return v; }
    case 2: { s16 v; std::memcpy(&v, at, 2); return v; }
    case 4: { s32 v; std::memcpy(&v, at, 4); return v; }
    default: { s64 v; std::memcpy(&v, at, 8); return v; }
  }
}

// Declared ahead because it and the two procedures below call each other for nested records and
// arrays.
void append_value(std::string& out, const Type_Info* type, const u8* at);

void append_record(std::string& out, const Type_Info* type, const u8* at) {
  out += '{';
  bool first = true;
  for (s64 i = 0; i < type->member_count; i++) {
    const Member_Info& member = type->members[i];
    // Skipped members leave no trace in the text, which lets a local record be compared with one
    // that came over the wire.
    if (member_excluded_from_networking(member)) continue;
    // The flag, not the index, decides on the space, since the first members may have been
    // skipped.
    if (!first) out += ' ';
    first = false;
    out += member.name;
    out += '=';
    append_value(out, member.type, at + member.offset);
  }
  out += '}';
}

// Steps through the data by the element's size, giving "[1 2 3]", or "[]" for a count of 0, in
// which case data may be null.
void append_elements(std::string& out, const Type_Info* element, const u8* data, s64 count) {
  out += '[';
  for (s64 i = 0; i < count; i++) {
    if (i) out += ' ';
    append_value(out, element, data + i * element->size);
  }
  out += ']';
}

void append_value(std::string& out, const Type_Info* type, const u8* at) {
  char text[64];
  switch (type->kind) {
    case Type_Kind::INTEGER:
      if (type->is_signed) {
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(read_signed(at, type->size)));
      } else {
        std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(read_unsigned(at, type->size)));
      }
      out += text;
      return;
    case Type_Kind::FLOAT:
      // Enough digits that the text names one bit pattern: two dumps differ when the values do.
      if (type->size == 4) {
        f32 v;
        std::memcpy(&v, at, 4);
        std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v));
      } else {
        f64 v;
        std::memcpy(&v, at, 8);
        std::snprintf(text, sizeof text, "%.17g", v);
      }
      out += text;
      return;
    case Type_Kind::BOOL:
      out += *at ? "true" : "false";
      return;
    case Type_Kind::ENUM: {
      // The sign comes from the underlying type, so a one-byte ff is looked up as -1 or as 255;
      // without an underlying type it is read as unsigned.
      const s64 value = type->element && type->element->is_signed ? read_signed(at, type->size)
                                                                  : s64(read_unsigned(at, type->size));
      for (s64 i = 0; i < type->value_count; i++) {
        if (type->values[i].value == value) {
          out += type->values[i].name;
          return;
        }
      }
      // A value without a name prints as its number, so it still shows up as a difference between
      // dumps.
      out += std::to_string(value);
      return;
    }
    case Type_Kind::DISTINCT:
      // A distinct type prints just as the type it wraps, without its own name.
      append_value(out, type->element, at);
      return;
    case Type_Kind::RECORD:
      append_record(out, type, at);
      return;
    case Type_Kind::STRING: {
      const String* s = reinterpret_cast<const String*>(at);
      out += '"';
      for (char c : s->view()) {
        // Quotes, backslashes and bytes outside printable ASCII become hex escapes, which keeps
        // the text on one line and its end unambiguous: a newline turns into \x0a.
        if (c == '"' || c == '\\' || static_cast<u8>(c) < 0x20 || static_cast<u8>(c) >= 0x7f) {
          std::snprintf(text, sizeof text, "\\x%02x", static_cast<u8>(c));
          out += text;
        } else {
          out += c;
        }
      }
      out += '"';
      return;
    }
    case Type_Kind::FIXED_ARRAY:
      append_elements(out, type->element, at, type->length);
      return;
    case Type_Kind::DYNAMIC_ARRAY: {
      // Every Array<T> starts with its data pointer and count, whatever T is.
      const u8* data = nullptr;
      s64 count = 0;
      std::memcpy(&data, at, sizeof data);
      std::memcpy(&count, at + sizeof data, sizeof count);
      // Null data forces the count to 0, so no element is read through a null pointer.
      append_elements(out, type->element, data, data ? count : 0);
      return;
    }
    case Type_Kind::KIND: {
      // No kind travels as byte 0, which reads back as Empty: both print alike.
      const Type_Info* kind = nullptr;
      std::memcpy(&kind, at, sizeof kind);
      out += kind ? kind->name : type_info_Empty.name;
      return;
    }
    case Type_Kind::POINTER:
      return;  // never on the wire
  }
}

// The record's "id", looked for in the record and then down its chain of embedded bases.
bool record_id(const Type_Info* type, const u8* at, u64* id) {
  for (s64 i = 0; i < type->member_count; i++) {
    const Member_Info& member = type->members[i];
    // An id of a distinct type is looked at through its wrapper, one level deep, so that it passes
    // the integer test below.
    const Type_Info* t = member.type->kind == Type_Kind::DISTINCT ? member.type->element : member.type;
    if (std::strcmp(member.name, "id") == 0 && t->kind == Type_Kind::INTEGER && t->size == 8) {
      *id = read_unsigned(at + member.offset, 8);
      return true;
    }
  }
  // The embedded base is taken to be the first member, so that member's offset leads to the base's
  // fields.
  if (type->base && type->member_count > 0) return record_id(type->base, at + type->members[0].offset, id);
  return false;
}

// One record read with its descriptor into storage of its own; its text and id.
struct Read_Record {
  // Set only once the text is complete, so each early return from read_record reports failure.
  bool ok = false;
  bool has_id = false;
  u64 id = 0;
  std::string text;
};
// Sets up an empty record, lets the type's own reader fill it from the packet, then takes the id
// and the text before the record's memory goes. On failure the packet may already be partly
// consumed.
Read_Record read_record(Packet& packet, const Type_Info* type) {
  Read_Record result;
  if (!type || type->kind != Type_Kind::RECORD || !type->packet_read || type == &type_info_Empty) return result;
  // Elements of max_align_t give the record its alignment, and the extra one covers the remainder:
  // with 16-byte elements, a 40-byte record gets 3, or 48 bytes.
  std::vector<std::max_align_t> storage(size_t(type->size) / sizeof(std::max_align_t) + 1);
  void* record = storage.data();
  type->initialize(record);
  Decode_Arena arena;
  // Strings and arrays read below come from the current allocator, which is now the arena. Both
  // locals live until the return, so the record's pointers hold while it is formatted.
  Push_Allocator scope(Allocator{arena_allocate, arena_reallocate, arena_release, &arena});
  if (!type->packet_read(packet, record) || packet.failed) return result;
  result.has_id = record_id(type, static_cast<const u8*>(record), &result.id);
  result.text = std::string(type->name) + " " + format_wire_record(type, record);
  result.ok = true;
  return result;
}

// A kind byte, then the record of that kind of the family.
Read_Record read_kind_record(Packet& packet, const Kind_Family& family) {
  u8 kind = 0;
  // Kinds count from 1 on the wire: byte 1 selects kinds[0] and byte family.count the last, so 0
  // and anything larger are refused before the table is indexed.
  if (!packet_read(packet, &kind) || kind == 0 || kind > family.count) return {};
  return read_record(packet, family.kinds[kind - 1]);
}

// Appends "name=value" with a space before it unless the text is empty, so repeated calls build
// "id=7 owner_id=3". A failed read leaves the text as it was.
template <typename T>
bool read_plain(Packet& packet, T* value, std::string& text, const char* name) {
  if (!packet_read(packet, value)) return false;
  text += std::string(text.empty() ? "" : " ") + name + "=" + std::to_string(*value);
  return true;
}

// The tile and owner that lead order, trade and craft-order entries, as text.
bool read_tile(Packet& packet, std::string& text, const char* name) {
  s64 x = 0, y = 0;
  if (!packet_read(packet, &x) || !packet_read(packet, &y)) return false;
  text += std::string(text.empty() ? "" : " ") + name + "=(" + std::to_string(x) + "," + std::to_string(y) + ")";
  return true;
}

using Key = std::pair<u8, u64>;

// One entry of an UPSERT or UPDATE: its key and text; false when it cannot be read.
bool read_whole_entry(Packet& packet, OBJECT_TYPE object, Key* key, std::string* text) {
  const u8 type = u8(object);
  std::string lead;
  Read_Record record;
  switch (object) {
    case OBJECT_TYPE::BLOCK:
      record = read_kind_record(packet, kind_family_BLOCK_TYPE);
      break;
    case OBJECT_TYPE::ENTITY:
      record = read_kind_record(packet, kind_family_ENTITY_TYPE);
      break;
    case OBJECT_TYPE::TASK:
      record = read_kind_record(packet, kind_family_TASK_TYPE);
      break;
    case OBJECT_TYPE::PLAYER:
      record = read_record(packet, &type_info_Player);
      break;
    case OBJECT_TYPE::ITEM: {
      // The stack, then the slot that holds it: one object, keyed by the stack.
      record = read_record(packet, &type_info_ItemStack);
      // Checked here because the slot's bytes follow the stack's, and a failed stack leaves the
      // read position in the wrong place for it.
      if (!record.ok) return false;
      Read_Record slot = read_record(packet, &type_info_ItemSlot);
      if (!slot.ok) return false;
      record.text += " " + slot.text;
      break;
    }
    case OBJECT_TYPE::STOCKPILE: {
      // Six plain values, no record on the wire.
      u64 id = 0, owner = 0;
      // The fields must be read in wire order, which the left-to-right evaluation of || ensures;
      // it also stops at the first failure.
      if (!read_plain(packet, &id, lead, "id") || !read_plain(packet, &owner, lead, "owner_id") ||
          !read_tile(packet, lead, "start") || !read_tile(packet, lead, "end"))
        return false;
      *key = {type, id};
      *text = "Stockpile {" + lead + "}";
      return true;
    }
    case OBJECT_TYPE::ORDER: {
      u8 kind = 0;
      u64 exchange = 0;
      // The tile and exchange id stand between the kind byte and the record, so read_kind_record
      // cannot be used and its range test is repeated below.
      if (!packet_read(packet, &kind) || !read_tile(packet, lead, "exchange_tile") ||
          !read_plain(packet, &exchange, lead, "exchange_id"))
        return false;
      if (kind == 0 || kind > kind_family_ORDER_TYPE.count) return false;
      record = read_record(packet, kind_family_ORDER_TYPE.kinds[kind - 1]);
      break;
    }
    case OBJECT_TYPE::TRANSACTION: {
      u64 exchange = 0;
      // Here the exchange id comes before the tile, the reverse of an order entry; swapping the
      // reads would misplace the fields.
      if (!read_plain(packet, &exchange, lead, "exchange_id") || !read_tile(packet, lead, "exchange_tile")) return false;
      record = read_record(packet, &type_info_Transaction);
      break;
    }
    case OBJECT_TYPE::CRAFTORDER: {
      u64 workshop = 0;
      if (!read_plain(packet, &workshop, lead, "workshop_id") || !read_tile(packet, lead, "workshop_tile"))
        return false;
      record = read_record(packet, &type_info_CraftOrder);
      break;
    }
    default:
      return false;
  }
  // Without an id there is no key to store the object under, so such an entry is refused too.
  if (!record.ok || !record.has_id) return false;
  *key = {type, record.id};
  *text = lead.empty() ? record.text : lead + " " + record.text;
  return true;
}

// One DESTROY entry: the key it removes.
bool read_destroy_entry(Packet& packet, OBJECT_TYPE object, Key* key) {
  const u8 type = u8(object);
  std::string ignored;
  u64 id = 0;
  u8 kind = 0;
  switch (object) {
    case OBJECT_TYPE::BLOCK: {
      // The whole record, as for an UPSERT.
      Read_Record record = read_kind_record(packet, kind_family_BLOCK_TYPE);
      if (!record.ok || !record.has_id) return false;
      id = record.id;
      break;
    }
    case OBJECT_TYPE::ENTITY:
      // The kind is read only to get past its byte; the key needs just the object type and the id.
      if (!packet_read(packet, &kind) || !packet_read(packet, &id)) return false;
      break;
    case OBJECT_TYPE::ITEM:
      if (!packet_read(packet, &id)) return false;
      break;
    case OBJECT_TYPE::TASK: {
      u64 quorl = 0;
      // The task's own id comes last and is the one that forms the key; the two values before it
      // are dropped.
      if (!packet_read(packet, &kind) || !packet_read(packet, &quorl) || !packet_read(packet, &id)) return false;
      break;
    }
    case OBJECT_TYPE::ORDER:
      if (!packet_read(packet, &kind) || !read_tile(packet, ignored, "tile")) return false;
      if (!packet_read(packet, &id) || !packet_read(packet, &id)) return false;  // exchange id, then order id
      break;
    case OBJECT_TYPE::CRAFTORDER:
      // Both reads store into id, so the second value, after the tile, is the one that remains as
      // the key.
      if (!packet_read(packet, &id) || !read_tile(packet, ignored, "tile") || !packet_read(packet, &id)) return false;
      break;
    // The object types not listed above, such as PLAYER and STOCKPILE, have no DESTROY form here.
    default:
      return false;
  }
  *key = {type, id};
  return true;
}

}  // namespace replication_objects

// Applies the entries one at a time as they are decoded. A false return does not undo those
// already applied, so after a message that breaks off in its third entry the first two remain in
// effect.
bool apply_replication_message(Replicated_Objects& objects, const u8* bytes, s64 size) {
  using namespace replication_objects;
  // The size is tested before the three header bytes are read.
  if (!bytes || size < 3 || bytes[0] != u8(PACKET_TYPE::REPLICATION)) return false;
  const REPLICATION_TYPE replication = REPLICATION_TYPE(bytes[1]);
  const OBJECT_TYPE object = OBJECT_TYPE(bytes[2]);
  Packet packet;
  // The packet begins after the header, so what remains counts entry bytes alone.
  init_packet_to_read(packet, bytes + 3, size - 3);
  if (packet_remaining(packet) == 0) return false;  // a message holds at least one entry
  // The message carries no entry count: entries follow one another to the last byte, and leftover
  // bytes that do not form an entry make it fail.
  while (packet_remaining(packet) > 0) {
    Key key{};
    if (replication == REPLICATION_TYPE::DESTROY) {
      if (!read_destroy_entry(packet, object, &key)) return false;
      // Whether the key was held is not looked at, so destroying an unknown object still counts as
      // applied.
      objects.objects.erase(key);
    } else if (replication == REPLICATION_TYPE::UPSERT || replication == REPLICATION_TYPE::UPDATE) {
      std::string text;
      if (!read_whole_entry(packet, object, &key, &text)) return false;
      // An entry carries the whole record: an UPDATE replaces the object as an UPSERT does.
      objects.objects[key] = std::move(text);
    } else {
      return false;
    }
  }
  return true;
}

// Gives one line per object, made of type name, id and stored text, in the order in which the
// container yields its keys.
std::vector<std::string> replicated_object_lines(const Replicated_Objects& objects) {
  std::vector<std::string> lines;
  lines.reserve(objects.objects.size());
  for (const auto& [key, text] : objects.objects) {
    const String name = object_type_name(OBJECT_TYPE(key.first));
    lines.push_back(std::string(name.view()) + " " + std::to_string(key.second) + " " + text);
  }
  return lines;
}

// Calls append_record directly, so the type must describe a record, and the strings and arrays it
// points to must still be alive.
std::string format_wire_record(const Type_Info* type, const void* record) {
  std::string out;
  replication_objects::append_record(out, type, static_cast<const u8*>(record));
  return out;
}

// Builds the same form as read_record, type name first, so a local object's text can be compared
// with a decoded one.
std::string replicated_record_text(const Type_Info* type, const void* record) {
  return std::string(type->name) + " " + format_wire_record(type, record);
}

// Matches what read_tile appends, as in "start=(3,-2)", but without the leading space; the caller
// joins the parts.
std::string replicated_tile_text(const char* name, vec2l tile) {
  return std::string(name) + "=(" + std::to_string(tile.x) + "," + std::to_string(tile.y) + ")";
}

// The counterpart of read_plain's text, as in "owner_id=3"; a change to either form has to be made
// in both.
std::string replicated_id_text(const char* name, u64 id) { return std::string(name) + "=" + std::to_string(id); }
