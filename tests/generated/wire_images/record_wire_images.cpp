// Fills every networked member through the record descriptors; see record_wire_images.h.
#include "generated/wire_images/record_wire_images.h"

#include "engine/memory.h"
#include "generated/records.h"
#include "networking/packet/packet.h"
#include "support/record_filler.h"

namespace {

std::string hex_of(const u8* bytes, s64 size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size_t(size) * 2);
  for (s64 i = 0; i < size; i++) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

}  // namespace

std::vector<Record_Wire_Image> record_wire_images() {
  std::vector<Record_Wire_Image> images;
  for (s64 i = 0; i < all_record_type_count; i++) {
    const Type_Info* type = all_record_types[i];
    if (type->kind != Type_Kind::RECORD || !type->packet_write) continue;
    // One seed per record: both builds visit the same wire members in the same order, so they
    // draw the same values whatever else their layouts hold.
    Record_Filler filler;
    filler.random.seed(u64(i) + 1);
    std::vector<std::max_align_t> record(size_t(type->size) / sizeof(std::max_align_t) + 1);
    u8* at = reinterpret_cast<u8*>(record.data());
    type->initialize(at);
    filler.fill(type, at);
    Packet packet;
    init_packet_to_write(packet);
    type->packet_write(packet, at);
    images.push_back({type->name, hex_of(packet.buffer, packet.writehead)});
    reset_temporary_storage();
  }
  return images;
}
