#!/usr/bin/env python3
"""The generator's command tables and partial records: what it refuses, and the shape of what it emits."""

import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "generated"))

from records_emit import emit_codec, emit_dispatch, emit_header, emit_packets, emit_send, emit_source  # noqa: E402
from records_model import SchemaError, load  # noqa: E402

PAYLOADS = """
external record vec2l "engine/math.h" {
  x: s64
  y: s64
}
record Call {
  command: Order
}
record Answer {
  ok: bool
}
record MoveOrder {
  pos: vec2l
  id: u64
}
record TradeOrder {
  shop_pos: vec2l
  shop_id: u64
}
record ListOrder {
  items: u64[4]
}
"""

HEAD = "commands order: OrderType Order (Call) -> Answer {\n"


def load_text(rows, payloads=PAYLOADS):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "orders.records")
        with open(path, "w", encoding="utf-8") as f:
            f.write(payloads + HEAD + rows + "}\n")
        return load([path])


class Refusals(unittest.TestCase):
    CASES = [
        ("unknown payload", "1 MOVE move: Nothing => run_move\n", "names unknown payload record 'Nothing'"),
        ("unknown target member", "1 MOVE move: MoveOrder [tile(place)] => run_move\n", "MoveOrder has no member 'place'"),
        ("unknown exchange member", "1 TRADE trade: TradeOrder [exchange(shop_pos, exchange_id)] => run\n",
         "TradeOrder has no member 'exchange_id'"),
        ("duplicate wire number", "1 MOVE move: MoveOrder => run_move\n1 STOP stop: MoveOrder => run_stop\n",
         "wire number 1 is taken by MOVE"),
        ("gap in the wire numbers", "1 MOVE move: MoveOrder => run_move\n3 STOP stop: MoveOrder => run_stop\n",
         "without gaps (missing [2])"),
        ("wire number 0", "0 MOVE move: MoveOrder => run_move\n", "outside 1..255"),
        ("duplicate member", "1 MOVE move: MoveOrder => run_move\n2 STOP move: MoveOrder => run_stop\n",
         "member 'move' is taken by MOVE"),
        ("duplicate name", "1 MOVE move: MoveOrder => run_move\n2 MOVE stop: MoveOrder => run_stop\n",
         "command MOVE is declared twice"),
        ("unknown flag", "1 MOVE move: MoveOrder [urgent] => run_move\n", "unknown command flag 'urgent'"),
        ("target with too few members", "1 MOVE move: MoveOrder [area(pos)] => run_move\n", "'area' names 2 payload member(s)"),
        ("row without executor", "1 MOVE move: MoveOrder\n", "expected 'NUMBER NAME member: Payload [flags] => executor'"),
    ]

    def test_each_bad_table_is_refused_with_its_reason(self):
        for name, rows, message in self.CASES:
            with self.subTest(name):
                with self.assertRaises(SchemaError) as raised:
                    load_text(rows)
                self.assertIn(message, str(raised.exception))

    def test_a_payload_the_constructor_cannot_take_needs_a_hand_constructor(self):
        model = load_text("1 LIST list: ListOrder => run_list\n")
        with self.assertRaises(SchemaError) as raised:
            emit_header(model)
        self.assertIn("[own_constructor]", str(raised.exception))
        emit_header(load_text("1 LIST list: ListOrder [own_constructor] => run_list\n"))


