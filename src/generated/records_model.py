"""The record model: schema parsing (*.records files), name resolution and the C++ layout.

Emitters (records_emit.py) work only from this model, so a new output (JSON codec, row
injectors, call tables) is one more emitter over the same declarations.
"""

import re

PRIMITIVES = {
    # name: (size, signed, kind)
    "u8": (1, False, "INTEGER"), "u16": (2, False, "INTEGER"), "u32": (4, False, "INTEGER"),
    "u64": (8, False, "INTEGER"), "s8": (1, True, "INTEGER"), "s16": (2, True, "INTEGER"),
    "s32": (4, True, "INTEGER"), "s64": (8, True, "INTEGER"), "f32": (4, True, "FLOAT"),
    "f64": (8, True, "FLOAT"), "bool": (1, False, "BOOL"),
}
NOTES = ("Networking", "NoNetworking", "Json", "JsonIgnore", "Editor", "DbTypeName", "ClientOnly", "ServerOnly",
         "Partial")
# The program a run of the generator lays records out for: a member noted ClientOnly exists only in
# the client's layout, one noted ServerOnly only in the server's. Neither travels, so the wire image
# of every record is the same in both programs.
LAYOUTS = ("server", "client")
_PROGRAM_NOTE = {"server": "ClientOnly", "client": "ServerOnly"}
POINTER_SIZE = 8
STRING_SIZE = 16        # String {s64 count; u8* data}
ARRAY_SIZE = 56         # Array<T> {T* data; s64 count; s64 allocated; Allocator (4 pointers)}


class SchemaError(Exception):
    pass


class Type:
    """One type of the model. kind: PRIMITIVE, ENUM, DISTINCT, RECORD, STRING, FIXED_ARRAY,
    DYNAMIC_ARRAY, POINTER, KIND."""

    def __init__(self, kind, name, **kw):
        self.kind = kind
        self.name = name
        self.element = None      # arrays, pointer target name, distinct/enum underlying
        self.length = 0
        self.family = None       # KIND: the Family
        self.size = 0
        self.align = 1
        self.notes = []
        self.where = ""
        self.plain = False
        self.__dict__.update(kw)

    def __repr__(self):
        return f"Type({self.kind} {self.name})"


class Member:
    def __init__(self, name, type_text, default, notes, where):
        self.name = name
        self.type_text = type_text
        self.type = None
        self.default = default
        self.notes = notes
        self.where = where
        self.offset = 0
        self.is_base = False


class Record(Type):
    def __init__(self, name, notes, where, external_header=None):
        super().__init__("RECORD", name, notes=notes, where=where)
        self.members = []
        self.overrides = []          # (path list, value text, where)
        self.external_header = external_header
        self.base = None             # Member embedding the base record
        self.other_program_members = set()  # declared for the other program's layout only
        self.plain = False


class Enum(Type):
    def __init__(self, name, underlying, bit_set, values, where):
        super().__init__("ENUM", name, where=where)
        self.underlying = underlying
        self.bit_set = bit_set
        self.values = values         # [(name, int)]


class Family:
    def __init__(self, enum_name, prefix, kinds, name_lookup, where):
        self.enum_name = enum_name
        self.prefix = prefix
        self.kind_names = kinds
        self.kinds = []
        self.name_lookup = name_lookup
        self.where = where


# Row flags of a command table: each names a predicate `<prefix>_<predicate>(type)`.
COMMAND_FLAGS = {
    "control": "requires_control_node",       # runs only on the control node
    "contract": "is_player_contract_action",
    "exchange": "is_exchange_action",          # also names the exchange: exchange(pos, id)
    "area": "is_area_action",                  # also names the corners: area(start, end)
    "creature": "is_located_by_creature",      # also names the creature: creature(id)
}
# Flags that name payload members, with how many they take; `tile(pos)` names only a tile.
COMMAND_TARGETS = {"exchange": 2, "area": 2, "creature": 1, "tile": 1}
# Marks a row whose constructor is written by hand (a payload the constructor reshapes).
COMMAND_OWN_CONSTRUCTOR = "own_constructor"


class CommandRow:
    def __init__(self, number, name, member, payload, flags, targets, own_constructor, executor, where):
        self.number = number
        self.name = name
        self.member = member
        self.payload_name = payload
        self.payload = None
        self.flags = flags           # set of COMMAND_FLAGS keys
        self.targets = targets       # {target kind: [member names]}
        self.own_constructor = own_constructor
        self.executor = executor
        self.where = where


