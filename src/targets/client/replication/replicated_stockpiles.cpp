// Replicated stockpile zones. Main thread only; no locks.
#include "generated/records.h"
#include "networking/packet/packet.h"
#include "targets/client/replication/replicated_stores.h"
#include "targets/client/replication/replication.h"
#include "targets/client/replication/replication_reads.h"

Hash_Table<u64, Stockpile> client_stockpiles;

// The reads follow the wire order. One check at the end is enough because the failed flag is
// sticky, so a record cut short anywhere stores nothing.
void handle_replication_init_stockpile(Packet& packet) {
  Stockpile stockpile;
  packet_read(packet, &stockpile.id);
  packet_read(packet, &stockpile.owner_id);
  read_replicated_tile(packet, &stockpile.start);
  read_replicated_tile(packet, &stockpile.end);
  if (packet.failed) return;
  client_stockpiles.set(stockpile.id, stockpile);
}

void handle_replication_destroy_stockpile(Packet& packet) {
  u64 id = 0;
  packet_read(packet, &id);
  // After a short read id is still 0, so returning here keeps that placeholder from being used as
  // a key.
  if (packet.failed) return;
  client_stockpiles.remove(id);
}

void reset_client_stockpiles() { client_stockpiles.reset(); }
