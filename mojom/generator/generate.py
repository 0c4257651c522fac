#!/usr/bin/env python3
"""Generates the C++ bindings of a .mojom file.

Usage: generate.py INPUT.mojom OUTPUT_DIR BASENAME
Writes BASENAME.h, BASENAME.cc and BASENAME-layout.txt (one line per wire
record: name, size, each field as name@offset or name@offset.bit).

Every C++ construct is one Shape below, written as it comes out; the Gen
class only works out the names and the lines that repeat per field, method
or value.
"""

import os
import re
import sys
import zlib
from string import Template

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mojom_parser as mp  # noqa: E402


class Shape:
    """A piece of C++ with string.Template placeholders.

    ${name} inside a line takes a string. ${name} alone on its line takes a
    list of pieces: each piece becomes whole lines, indented like the
    placeholder (blank lines stay empty), and an empty list leaves no line.
    """

    LINE_SLOT = re.compile(r"^( *)\$\{(\w+)\}\n", re.M)

    def __init__(self, text):
        self.slots = []  # (name, indent) of each line placeholder

        def mark(m):
            self.slots.append((m.group(2), m.group(1)))
            return "${_slot%d}" % (len(self.slots) - 1)

        self.template = Template(self.LINE_SLOT.sub(mark, text))

    def __call__(self, **values):
        for n, (name, indent) in enumerate(self.slots):
            values["_slot%d" % n] = as_lines(values[name], indent)
        return self.template.substitute(values)


def as_lines(pieces, indent=""):
    """Joins pieces of text into whole lines, indenting each non-empty line."""
    if isinstance(pieces, str):
        raise TypeError("a line placeholder takes a list of pieces")
    out = []
    for piece in pieces:
        if piece.endswith("\n"):
            piece = piece[:-1]
        out += [(indent + line if line else "") + "\n" for line in piece.split("\n")]
    return "".join(out)


def with_blank_lines(pieces):
    """Each piece followed by an empty line."""
    return [piece + "\n" for piece in pieces]


def camel(name):
    return "".join(part[:1].upper() + part[1:] for part in name.split("_"))


# ---- header ----------------------------------------------------------------
# The traits are declared between the records and the data views because the
# views' Read functions use them.
HEADER = Shape("""\
// Generated from ${source}.mojom; do not edit.
#ifndef ${guard}
#define ${guard}

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/callback.h"
#include "platform/mojo/bindings/bindings.h"

namespace ${ns} {

${struct_forwards}

${interface_forwards}

${enums}
namespace internal {

${enum_data}

${struct_records}
${interface_records}
}  // namespace internal
}  // namespace ${ns}

namespace mojo {
${traits}
namespace internal {
${serializers}
}  // namespace internal
}  // namespace mojo

namespace ${ns} {

${struct_views}
${method_views}

${structs}
${interfaces}
}  // namespace ${ns}

#endif  // ${guard}
""")

STRUCT_FORWARD = Shape("""\
class ${name};
using ${name}Ptr = ${holder}<${name}>;
class ${name}DataView;
""")

ENUM_DECL = Shape("""\
enum class ${name} : int32_t {
  ${values}
  kMinValue = ${lo},
  kMaxValue = ${hi},
};
std::string ${name}ToString(${name} value);
std::ostream& operator<<(std::ostream& os, ${name} value);
bool IsKnownEnumValue(${name} value);
""")

ENUM_DATA_DECL = Shape("""\
struct ${name}_Data {
  static bool IsKnownValue(int32_t value);
  static bool Validate(int32_t value, mojo::internal::ValidationContext* validation_context);
};
""")

# A wire record: the struct header, the fields at their packed offsets with
# explicit padding, and checks that the compiler agrees with the packer.
RECORD_DATA = Shape("""\
class ${cls} {
 public:
  static constexpr uint32_t kSize = ${size};
  static bool Validate(const void* data, mojo::internal::ValidationContext* validation_context);

  mojo::internal::StructHeader header_;
  ${members}
};
static_assert(sizeof(${cls}) == ${size}, "${cls} has the wrong size");
${offset_checks}
""")

TRAITS_DECL = Shape("""\
template <>
struct StructTraits<${q}DataView, ${q}Ptr> {
  static bool Read(${q}DataView input, ${q}Ptr* output);
};
""")

SERIALIZER_DECL = Shape("""\
template <>
struct Serializer<${q}DataView, ${q}Ptr> {
  static size_t Serialize(const ${q}Ptr& input, mojo::Message* message);
};
""")

DATA_VIEW = Shape("""\
class ${view} {
 public:
  ${usings}
  ${view}() = default;
  ${view}(const ${data_cls}* data, mojo::Message* message) : data_(data), message_(message) {}
  bool is_null() const { return !data_; }
  mojo::Message* message() const { return message_; }
  ${getters}
 private:
  const ${data_cls}* data_ = nullptr;
  mojo::Message* message_ = nullptr;
};
""")

READ_STRUCT_GETTER = Shape("""\
bool Read${camel}(${type}Ptr* output) const {
  return mojo::internal::ReadStruct<${type}DataView>(data_->${name}, message_, output);
}
""")

