// The schema's migration texts. Constant data; safe from any thread.
#include "targets/server/database/migrations/database_migrations.h"

namespace {

// Version 1: the baseline schema and its seed rows.
constexpr std::string_view MIGRATION_1 = R"SQL(
CREATE TABLE users (
  id BIGINT PRIMARY KEY,
  username varchar(20) NOT NULL UNIQUE,
  password text NOT NULL,
  colour int4 NOT NULL DEFAULT -1,
  firstname varchar(255) NOT NULL,
  lastname varchar(255) NOT NULL,
  email varchar(255) NOT NULL,
  created timestamptz NOT NULL DEFAULT now(),
  starting_bundle_issued boolean NOT NULL DEFAULT false,
  camera_x float4 NOT NULL DEFAULT 0.0,
  camera_y float4 NOT NULL DEFAULT 0.0,
  camera_position_set boolean NOT NULL DEFAULT false,
  timetable jsonb
);

CREATE TABLE block_types (id BIGSERIAL PRIMARY KEY, name TEXT NOT NULL UNIQUE);
CREATE TABLE item_types (id BIGSERIAL PRIMARY KEY, name TEXT NOT NULL UNIQUE);
CREATE TABLE entity_types (id BIGSERIAL PRIMARY KEY, name TEXT NOT NULL UNIQUE);

CREATE TABLE blocks (
  id BIGINT PRIMARY KEY,
  block_type BIGINT NOT NULL REFERENCES block_types(id),
  owner_id BIGINT REFERENCES users(id),
  x int8 NOT NULL,
  y int8 NOT NULL,
  health int8 NOT NULL,
  state int8 NOT NULL,
  build_progress float4 NOT NULL,
  needed_materials jsonb,
  data jsonb,
  generated boolean NOT NULL DEFAULT false,
  deleted boolean NOT NULL DEFAULT false,
  generator_version bigint
);
CREATE INDEX blocks_xy ON blocks (x, y);
CREATE INDEX blocks_generated_xy ON blocks (generated, x, y);

CREATE TABLE ask_orders (
  id BIGINT PRIMARY KEY,
  owner_id BIGINT REFERENCES users(id),
  exchange_id BIGINT REFERENCES blocks(id),
  item_type BIGINT REFERENCES item_types(id),
  price int8,
  volume int8,
  created timestamptz NOT NULL DEFAULT now()
);
CREATE TABLE bid_orders (
  id BIGINT PRIMARY KEY,
  owner_id BIGINT REFERENCES users(id),
  exchange_id BIGINT REFERENCES blocks(id),
  item_type BIGINT REFERENCES item_types(id),
  price int8,
  volume int8,
  created timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE transactions (
  id BIGINT PRIMARY KEY,
  price int8,
  volume int8,
  exchange_id BIGINT REFERENCES blocks(id),
  item_type BIGINT REFERENCES item_types(id),
  buyer BIGINT REFERENCES users(id),
  seller BIGINT REFERENCES users(id),
  created timestamptz NOT NULL DEFAULT now(),
  game_created float8
);

CREATE TABLE entities (
  id BIGINT PRIMARY KEY,
  entity_type BIGINT NOT NULL REFERENCES entity_types(id),
  owner_id BIGINT REFERENCES users(id),
  x float4 NOT NULL,
  y float4 NOT NULL,
  health int8 NOT NULL,
  data jsonb,
  deleted boolean NOT NULL DEFAULT false,
  simulation_unit_id int8,
  revision int8 NOT NULL DEFAULT 1 CHECK (revision > 0),
  execution_state bytea NOT NULL DEFAULT '\x'::bytea
);
CREATE INDEX entities_xy ON entities (x, y);
CREATE INDEX entities_deleted_xy ON entities (deleted, x, y);

CREATE TABLE stockpiles (
  id BIGINT PRIMARY KEY,
  owner_id BIGINT NOT NULL REFERENCES users(id),
  start_x int8 NOT NULL,
  start_y int8 NOT NULL,
  end_x int8 NOT NULL,
  end_y int8 NOT NULL,
  CHECK (start_x < end_x AND start_y < end_y),
  CHECK (floor(start_x::numeric / 32) = floor((end_x::numeric - 1) / 32)
     AND floor(start_y::numeric / 32) = floor((end_y::numeric - 1) / 32)),
  EXCLUDE USING gist (int8range(start_x, end_x, '[)') WITH &&, int8range(start_y, end_y, '[)') WITH &&)
);
CREATE INDEX stockpiles_owner ON stockpiles (owner_id);
CREATE INDEX stockpiles_bounds ON stockpiles (start_x, start_y, end_x, end_y);

CREATE TABLE task_types (id BIGSERIAL PRIMARY KEY, name TEXT NOT NULL UNIQUE);

CREATE TABLE tasks (
  id BIGINT PRIMARY KEY,
  task_type BIGINT NOT NULL REFERENCES task_types(id),
  owner_id BIGINT NOT NULL REFERENCES users(id),
  parent_id BIGINT REFERENCES tasks(id) ON DELETE CASCADE,
  assigned_quorl_id BIGINT REFERENCES entities(id) ON DELETE SET NULL,
  state int8 NOT NULL,
  location_x int8 NOT NULL,
  location_y int8 NOT NULL,
  order_index int8 NOT NULL DEFAULT 0,
  data jsonb,
  revision int8 NOT NULL DEFAULT 1 CHECK (revision > 0),
  executor_unit_id int8,
  executor_unit_epoch int8 NOT NULL DEFAULT 0 CHECK (executor_unit_epoch >= 0),
  claimed_tool_id int8 NOT NULL DEFAULT 0,
  walk_failed boolean NOT NULL DEFAULT false
);
CREATE INDEX tasks_owner ON tasks (owner_id);
CREATE INDEX tasks_parent ON tasks (parent_id);
CREATE INDEX tasks_type ON tasks (task_type);

CREATE TABLE item_stacks (
  id BIGINT PRIMARY KEY,
  item_type BIGINT NOT NULL REFERENCES item_types(id),
  count int8 NOT NULL,
  state int8 NOT NULL,
  owner_id BIGINT NOT NULL DEFAULT 0,
  simulation_unit_id int8,
  revision int8 NOT NULL DEFAULT 1 CHECK (revision > 0),
  finance_sequence int8 NOT NULL DEFAULT 0 CHECK (finance_sequence >= 0)
);

CREATE TABLE item_slots (
  stack_id BIGINT PRIMARY KEY REFERENCES item_stacks(id) ON DELETE CASCADE,
  owner_kind int8 NOT NULL,
  owner_key int8 NOT NULL,
  x int8 NOT NULL,
  y int8 NOT NULL,
  slot_index int8 NOT NULL DEFAULT 0,
  state int8 NOT NULL
);
CREATE INDEX item_slots_owner ON item_slots (owner_kind, owner_key);
CREATE INDEX item_slots_xy ON item_slots (x, y);

CREATE TABLE world_clock (
  id int2 PRIMARY KEY CHECK (id = 1),
  elapsed_game_seconds float8 NOT NULL
);

CREATE TABLE player_contracts (
  id BIGINT PRIMARY KEY,
  liege_id BIGINT NOT NULL REFERENCES users(id),
  vassal_id BIGINT NOT NULL REFERENCES users(id),
  proposed_by BIGINT NOT NULL REFERENCES users(id),
  status int8 NOT NULL,
  supersedes_contract_id BIGINT NOT NULL DEFAULT 0,
  created timestamptz NOT NULL DEFAULT now(),
  updated timestamptz NOT NULL DEFAULT now(),
  proposed_game_day int8 NOT NULL DEFAULT 0,
  activated_game_day int8 NOT NULL DEFAULT 0,
  expires_game_day int8 NOT NULL DEFAULT 0,
  CHECK (liege_id <> vassal_id)
);

CREATE TABLE player_contract_terms (
  contract_id BIGINT NOT NULL REFERENCES player_contracts(id) ON DELETE CASCADE,
  term_index int8 NOT NULL,
  kind int8 NOT NULL,
  value_a int8 NOT NULL DEFAULT 0,
  value_b int8 NOT NULL DEFAULT 0,
  text text NOT NULL DEFAULT '',
  PRIMARY KEY (contract_id, term_index)
);
CREATE UNIQUE INDEX player_contracts_one_active_liege ON player_contracts (vassal_id) WHERE status = 2;
CREATE INDEX player_contracts_liege_status ON player_contracts (liege_id, status);
CREATE INDEX player_contracts_vassal_status ON player_contracts (vassal_id, status);
CREATE INDEX player_contracts_active_expiration ON player_contracts (expires_game_day)
  WHERE status = 2 AND expires_game_day > 0;
CREATE INDEX player_contract_terms_contract ON player_contract_terms (contract_id, term_index);

CREATE TABLE economy_state (
  id int2 PRIMARY KEY CHECK (id = 1),
  accounting_epoch float8 NOT NULL,
  open_day int8 NOT NULL,
  config_version int8 NOT NULL,
  first_day int8 NOT NULL,
  first_day_partial boolean NOT NULL
);
CREATE TABLE economy_base_prices (
  item_type int8 PRIMARY KEY REFERENCES item_types(id),
  price int8 NOT NULL CHECK (price > 0)
);
CREATE TABLE economic_production_events (
  id int8 PRIMARY KEY,
  producer_id int8 NOT NULL REFERENCES users(id),
  game_created float8 NOT NULL,
  game_day int8 NOT NULL,
  location_x int8 NOT NULL,
  location_y int8 NOT NULL,
  kind int8 NOT NULL,
  source_id int8 NOT NULL,
  created timestamptz NOT NULL DEFAULT now()
);
CREATE TABLE economic_production_lines (
  event_id int8 NOT NULL REFERENCES economic_production_events(id) ON DELETE CASCADE,
  line_index int8 NOT NULL,
  direction int8 NOT NULL,
  item_type int8 NOT NULL REFERENCES item_types(id),
  quantity int8 NOT NULL CHECK (quantity > 0),
  PRIMARY KEY (event_id, line_index)
);
CREATE TABLE daily_item_prices (
  game_day int8 NOT NULL,
  item_type int8 NOT NULL REFERENCES item_types(id),
  price int8 NOT NULL CHECK (price > 0),
  source int8 NOT NULL,
  eligible_volume int8 NOT NULL,
  quote_depth int8 NOT NULL,
  confidence int8 NOT NULL,
  PRIMARY KEY (game_day, item_type)
);
CREATE TABLE daily_economy (
  game_day int8 PRIMARY KEY,
  nominal_output int8 NOT NULL,
  nominal_inputs int8 NOT NULL,
  nominal_value_added int8 NOT NULL,
  real_output int8 NOT NULL,
  real_inputs int8 NOT NULL,
  real_value_added int8 NOT NULL,
  event_count int8 NOT NULL,
  gdp_valid boolean NOT NULL,
  partial boolean NOT NULL,
  world_wealth int8 NOT NULL,
  gold_supply int8 NOT NULL,
  wealth_valid boolean NOT NULL
);
CREATE TABLE daily_player_wealth (
  game_day int8 NOT NULL REFERENCES daily_economy(game_day),
  player_id int8 NOT NULL REFERENCES users(id),
  gold int8 NOT NULL,
  non_gold_value int8 NOT NULL,
  total int8 NOT NULL,
  valid boolean NOT NULL,
  PRIMARY KEY (game_day, player_id)
);
CREATE TABLE daily_player_wealth_items (
  game_day int8 NOT NULL,
  player_id int8 NOT NULL,
  item_type int8 NOT NULL REFERENCES item_types(id),
  quantity int8 NOT NULL,
  unit_price int8 NOT NULL,
  value int8 NOT NULL,
  price_source int8 NOT NULL,
  PRIMARY KEY (game_day, player_id, item_type),
  FOREIGN KEY (game_day, player_id) REFERENCES daily_player_wealth(game_day, player_id) ON DELETE CASCADE
);
CREATE INDEX economic_production_events_day ON economic_production_events (game_day);
CREATE INDEX economic_production_events_producer ON economic_production_events (producer_id);
CREATE INDEX economic_production_lines_item ON economic_production_lines (item_type);
CREATE INDEX daily_item_prices_item_day ON daily_item_prices (item_type, game_day);
CREATE INDEX daily_player_wealth_player_day ON daily_player_wealth (player_id, game_day);
CREATE INDEX daily_player_wealth_items_player_day ON daily_player_wealth_items (player_id, game_day);

CREATE TABLE player_loans (
  id BIGINT PRIMARY KEY,
  owner_id BIGINT NOT NULL REFERENCES users(id),
  principal int8 NOT NULL,
  interest_accrued int8 NOT NULL,
  interest_paid int8 NOT NULL,
  outstanding int8 NOT NULL,
  rate_bps int8 NOT NULL,
  origination_day int8 NOT NULL,
  horizon_days int8 NOT NULL,
  last_accrual_day int8 NOT NULL,
  status int8 NOT NULL,
  created timestamptz NOT NULL DEFAULT now(),
  updated timestamptz NOT NULL DEFAULT now(),
  installment int8 NOT NULL DEFAULT 0,
  revision int8 NOT NULL DEFAULT 1 CHECK (revision > 0)
);
CREATE INDEX player_loans_owner_status ON player_loans (owner_id, status);

CREATE TABLE player_blocks (
  blocker_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  blocked_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (blocker_id, blocked_id),
  CHECK (blocker_id <> blocked_id)
);
CREATE INDEX player_blocks_blocked_id ON player_blocks (blocked_id);

CREATE SEQUENCE game_node_id_prefix_seq MINVALUE 1 MAXVALUE 4095 NO CYCLE;
CREATE TABLE game_nodes (
  node_id text PRIMARY KEY,
  id_prefix int4 NOT NULL UNIQUE DEFAULT nextval('game_node_id_prefix_seq')
    CHECK (id_prefix BETWEEN 1 AND 4095),
  lease_token int8 NOT NULL DEFAULT 0 CHECK (lease_token >= 0),
  simulation_ready boolean NOT NULL DEFAULT false,
  lease_expires_at timestamptz NOT NULL DEFAULT now(),
  created_at timestamptz NOT NULL DEFAULT now(),
  last_seen timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE game_id_counters (
  node_id text PRIMARY KEY REFERENCES game_nodes(node_id),
  next_counter int8 NOT NULL DEFAULT 1 CHECK (next_counter BETWEEN 1 AND 1125899906842624)
);

CREATE TABLE world_topology (
  id int2 PRIMARY KEY CHECK (id = 1),
  min_x int8 NOT NULL,
  min_y int8 NOT NULL,
  size int8 NOT NULL CHECK (size > 0 AND (size & (size - 1)) = 0),
  topology_revision int8 NOT NULL CHECK (topology_revision > 0),
  structural_tick int8 NOT NULL DEFAULT -1 CHECK (structural_tick >= -1),
  CHECK (min_x <= 9223372036854775807 - size),
  CHECK (min_y <= 9223372036854775807 - size)
);
CREATE TABLE simulation_units (
  id int8 PRIMARY KEY,
  min_x int8 NOT NULL,
  min_y int8 NOT NULL,
  size int8 NOT NULL CHECK (size > 0 AND (size & (size - 1)) = 0),
  owner_node_id text REFERENCES game_nodes(node_id) ON DELETE SET NULL,
  authority_epoch int8 NOT NULL DEFAULT 1 CHECK (authority_epoch > 0),
  ready boolean NOT NULL DEFAULT false,
  tick_cost_us int8 NOT NULL DEFAULT 0 CHECK (tick_cost_us >= 0),
  CHECK (min_x <= 9223372036854775807 - size),
  CHECK (min_y <= 9223372036854775807 - size),
  CHECK (mod(min_x::numeric + 1, size::numeric) = 0),
  CHECK (mod(min_y::numeric + 1, size::numeric) = 0),
  UNIQUE (min_x, min_y, size)
);
CREATE INDEX simulation_units_owner ON simulation_units (owner_node_id);
CREATE INDEX simulation_units_bounds ON simulation_units (min_x, min_y, size);
CREATE TABLE chunk_navigation_summaries (
  chunk_x int8 NOT NULL,
  chunk_y int8 NOT NULL,
  simulation_unit_id int8 NOT NULL REFERENCES simulation_units(id) ON DELETE CASCADE,
  authority_epoch int8 NOT NULL CHECK (authority_epoch > 0),
  revision int8 NOT NULL CHECK (revision > 0),
  walkability_mask bytea NOT NULL CHECK (octet_length(walkability_mask) = 128),
  PRIMARY KEY (chunk_x, chunk_y)
);
CREATE INDEX chunk_navigation_summaries_unit ON chunk_navigation_summaries (simulation_unit_id);

ALTER TABLE entities ADD CONSTRAINT entities_simulation_unit_fk
  FOREIGN KEY (simulation_unit_id) REFERENCES simulation_units(id) ON DELETE SET NULL;
ALTER TABLE tasks ADD CONSTRAINT tasks_executor_unit_fk
  FOREIGN KEY (executor_unit_id) REFERENCES simulation_units(id) ON DELETE SET NULL;
ALTER TABLE item_stacks ADD CONSTRAINT item_stacks_simulation_unit_fk
  FOREIGN KEY (simulation_unit_id) REFERENCES simulation_units(id) ON DELETE SET NULL;

CREATE TABLE finance_operations (
  sequence BIGSERIAL PRIMARY KEY,
  owner_id BIGINT NOT NULL REFERENCES users(id),
  kind SMALLINT NOT NULL,
  request_id BIGINT NOT NULL,
  payload BYTEA NOT NULL,
  state SMALLINT NOT NULL,
  result SMALLINT NOT NULL,
  applied_amount BIGINT NOT NULL DEFAULT 0,
  created_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (owner_id, kind, request_id)
);

INSERT INTO world_topology (id, min_x, min_y, size, topology_revision) VALUES (1, -1, -1, 2, 1);
INSERT INTO world_clock (id, elapsed_game_seconds) VALUES (1, 21600.0);
INSERT INTO users (id, username, password, firstname, lastname, email)
  VALUES (0, 'gaia', '', 'Gaia', 'World', 'gaia@world.invalid');
)SQL";

// Version 2: daily loan service operations that an earlier write path left unapplied.
constexpr std::string_view MIGRATION_2 = R"SQL(
UPDATE finance_operations SET state = 1 WHERE state = 0 AND kind = 3;
)SQL";

// Version 3: user rows inserted without an id are numbered below 2^50, after the existing ones.
constexpr std::string_view MIGRATION_3 = R"SQL(
ALTER TABLE users ALTER COLUMN id ADD GENERATED BY DEFAULT AS IDENTITY
  (START WITH 2 MAXVALUE 1125899906842623 NO CYCLE);
SELECT setval(pg_get_serial_sequence('users', 'id'),
              GREATEST(1, (SELECT COALESCE(max(id), 1) FROM users WHERE id < 1125899906842624)));
)SQL";