class Emitted(unittest.TestCase):
    ROWS = ("1 MOVE move: MoveOrder [tile(pos), control] => run_move\n"
            "2 TRADE trade: TradeOrder [exchange(shop_pos, shop_id)] => run_trade\n"
            "3 RETRADE retrade: TradeOrder [exchange(shop_pos, shop_id)] => run_trade\n")

    def test_the_record_is_the_type_then_every_payload_in_row_order(self):
        model = load_text(self.ROWS)
        order = model.types["Order"]
        self.assertEqual([m.name for m in order.members], ["type", "move", "trade", "retrade"])
        self.assertEqual(model.types["OrderType"].values, [("NONE", 0), ("MOVE", 1), ("TRADE", 2), ("RETRADE", 3)])

    def test_the_dispatch_table_is_as_long_as_the_enumeration_and_declares_each_executor_once(self):
        model = load_text(self.ROWS)
        table = model.command_tables[0]
        text = emit_dispatch(table)
        self.assertIn("order_executors[ORDER_TYPE_COUNT]", text)
        self.assertIn("constexpr s32 ORDER_TYPE_COUNT = 4;", emit_header(model))
        self.assertEqual(text.count("Answer run_trade(const Call& command);"), 1)
        body = text[text.index("order_executors["):]
        self.assertEqual([line.split(",")[0].strip() for line in body.splitlines()[1:5]],
                         ["nullptr", "run_move", "run_trade", "run_trade"])

    def test_predicates_and_lookups_name_only_their_rows(self):
        model = load_text(self.ROWS)
        header, source = emit_header(model), emit_source(model)
        control = header[header.index("order_requires_control_node"):]
        control = control[:control.index("}\n}")]
        self.assertIn("OrderType::MOVE", control)
        self.assertNotIn("OrderType::TRADE", control)
        lookup = source[source.index("order_exchange_target(const Order& command)"):]
        lookup = lookup[:lookup.index("default:")]
        self.assertIn("{command.trade.shop_pos, command.trade.shop_id}", lookup)
        self.assertIn("{command.retrade.shop_pos, command.retrade.shop_id}", lookup)
        self.assertNotIn("command.move", lookup)


CALL_TYPES = """
enum PACKET: u8 {
  NONE = 0, HELLO = 1, CALL = 2, EVENT = 3
}
enum STATE: u8 {
  NONE = 0, NEW = 1, READY = 2
}
enum REFUSAL: u8 {
  STATE = 0, NOT_YET = 1
}
"""


def load_calls(text):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "calls.records")
        with open(path, "w", encoding="utf-8") as f:
            f.write(CALL_TYPES + PAYLOADS[:PAYLOADS.index("record Call")] + text)
        return load([path])