class CommandTable:
    """A table of commands: the enumeration, the record with one payload member per row, and the
    rows' flags, target members and executors."""

    def __init__(self, prefix, enum_name, record_name, argument, result, where):
        self.prefix = prefix
        self.enum_name = enum_name
        self.record_name = record_name
        self.argument = argument
        self.result = result
        self.rows = []
        self.where = where


class Model:
    def __init__(self):
        self.types = {}
        self.order = []              # declared types in declaration order
        self.families = {}
        self.includes = []
        self.opaque = []
        self.composites = {}         # derived types by spelling
        self.arrays = []             # (spelling, where): counted arrays that only messages carry
        self.command_tables = []
        self.call_tables = []
        self.packet_tables = []

    def declare(self, t):
        if t.name in self.types or t.name in PRIMITIVES or t.name in ("string", "kind"):
            raise SchemaError(f"{t.where}: '{t.name}' is declared twice")
        self.types[t.name] = t
        self.order.append(t)

    def records(self):
        return [t for t in self.order if t.kind == "RECORD"]

    def enums(self):
        return [t for t in self.order if t.kind == "ENUM"]


# ---------------------------------------------------------------------------------------------
# Parsing

def _strip_comment(line):
    out, quoted = [], False
    for ch in line:
        if ch == '"':
            quoted = not quoted
        if ch == "#" and not quoted:
            break
        out.append(ch)
    return "".join(out).rstrip()


def _split_notes(text, where):
    m = re.search(r"\[([A-Za-z][\w ,]*)\]\s*$", text)
    if not m:
        return text.strip(), []
    notes = [n.strip() for n in m.group(1).split(",") if n.strip()]
    for n in notes:
        if n not in NOTES:
            raise SchemaError(f"{where}: unknown note '{n}' (known: {', '.join(NOTES)})")
    return text[:m.start()].strip(), notes


def _parse_int(text, where):
    try:
        return int(text, 0)
    except ValueError:
        raise SchemaError(f"{where}: '{text}' is not an integer")


def parse_file(model, path):
    with open(path, encoding="utf-8") as f:
        lines = [_strip_comment(l) for l in f.read().split("\n")]
    i = 0
    while i < len(lines):
        line = lines[i].strip()
        where = f"{path}:{i + 1}"
        i += 1
        if not line:
            continue
        if "{" in line:
            body, depth = [], line.count("{") - line.count("}")
            head, _, rest = line.partition("{")
            if depth == 0:  # one-line block
                body.append((rest[:rest.rfind("}")], where))
            else:
                if rest.strip():
                    body.append((rest, where))
                while depth > 0:
                    if i >= len(lines):
                        raise SchemaError(f"{where}: block is not closed")
                    text = lines[i]
                    depth += text.count("{") - text.count("}")
                    if depth <= 0:
                        text = text[:text.rfind("}")]
                    body.append((text, f"{path}:{i + 1}"))
                    i += 1
            _parse_block(model, head.strip(), body, where)
            continue
        words = line.split()
        if words[0] == "include":
            model.includes.append(line.split(None, 1)[1].strip().strip('"'))
        elif words[0] == "opaque":
            model.opaque.append(words[1])
        elif words[0] == "id":
            m = re.match(r"id\s+(\w+)\s*:\s*(\w+)\s*$", line)
            if not m:
                raise SchemaError(f"{where}: expected 'id NAME: TYPE'")
            model.declare(Type("DISTINCT", m.group(1), element=m.group(2), where=where))
        elif words[0] == "array":
            m = re.match(r"array\s+(\[\.\.\]\w+)\s*$", line)
            if not m:
                raise SchemaError(f"{where}: expected 'array [..]TYPE'")
            model.arrays.append((m.group(1), where))
        else:
            raise SchemaError(f"{where}: unexpected '{line}'")


def _entries(body):
    for text, where in body:
        for part in text.split(","):
            part = part.strip()
            if part:
                yield part, where