TAKE_REMOTE_GETTER = Shape("""\
bool Take${camel}(mojo::PendingRemote<${type}>* output) const {
  return mojo::internal::TakePendingRemote(data_->${name}, message_, output);
}
""")

STRUCT_CLASS = Shape("""\
class ${name} {
 public:
  using DataView = ${name}DataView;
  using Data_ = internal::${name}_Data;

  template <typename... Args>
  static ${name}Ptr New(Args&&... args) {
    return ${name}Ptr(std::in_place, std::forward<Args>(args)...);
  }

  ${name}();
  ${explicit}${name}(${params});
  ${name}(${name}&&) = default;
  ${name}& operator=(${name}&&) = default;
  ~${name}();

  ${name}Ptr Clone() const;
  bool Equals(const ${name}& other) const;
  ${hash}

  ${members}
};
""")

INTERFACE_CLASS = Shape("""\
class ${name}Proxy;
template <typename ImplRefTraits>
class ${name}Stub;
class ${name}RequestValidator;
${response_validator_forward}

class ${name}InterfaceBase {};

class ${name} : public ${name}InterfaceBase {
 public:
  static constexpr char Name_[] = "${full_name}";
  static constexpr uint32_t Version_ = 0;
  static constexpr bool PassesAssociatedKinds_ = false;
  static constexpr bool HasSyncMethods_ = false;

  using Proxy_ = ${name}Proxy;
  template <typename ImplRefTraits>
  using Stub_ = ${name}Stub<ImplRefTraits>;
  using RequestValidator_ = ${name}RequestValidator;
  using ResponseValidator_ = ${response_validator};

  virtual ~${name}() {}
  ${callbacks}
  ${methods}
};
""")

PROXY_DECL = Shape("""\
class ${name}Proxy : public ${name} {
 public:
  using InterfaceType = ${name};
  explicit ${name}Proxy(mojo::MessageReceiverWithResponder* receiver);
  ${methods}
 private:
  mojo::MessageReceiverWithResponder* receiver_;
};
""")

STUB_DISPATCH_DECL = Shape("""\
class ${name}StubDispatch {
 public:
  static bool Accept(${name}* impl, mojo::Message* message);
  static bool AcceptWithResponder(${name}* impl, mojo::Message* message,
                                  std::unique_ptr<mojo::MessageReceiverWithStatus> responder);
};
""")

STUB = Shape("""\
template <typename ImplRefTraits = mojo::RawPtrImplRefTraits<${name}>>
class ${name}Stub : public mojo::MessageReceiverWithResponderStatus {
 public:
  using ImplPointerType = typename ImplRefTraits::PointerType;

  ${name}Stub() {}
  ~${name}Stub() override {}

  void set_sink(ImplPointerType sink) { sink_ = std::move(sink); }
  ImplPointerType& sink() { return sink_; }

  bool Accept(mojo::Message* message) override {
    if (ImplRefTraits::IsNull(sink_)) return false;
    return ${name}StubDispatch::Accept(ImplRefTraits::GetRawPointer(&sink_), message);
  }
  bool AcceptWithResponder(mojo::Message* message,
                           std::unique_ptr<mojo::MessageReceiverWithStatus> responder) override {
    if (ImplRefTraits::IsNull(sink_)) return false;
    return ${name}StubDispatch::AcceptWithResponder(ImplRefTraits::GetRawPointer(&sink_), message,
                                                std::move(responder));
  }

 private:
  ImplPointerType sink_;
};
""")

# ${kind} is Request or Response.
VALIDATOR_DECL = Shape("""\
class ${name}${kind}Validator : public mojo::MessageReceiver {
 public:
  bool Accept(mojo::Message* message) override;
};
""")

# ---- source ----------------------------------------------------------------
SOURCE = Shape("""\
// Generated from ${source}.mojom; do not edit.
#include "mojom/${basename}.h"

#include <memory>

#include "platform/base/strings.h"
#include "platform/base/task_annotator.h"

namespace ${ns} {

${enum_functions}
namespace internal {
${enum_validators}
${record_validators}
}  // namespace internal

${structs}
${interfaces}
}  // namespace ${ns}

namespace mojo {
${traits}
}  // namespace mojo
""")

ENUM_FUNCTIONS = Shape("""\
std::string ${name}ToString(${name} value) {
  switch (value) {
    ${cases}
    default: break;
  }
  return ::base::StringPrintf("Unknown ${name} value: %i", static_cast<int32_t>(value));
}
std::ostream& operator<<(std::ostream& os, ${name} value) { return os << ${name}ToString(value); }
bool IsKnownEnumValue(${name} value) {
  return internal::${name}_Data::IsKnownValue(static_cast<int32_t>(value));
}
""")

ENUM_VALIDATOR = Shape("""\
// static
bool ${name}_Data::IsKnownValue(int32_t value) {
  ${known}
}
// static
bool ${name}_Data::Validate(int32_t value, mojo::internal::ValidationContext* validation_context) {
  if (IsKnownValue(value)) return true;
  mojo::internal::ReportValidationError(validation_context, mojo::internal::VALIDATION_ERROR_UNKNOWN_ENUM_VALUE);
  return false;
}
""")