class Calls(unittest.TestCase):
    HEAD = "calls call: CALL_ID in PACKET.CALL (Caller) as rpc {\n"

    def test_each_bad_call_table_is_refused_with_its_reason(self):
        cases = [
            ("gap in the ids", self.HEAD + "1 PING\n3 PONG\n}\n", "without gaps (missing [2])"),
            ("duplicate id", self.HEAD + "1 PING\n1 PONG\n}\n", "call id 1 is taken by PING"),
            ("unknown argument type", self.HEAD + "1 PING when: Moment\n}\n", "unknown type 'Moment'"),
            ("unknown packet type", self.HEAD.replace("PACKET.CALL", "PACKET.SHOUT") + "1 PING\n}\n",
             "'PACKET.SHOUT' is not a declared enumerator"),
            ("clashing forms", self.HEAD + "1 PING\n}\n" + self.HEAD.replace("call:", "event:").replace(
                "CALL_ID", "EVENT_ID").replace("PACKET.CALL", "PACKET.EVENT") + "1 PING\n}\n", "clash with"),
            ("unknown state", "packets session: PACKET STATE REFUSAL (Peer) {\n HELLO [SLEEPING] => hello\n}\n",
             "'SLEEPING' is not a value of STATE"),
            ("unknown refusal", "packets session: PACKET STATE REFUSAL (Peer) {\n HELLO [NEW] refuse(NO) => hello\n}\n",
             "'NO' is not a value of REFUSAL"),
            ("a gated row without states", "packets session: PACKET STATE REFUSAL (Peer) {\n HELLO => hello\n}\n",
             "HELLO names no states"),
            ("states in an ungated table", "packets client: PACKET (Peer) {\n HELLO [NEW] => hello\n}\n",
             "the table has no state enumeration"),
        ]
        for name, text, message in cases:
            with self.subTest(name):
                with self.assertRaises(SchemaError) as raised:
                    model = load_calls(text)
                    emit_header(model)
                self.assertIn(message, str(raised.exception))

    def test_arguments_become_a_record_and_the_forms_write_them_in_order(self):
        model = load_calls(self.HEAD + "1 PING\n2 MOVE_TO pos: vec2l, label: string, ids: [..]u64\n}\n")
        args = model.types["CallMoveToArgs"]
        self.assertEqual([m.name for m in args.members], ["pos", "label", "ids"])
        self.assertEqual(model.types["CALL_ID"].values, [("NONE", 0), ("PING", 1), ("MOVE_TO", 2)])
        self.assertEqual(model.types["CALL_ID"].underlying, "u16")
        header, codec = emit_header(model), emit_codec(model)
        self.assertIn("Packet pack_rpc_move_to(vec2l pos, const String& label, const Array<u64>& ids);", header)
        self.assertIn("void (*ping)(const Caller& context) = nullptr;", header)
        self.assertNotIn("Array<CallMoveToArgs>", header)  # call arguments never travel in arrays
        body = codec[codec.index("Packet pack_rpc_move_to("):]
        body = body[:body.index("return packet;")]
        self.assertEqual([line.strip() for line in body.splitlines()[2:] if line.strip()],
                         ["init_packet_to_write(packet, 35 + wire_extent(label.count) + wire_extent(ids.count) * 8);",
                          "packet_write(packet, PACKET::CALL);", "packet_write(packet, CALL_ID::MOVE_TO);",
                          "pw_plain(packet, pos);", "packet_write(packet, label);", "packet_write(packet, ids);"])
        send = emit_send(model.call_tables[0])
        self.assertIn("inline void send_rpc_move_to(Socket_Peer* peer, vec2l pos, const String& label, "
                      "const Array<u64>& ids) { call_send_packet(peer, pack_rpc_move_to(pos, label, ids)); }", send)
        self.assertNotIn("_to_chunk", send)  # only a table that asks for the chunk audience gets it

    def test_a_chunk_audience_adds_its_hook_and_a_form_per_call(self):
        model = load_calls(self.HEAD.replace("as rpc", "as rpc with chunk audience") +
                           "1 PING\n2 MOVE_TO pos: vec2l, label: string\n3 WATCH chunk: vec2l\n}\n")
        send = emit_send(model.call_tables[0])
        self.assertIn("void call_send_packet_to_chunk(vec2l key, const Packet& packet);", send)
        self.assertIn("inline void send_rpc_ping_to_chunk(vec2l chunk) { call_send_packet_to_chunk(chunk, pack_rpc_ping()); }",
                      send)
        self.assertIn("inline void send_rpc_move_to_to_chunk(vec2l chunk, vec2l pos, const String& label) "
                      "{ call_send_packet_to_chunk(chunk, pack_rpc_move_to(pos, label)); }", send)
        # The chunk's parameter never takes an argument's name.
        self.assertIn("inline void send_rpc_watch_to_chunk(vec2l target_chunk, vec2l chunk) "
                      "{ call_send_packet_to_chunk(target_chunk, pack_rpc_watch(chunk)); }", send)
        with self.assertRaises(SchemaError) as raised:
            load_calls(self.HEAD.replace("as rpc", "as rpc with crowd audience") + "1 PING\n}\n")
        self.assertIn("[with chunk audience]", str(raised.exception))

    def test_fixed_images_travel_whole_at_their_exact_size(self):
        # A fixed array of plain elements is one copy of every element; a one-byte enumeration, a
        # bool and a plain record of odd size add their own widths and nothing else. A message of
        # plain arguments only is claimed once and each piece copied to its constant offset.
        model = load_calls("record Slot {\n  kind: u64\n  text: u8[24]\n}\n"
                           "record Week {\n  version: u8\n  days: STATE[7]\n}\n" + self.HEAD +
                           "1 MAP key: vec2l, mask: u8[128]\n"
                           "2 TERMS ok: bool, state: STATE, slots: Slot[16], week: Week, tail: u64\n"
                           "3 LABELLED label: string, mask: u8[4]\n}\n")
        header, codec = emit_header(model), emit_codec(model)
        self.assertIn("Packet pack_rpc_map(vec2l key, const u8 (&mask)[128]);", header)
        self.assertIn("Packet pack_rpc_terms(bool ok, STATE state, const Slot (&slots)[16], const Week& week, u64 tail);",
                      header)

        def lines(name):
            body = codec[codec.index(f"Packet pack_rpc_{name}("):]
            body = body[:body.index("return packet;")]
            return [line.strip() for line in body.splitlines()[2:] if line.strip()]

        self.assertEqual(lines("map"), ["init_packet_to_write(packet, 147);", "u8* out = pw_claim(packet, 147);",
                                        "out[0] = u8(PACKET::CALL);", "const u16 call_id = u16(CALL_ID::MAP);",
                                        "std::memcpy(out + 1, &call_id, 2);",
                                        "std::memcpy(out + 3, &key, 16);", "std::memcpy(out + 19, mask, 128);"])
        self.assertEqual(lines("terms")[-5:], ["std::memcpy(out + 3, &ok, 1);", "std::memcpy(out + 4, &state, 1);",
                                               "std::memcpy(out + 5, slots, 512);", "std::memcpy(out + 517, &week, 8);",
                                               "std::memcpy(out + 525, &tail, 8);"])
        self.assertEqual(lines("terms")[0], f"init_packet_to_write(packet, {3 + 1 + 1 + 16 * 32 + 8 + 8});")
        # Beside a string the array is still one copy, after the string's bytes.
        self.assertEqual(lines("labelled")[-2:], ["packet_write(packet, label);", "pw_bytes(packet, mask, sizeof(mask));"])
        # Elements that are not one plain image (a string each) cannot be copied whole.
        with self.assertRaises(SchemaError) as raised:
            emit_header(load_calls(self.HEAD + "1 NAMES names: string[2]\n}\n"))
        self.assertIn("argument 'names' of NAMES cannot be a call argument", str(raised.exception))

    def test_a_target_record_gets_sends_that_report_success(self):
        model = load_calls(self.HEAD.replace("as rpc", "as rpc to Station") + "1 PING\n2 MOVE_TO pos: vec2l\n}\n")
        send = emit_send(model.call_tables[0])
        self.assertIn("struct Station;", send)
        self.assertIn("bool call_send_packet(Station* node, const Packet& packet);", send)
        self.assertIn("void call_broadcast_packet(const Packet& packet);", send)
        self.assertIn("inline bool send_rpc_ping(Station* node) { return call_send_packet(node, pack_rpc_ping()); }", send)
        self.assertIn("inline bool send_rpc_move_to(Station* node, vec2l pos) "
                      "{ return call_send_packet(node, pack_rpc_move_to(pos)); }", send)
        self.assertIn("inline void broadcast_rpc_move_to(vec2l pos) { call_broadcast_packet(pack_rpc_move_to(pos)); }", send)
        self.assertNotIn("Socket_Peer", send)

    def test_packet_rows_sit_at_their_type_byte_with_their_states(self):
        model = load_calls("packets session: PACKET STATE REFUSAL (Peer) {\n"
                           " HELLO [NEW, READY] => hello\n CALL [READY] refuse(NOT_YET) => call\n}\n")
        text = emit_packets(model.packet_tables[0])
        rows = text[text.index("session_rows[256]"):].splitlines()[1:257]
        self.assertEqual(len(rows), 256)
        self.assertEqual(rows[0].strip(), "{},")
        self.assertTrue(rows[1].strip().startswith("{hello, 0x6u, {}},"))
        self.assertTrue(rows[2].strip().startswith("{call, 0x4u, REFUSAL::NOT_YET},"))
        self.assertEqual(rows[3].strip(), "{},")

    def test_a_table_without_states_holds_only_the_handlers(self):
        model = load_calls("packets client: PACKET (Link) {\n HELLO => greet\n CALL => answer\n}\n")
        text = emit_packets(model.packet_tables[0])
        self.assertIn("struct Client_Row {\n  Client_Handler handler = nullptr;\n};", text)
        self.assertNotIn("client_allowed", text)
        rows = text[text.index("client_rows[256]"):].splitlines()[1:257]
        self.assertEqual([r.strip() for r in rows[:4]], ["{},", "{greet},  // 1 HELLO", "{answer},  // 2 CALL", "{},"])


