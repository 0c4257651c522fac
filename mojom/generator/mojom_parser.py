"""Parser and record packer for the small mojom dialect this module uses.

Grammar: attributes in [Name=value, ...]; module, enum, struct and interface
definitions; methods `name(params) => (response params);`. Types: bool,
int32, uint32, int64, uint64, float, string, array<T>, pending_remote<I>,
and the names of enums and structs.
"""

import re

SCALARS = {
    # name: (C++ type, size)
    "bool": ("bool", 0),
    "int32": ("int32_t", 4),
    "uint32": ("uint32_t", 4),
    "int64": ("int64_t", 8),
    "uint64": ("uint64_t", 8),
    "float": ("float", 4),
}

TOKEN_RE = re.compile(r"""
    (?P<ws>\s+|//[^\n]*) |
    (?P<string>"[^"]*") |
    (?P<number>-?0[xX][0-9a-fA-F]+|-?\d+) |
    (?P<name>[A-Za-z_][A-Za-z0-9_.]*) |
    (?P<punct>=>|[\[\]{}()<>;,=])
""", re.VERBOSE)


class MojomError(Exception):
    pass


class Type:
    """kind: scalar, enum, string, struct, array, pending_remote."""

    def __init__(self, kind, name, element=None):
        self.kind = kind
        self.name = name
        self.element = element

    def __repr__(self):
        return "Type(%s,%s)" % (self.kind, self.name)


class Field:
    def __init__(self, name, type_, ordinal):
        self.name = name
        self.type = type_
        self.ordinal = ordinal  # 0-based declaration position
        self.offset = None
        self.bit = None


class Record:
    def __init__(self, name, fields, attrs=None):
        self.name = name
        self.fields = fields
        self.attrs = attrs or {}
        self.size = None


class Enum:
    def __init__(self, name, values):
        self.name = name
        self.values = values  # list of (name, int)


class Method:
    def __init__(self, name, ordinal, message_id, params, response):
        self.name = name
        self.ordinal = ordinal
        self.message_id = message_id
        self.params = params
        self.response = response  # None when the method has no reply


class Interface:
    def __init__(self, name, methods):
        self.name = name
        self.methods = methods


class Module:
    def __init__(self):
        self.name = None
        self.attrs = {}
        self.enums = []
        self.structs = []
        self.interfaces = []
        self.order = []  # definitions in source order

    def find(self, name):
        for d in self.enums + self.structs + self.interfaces:
            if d.name == name:
                return d
        return None


def tokenize(text):
    pos = 0
    tokens = []
    while pos < len(text):
        m = TOKEN_RE.match(text, pos)
        if not m:
            raise MojomError("unexpected character at %d: %r" % (pos, text[pos:pos + 20]))
        pos = m.end()
        if m.lastgroup == "ws":
            continue
        tokens.append((m.lastgroup, m.group(m.lastgroup)))
    return tokens


