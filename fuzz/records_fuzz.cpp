// libFuzzer target: arbitrary bytes into every record reader. The first byte picks the record
// type; the rest is the packet. A read must never crash or read past the packet, and whatever
// a reader accepts must encode and decode again to the same bytes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/memory.h"
#include "generated/records.h"
#include "networking/packet/packet.h"

namespace {

std::vector<u8> encode(const Type_Info* t, const void* record) {
  Packet p;
  t->packet_write(p, record);
  return std::vector<u8>(p.buffer, p.buffer + p.writehead);
}

void* fresh(const Type_Info* t) {
  void* at = std::aligned_alloc(16, size_t((t->size + 15) / 16 * 16 + 16));
  t->initialize(at);
  return at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < 1) return 0;
  Push_Allocator temporary{temporary_allocator()};

  const Type_Info* t = all_record_types[data[0] % all_record_type_count];
  if (!t->packet_read) return 0;
  // An exact-size copy, so reading one byte too far is caught.
  std::vector<u8> bytes(data + 1, data + size);
  Packet p;
  init_packet_to_read(p, bytes.data(), s64(bytes.size()));
  void* record = fresh(t);
  bool ok = t->packet_read(p, record);
  if (ok != !p.failed || p.readhead < 0 || p.readhead > s64(bytes.size())) std::abort();
  if (ok) {
    std::vector<u8> once = encode(t, record);
    if (s64(once.size()) != p.readhead) std::abort();  // the reader consumed exactly one encoding
    void* again = fresh(t);
    Packet q;
    init_packet_to_read(q, once.data(), s64(once.size()));
    if (!t->packet_read(q, again) || encode(t, again) != once) std::abort();
    std::free(again);
  }
  std::free(record);
  reset_temporary_storage();
  return 0;
}