def _parse_block(model, head, body, where):
    words = head.split()
    if words[0] in ("enum", "flags"):
        m = re.match(r"(enum|flags)\s+(\w+)\s*:\s*(\w+)$", head)
        if not m or m.group(3) not in PRIMITIVES:
            raise SchemaError(f"{where}: expected '{words[0]} NAME: INTEGER_TYPE {{'")
        values, next_value = [], 0
        for text, w in _entries(body):
            mm = re.match(r"(\w+)(?:\s*=\s*(\S+))?$", text)
            if not mm:
                raise SchemaError(f"{w}: expected 'NAME = VALUE'")
            value = _parse_int(mm.group(2), w) if mm.group(2) else next_value
            values.append((mm.group(1), value))
            next_value = value + 1
        model.declare(Enum(m.group(2), m.group(3), m.group(1) == "flags", values, where))
    elif words[0] == "kinds":
        m = re.match(r"kinds\s+(\w+)\s+(\w+)(\s+name_lookup)?$", head)
        if not m:
            raise SchemaError(f"{where}: expected 'kinds ENUM prefix [name_lookup] {{'")
        kinds = [w for text, _ in body for w in text.replace(",", " ").split()]
        if m.group(1) in model.families:
            raise SchemaError(f"{where}: family {m.group(1)} is declared twice")
        model.families[m.group(1)] = Family(m.group(1), m.group(2), kinds, bool(m.group(3)), where)
    elif words[0] == "commands":
        _parse_commands(model, head, body, where)
    elif words[0] == "calls":
        _parse_calls(model, head, body, where)
    elif words[0] == "packets":
        _parse_packets(model, head, body, where)
    elif words[0] in ("record", "external"):
        m = re.match(r'(?:record|external\s+record)\s+(\w+)(?:\s+"([^"]+)")?\s*(.*)$', head)
        if not m:
            raise SchemaError(f"{where}: expected 'record NAME [notes] {{'")
        _, notes = _split_notes(m.group(3) or "", where)
        record = Record(m.group(1), notes, where, external_header=m.group(2) if words[0] == "external" else None)
        if words[0] == "external" and not m.group(2):
            raise SchemaError(f"{where}: an external record names its header")
        if "Partial" in notes and words[0] != "external":
            raise SchemaError(f"{where}: only an external record may describe part of its members")
        for text, w in body:
            text = text.strip()
            if not text:
                continue
            _parse_member(record, text, w)
        model.declare(record)
    else:
        raise SchemaError(f"{where}: unknown block '{words[0]}'")


def _split_top_level(text):
    parts, depth, current = [], 0, []
    for ch in text:
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append("".join(current))
            current = []
        else:
            current.append(ch)
    parts.append("".join(current))
    return [p.strip() for p in parts if p.strip()]


def _parse_command_flags(text, where):
    flags, targets, own = set(), {}, False
    for part in _split_top_level(text or ""):
        m = re.match(r"(\w+)(?:\(([^()]*)\))?$", part)
        if not m:
            raise SchemaError(f"{where}: expected 'flag' or 'flag(member, ...)', not '{part}'")
        word, args = m.group(1), m.group(2)
        if word == COMMAND_OWN_CONSTRUCTOR and args is None:
            own = True
            continue
        if word not in COMMAND_FLAGS and word not in COMMAND_TARGETS:
            known = ", ".join(sorted(set(COMMAND_FLAGS) | set(COMMAND_TARGETS) | {COMMAND_OWN_CONSTRUCTOR}))
            raise SchemaError(f"{where}: unknown command flag '{word}' (known: {known})")
        if word in COMMAND_FLAGS:
            flags.add(word)
        if word in COMMAND_TARGETS:
            members = [a.strip() for a in (args or "").split(",") if a.strip()]
            if len(members) != COMMAND_TARGETS[word]:
                raise SchemaError(f"{where}: '{word}' names {COMMAND_TARGETS[word]} payload member(s)")
            targets[word] = members
        elif args is not None:
            raise SchemaError(f"{where}: '{word}' names no members")
    return flags, targets, own