# Values without gaps: one unsigned comparison also rejects those below the range.
KNOWN_IN_RANGE = Shape("""\
return static_cast<uint32_t>(static_cast<int64_t>(value) - (${lo})) <= ${span}u;
""")

KNOWN_IN_SET = Shape("""\
switch (value) {
  ${cases}
    return true;
}
return false;
""")

RECORD_VALIDATOR = Shape("""\
// static
bool ${cls}::Validate(const void* data, mojo::internal::ValidationContext* validation_context) {
  if (!data) return true;
  if (!mojo::internal::ValidateUnversionedStructHeaderAndSizeAndClaimMemory(data, ${size}, validation_context))
    return false;
  ${checks}
  return true;
}
""")

VALIDATE_POINTER = Shape("""\
if (!mojo::internal::ValidatePointerNonNullable(object->${name}, ${position}, validation_context)) return false;
if (!mojo::internal::${check}(object->${name}, validation_context)) return false;
""")

VALIDATE_REMOTE = Shape("""\
if (!mojo::internal::ValidateHandleOrInterfaceNonNullable(object->${name}, ${position}, validation_context))
  return false;
if (!mojo::internal::ValidateHandleOrInterface(object->${name}, validation_context)) return false;
""")

STRUCT_FUNCTIONS = Shape("""\
${name}::${name}() = default;
${name}::${name}(${params})
    : ${inits} {}
${name}::~${name}() = default;
${name}Ptr ${name}::Clone() const {
  return New(${clones});
}
bool ${name}::Equals(const ${name}& other) const {
  return ${equals};
}
${hash}
""")

STRUCT_HASH = Shape("""\
size_t ${name}::Hash(size_t seed) const {
  ${fields}
  return seed;
}
""")

TRAITS_FUNCTIONS = Shape("""\
// static
bool StructTraits<${q}DataView, ${q}Ptr>::Read(${q}DataView input, ${q}Ptr* output) {
  bool success = true;
  ${q}Ptr result(${q}::New());
  ${reads}
  *output = std::move(result);
  return success;
}

namespace internal {
// static
size_t Serializer<${q}DataView, ${q}Ptr>::Serialize(const ${q}Ptr& input, mojo::Message* message) {
  if (!input) return kNoObject;
  ${write}
  return w.offset();
}
}  // namespace internal
""")

# Fills a record in `message`; the pointer fields serialise their object
# first and then point at it.
WRITE_RECORD = Shape("""\
mojo::internal::BufferWriter<${data_cls}> w;
w.Allocate(message->payload_buffer());
w->header_.num_bytes = ${size};
w->header_.version = 0;
${fields}
""")

WRITE_POINTER = Shape("""\
{
  const size_t offset = ${serialize};
  w->${name}.Set(mojo::internal::ObjectAt<${target}>(message, offset));
}
""")

# Reads the params (or the reply) of a message into locals p_<name>; a message
# that does not deserialise is reported and refused.
READ_PAYLOAD = Shape("""\
const auto* params = mojo::internal::GetPayload<${data_cls}>(message);
bool success = params != nullptr;
${decls}
${read_view}
if (!success) {
  mojo::internal::ReportValidationErrorForMessage(message, mojo::internal::VALIDATION_ERROR_DESERIALIZATION_FAILED,
                                    ${interface}::Name_, ${ordinal}, ${is_response});
  return false;
}
""")

READ_VIEW = Shape("""\
if (success) {
  ${view} view(params, message);
  ${reads}
}
""")

# Client side of a reply: turns the response message into a callback run.
FORWARD_TO_CALLBACK = Shape("""\
class ${fw} : public mojo::MessageReceiver {
 public:
  explicit ${fw}(${callback} callback) : callback_(std::move(callback)) {}
  ${fw}(const ${fw}&) = delete;
  ${fw}& operator=(const ${fw}&) = delete;
  bool Accept(mojo::Message* message) override;

 private:
  ${callback} callback_;
};
""")

# Service side of a reply: the callback handed to the implementation.
PROXY_TO_RESPONDER = Shape("""\
class ${pr} {
 public:
  static ${callback} CreateCallback(uint64_t request_id, bool is_sync,
      std::unique_ptr<mojo::MessageReceiverWithStatus> responder) {
    std::unique_ptr<${pr}> proxy(new ${pr}(request_id, is_sync, std::move(responder)));
    return ::base::BindOnce(
        [](std::unique_ptr<${pr}> self${lambda_params}) { self->Run(${lambda_args}); },
        std::move(proxy));
  }
  // Dropped unrun: the responder goes unanswered and raises a connection error.
  ~${pr}() = default;
  void Run(${run_params});

 private:
  ${pr}(uint64_t request_id, bool is_sync,
      std::unique_ptr<mojo::MessageReceiverWithStatus> responder)
      : request_id_(request_id), is_sync_(is_sync), responder_(std::move(responder)) {}
  uint64_t request_id_;
  bool is_sync_;
  std::unique_ptr<mojo::MessageReceiverWithStatus> responder_;
};
""")

FORWARD_TO_CALLBACK_ACCEPT = Shape("""\
bool ${fw}::Accept(mojo::Message* message) {
  ${read}
  if (!callback_.is_null())
    std::move(callback_).Run(${args});
  return true;
}
""")

