#pragma once
// An exchange's market: its order tables, the price levels and heaps of its eight books, the
// lookups over them and the change records through which every market and custody change
// reaches the committed-change journal.
// State: no locks. The market is touched by commands on the main thread in the command phase
// and by the persistence side outside the unit phase; custody records also come from unit
// workers during the unit phase (they write only their own unit's journal).
#include "engine/binary_heap.h"
#include "engine/hash_table.h"
#include "game/domain/exchange_order_tables.h"
#include "generated/records.h"

// One price of one side of a book: its orders first-in, first-out; volume is their sum.
// heap_slot is the level's place in its side's heap, kept by the heap.
struct BidLimitLevel {
  s64 price = 0;
  s64 volume = 0;
  BidOrder* head = nullptr;
  BidOrder* tail = nullptr;
  s64 heap_slot = -1;
};
struct AskLimitLevel {
  s64 price = 0;
  s64 volume = 0;
  AskOrder* head = nullptr;
  AskOrder* tail = nullptr;
  s64 heap_slot = -1;
};

// A heap entry: a level with its price beside it, so that ordering the heap reads no level.
template <typename Level>
struct Book_Level_Entry {
  s64 price = 0;
  Level* level = nullptr;
  bool operator==(const Book_Level_Entry& other) const { return level == other.level; }
};
using Bid_Level_Entry = Book_Level_Entry<BidLimitLevel>;
using Ask_Level_Entry = Book_Level_Entry<AskLimitLevel>;

// Highest bid first, lowest ask first.
inline bool bid_level_precedes(const Bid_Level_Entry& a, const Bid_Level_Entry& b) { return a.price > b.price; }
inline bool ask_level_precedes(const Ask_Level_Entry& a, const Ask_Level_Entry& b) { return a.price < b.price; }
inline s64* bid_level_heap_slot(const Bid_Level_Entry& entry) { return &entry.level->heap_slot; }
inline s64* ask_level_heap_slot(const Ask_Level_Entry& entry) { return &entry.level->heap_slot; }

// Four entries of 16 bytes share a cache line: a node's children are read together.
constexpr u32 BOOK_HEAP_ARITY = 4;
// A side with more levels than this finds a price through its price index; a smaller one reads
// its few heap entries instead, which costs less than keeping the index. The index is dropped
// again once the side is down to half of this, so a side near the bound does not rebuild it
// over and over.
constexpr s64 BOOK_PRICE_INDEX_MIN_LEVELS = 32;

// A side of a book owns its levels. The price index (or, for a small side, its heap entries)
// finds an arriving order's level, and the heap knows each level's place, so neither entering
// nor cancelling scans a deep side. The last level the side emptied is kept for its next new
// level: an arriving order that fills at once makes and empties a level, and this spares both
// allocations.
struct BidBookHeap {
  Heap<Bid_Level_Entry, bid_level_precedes, bid_level_heap_slot, BOOK_HEAP_ARITY> heap;
  Hash_Table<s64, BidLimitLevel*> by_price;
  bool price_indexed = false;
  BidLimitLevel* spare_level = nullptr;
  ~BidBookHeap() { delete spare_level; }
};
struct AskBookHeap {
  Heap<Ask_Level_Entry, ask_level_precedes, ask_level_heap_slot, BOOK_HEAP_ARITY> heap;
  Hash_Table<s64, AskLimitLevel*> by_price;
  bool price_indexed = false;
  AskLimitLevel* spare_level = nullptr;
  ~AskBookHeap() { delete spare_level; }
};

constexpr s32 EXCHANGE_TRADEABLE_KIND_COUNT = 8;

// Berry, ItemBed, ItemWheat, Log, IronOreItem, RawMeat, Bread, Flour.
bool exchange_item_is_tradeable(const Type_Info* item_type);
// The eight tradeable kinds in their fixed list order.
const Type_Info* exchange_tradeable_kind_at(s32 index);

// The book for item kind numbers 1, 3, 4, 5, 7, 9, 10, 11; null for any other number.
OrderBook* orderbook_set_get(OrderBookSet* set, ITEM_TYPE item_type);
OrderBook* get_orderbook(Exchange* exchange, ITEM_TYPE item_type);

// get_bid_order / get_ask_order: game/domain/exchange_order_tables.h.

// The market's tables and heaps, made on first use (a spawned or copied block has none).
BidOrderTable* exchange_bid_table(Exchange* exchange);
AskOrderTable* exchange_ask_table(Exchange* exchange);
BidBookHeap* orderbook_bid_side(OrderBook* book);
AskBookHeap* orderbook_ask_side(OrderBook* book);

// Frees every order, level, heap and fill list of the market. Nothing is written or recorded.
void deinit_exchange_market(Exchange* exchange);

// Wall-clock time as femtoseconds since 1969-07-20 20:17:39 UTC.
s128 exchange_wall_time_now();
s128 exchange_wall_time_from_unix(s64 seconds, s64 nanoseconds);

// {kind, operation, id, revision 1, scope = the exchange's id} into the journal of the unit
// owning the exchange's chunk, else the host journal. False (nothing recorded) without an
// exchange, for operation NONE, id 0 or an exchange whose id is 0.
bool record_exchange_committed_change(Exchange* exchange, CommittedWorldObjectKind kind, u64 id,
                                      CommittedWorldOperation operation);
// BIDORDER and ASKORDER only.
bool record_exchange_order_changed(Exchange* exchange, ORDER_TYPE order_type, u64 id, CommittedWorldOperation operation);
bool record_exchange_transaction_created(Exchange* exchange, const Transaction& transaction);
// EXCHANGE_ASSETS UPDATE with the owner as id; false for owner 0.
bool record_exchange_assets_changed(Exchange* exchange, u64 owner_id);