def _parse_commands(model, head, body, where):
    m = re.match(r"commands\s+(\w+)\s*:\s*(\w+)\s+(\w+)\s*\(\s*(\w+)\s*\)\s*->\s*(\w+)$", head)
    if not m:
        raise SchemaError(f"{where}: expected 'commands prefix: ENUM RECORD (ARGUMENT) -> RESULT {{'")
    table = CommandTable(*m.groups(), where)
    for text, w in body:
        text = text.strip()
        if not text:
            continue
        r = re.match(r"(\d+)\s+(\w+)\s+(\w+)\s*:\s*(\w+)\s*(?:\[(.*)\])?\s*=>\s*(\w+)$", text)
        if not r:
            raise SchemaError(f"{w}: expected 'NUMBER NAME member: Payload [flags] => executor'")
        flags, targets, own = _parse_command_flags(r.group(5), w)
        row = CommandRow(int(r.group(1)), r.group(2), r.group(3), r.group(4), flags, targets, own, r.group(6), w)
        for other in table.rows:
            if other.number == row.number:
                raise SchemaError(f"{w}: wire number {row.number} is taken by {other.name}")
            if other.name == row.name:
                raise SchemaError(f"{w}: command {row.name} is declared twice")
            if other.member == row.member:
                raise SchemaError(f"{w}: member '{row.member}' is taken by {other.name}")
        if row.number < 1 or row.number > 255:
            raise SchemaError(f"{w}: wire number {row.number} is outside 1..255 (0 is NONE)")
        if row.name == "NONE":
            raise SchemaError(f"{w}: NONE is the enumeration's no-command value")
        table.rows.append(row)
    numbers = sorted(row.number for row in table.rows)
    if numbers != list(range(1, len(numbers) + 1)):
        missing = sorted(set(range(1, max(numbers, default=0) + 1)) - set(numbers))
        raise SchemaError(f"{where}: wire numbers must run 1..{len(numbers)} without gaps (missing {missing})")
    # The enumeration and the record: the type byte, then every payload in row order.
    values = [("NONE", 0)] + [(row.name, row.number) for row in sorted(table.rows, key=lambda x: x.number)]
    model.declare(Enum(table.enum_name, "u8", False, values, where))
    record = Record(table.record_name, [], where)
    record.members.append(Member("type", table.enum_name, "NONE", [], where))
    for row in table.rows:
        record.members.append(Member(row.member, row.payload_name, None, [], row.where))
    model.declare(record)
    model.command_tables.append(table)


class CallRow:
    def __init__(self, number, name, args_record, where):
        self.number = number
        self.name = name
        self.lower = name.lower()
        self.args = args_record      # Record of the arguments in wire order, or None for none
        self.where = where


class CallTable:
    """A table of remote calls: the u16 enumeration, the packet type that carries them, the
    context a procedure is given, the per-call prefix of the generated forms and one rows per
    call, each with its arguments (a synthesized record, so the record codec encodes them)."""

    def __init__(self, prefix, enum_name, packet_enum, packet_value, context, form_prefix, where, to_chunk=False,
                 target=None):
        self.prefix = prefix
        self.enum_name = enum_name
        self.packet_enum = packet_enum
        self.packet_value = packet_value
        self.context = context
        self.form_prefix = form_prefix
        self.to_chunk = to_chunk     # the sending side also reaches the subscribers of a chunk
        self.target = target         # the record a send goes to (the send reports success), or None: a peer
        self.rows = []
        self.where = where


def _parse_calls(model, head, body, where):
    m = re.match(r"calls\s+(\w+)\s*:\s*(\w+)\s+in\s+(\w+)\.(\w+)\s*\(\s*(\w+)\s*\)\s+as\s+(\w+)"
                 r"(?:\s+to\s+(\w+))?(\s+with\s+chunk\s+audience)?$", head)
    if not m:
        raise SchemaError(f"{where}: expected 'calls prefix: ENUM in PACKET_ENUM.VALUE (Context) as form_prefix "
                          f"[to Target] [with chunk audience] {{'")
    table = CallTable(*m.groups()[:6], where, to_chunk=bool(m.group(8)), target=m.group(7))
    for text, w in body:
        text = text.strip()
        if not text:
            continue
        r = re.match(r"(\d+)\s+(\w+)(?:\s+(.*))?$", text)
        if not r:
            raise SchemaError(f"{w}: expected 'NUMBER NAME [argument: type, ...]'")
        number, name = int(r.group(1)), r.group(2)
        for other in table.rows:
            if other.number == number:
                raise SchemaError(f"{w}: call id {number} is taken by {other.name}")
            if other.name == name:
                raise SchemaError(f"{w}: call {name} is declared twice")
        if number < 1 or number > 0xFFFF or name == "NONE":
            raise SchemaError(f"{w}: call ids run 1..65535 (0 is NONE)")
        args = None
        if r.group(3) and r.group(3).strip():
            args = Record(_camel_name(table.prefix) + _camel_name(name.lower()) + "Args", [], w)
            args.call_arguments = True  # travels only inside its call: no counted array of it
            for part in _split_top_level(r.group(3)):
                _parse_member(args, part, w)
            model.declare(args)
        table.rows.append(CallRow(number, name, args, w))
    numbers = sorted(row.number for row in table.rows)
    if numbers != list(range(1, len(numbers) + 1)):
        missing = sorted(set(range(1, max(numbers, default=0) + 1)) - set(numbers))
        raise SchemaError(f"{where}: call ids must run 1..{len(numbers)} without gaps (missing {missing})")
    values = [("NONE", 0)] + [(row.name, row.number) for row in sorted(table.rows, key=lambda x: x.number)]
    model.declare(Enum(table.enum_name, "u16", False, values, where))
    model.call_tables.append(table)