def load_layout(text, layout):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "layouts.records")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return load([path], layout)


class ProgramLayouts(unittest.TestCase):
    RECORD = """
record Picture {
  cell: u32
}
record Thing {
  id: u64
  plan: u32  [ServerOnly]
  count: u16
  picture: Picture  [ClientOnly]
  shown: bool  [ClientOnly]
  picture.cell = 7
}
"""

    def members(self, layout):
        model = load_layout(self.RECORD, layout)
        return [(m.name, m.offset) for m in model.types["Thing"].members]

    def test_each_program_keeps_its_own_members_and_lays_the_rest_out_again(self):
        self.assertEqual(self.members("server"), [("id", 0), ("plan", 8), ("count", 12)])
        self.assertEqual(self.members("client"), [("id", 0), ("count", 8), ("picture", 12), ("shown", 16)])

    def test_the_wire_is_the_same_in_both(self):
        server = emit_codec(load_layout(self.RECORD, "server"))
        client = emit_codec(load_layout(self.RECORD, "client"))
        for text in (server, client):
            self.assertNotIn("plan", text)
            self.assertNotIn("picture", text)
            self.assertNotIn("shown", text)

    def test_a_member_of_one_program_that_would_travel_is_refused(self):
        cases = [
            ("record T {\n  a: u32  [ClientOnly, Networking]\n}\n", "cannot travel"),
            ("record T {\n  a: u32  [ClientOnly, ServerOnly]\n}\n", "both ClientOnly and ServerOnly"),
            ("record B {\n  x: u8\n}\nrecord T {\n  base b: B  [ServerOnly]\n}\n", "cannot travel or be a base"),
        ]
        for text, reason in cases:
            for layout in ("server", "client"):
                with self.subTest(reason=reason, layout=layout):
                    with self.assertRaises(SchemaError) as caught:
                        load_layout(text, layout)
                    self.assertIn(reason, str(caught.exception))