class Parser:
    def __init__(self, text):
        self.tokens = tokenize(text)
        self.pos = 0
        self.module = Module()

    def peek(self, value=None):
        if self.pos >= len(self.tokens):
            return None if value else (None, None)
        tok = self.tokens[self.pos]
        if value is not None:
            return tok[1] == value
        return tok

    def take(self, value=None, kind=None):
        if self.pos >= len(self.tokens):
            raise MojomError("unexpected end of input")
        tok = self.tokens[self.pos]
        if value is not None and tok[1] != value:
            raise MojomError("expected %r, got %r" % (value, tok[1]))
        if kind is not None and tok[0] != kind:
            raise MojomError("expected %s, got %r" % (kind, tok[1]))
        self.pos += 1
        return tok[1]

    def attributes(self):
        attrs = {}
        if self.peek("["):
            self.take("[")
            while not self.peek("]"):
                key = self.take(kind="name")
                value = True
                if self.peek("="):
                    self.take("=")
                    kind, raw = self.peek()
                    self.take()
                    value = raw[1:-1] if kind == "string" else int(raw, 0) if kind == "number" else raw
                attrs[key] = value
                if self.peek(","):
                    self.take(",")
            self.take("]")
        return attrs

    def parse(self):
        while self.pos < len(self.tokens):
            attrs = self.attributes()
            word = self.take(kind="name")
            if word == "module":
                self.module.name = self.take(kind="name")
                self.module.attrs = attrs
                self.take(";")
            elif word == "enum":
                self.enum()
            elif word == "struct":
                self.struct(attrs)
            elif word == "interface":
                self.interface()
            else:
                raise MojomError("unknown definition %r" % word)
        self.resolve()
        return self.module

    def enum(self):
        name = self.take(kind="name")
        self.take("{")
        values = []
        while not self.peek("}"):
            vname = self.take(kind="name")
            self.take("=")
            values.append((vname, int(self.take(kind="number"), 0)))
            if self.peek(","):
                self.take(",")
        self.take("}")
        self.take(";")
        e = Enum(name, values)
        self.module.enums.append(e)
        self.module.order.append(e)

    def type_(self):
        name = self.take(kind="name")
        if name in ("array", "pending_remote"):
            self.take("<")
            inner = self.type_() if name == "array" else Type("interface", self.take(kind="name"))
            self.take(">")
            if name == "array":
                return Type("array", "array", inner)
            return Type("pending_remote", inner.name)
        if name in SCALARS:
            return Type("scalar", name)
        if name == "string":
            return Type("string", name)
        return Type("named", name)

    def field_list(self, close):
        fields = []
        while not self.peek(close):
            t = self.type_()
            fname = self.take(kind="name")
            fields.append(Field(fname, t, len(fields)))
            if close == ")" and self.peek(","):
                self.take(",")
            elif close == "}":
                self.take(";")
        return fields

    def struct(self, attrs):
        name = self.take(kind="name")
        self.take("{")
        fields = self.field_list("}")
        self.take("}")
        self.take(";")
        s = Record(name, fields, attrs)
        self.module.structs.append(s)
        self.module.order.append(s)

    def interface(self):
        name = self.take(kind="name")
        self.take("{")
        methods = []
        while not self.peek("}"):
            attrs = self.attributes()
            mname = self.take(kind="name")
            if "MessageId" not in attrs:
                raise MojomError("%s.%s has no [MessageId]" % (name, mname))
            self.take("(")
            params = self.field_list(")")
            self.take(")")
            response = None
            if self.peek("=>"):
                self.take("=>")
                self.take("(")
                response = self.field_list(")")
                self.take(")")
            self.take(";")
            methods.append(Method(mname, len(methods), attrs["MessageId"], params, response))
        self.take("}")
        self.take(";")
        ids = [m.message_id for m in methods]
        if len(set(ids)) != len(ids):
            raise MojomError("%s has duplicate message ids" % name)
        for mid in ids:
            if not 0 <= mid < 0x80000000:
                raise MojomError("%s: message id 0x%x out of range" % (name, mid))
        i = Interface(name, methods)
        self.module.interfaces.append(i)
        self.module.order.append(i)

    def resolve(self):
        def fix(t):
            if t.kind == "array":
                fix(t.element)
            elif t.kind == "named":
                d = self.module.find(t.name)
                if isinstance(d, Enum):
                    t.kind = "enum"
                elif isinstance(d, Record):
                    t.kind = "struct"
                else:
                    raise MojomError("unknown type %s" % t.name)
            elif t.kind == "pending_remote":
                if not isinstance(self.module.find(t.name), Interface):
                    raise MojomError("unknown interface %s" % t.name)
        for s in self.module.structs:
            for f in s.fields:
                fix(f.type)
            pack(s)
        for i in self.module.interfaces:
            for m in i.methods:
                for f in m.params + (m.response or []):
                    fix(f.type)
                m.params_record = Record("%s_%s_Params" % (i.name, m.name), m.params)
                pack(m.params_record)
                m.response_record = None
                if m.response is not None:
                    m.response_record = Record("%s_%s_ResponseParams" % (i.name, m.name), m.response)
                    pack(m.response_record)


def field_size(t):
    """Wire size and alignment; bools return (0, 0)."""
    if t.kind == "scalar":
        size = SCALARS[t.name][1]
        return size, size
    if t.kind == "enum":
        return 4, 4
    if t.kind == "pending_remote":
        return 8, 4
    return 8, 8  # string, array, struct: pointer


def pack(record):
    """Places each field at the lowest aligned free offset after the header;
    a bool takes the next free bit of the first byte already holding bools."""
    used = []  # list of (begin, end) occupied byte ranges
    bool_bytes = []  # [offset, bits used]

    def free(begin, end):
        return all(end <= b or begin >= e for b, e in used)

    for f in record.fields:
        if f.type.kind == "scalar" and f.type.name == "bool":
            slot = next((bb for bb in bool_bytes if bb[1] < 8), None)
            if slot is not None:
                f.offset, f.bit = slot[0], slot[1]
                slot[1] += 1
                continue
            size, align = 1, 1
        else:
            size, align = field_size(f.type)
        offset = 8
        while not free(offset, offset + size):
            offset += align
        used.append((offset, offset + size))
        f.offset = offset
        if f.type.kind == "scalar" and f.type.name == "bool":
            f.bit = 0
            bool_bytes.append([offset, 1])
    end = max([e for _, e in used] + [8])
    record.size = (end + 7) // 8 * 8


def parse(text):
    return Parser(text).parse()