def _camel_name(snake):
    return "".join(w.capitalize() for w in snake.split("_"))


class PacketRow:
    def __init__(self, name, states, refusal, handler, where):
        self.name = name
        self.states = states         # enumerators of the state enumeration that may send it
        self.refusal = refusal       # enumerator of the refusal enumeration, or None
        self.handler = handler
        self.where = where


class PacketTable:
    """The messages a side accepts: per message type the session states that may send it, the
    refusal given to a peer in another state, and the handler."""

    def __init__(self, prefix, type_enum, state_enum, refusal_enum, context, where):
        self.prefix = prefix
        self.type_enum = type_enum
        self.state_enum = state_enum
        self.refusal_enum = refusal_enum
        self.context = context
        self.rows = []
        self.where = where


def _parse_packets(model, head, body, where):
    # The state and refusal enumerations are optional: a side that takes every message in every
    # state (the client) declares only the type enumeration, and its rows name no states.
    m = re.match(r"packets\s+(\w+)\s*:\s*(\w+)(?:\s+(\w+)\s+(\w+))?\s*\(\s*(\w+)\s*\)$", head)
    if not m:
        raise SchemaError(f"{where}: expected 'packets prefix: TYPE_ENUM [STATE_ENUM REFUSAL_ENUM] (Context) {{'")
    table = PacketTable(*m.groups(), where)
    gated = table.state_enum is not None
    for text, w in body:
        text = text.strip()
        if not text:
            continue
        r = re.match(r"(\w+)\s*(?:\[([\w\s,]+)\])?\s*(?:refuse\(\s*(\w+)\s*\))?\s*=>\s*(\w+)$", text)
        if not r:
            raise SchemaError(f"{w}: expected 'TYPE [STATE, ...] [refuse(VALUE)] => handler'")
        if gated and r.group(2) is None:
            raise SchemaError(f"{w}: {r.group(1)} names no states")
        if not gated and (r.group(2) is not None or r.group(3) is not None):
            raise SchemaError(f"{w}: {r.group(1)} names states or a refusal, but the table has no state enumeration")
        states = [s.strip() for s in (r.group(2) or "").split(",") if s.strip()]
        if any(other.name == r.group(1) for other in table.rows):
            raise SchemaError(f"{w}: packet type {r.group(1)} is declared twice")
        table.rows.append(PacketRow(r.group(1), states, r.group(3), r.group(4), w))
    model.packet_tables.append(table)


def resolve_packet_table(model, table):
    def enum(name):
        t = model.types.get(name)
        if t is None or t.kind != "ENUM" or t.bit_set:
            raise SchemaError(f"{table.where}: '{name}' is not a declared enumeration")
        return t
    types = enum(table.type_enum)
    if PRIMITIVES[types.underlying][0] != 1:
        raise SchemaError(f"{table.where}: {types.name} is not one byte wide")
    if table.state_enum is None:
        for row in table.rows:
            if row.name not in [n for n, _ in types.values]:
                raise SchemaError(f"{row.where}: '{row.name}' is not a value of {types.name}")
        table.types, table.states, table.refusals = types, None, None
        return
    states, refusals = enum(table.state_enum), enum(table.refusal_enum)
    if max(v for _, v in states.values) >= 32:
        raise SchemaError(f"{table.where}: {states.name} has values above 31")
    for row in table.rows:
        if row.name not in [n for n, _ in types.values]:
            raise SchemaError(f"{row.where}: '{row.name}' is not a value of {types.name}")
        for s in row.states:
            if s not in [n for n, _ in states.values]:
                raise SchemaError(f"{row.where}: '{s}' is not a value of {states.name}")
        if row.refusal and row.refusal not in [n for n, _ in refusals.values]:
            raise SchemaError(f"{row.where}: '{row.refusal}' is not a value of {refusals.name}")
    table.types, table.states, table.refusals = types, states, refusals