PARTIAL = """
external record vec2l "engine/math.h" {
  x: s64
  y: s64
}
external record Settings "engine/settings.h" [Partial] {
  scale: f32
  origin: vec2l
}
"""


def load_records(text):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "partial.records")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return load([path])


class PartialRecords(unittest.TestCase):
    def test_a_partial_record_takes_its_size_and_offsets_from_the_compiler(self):
        source = emit_source(load_records(PARTIAL))
        body = source[source.index("members_Settings[]"):]
        body = body[:body.index("\n\n")]
        self.assertIn('{"scale", &type_info_f32, offsetof(Settings, scale)', body)
        self.assertIn('{"origin", &type_info_vec2l, offsetof(Settings, origin)', body)
        self.assertIn(".size = sizeof(Settings), .alignment = alignof(Settings)", body)
        self.assertIn(".plain = false", body)
        # The members it leaves out would break a layout check, so none is emitted.
        self.assertNotIn('"layout of Settings"', source)
        self.assertIn('"layout of vec2l"', source)

    def test_a_partial_record_is_only_described_never_laid_out(self):
        cases = [
            ("an emitted record", "record Settings [Partial] {\n  scale: f32\n}\n",
             "only an external record may describe part of its members"),
            ("a member", PARTIAL + "record Holder {\n  settings: Settings\n}\n",
             "the partial record Settings cannot be a member (of Holder)"),
            ("an array element", PARTIAL + "record Holder {\n  settings: Settings[2]\n}\n",
             "the partial record Settings cannot be a member (of Holder)"),
        ]
        for name, text, reason in cases:
            with self.subTest(name):
                with self.assertRaises(SchemaError) as caught:
                    load_records(text)
                self.assertIn(reason, str(caught.exception))


if __name__ == "__main__":
    unittest.main()