PROXY_TO_RESPONDER_RUN = Shape("""\
void ${pr}::Run(${run_params}) {
  mojo::Message reply(${message_name},
                      is_sync_ ? (mojo::Message::kFlagIsResponse | mojo::Message::kFlagIsSync)
                               : mojo::Message::kFlagIsResponse,
                      0, 0, nullptr);
  mojo::Message* const message = &reply;
  ${write}
  reply.set_request_id(request_id_);
  mojo::internal::SendMessage(*responder_, reply);
  responder_.reset();
}
""")

PROXY_CONSTRUCTOR = Shape("""\
${name}Proxy::${name}Proxy(mojo::MessageReceiverWithResponder* receiver) : receiver_(receiver) {}
""")

PROXY_METHOD = Shape("""\
void ${interface}Proxy::${method}(${signature}) {
  mojo::Message request(${message_name}, ${flags}, 0, 0, nullptr);
  mojo::Message* const message = &request;
  ${write}
  ${send}
}
""")

SEND_EXPECTING_REPLY = Shape("""\
std::unique_ptr<mojo::MessageReceiver> responder(
    new ${fw}(std::move(callback)));
mojo::internal::SendMessage(*receiver_, request, std::move(responder));
""")

SEND = "mojo::internal::SendMessage(*receiver_, request);"

STUB_DISPATCH_ACCEPT = Shape("""\
// static
bool ${name}StubDispatch::Accept(${name}* impl, mojo::Message* message) {
  ${body}
}
""")

STUB_DISPATCH_ACCEPT_WITH_RESPONDER = Shape("""\
// static
bool ${name}StubDispatch::AcceptWithResponder(${name}* impl, mojo::Message* message,
    std::unique_ptr<mojo::MessageReceiverWithStatus> responder) {
  ${body}
}
""")

DISPATCH_SWITCH = Shape("""\
if (message->ValidateHeader() != mojo::internal::VALIDATION_ERROR_NONE) return false;
switch (message->header()->name) {
  ${cases}
}
return false;
""")

DISPATCH_CASE = Shape("""\
case ${message_name}: {
  ::base::TaskAnnotator::ScopedSetIpcHash ipc_hash(0x${ipc_hash}u);
  ${read}
  ${make_callback}
  impl->${method}(${args});
  return true;
}
""")

MAKE_CALLBACK = Shape("""\
${callback} callback = ${pr}::CreateCallback(
    message->request_id(), message->has_flag(mojo::Message::kFlagIsSync), std::move(responder));
""")

# Request (and reply) checks of an interface: a table of each message's
# record validators, applied by the generic validators.
VALIDATORS = Shape("""\
namespace {
const std::pair<uint32_t, mojo::internal::GenericValidationInfo> k${name}ValidationInfo[] = {
    ${entries}
};
}  // namespace

${accepts}
""")

# ${kind} is Request or Response.
VALIDATOR_ACCEPT = Shape("""\
bool ${name}${kind}Validator::Accept(mojo::Message* message) {
  return mojo::internal::Validate${kind}Generic(message, ${name}::Name_, k${name}ValidationInfo);
}
""")