def resolve_call_table(model, table):
    t = model.types.get(table.packet_enum)
    if t is None or t.kind != "ENUM" or table.packet_value not in [n for n, _ in t.values]:
        raise SchemaError(f"{table.where}: '{table.packet_enum}.{table.packet_value}' is not a declared enumerator")
    if PRIMITIVES[t.underlying][0] != 1:
        raise SchemaError(f"{table.where}: {t.name} is not one byte wide")
    table.packet_number = dict(t.values)[table.packet_value]


def _parse_member(record, text, where):
    base = text.startswith("base ")
    if base:
        text = text[5:].strip()
    m = re.match(r"(\w+)\s*:\s*(.*)$", text)
    if not m:
        m2 = re.match(r"([\w.\[\]]+)\s*=\s*(.+)$", text)
        if not m2 or "." not in m2.group(1):
            raise SchemaError(f"{where}: expected 'name: type [= default] [notes]' or 'member.path = value'")
        record.overrides.append((m2.group(1).split("."), m2.group(2).strip(), where))
        return
    rest, notes = _split_notes(m.group(2), where)
    type_text, _, default = rest.partition("=")
    member = Member(m.group(1), type_text.strip(), default.strip() or None, notes, where)
    if any(x.name == member.name for x in record.members) or member.name in record.other_program_members:
        raise SchemaError(f"{where}: member '{member.name}' is declared twice in {record.name}")
    if "ClientOnly" in notes and "ServerOnly" in notes:
        raise SchemaError(f"{where}: member '{member.name}' cannot be both ClientOnly and ServerOnly")
    if ("ClientOnly" in notes or "ServerOnly" in notes) and ("Networking" in notes or base):
        raise SchemaError(f"{where}: member '{member.name}' of one program cannot travel or be a base")
    if _PROGRAM_NOTE[_layout[0]] in notes:
        record.other_program_members.add(member.name)
        return
    if base:
        if record.members:
            raise SchemaError(f"{where}: the embedded base must be the first member")
        member.is_base = True
        record.base = member
    record.members.append(member)


# ---------------------------------------------------------------------------------------------
# Resolution and layout

def _align_up(v, a):
    return (v + a - 1) // a * a


def resolve_type(model, text, where):
    text = text.strip()
    if text in model.composites:
        return model.composites[text]
    if text.startswith("[..]"):
        t = Type("DYNAMIC_ARRAY", text, element=resolve_type(model, text[4:], where),
                 size=ARRAY_SIZE, align=8)
    elif text.startswith("*"):
        target = text[1:].strip()
        if target not in model.types and target not in model.opaque:
            raise SchemaError(f"{where}: pointer to unknown type '{target}' (declare it 'opaque {target}')")
        t = Type("POINTER", text, element=target, size=POINTER_SIZE, align=8)
    elif text.startswith("kind "):
        fam = text[5:].strip()
        if fam not in model.families:
            raise SchemaError(f"{where}: unknown kind family '{fam}'")
        t = Type("KIND", text, family=model.families[fam], size=POINTER_SIZE, align=8)
    elif text == "string":
        t = Type("STRING", "string", size=STRING_SIZE, align=8)
    elif re.match(r".*\[\d+\]$", text):
        m = re.match(r"(.*)\[(\d+)\]$", text)
        el = resolve_type(model, m.group(1), where)
        t = Type("FIXED_ARRAY", text, element=el, length=int(m.group(2)))
        layout(model, el)
        t.size, t.align = el.size * t.length, el.align
    elif text in PRIMITIVES:
        size, signed, kind = PRIMITIVES[text]
        t = Type("PRIMITIVE", text, size=size, align=size, signed=signed, prim_kind=kind)
    elif text in model.types:
        return model.types[text]
    else:
        raise SchemaError(f"{where}: unknown type '{text}'")
    model.composites[text] = t
    return t