// Version 4: a player's stacks of one kind found by index: each finance operation reads the
// borrower's gold, and the day's service does so for every player.
constexpr std::string_view MIGRATION_4 = R"SQL(
CREATE INDEX item_stacks_owner_type ON item_stacks (owner_id, item_type);
)SQL";

// Version 5: the creatures whose run state waits in the store, found by index: the lease
// renewal asks for them every 2 s, and a scan would grow with the whole creature table.
constexpr std::string_view MIGRATION_5 = R"SQL(
CREATE INDEX entities_pending_execution ON entities (simulation_unit_id)
  WHERE NOT deleted AND octet_length(execution_state) > 0;
)SQL";

// Array order is run order, and versions 2 to 5 alter or fill tables that version 1 creates. On a
// new database, version 2 finds no rows to update, and version 3 finds only user 0, so GREATEST
// turns the maximum 0 into 1, the lowest value the sequence accepts, and the next generated id is
// 2. A new entry also needs its number in the version list of BASELINE_QUERY in the runner, or the
// database would be refused at the next start after applying it.
constexpr Migration MIGRATIONS[] = {
    {1, MIGRATION_1},
    {2, MIGRATION_2},
    {3, MIGRATION_3},
    {4, MIGRATION_4},
    {5, MIGRATION_5},
};

}  // namespace

// The span points at the constant array and takes its length from it, so it stays valid for the
// life of the program and nothing is copied. The runner compares version numbers only, not texts:
// editing a migration that a database has already recorded changes nothing there, while new
// databases get the edited text. A schema change for existing databases therefore has to be a new
// version.
std::span<const Migration> database_migrations() { return MIGRATIONS; }