class Gen:
    def __init__(self, module, basename):
        self.m = module
        self.basename = basename
        self.ns = module.attrs.get("CppNamespace", module.name.replace(".", "::"))
        self.q = "::%s::" % self.ns

    # ---- type mapping -------------------------------------------------
    @staticmethod
    def holder(s):
        """[Inlined] structs are held in place, the others on the heap."""
        return "mojo::InlinedStructPtr" if s.attrs.get("Inlined") else "mojo::StructPtr"

    def cpp(self, t):
        if t.kind == "scalar":
            return mp.SCALARS[t.name][0]
        if t.kind == "enum":
            return t.name
        if t.kind == "string":
            return "std::string"
        if t.kind == "struct":
            return t.name + "Ptr"
        if t.kind == "array":
            return "std::vector<%s>" % self.cpp(t.element)
        if t.kind == "pending_remote":
            return "mojo::PendingRemote<%s>" % t.name
        raise mp.MojomError(t.kind)

    def param(self, t):
        return "const std::string&" if t.kind == "string" else self.cpp(t)

    def wire(self, t, scope=""):
        """Type of a field on the wire; `scope` qualifies this module's records."""
        if t.kind == "scalar":
            return mp.SCALARS[t.name][0]
        if t.kind == "enum":
            return "int32_t"
        if t.kind == "string":
            return "mojo::internal::Pointer<mojo::internal::String_Data>"
        if t.kind == "struct":
            return "mojo::internal::Pointer<%sinternal::%s_Data>" % (scope, t.name)
        if t.kind == "array":
            if t.element.kind == "array":
                raise mp.MojomError("array of arrays")
            return "mojo::internal::Pointer<mojo::internal::Array_Data<%s>>" % self.wire(t.element, scope)
        if t.kind == "pending_remote":
            return "mojo::internal::Interface_Data"
        raise mp.MojomError(t.kind)

    @staticmethod
    def is_bool(t):
        return t.kind == "scalar" and t.name == "bool"

    @staticmethod
    def has_arrays(s):
        return any(f.type.kind == "array" for f in s.fields)

    @staticmethod
    def has_reply(i):
        return any(meth.response is not None for meth in i.methods)

    def method_records(self, i):
        """(data class, data view, record) of each method's params and reply."""
        for meth in i.methods:
            prefix = "%s_%s_" % (i.name, meth.name)
            yield prefix + "Params_Data", prefix + "ParamsDataView", meth.params_record
            if meth.response_record:
                yield prefix + "ResponseParams_Data", prefix + "ResponseParamsDataView", meth.response_record

    def all_records(self):
        """(data class, record) of every wire record, structs first."""
        for s in self.m.structs:
            yield "%s_Data" % s.name, s
        for i in self.m.interfaces:
            for data_cls, _, rec in self.method_records(i):
                yield data_cls, rec

    # ---- wire records -------------------------------------------------
    def record_data(self, rec, cls):
        members = []
        cursor = 8
        for f in sorted(rec.fields, key=lambda f: (f.offset, f.bit or 0)):
            if self.is_bool(f.type):
                if f.bit == 0:
                    if f.offset > cursor:
                        members.append("uint8_t pad%d_[%d];" % (cursor, f.offset - cursor))
                    cursor = f.offset + 1
                members.append("uint8_t %s : 1;" % f.name)
                continue
            if f.offset > cursor:
                members.append("uint8_t pad%d_[%d];" % (cursor, f.offset - cursor))
            members.append("%s %s;" % (self.wire(f.type), f.name))
            cursor = f.offset + mp.field_size(f.type)[0]
        if rec.size > cursor:
            members.append("uint8_t padfinal_[%d];" % (rec.size - cursor))
        offset_checks = ['static_assert(offsetof(%s, %s) == %d, "%s.%s is misplaced");'
                         % (cls, f.name, f.offset, cls, f.name)
                         for f in rec.fields if not self.is_bool(f.type)]
        return RECORD_DATA(cls=cls, size=rec.size, members=members, offset_checks=offset_checks)

    def layout_line(self, rec, cls):
        parts = [cls, str(rec.size)]
        for f in rec.fields:
            parts.append("%s@%d.%d" % (f.name, f.offset, f.bit) if self.is_bool(f.type)
                         else "%s@%d" % (f.name, f.offset))
        return " ".join(parts)

    def record_validator(self, rec, cls):
        checks = []
        if any(f.type.kind != "scalar" for f in rec.fields):
            checks.append("const auto* object = static_cast<const %s*>(data);" % cls)
        for f in rec.fields:
            t = f.type
            position = f.ordinal + 1
            if t.kind == "enum":
                checks.append("if (!internal::%s_Data::Validate(object->%s, validation_context)) return false;"
                              % (t.name, f.name))
            elif t.kind == "pending_remote":
                checks.append(VALIDATE_REMOTE(name=f.name, position=position))
            elif t.kind != "scalar":
                if t.kind == "string":
                    check = "ValidateString"
                elif t.kind == "struct":
                    check = "ValidateStruct"
                elif t.element.kind == "struct":
                    check = "ValidateStructArray"
                elif t.element.kind == "string":
                    check = "ValidateStringArray"
                else:
                    check = "ValidatePodArray"
                checks.append(VALIDATE_POINTER(name=f.name, position=position, check=check))
        return RECORD_VALIDATOR(cls=cls, size=rec.size, checks=checks)

    # ---- data views ---------------------------------------------------
    def data_view(self, rec, view, data_cls, usings=()):
        getters = []
        for f in rec.fields:
            t = f.type
            c = camel(f.name)
            if t.kind == "scalar":
                getters.append("%s %s() const { return data_->%s; }" % (self.cpp(t), f.name, f.name))
            elif t.kind == "enum":
                getters.append("%s %s() const { return static_cast<%s>(data_->%s); }"
                               % (t.name, f.name, t.name, f.name))
            elif t.kind == "string":
                getters.append("bool Read%s(std::string* output) const "
                               "{ return mojo::internal::ReadString(data_->%s, message_, output); }"
                               % (c, f.name))
            elif t.kind == "struct":
                getters.append(READ_STRUCT_GETTER(camel=c, type=t.name, name=f.name))
            elif t.kind == "array":
                e = t.element
                if e.kind == "struct":
                    call = "mojo::internal::ReadStructArray<%sDataView>(data_->%s, message_, output)" % (e.name, f.name)
                elif e.kind == "string":
                    call = "mojo::internal::ReadStringArray(data_->%s, message_, output)" % f.name
                else:
                    call = "mojo::internal::ReadPodArray(data_->%s, message_, output)" % f.name
                getters.append("bool Read%s(%s* output) const { return %s; }" % (c, self.cpp(t), call))
            elif t.kind == "pending_remote":
                getters.append(TAKE_REMOTE_GETTER(camel=c, type=t.name, name=f.name))
        return DATA_VIEW(view=view, data_cls=data_cls, usings=list(usings), getters=getters)

    # ---- serialisation ------------------------------------------------
    def write_field(self, f, expr):
        t = f.type
        if t.kind == "scalar":
            return "w->%s = %s;" % (f.name, expr)
        if t.kind == "enum":
            return "w->%s = static_cast<int32_t>(%s);" % (f.name, expr)
        if t.kind == "pending_remote":
            return "mojo::internal::SerializePendingRemote(std::move(%s), message, &w->%s);" % (expr, f.name)
        if t.kind == "string":
            serialize = "mojo::internal::SerializeString(%s, message)" % expr
            target = "mojo::internal::String_Data"
        elif t.kind == "struct":
            serialize = "mojo::internal::Serializer<%s%sDataView, %s%sPtr>::Serialize(%s, message)" % (
                self.q, t.name, self.q, t.name, expr)
            target = "%sinternal::%s_Data" % (self.q, t.name)
        else:
            e = t.element
            if e.kind == "struct":
                serialize = "mojo::internal::SerializeStructArray<%s%sDataView>(%s, message)" % (self.q, e.name, expr)
            elif e.kind == "string":
                serialize = "mojo::internal::SerializeStringArray(%s, message)" % expr
            else:
                serialize = "mojo::internal::SerializePodArray(%s, message)" % expr
            target = "mojo::internal::Array_Data<%s>" % self.wire(e, self.q)
        return WRITE_POINTER(serialize=serialize, name=f.name, target=target)

    def write_record(self, rec, data_cls, exprs):
        return WRITE_RECORD(data_cls=data_cls, size=rec.size,
                            fields=[self.write_field(f, e) for f, e in zip(rec.fields, exprs)])

    def read_payload(self, rec, data_cls, view, interface, meth, is_response):
        """Reads a message's record into locals p_<name>; the view's block is
        left out for requests without params."""
        decls, reads = [], []
        for f in rec.fields:
            t = f.type
            var = "p_" + f.name
            c = camel(f.name)
            if t.kind in ("scalar", "enum"):
                decls.append("%s %s{};" % (self.cpp(t), var))
                reads.append("%s = view.%s();" % (var, f.name))
            else:
                decls.append("%s %s;" % (self.cpp(t), var))
                verb = "Take" if t.kind == "pending_remote" else "Read"
                reads.append("if (!view.%s%s(&%s)) success = false;" % (verb, c, var))
        read_view = [READ_VIEW(view=view, reads=reads)] if is_response or rec.fields else []
        return READ_PAYLOAD(data_cls=data_cls, decls=decls, read_view=read_view, interface=interface.name,
                            ordinal=meth.ordinal, is_response="true" if is_response else "false")

    # ---- header -------------------------------------------------------
    def header(self):
        m = self.m
        guard = "MOJOM_%s_H_" % self.basename.upper().replace(".", "_").replace("-", "_")
        scoped = ["::%s::%s" % (self.ns, s.name) for s in m.structs]
        return HEADER(
            source=self.basename.split(".")[0], guard=guard, ns=self.ns,
            struct_forwards=[STRUCT_FORWARD(name=s.name, holder=self.holder(s)) for s in m.structs],
            interface_forwards=["class %s;" % i.name for i in m.interfaces],
            enums=with_blank_lines(self.enum_decl(e) for e in m.enums),
            enum_data=[ENUM_DATA_DECL(name=e.name) for e in m.enums],
            struct_records=with_blank_lines(self.record_data(s, "%s_Data" % s.name) for s in m.structs),
            interface_records=with_blank_lines(self.interface_records(i) for i in m.interfaces),
            traits=[TRAITS_DECL(q=q) for q in scoped],
            serializers=[SERIALIZER_DECL(q=q) for q in scoped],
            struct_views=with_blank_lines(
                self.data_view(s, "%sDataView" % s.name, "internal::%s_Data" % s.name,
                               ["using Data_ = internal::%s_Data;" % s.name])
                for s in m.structs),
            method_views=[self.data_view(rec, view, "internal::" + data_cls)
                          for i in m.interfaces for data_cls, view, rec in self.method_records(i)],
            structs=with_blank_lines(self.struct_class(s) for s in m.structs),
            interfaces=with_blank_lines(self.interface_decl(i) for i in m.interfaces))

    def enum_decl(self, e):
        values = [v for _, v in e.values]
        return ENUM_DECL(name=e.name, values=["%s = %d," % (n, v) for n, v in e.values],
                         lo=min(values), hi=max(values))

    def interface_records(self, i):
        names = ["inline constexpr uint32_t k%s_%s_Name = 0x%08x;" % (i.name, meth.name, meth.message_id)
                 for meth in i.methods]
        records = [self.record_data(rec, data_cls) for data_cls, _, rec in self.method_records(i)]
        return as_lines(names + records)

    def struct_class(self, s):
        params = ["%s %s_in" % (self.param(f.type), f.name) for f in s.fields]
        members = ["%s %s%s;" % (self.cpp(f.type), f.name, "{}" if f.type.kind in ("scalar", "enum") else "")
                   for f in s.fields]
        return STRUCT_CLASS(name=s.name, explicit="explicit " if len(params) == 1 else "",
                            params=", ".join(params),
                            hash=[] if self.has_arrays(s) else ["size_t Hash(size_t seed) const;"],
                            members=members)

    def callback_type(self, meth):
        return "::base::OnceCallback<void(%s)>" % ", ".join(self.param(f.type) for f in meth.response)

    def method_sig(self, meth):
        args = ["%s in_%s" % (self.param(f.type), f.name) for f in meth.params]
        if meth.response is not None:
            args.append("%sCallback callback" % meth.name)
        return ", ".join(args)

    def interface_decl(self, i):
        n = i.name
        has_reply = self.has_reply(i)
        return as_lines([
            INTERFACE_CLASS(
                name=n, full_name="%s.%s" % (self.m.name, n),
                response_validator_forward=["class %sResponseValidator;" % n] if has_reply else [],
                response_validator="%sResponseValidator" % n if has_reply else "mojo::PassThroughFilter",
                callbacks=["using %sCallback = %s;" % (meth.name, self.callback_type(meth))
                           for meth in i.methods if meth.response is not None],
                methods=["virtual void %s(%s) = 0;" % (meth.name, self.method_sig(meth)) for meth in i.methods]),
            "",
            PROXY_DECL(name=n, methods=["void %s(%s) final;" % (meth.name, self.method_sig(meth))
                                        for meth in i.methods]),
            "",
            STUB_DISPATCH_DECL(name=n),
            "",
            STUB(name=n),
            "",
            VALIDATOR_DECL(name=n, kind="Request"),
        ] + ([VALIDATOR_DECL(name=n, kind="Response")] if has_reply else []))

    # ---- source -------------------------------------------------------
    def source(self):
        m = self.m
        return SOURCE(
            source=self.basename.split(".")[0], basename=self.basename, ns=self.ns,
            enum_functions=with_blank_lines(
                ENUM_FUNCTIONS(name=e.name, cases=['case %s::%s: return "%s";' % (e.name, n, n)
                                                   for n, _ in e.values])
                for e in m.enums),
            enum_validators=[self.enum_validator(e) for e in m.enums],
            record_validators=[self.record_validator(rec, cls) for cls, rec in self.all_records()],
            structs=with_blank_lines(self.struct_functions(s) for s in m.structs),
            interfaces=with_blank_lines(self.interface_defs(i) for i in m.interfaces),
            traits=with_blank_lines(self.traits_functions(s) for s in m.structs))

    def enum_validator(self, e):
        values = sorted(v for _, v in e.values)
        lo, hi = values[0], values[-1]
        if values == list(range(lo, hi + 1)):
            known = KNOWN_IN_RANGE(lo=lo, span=hi - lo)
        else:
            known = KNOWN_IN_SET(cases=["case %d:" % v for v in values])
        return ENUM_VALIDATOR(name=e.name, known=[known])

    def struct_functions(self, s):
        n = s.name
        params, inits = [], []
        for f in s.fields:
            params.append("%s %s_in" % (self.param(f.type), f.name))
            moved = f.type.kind in ("struct", "array", "pending_remote")
            inits.append("%s(%s)" % (f.name, "std::move(%s_in)" % f.name if moved else "%s_in" % f.name))
        hash_fields = ["seed = mojo::internal::Hash(seed, %s);" % f.name for f in s.fields]
        return STRUCT_FUNCTIONS(
            name=n, params=", ".join(params), inits=", ".join(inits),
            clones=", ".join("mojo::Clone(%s)" % f.name for f in s.fields),
            equals=" &&\n         ".join("mojo::Equals(%s, other.%s)" % (f.name, f.name) for f in s.fields),
            hash=[] if self.has_arrays(s) else [STRUCT_HASH(name=n, fields=hash_fields)])

    def traits_functions(self, s):
        reads = []
        for f in s.fields:
            t = f.type
            if t.kind in ("scalar", "enum"):
                reads.append("result->%s = input.%s();" % (f.name, f.name))
            else:
                verb = "Take" if t.kind == "pending_remote" else "Read"
                reads.append("if (success && !input.%s%s(&result->%s)) success = false;"
                             % (verb, camel(f.name), f.name))
        write = self.write_record(s, "::%s::internal::%s_Data" % (self.ns, s.name),
                                  ["input->%s" % f.name for f in s.fields])
        return TRAITS_FUNCTIONS(q="::%s::%s" % (self.ns, s.name), reads=reads, write=[write])

    def ipc_hash(self, i, meth):
        return zlib.crc32(("%s.%s.%s" % (self.m.name, i.name, meth.name)).encode()) & 0xFFFFFFFF

    def interface_defs(self, i):
        n = i.name
        pieces = []
        for meth in i.methods:
            if meth.response is not None:
                pieces += self.reply_defs(i, meth)
        pieces.append(PROXY_CONSTRUCTOR(name=n))
        pieces += with_blank_lines(self.proxy_method(i, meth) for meth in i.methods)
        pieces += with_blank_lines(self.stub_dispatch(i, with_responder) for with_responder in (False, True))
        pieces.append(self.validators(i))
        return as_lines(pieces)

    def validators(self, i):
        n = i.name
        entries = ["{internal::k%s_%s_Name, {&internal::%s_%s_Params_Data::Validate, %s}},"
                   % (n, meth.name, n, meth.name,
                      "&internal::%s_%s_ResponseParams_Data::Validate" % (n, meth.name)
                      if meth.response is not None else "nullptr")
                   for meth in i.methods]
        kinds = ["Request", "Response"] if self.has_reply(i) else ["Request"]
        return VALIDATORS(name=n, entries=entries, accepts=[VALIDATOR_ACCEPT(name=n, kind=k) for k in kinds])

    def reply_defs(self, i, meth):
        """The forwarder and the responder of a method with a reply."""
        n = i.name
        fw = "%s_%s_ForwardToCallback" % (n, meth.name)
        pr = "%s_%s_ProxyToResponder" % (n, meth.name)
        callback = "%s::%sCallback" % (n, meth.name)
        rec = meth.response_record
        data_cls = "internal::%s_%s_ResponseParams_Data" % (n, meth.name)
        run_params = ", ".join("%s in_%s" % (self.param(f.type), f.name) for f in meth.response)
        return with_blank_lines([
            FORWARD_TO_CALLBACK(fw=fw, callback=callback),
            PROXY_TO_RESPONDER(
                pr=pr, callback=callback, run_params=run_params,
                lambda_params="".join(", %s in_%s" % (self.param(f.type), f.name) for f in meth.response),
                lambda_args=", ".join(("std::move(in_%s)" if f.type.kind != "string" else "in_%s") % f.name
                                      for f in meth.response)),
            FORWARD_TO_CALLBACK_ACCEPT(
                fw=fw, args=", ".join("std::move(p_%s)" % f.name for f in rec.fields),
                read=[self.read_payload(rec, data_cls, "%s_%s_ResponseParamsDataView" % (n, meth.name),
                                        i, meth, is_response=True)]),
            PROXY_TO_RESPONDER_RUN(
                pr=pr, run_params=run_params, message_name="internal::k%s_%s_Name" % (n, meth.name),
                write=[self.write_record(rec, data_cls, ["in_%s" % f.name for f in rec.fields])]),
        ])

    def proxy_method(self, i, meth):
        n = i.name
        has_reply = meth.response is not None
        write = self.write_record(meth.params_record, "internal::%s_%s_Params_Data" % (n, meth.name),
                                  ["in_%s" % f.name for f in meth.params])
        send = SEND_EXPECTING_REPLY(fw="%s_%s_ForwardToCallback" % (n, meth.name)) if has_reply else SEND
        return PROXY_METHOD(interface=n, method=meth.name, signature=self.method_sig(meth),
                            message_name="internal::k%s_%s_Name" % (n, meth.name),
                            flags="mojo::Message::kFlagExpectsResponse" if has_reply else "0",
                            write=[write], send=[send])

    def stub_dispatch(self, i, with_responder):
        """Accept (methods without a reply) or AcceptWithResponder (with one)."""
        shape = STUB_DISPATCH_ACCEPT_WITH_RESPONDER if with_responder else STUB_DISPATCH_ACCEPT
        methods = [meth for meth in i.methods if (meth.response is not None) == with_responder]
        if not methods:
            unused = ["(void)impl;", "(void)message;"] + (["(void)responder;"] if with_responder else [])
            return shape(name=i.name, body=unused + ["return false;"])
        cases = [self.dispatch_case(i, meth, with_responder) for meth in methods]
        return shape(name=i.name, body=[DISPATCH_SWITCH(cases=cases)])

    def dispatch_case(self, i, meth, with_responder):
        n = i.name
        args = ["std::move(p_%s)" % f.name for f in meth.params]
        make_callback = []
        if with_responder:
            make_callback.append(MAKE_CALLBACK(callback="%s::%sCallback" % (n, meth.name),
                                               pr="%s_%s_ProxyToResponder" % (n, meth.name)))
            args.append("std::move(callback)")
        read = self.read_payload(meth.params_record, "internal::%s_%s_Params_Data" % (n, meth.name),
                                 "%s_%s_ParamsDataView" % (n, meth.name), i, meth, is_response=False)
        return DISPATCH_CASE(message_name="internal::k%s_%s_Name" % (n, meth.name),
                             ipc_hash="%08x" % self.ipc_hash(i, meth), read=[read],
                             make_callback=make_callback, method=meth.name, args=", ".join(args))

    # ---- layout -------------------------------------------------------
    def layout(self):
        lines = []
        for d in self.m.order:
            if isinstance(d, mp.Record):
                lines.append(self.layout_line(d, "%s_Data" % d.name))
            elif isinstance(d, mp.Interface):
                for data_cls, _, rec in self.method_records(d):
                    lines.append(self.layout_line(rec, data_cls))
        return "\n".join(lines) + "\n"


def write_if_changed(path, text):
    try:
        with open(path) as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(path, "w") as f:
        f.write(text)


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    src, out_dir, basename = argv[1], argv[2], argv[3]
    with open(src) as f:
        module = mp.parse(f.read())
    gen = Gen(module, basename)
    os.makedirs(out_dir, exist_ok=True)
    write_if_changed(os.path.join(out_dir, basename + ".h"), gen.header())
    write_if_changed(os.path.join(out_dir, basename + ".cc"), gen.source())
    write_if_changed(os.path.join(out_dir, basename + "-layout.txt"), gen.layout())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