def layout(model, t, stack=()):
    """Computes size, alignment and plainness with the natural x86-64 C++ layout."""
    if getattr(t, "laid_out", False):
        return
    if t.name in stack:
        raise SchemaError(f"{t.where}: '{t.name}' contains itself")
    if t.kind == "ENUM":
        t.size = t.align = PRIMITIVES[t.underlying][0]
        t.plain = True
    elif t.kind == "DISTINCT":
        if isinstance(t.element, str):
            t.element = resolve_type(model, t.element, t.where)
        layout(model, t.element, stack + (t.name,))
        t.size, t.align, t.plain = t.element.size, t.element.align, t.element.plain
    elif t.kind == "RECORD":
        offset, align = 0, 1
        for m in t.members:
            m.type = resolve_type(model, m.type_text, m.where)
            layout(model, m.type, stack + (t.name,))
            if m.is_base and m.type.kind != "RECORD":
                raise SchemaError(f"{m.where}: the base of {t.name} must be a record")
            offset = _align_up(offset, m.type.align)
            m.offset = offset
            offset += m.type.size
            align = max(align, m.type.align)
        t.align = align
        t.size = _align_up(offset, align) if t.members else 0
        end, plain = 0, bool(t.members)
        for m in t.members:
            if m.offset != end or not m.type.plain or member_dropped(m):
                plain = False
            end = m.offset + m.type.size
        t.plain = plain and end == t.size
        # A partial record describes some members of a C++ type: its size and offsets are the
        # compiler's (see check_partial_records).
        if "Partial" in t.notes:
            t.plain = False
    elif t.kind == "PRIMITIVE":
        t.plain = True
    elif t.kind == "FIXED_ARRAY":
        layout(model, t.element, stack)
        t.plain = t.element.plain
    elif t.kind == "DYNAMIC_ARRAY":
        layout(model, t.element, stack)  # its codec needs to know whether elements are plain
        t.plain = False
    else:
        t.plain = False
    t.laid_out = True


def check_partial_records(model):
    """A partial record's size is not known here, so no record may hold one, alone or in an array."""
    for r in model.records():
        for m in r.members:
            t = m.type
            while t.kind in ("FIXED_ARRAY", "DYNAMIC_ARRAY", "DISTINCT"):
                t = t.element
            if t.kind == "RECORD" and "Partial" in t.notes:
                raise SchemaError(f"{m.where}: the partial record {t.name} cannot be a member (of {r.name})")


def member_dropped(m):
    for n in m.notes:
        if n == "Networking":
            return False
        if n in ("NoNetworking", "ClientOnly", "ServerOnly"):
            return True
    t = m.type
    if t.kind == "POINTER":
        return True
    if t.kind == "DISTINCT":
        t = t.element
    return t.kind == "RECORD" and "NoNetworking" in t.notes


def resolve(model):
    for fam in model.families.values():
        for k in fam.kind_names:
            t = model.types.get(k)
            if t is None or t.kind != "RECORD":
                raise SchemaError(f"{fam.where}: kind '{k}' of {fam.enum_name} is not a declared record")
            fam.kinds.append(t)
        # The family's enumeration is an ordinary one-byte enumeration too (a member may hold it).
        values = [("NONE", 0)] + [(k.name.upper(), i + 1) for i, k in enumerate(fam.kinds)]
        enum = Enum(fam.enum_name, "u8", False, values, fam.where)
        enum.family = fam
        model.declare(enum)
    for table in model.command_tables:
        resolve_command_table(model, table)
    for table in model.call_tables:
        resolve_call_table(model, table)
    for table in model.packet_tables:
        resolve_packet_table(model, table)
    for t in list(model.order):
        layout(model, t)
    check_partial_records(model)
    for r in model.records():
        # A default inside a member of the other program's layout has nothing to set here.
        r.overrides = [o for o in r.overrides if o[0][0] not in r.other_program_members]
        for path, value, where in r.overrides:
            member_at_path(r, path, where)
        if r.external_header and r.members and not r.plain and any(m.default for m in r.members):
            raise SchemaError(f"{r.where}: an external record takes its defaults from its C++ header")
        for m in r.members:
            if m.default is not None:
                check_default(model, m.type, m.default, m.where)
    # Every record travels in counted arrays too.
    for r in model.records():
        if not r.external_header and not getattr(r, "call_arguments", False):
            layout(model, resolve_type(model, f"[..]{r.name}", r.where))
    for text, where in model.arrays:
        layout(model, resolve_type(model, text, where))
    return model


def resolve_command_table(model, table):
    for name in (table.argument, table.result):
        t = model.types.get(name)
        if t is None or t.kind != "RECORD":
            raise SchemaError(f"{table.where}: '{name}' is not a declared record")
    for row in table.rows:
        t = model.types.get(row.payload_name)
        if t is None or t.kind != "RECORD":
            raise SchemaError(f"{row.where}: command {row.name} names unknown payload record '{row.payload_name}'")
        row.payload = t
        for kind, members in row.targets.items():
            for name in members:
                if not any(m.name == name for m in t.members):
                    raise SchemaError(f"{row.where}: {kind}({', '.join(members)}) of {row.name}: "
                                      f"{t.name} has no member '{name}'")


def member_at_path(record, path, where):
    t, member = record, None
    for part in path:
        m = re.match(r"(\w+)(?:\[(\d+)\])?$", part)
        if not m or t.kind != "RECORD":
            raise SchemaError(f"{where}: '{'.'.join(path)}' names no member of {record.name}")
        member = next((x for x in t.members if x.name == m.group(1)), None)
        if member is None:
            raise SchemaError(f"{where}: {t.name} has no member '{m.group(1)}'")
        t = member.type
        if m.group(2) is not None:
            if t.kind != "FIXED_ARRAY" or int(m.group(2)) >= t.length:
                raise SchemaError(f"{where}: '{part}' is not an element of a fixed array")
            t = t.element
    return t


def check_default(model, t, value, where):
    if t.kind == "KIND":
        if value not in ("none", "Empty") and value not in model.types:
            raise SchemaError(f"{where}: kind default '{value}' is not a declared record")
    elif t.kind == "ENUM":
        if not re.match(r"^-?(0x)?[0-9a-fA-F]+$", value) and value not in [n for n, _ in t.values]:
            raise SchemaError(f"{where}: '{value}' is not a value of {t.name}")


_layout = ["server"]


def load(paths, layout="server"):
    if layout not in LAYOUTS:
        raise SchemaError(f"unknown layout '{layout}' (known: {', '.join(LAYOUTS)})")
    _layout[0] = layout
    model = Model()
    for p in paths:
        parse_file(model, p)
    return resolve(model)


# ---------------------------------------------------------------------------------------------
# Wire pieces (the record encoding): computed from the model's layout. Each piece carries the
# member path used to name it in C++ and its offset within the outermost record.

class Piece:
    def __init__(self, kind, offset, size, path, type_):
        self.kind = kind      # RAW, KIND, STRING, ARRAY
        self.offset = offset
        self.size = size
        self.paths = [path]
        self.type = type_


def pieces_of(record):
    out = []
    _expand(record, 0, "", out)
    merged = []
    for p in out:
        last = merged[-1] if merged else None
        if p.kind == "RAW" and last and last.kind == "RAW" and last.offset + last.size == p.offset:
            last.size += p.size
            last.paths += p.paths
        else:
            merged.append(p)
    return merged


def _expand(t, offset, prefix, out):
    if t.kind == "RECORD" and not t.plain:
        for m in t.members:
            if member_dropped(m):
                continue
            _expand(m.type, offset + m.offset, prefix + ("." if prefix else "") + m.name, out)
    elif t.kind == "FIXED_ARRAY" and not t.plain:
        for i in range(t.length):
            _expand(t.element, offset + i * t.element.size, f"{prefix}[{i}]", out)
    elif t.plain:
        if t.size:
            out.append(Piece("RAW", offset, t.size, prefix, t))
    elif t.kind == "KIND":
        out.append(Piece("KIND", offset, 1, prefix, t))
    elif t.kind == "STRING":
        out.append(Piece("STRING", offset, 0, prefix, t))
    elif t.kind == "DYNAMIC_ARRAY":
        out.append(Piece("ARRAY", offset, 0, prefix, t))
    elif t.kind == "DISTINCT":
        _expand(t.element, offset, prefix, out)
    else:
        raise SchemaError(f"'{prefix}' of type {t.name} cannot travel; note it NoNetworking")


def encoded_size(t):
    """(minimum encoded size, fixed?) of a type on the wire."""
    if t.kind == "RECORD" and not t.plain:
        total, fixed = 0, True
        for p in pieces_of(t):
            if p.kind == "RAW":
                total += p.size
            elif p.kind == "KIND":
                total += 1
            else:
                total += 8
                fixed = False
        return total, fixed
    if t.kind == "FIXED_ARRAY" and not t.plain:
        s, f = encoded_size(t.element)
        return s * t.length, f
    if t.kind == "KIND":
        return 1, True
    if t.kind in ("STRING", "DYNAMIC_ARRAY"):
        return 8, False
    if t.kind == "DISTINCT":
        return encoded_size(t.element)
    return t.size, True
