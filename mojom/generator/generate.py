#!/usr/bin/env python3
"""Generates the C++ bindings of a .mojom file.

Usage: generate.py INPUT.mojom OUTPUT_DIR BASENAME
Writes BASENAME.h, BASENAME.cc and BASENAME-layout.txt (one line per wire
record: name, size, each field as name@offset or name@offset.bit).
"""

import os
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mojom_parser as mp  # noqa: E402

MI = "mojo::internal::"


def camel(name):
    return "".join(part[:1].upper() + part[1:] for part in name.split("_"))


class Gen:
    def __init__(self, module, basename):
        self.m = module
        self.basename = basename
        self.ns = module.attrs.get("CppNamespace", module.name.replace(".", "::"))
        self.struct_by_name = {s.name: s for s in module.structs}
        self.q = "::%s::" % self.ns

    # ---- type mapping -------------------------------------------------
    def is_inlined(self, name):
        return bool(self.struct_by_name[name].attrs.get("Inlined"))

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

    def wire_elem(self, t):
        """Type of an array element on the wire."""
        if t.kind == "array":
            raise mp.MojomError("array of arrays")
        return self.wire(t)

    def wire(self, t):
        if t.kind == "scalar":
            return mp.SCALARS[t.name][0]
        if t.kind == "enum":
            return "int32_t"
        if t.kind == "string":
            return MI + "Pointer<" + MI + "String_Data>"
        if t.kind == "struct":
            return MI + "Pointer<internal::%s_Data>" % t.name
        if t.kind == "array":
            return MI + "Pointer<" + MI + "Array_Data<%s>>" % self.wire_elem(t.element)
        if t.kind == "pending_remote":
            return MI + "Interface_Data"
        raise mp.MojomError(t.kind)

    @staticmethod
    def is_bool(t):
        return t.kind == "scalar" and t.name == "bool"

    # ---- wire records -------------------------------------------------
    def data_struct(self, rec, cls):
        out = ["class %s {" % cls, " public:"]
        out.append("  static constexpr uint32_t kSize = %d;" % rec.size)
        out.append("  static bool Validate(const void* data, %sValidationContext* validation_context);" % MI)
        out.append("")
        out.append("  %sStructHeader header_;" % MI)
        cursor = 8
        fields = sorted(rec.fields, key=lambda f: (f.offset, f.bit or 0))
        for f in fields:
            if self.is_bool(f.type):
                if f.bit == 0:
                    if f.offset > cursor:
                        out.append("  uint8_t pad%d_[%d];" % (cursor, f.offset - cursor))
                    cursor = f.offset + 1
                out.append("  uint8_t %s : 1;" % f.name)
                continue
            if f.offset > cursor:
                out.append("  uint8_t pad%d_[%d];" % (cursor, f.offset - cursor))
            out.append("  %s %s;" % (self.wire(f.type), f.name))
            cursor = f.offset + mp.field_size(f.type)[0]
        if rec.size > cursor:
            out.append("  uint8_t padfinal_[%d];" % (rec.size - cursor))
        out.append("};")
        out.append("static_assert(sizeof(%s) == %d, \"%s has the wrong size\");" % (cls, rec.size, cls))
        for f in rec.fields:
            if not self.is_bool(f.type):
                out.append("static_assert(offsetof(%s, %s) == %d, \"%s.%s is misplaced\");"
                           % (cls, f.name, f.offset, cls, f.name))
        return out

    def layout_line(self, rec, cls):
        parts = [cls, str(rec.size)]
        for f in rec.fields:
            parts.append("%s@%d.%d" % (f.name, f.offset, f.bit) if self.is_bool(f.type)
                         else "%s@%d" % (f.name, f.offset))
        return " ".join(parts)

    def validate_body(self, rec, cls):
        out = ["// static",
               "bool %s::Validate(const void* data, %sValidationContext* validation_context) {" % (cls, MI),
               "  if (!data) return true;",
               "  if (!%sValidateUnversionedStructHeaderAndSizeAndClaimMemory(data, %d, validation_context))"
               % (MI, rec.size),
               "    return false;"]
        if any(f.type.kind not in ("scalar",) for f in rec.fields):
            out.append("  const auto* object = static_cast<const %s*>(data);" % cls)
        for f in rec.fields:
            t = f.type
            pos = f.ordinal + 1
            if t.kind == "enum":
                out.append("  if (!internal::%s_Data::Validate(object->%s, validation_context)) return false;"
                           % (t.name, f.name))
            elif t.kind in ("string", "struct", "array"):
                out.append("  if (!%sValidatePointerNonNullable(object->%s, %d, validation_context)) return false;"
                           % (MI, f.name, pos))
                if t.kind == "string":
                    fn = "%sValidateString(object->%s, validation_context)" % (MI, f.name)
                elif t.kind == "struct":
                    fn = "%sValidateStruct(object->%s, validation_context)" % (MI, f.name)
                elif t.element.kind == "struct":
                    fn = "%sValidateStructArray(object->%s, validation_context)" % (MI, f.name)
                elif t.element.kind == "string":
                    fn = "%sValidateStringArray(object->%s, validation_context)" % (MI, f.name)
                else:
                    fn = "%sValidatePodArray(object->%s, validation_context)" % (MI, f.name)
                out.append("  if (!%s) return false;" % fn)
            elif t.kind == "pending_remote":
                out.append("  if (!%sValidateHandleOrInterfaceNonNullable(object->%s, %d, validation_context))"
                           % (MI, f.name, pos))
                out.append("    return false;")
                out.append("  if (!%sValidateHandleOrInterface(object->%s, validation_context)) return false;"
                           % (MI, f.name))
        out.append("  return true;")
        out.append("}")
        return out

    # ---- data views ---------------------------------------------------
    def data_view(self, rec, view, data_cls, public=()):
        out = ["class %s {" % view, " public:"] + list(public) + [
               "  %s() = default;" % view,
               "  %s(const %s* data, mojo::Message* message) : data_(data), message_(message) {}"
               % (view, data_cls),
               "  bool is_null() const { return !data_; }",
               "  mojo::Message* message() const { return message_; }"]
        for f in rec.fields:
            t = f.type
            c = camel(f.name)
            if t.kind == "scalar":
                out.append("  %s %s() const { return data_->%s; }" % (self.cpp(t), f.name, f.name))
            elif t.kind == "enum":
                out.append("  %s %s() const { return static_cast<%s>(data_->%s); }"
                           % (t.name, f.name, t.name, f.name))
            elif t.kind == "string":
                out.append("  bool Read%s(std::string* output) const { return %sReadString(data_->%s, message_, output); }"
                           % (c, MI, f.name))
            elif t.kind == "struct":
                out.append("  bool Read%s(%sPtr* output) const {" % (c, t.name))
                out.append("    return %sReadStruct<%sDataView>(data_->%s, message_, output);" % (MI, t.name, f.name))
                out.append("  }")
            elif t.kind == "array":
                e = t.element
                if e.kind == "struct":
                    call = "%sReadStructArray<%sDataView>(data_->%s, message_, output)" % (MI, e.name, f.name)
                elif e.kind == "string":
                    call = "%sReadStringArray(data_->%s, message_, output)" % (MI, f.name)
                else:
                    call = "%sReadPodArray(data_->%s, message_, output)" % (MI, f.name)
                out.append("  bool Read%s(%s* output) const { return %s; }" % (c, self.cpp(t), call))
            elif t.kind == "pending_remote":
                out.append("  bool Take%s(mojo::PendingRemote<%s>* output) const {" % (c, t.name))
                out.append("    return %sTakePendingRemote(data_->%s, message_, output);" % (MI, f.name))
                out.append("  }")
        out += [" private:",
                "  const %s* data_ = nullptr;" % data_cls,
                "  mojo::Message* message_ = nullptr;",
                "};"]
        return out

    # ---- serialisation ------------------------------------------------
    def write_field(self, f, expr, writer="w"):
        t = f.type
        if t.kind == "scalar":
            return ["  %s->%s = %s;" % (writer, f.name, expr)]
        if t.kind == "enum":
            return ["  %s->%s = static_cast<int32_t>(%s);" % (writer, f.name, expr)]
        if t.kind == "pending_remote":
            return ["  %sSerializePendingRemote(std::move(%s), message, &%s->%s);" % (MI, expr, writer, f.name)]
        if t.kind == "string":
            call = "%sSerializeString(%s, message)" % (MI, expr)
            target = MI + "String_Data"
        elif t.kind == "struct":
            call = "%sSerializer<%s%sDataView, %s%sPtr>::Serialize(%s, message)" % (
                MI, self.q, t.name, self.q, t.name, expr)
            target = "%sinternal::%s_Data" % (self.q, t.name)
        else:
            e = t.element
            if e.kind == "struct":
                call = "%sSerializeStructArray<%s%sDataView>(%s, message)" % (MI, self.q, e.name, expr)
            elif e.kind == "string":
                call = "%sSerializeStringArray(%s, message)" % (MI, expr)
            else:
                call = "%sSerializePodArray(%s, message)" % (MI, expr)
            target = MI + "Array_Data<%s>" % self.wire_elem(e).replace("internal::%s_Data" % e.name,
                                                                        "%sinternal::%s_Data" % (self.q, e.name))
        return ["  {",
                "    const size_t offset = %s;" % call,
                "    %s->%s.Set(%sObjectAt<%s>(message, offset));" % (writer, f.name, MI, target),
                "  }"]

    def write_record(self, rec, data_cls, exprs):
        out = ["  %sBufferWriter<%s> w;" % (MI, data_cls),
               "  w.Allocate(message->payload_buffer());",
               "  w->header_.num_bytes = %d;" % rec.size,
               "  w->header_.version = 0;"]
        for f, e in zip(rec.fields, exprs):
            out += self.write_field(f, e)
        return out

    def read_fields(self, rec, view_expr, prefix="p_"):
        """Declarations and reads into locals p_<name>; sets success."""
        decls, reads = [], []
        for f in rec.fields:
            t = f.type
            var = prefix + f.name
            init = "{}" if t.kind in ("scalar", "enum") else ""
            decls.append("  %s %s%s;" % (self.cpp(t), var, init))
            c = camel(f.name)
            if t.kind in ("scalar", "enum"):
                reads.append("    %s = %s.%s();" % (var, view_expr, f.name))
            elif t.kind == "pending_remote":
                reads.append("    if (!%s.Take%s(&%s)) success = false;" % (view_expr, c, var))
            else:
                reads.append("    if (!%s.Read%s(&%s)) success = false;" % (view_expr, c, var))
        return decls, reads

    # ---- top level ----------------------------------------------------
    def header(self):
        m = self.m
        guard = "MOJOM_%s_H_" % self.basename.upper().replace(".", "_").replace("-", "_")
        o = ["// Generated from %s.mojom; do not edit." % self.basename.split(".")[0],
             "#ifndef %s" % guard, "#define %s" % guard, "",
             "#include <cstddef>", "#include <cstdint>", "#include <ostream>", "#include <string>",
             "#include <utility>", "#include <vector>", "",
             '#include "platform/base/callback.h"',
             '#include "platform/mojo/bindings/bindings.h"', "",
             "namespace %s {" % self.ns, ""]
        # forward declarations
        for s in m.structs:
            holder = "mojo::InlinedStructPtr" if self.is_inlined(s.name) else "mojo::StructPtr"
            o.append("class %s;" % s.name)
            o.append("using %sPtr = %s<%s>;" % (s.name, holder, s.name))
            o.append("class %sDataView;" % s.name)
        o.append("")
        for i in m.interfaces:
            o.append("class %s;" % i.name)
        o.append("")
        # enums
        for e in m.enums:
            lo = min(v for _, v in e.values)
            hi = max(v for _, v in e.values)
            o.append("enum class %s : int32_t {" % e.name)
            for n, v in e.values:
                o.append("  %s = %d," % (n, v))
            o.append("  kMinValue = %d," % lo)
            o.append("  kMaxValue = %d," % hi)
            o.append("};")
            o.append("std::string %sToString(%s value);" % (e.name, e.name))
            o.append("std::ostream& operator<<(std::ostream& os, %s value);" % e.name)
            o.append("bool IsKnownEnumValue(%s value);" % e.name)
            o.append("")
        # internal records
        o.append("namespace internal {")
        o.append("")
        for e in m.enums:
            o.append("struct %s_Data {" % e.name)
            o.append("  static bool IsKnownValue(int32_t value);")
            o.append("  static bool Validate(int32_t value, %sValidationContext* validation_context);" % MI)
            o.append("};")
        o.append("")
        for s in m.structs:
            o += self.data_struct(s, "%s_Data" % s.name)
            o.append("")
        for i in m.interfaces:
            for meth in i.methods:
                o.append("inline constexpr uint32_t k%s_%s_Name = 0x%08x;" % (i.name, meth.name, meth.message_id))
            for meth in i.methods:
                o += self.data_struct(meth.params_record, "%s_%s_Params_Data" % (i.name, meth.name))
                if meth.response_record:
                    o += self.data_struct(meth.response_record, "%s_%s_ResponseParams_Data" % (i.name, meth.name))
            o.append("")
        o.append("}  // namespace internal")
        o.append("}  // namespace %s" % self.ns)
        o.append("")
        # traits declarations before the views use them
        o.append("namespace mojo {")
        for s in m.structs:
            q = "::%s::%s" % (self.ns, s.name)
            o.append("template <>")
            o.append("struct StructTraits<%sDataView, %sPtr> {" % (q, q))
            o.append("  static bool Read(%sDataView input, %sPtr* output);" % (q, q))
            o.append("};")
        o.append("namespace internal {")
        for s in m.structs:
            q = "::%s::%s" % (self.ns, s.name)
            o.append("template <>")
            o.append("struct Serializer<%sDataView, %sPtr> {" % (q, q))
            o.append("  static size_t Serialize(const %sPtr& input, mojo::Message* message);" % q)
            o.append("};")
        o.append("}  // namespace internal")
        o.append("}  // namespace mojo")
        o.append("")
        o.append("namespace %s {" % self.ns)
        o.append("")
        for s in m.structs:
            view = "%sDataView" % s.name
            o += self.data_view(s, view, "internal::%s_Data" % s.name,
                                ["  using Data_ = internal::%s_Data;" % s.name])
            o.append("")
        for i in m.interfaces:
            for meth in i.methods:
                o += self.data_view(meth.params_record, "%s_%s_ParamsDataView" % (i.name, meth.name),
                                    "internal::%s_%s_Params_Data" % (i.name, meth.name))
                if meth.response_record:
                    o += self.data_view(meth.response_record,
                                        "%s_%s_ResponseParamsDataView" % (i.name, meth.name),
                                        "internal::%s_%s_ResponseParams_Data" % (i.name, meth.name))
        o.append("")
        # structs
        for s in m.structs:
            o += self.struct_class(s)
            o.append("")
        # interfaces
        for i in m.interfaces:
            o += self.interface_decl(i)
            o.append("")
        o.append("}  // namespace %s" % self.ns)
        o.append("")
        o.append("#endif  // %s" % guard)
        return "\n".join(o) + "\n"

    def has_arrays(self, s):
        return any(f.type.kind == "array" for f in s.fields)

    def struct_class(self, s):
        n = s.name
        o = ["class %s {" % n, " public:",
             "  using DataView = %sDataView;" % n,
             "  using Data_ = internal::%s_Data;" % n, "",
             "  template <typename... Args>",
             "  static %sPtr New(Args&&... args) {" % n,
             "    return %sPtr(std::in_place, std::forward<Args>(args)...);" % n,
             "  }", "",
             "  %s();" % n]
        args = []
        for f in s.fields:
            t = f.type
            args.append("%s %s_in" % (self.param(t), f.name))
        o.append("  %s%s(%s);" % ("explicit " if len(args) == 1 else "", n, ", ".join(args)))
        o.append("  %s(%s&&) = default;" % (n, n))
        o.append("  %s& operator=(%s&&) = default;" % (n, n))
        o.append("  ~%s();" % n)
        o.append("")
        o.append("  %sPtr Clone() const;" % n)
        o.append("  bool Equals(const %s& other) const;" % n)
        if not self.has_arrays(s):
            o.append("  size_t Hash(size_t seed) const;")
        o.append("")
        for f in s.fields:
            init = ""
            if f.type.kind == "scalar":
                init = "{}"
            elif f.type.kind == "enum":
                init = "{}"
            o.append("  %s %s%s;" % (self.cpp(f.type), f.name, init))
        o.append("};")
        return o

    def callback_type(self, i, meth):
        args = ", ".join(self.param(f.type) for f in meth.response)
        return "::base::OnceCallback<void(%s)>" % args

    def method_sig(self, i, meth, qualified=None):
        args = ["%s in_%s" % (self.param(f.type), f.name) for f in meth.params]
        if meth.response is not None:
            args.append("%sCallback callback" % meth.name if not qualified else
                        "%s::%sCallback callback" % (i.name, meth.name))
        return ", ".join(args)

    def interface_decl(self, i):
        n = i.name
        has_reply = any(mm.response is not None for mm in i.methods)
        o = ["class %sProxy;" % n,
             "template <typename ImplRefTraits>",
             "class %sStub;" % n,
             "class %sRequestValidator;" % n]
        if has_reply:
            o.append("class %sResponseValidator;" % n)
        o += ["", "class %sInterfaceBase {};" % n, "",
              "class %s : public %sInterfaceBase {" % (n, n), " public:",
              "  static constexpr char Name_[] = \"%s.%s\";" % (self.m.name, n),
              "  static constexpr uint32_t Version_ = 0;",
              "  static constexpr bool PassesAssociatedKinds_ = false;",
              "  static constexpr bool HasSyncMethods_ = false;", "",
              "  using Proxy_ = %sProxy;" % n,
              "  template <typename ImplRefTraits>",
              "  using Stub_ = %sStub<ImplRefTraits>;" % n,
              "  using RequestValidator_ = %sRequestValidator;" % n,
              "  using ResponseValidator_ = %s;" % ("%sResponseValidator" % n if has_reply
                                                    else "mojo::PassThroughFilter"),
              "",
              "  virtual ~%s() {}" % n]
        for meth in i.methods:
            if meth.response is not None:
                o.append("  using %sCallback = %s;" % (meth.name, self.callback_type(i, meth)))
        for meth in i.methods:
            o.append("  virtual void %s(%s) = 0;" % (meth.name, self.method_sig(i, meth)))
        o.append("};")
        o.append("")
        o += ["class %sProxy : public %s {" % (n, n), " public:",
              "  using InterfaceType = %s;" % n,
              "  explicit %sProxy(mojo::MessageReceiverWithResponder* receiver);" % n]
        for meth in i.methods:
            o.append("  void %s(%s) final;" % (meth.name, self.method_sig(i, meth)))
        o += [" private:", "  mojo::MessageReceiverWithResponder* receiver_;", "};", ""]
        o += ["class %sStubDispatch {" % n, " public:",
              "  static bool Accept(%s* impl, mojo::Message* message);" % n,
              "  static bool AcceptWithResponder(%s* impl, mojo::Message* message," % n,
              "                                  std::unique_ptr<mojo::MessageReceiverWithStatus> responder);",
              "};", "",
              "template <typename ImplRefTraits = mojo::RawPtrImplRefTraits<%s>>" % n,
              "class %sStub : public mojo::MessageReceiverWithResponderStatus {" % n,
              " public:",
              "  using ImplPointerType = typename ImplRefTraits::PointerType;", "",
              "  %sStub() {}" % n,
              "  ~%sStub() override {}" % n, "",
              "  void set_sink(ImplPointerType sink) { sink_ = std::move(sink); }",
              "  ImplPointerType& sink() { return sink_; }", "",
              "  bool Accept(mojo::Message* message) override {",
              "    if (ImplRefTraits::IsNull(sink_)) return false;",
              "    return %sStubDispatch::Accept(ImplRefTraits::GetRawPointer(&sink_), message);" % n,
              "  }",
              "  bool AcceptWithResponder(mojo::Message* message,",
              "                           std::unique_ptr<mojo::MessageReceiverWithStatus> responder) override {",
              "    if (ImplRefTraits::IsNull(sink_)) return false;",
              "    return %sStubDispatch::AcceptWithResponder(ImplRefTraits::GetRawPointer(&sink_), message,"
              % n,
              "                                                std::move(responder));",
              "  }", "",
              " private:",
              "  ImplPointerType sink_;",
              "};", "",
              "class %sRequestValidator : public mojo::MessageReceiver {" % n,
              " public:",
              "  bool Accept(mojo::Message* message) override;",
              "};"]
        if has_reply:
            o += ["class %sResponseValidator : public mojo::MessageReceiver {" % n,
                  " public:",
                  "  bool Accept(mojo::Message* message) override;",
                  "};"]
        return o

    def source(self):
        m = self.m
        o = ["// Generated from %s.mojom; do not edit." % self.basename.split(".")[0],
             '#include "mojom/%s.h"' % self.basename, "",
             "#include <memory>", "",
             '#include "platform/base/strings.h"',
             '#include "platform/base/task_annotator.h"', "",
             "namespace %s {" % self.ns, ""]
        for e in m.enums:
            o.append("std::string %sToString(%s value) {" % (e.name, e.name))
            o.append("  switch (value) {")
            for n, _ in e.values:
                o.append("    case %s::%s: return \"%s\";" % (e.name, n, n))
            o.append("    default: break;")
            o.append("  }")
            o.append("  return ::base::StringPrintf(\"Unknown %s value: %%i\", static_cast<int32_t>(value));" % e.name)
            o.append("}")
            o.append("std::ostream& operator<<(std::ostream& os, %s value) { return os << %sToString(value); }"
                     % (e.name, e.name))
            o.append("bool IsKnownEnumValue(%s value) {" % e.name)
            o.append("  return internal::%s_Data::IsKnownValue(static_cast<int32_t>(value));" % e.name)
            o.append("}")
            o.append("")
        o.append("namespace internal {")
        for e in m.enums:
            vals = sorted(v for _, v in e.values)
            lo, hi = vals[0], vals[-1]
            o.append("// static")
            o.append("bool %s_Data::IsKnownValue(int32_t value) {" % e.name)
            if vals == list(range(lo, hi + 1)):
                # One unsigned comparison also rejects values below the range.
                o.append("  return static_cast<uint32_t>(static_cast<int64_t>(value) - (%d)) <= %du;"
                         % (lo, hi - lo))
            else:
                o.append("  switch (value) {")
                for v in vals:
                    o.append("    case %d:" % v)
                o.append("      return true;")
                o.append("  }")
                o.append("  return false;")
            o.append("}")
            o.append("// static")
            o.append("bool %s_Data::Validate(int32_t value, %sValidationContext* validation_context) {"
                     % (e.name, MI))
            o.append("  if (IsKnownValue(value)) return true;")
            o.append("  %sReportValidationError(validation_context, %sVALIDATION_ERROR_UNKNOWN_ENUM_VALUE);"
                     % (MI, MI))
            o.append("  return false;")
            o.append("}")
        for s in m.structs:
            o += self.validate_body(s, "%s_Data" % s.name)
        for i in m.interfaces:
            for meth in i.methods:
                o += self.validate_body(meth.params_record, "%s_%s_Params_Data" % (i.name, meth.name))
                if meth.response_record:
                    o += self.validate_body(meth.response_record,
                                            "%s_%s_ResponseParams_Data" % (i.name, meth.name))
        o.append("}  // namespace internal")
        o.append("")
        for s in m.structs:
            o += self.struct_defs(s)
        for i in m.interfaces:
            o += self.interface_defs(i)
        o.append("}  // namespace %s" % self.ns)
        o.append("")
        o.append("namespace mojo {")
        for s in m.structs:
            o += self.traits_defs(s)
        o.append("}  // namespace mojo")
        return "\n".join(o) + "\n"

    def struct_defs(self, s):
        n = s.name
        o = ["%s::%s() = default;" % (n, n)]
        args, inits = [], []
        for f in s.fields:
            args.append("%s %s_in" % (self.param(f.type), f.name))
            moved = f.type.kind in ("struct", "array", "pending_remote")
            inits.append("%s(%s)" % (f.name, "std::move(%s_in)" % f.name if moved else "%s_in" % f.name))
        o.append("%s::%s(%s)" % (n, n, ", ".join(args)))
        o.append("    : %s {}" % ", ".join(inits))
        o.append("%s::~%s() = default;" % (n, n))
        o.append("%sPtr %s::Clone() const {" % (n, n))
        o.append("  return New(%s);" % ", ".join("mojo::Clone(%s)" % f.name for f in s.fields))
        o.append("}")
        o.append("bool %s::Equals(const %s& other) const {" % (n, n))
        o.append("  return %s;" % " &&\n         ".join("mojo::Equals(%s, other.%s)" % (f.name, f.name)
                                                     for f in s.fields))
        o.append("}")
        if not self.has_arrays(s):
            o.append("size_t %s::Hash(size_t seed) const {" % n)
            for f in s.fields:
                o.append("  seed = %sHash(seed, %s);" % (MI, f.name))
            o.append("  return seed;")
            o.append("}")
        o.append("")
        return o

    def traits_defs(self, s):
        q = "::%s::%s" % (self.ns, s.name)
        o = ["// static",
             "bool StructTraits<%sDataView, %sPtr>::Read(%sDataView input, %sPtr* output) {" % (q, q, q, q),
             "  bool success = true;",
             "  %sPtr result(%s::New());" % (q, q)]
        for f in s.fields:
            t = f.type
            c = camel(f.name)
            if t.kind in ("scalar", "enum"):
                o.append("  result->%s = input.%s();" % (f.name, f.name))
            elif t.kind == "pending_remote":
                o.append("  if (success && !input.Take%s(&result->%s)) success = false;" % (c, f.name))
            else:
                o.append("  if (success && !input.Read%s(&result->%s)) success = false;" % (c, f.name))
        o += ["  *output = std::move(result);", "  return success;", "}", "",
              "namespace internal {",
              "// static",
              "size_t Serializer<%sDataView, %sPtr>::Serialize(const %sPtr& input, mojo::Message* message) {"
              % (q, q, q),
              "  if (!input) return kNoObject;"]
        o += self.write_record(s, "::%s::internal::%s_Data" % (self.ns, s.name),
                               ["input->%s" % f.name for f in s.fields])
        o += ["  return w.offset();", "}", "}  // namespace internal", ""]
        return o

    def ipc_hash(self, i, meth):
        return zlib.crc32(("%s.%s.%s" % (self.m.name, i.name, meth.name)).encode()) & 0xFFFFFFFF

    def interface_defs(self, i):
        n = i.name
        o = []
        # forwarders and responders
        for meth in i.methods:
            if meth.response is None:
                continue
            fw = "%s_%s_ForwardToCallback" % (n, meth.name)
            pr = "%s_%s_ProxyToResponder" % (n, meth.name)
            rec = meth.response_record
            data_cls = "internal::%s_%s_ResponseParams_Data" % (n, meth.name)
            view = "%s_%s_ResponseParamsDataView" % (n, meth.name)
            o += ["class %s : public mojo::MessageReceiver {" % fw, " public:",
                  "  explicit %s(%s::%sCallback callback) : callback_(std::move(callback)) {}"
                  % (fw, n, meth.name),
                  "  %s(const %s&) = delete;" % (fw, fw),
                  "  %s& operator=(const %s&) = delete;" % (fw, fw),
                  "  bool Accept(mojo::Message* message) override;", "",
                  " private:",
                  "  %s::%sCallback callback_;" % (n, meth.name),
                  "};", "",
                  "class %s {" % pr, " public:",
                  "  static %s::%sCallback CreateCallback(uint64_t request_id, bool is_sync," % (n, meth.name),
                  "      std::unique_ptr<mojo::MessageReceiverWithStatus> responder) {",
                  "    std::unique_ptr<%s> proxy(new %s(request_id, is_sync, std::move(responder)));" % (pr, pr),
                  "    return ::base::BindOnce(",
                  "        [](std::unique_ptr<%s> self%s) { self->Run(%s); }," % (
                      pr,
                      "".join(", %s in_%s" % (self.param(f.type), f.name) for f in meth.response),
                      ", ".join(("std::move(in_%s)" if f.type.kind != "string" else "in_%s") % f.name
                                for f in meth.response)),
                  "        std::move(proxy));",
                  "  }",
                  "  // Dropped unrun: the responder goes unanswered and raises a connection error.",
                  "  ~%s() = default;" % pr,
                  "  void Run(%s);" % ", ".join("%s in_%s" % (self.param(f.type), f.name) for f in meth.response),
                  "",
                  " private:",
                  "  %s(uint64_t request_id, bool is_sync," % pr,
                  "      std::unique_ptr<mojo::MessageReceiverWithStatus> responder)",
                  "      : request_id_(request_id), is_sync_(is_sync), responder_(std::move(responder)) {}",
                  "  uint64_t request_id_;",
                  "  bool is_sync_;",
                  "  std::unique_ptr<mojo::MessageReceiverWithStatus> responder_;",
                  "};", ""]
            decls, reads = self.read_fields(rec, "view")
            o += ["bool %s::Accept(mojo::Message* message) {" % fw,
                  "  const auto* params = %sGetPayload<%s>(message);" % (MI, data_cls),
                  "  bool success = params != nullptr;"]
            o += decls
            o += ["  if (success) {", "    %s view(params, message);" % view]
            o += reads
            o += ["  }",
                  "  if (!success) {",
                  "    %sReportValidationErrorForMessage(message, %sVALIDATION_ERROR_DESERIALIZATION_FAILED,"
                  % (MI, MI),
                  "                                      %s::Name_, %d, true);" % (n, meth.ordinal),
                  "    return false;",
                  "  }",
                  "  if (!callback_.is_null())",
                  "    std::move(callback_).Run(%s);" % ", ".join("std::move(p_%s)" % f.name for f in rec.fields),
                  "  return true;",
                  "}", ""]
            o += ["void %s::Run(%s) {" % (pr, ", ".join("%s in_%s" % (self.param(f.type), f.name)
                                                         for f in meth.response)),
                  "  mojo::Message reply(internal::k%s_%s_Name," % (n, meth.name),
                  "                      is_sync_ ? (mojo::Message::kFlagIsResponse | mojo::Message::kFlagIsSync)",
                  "                               : mojo::Message::kFlagIsResponse,",
                  "                      0, 0, nullptr);",
                  "  mojo::Message* const message = &reply;"]
            o += self.write_record(rec, data_cls, ["in_%s" % f.name for f in rec.fields])
            o += ["  reply.set_request_id(request_id_);",
                  "  mojo::internal::SendMessage(*responder_, reply);",
                  "  responder_.reset();",
                  "}", ""]
        # proxy
        o.append("%sProxy::%sProxy(mojo::MessageReceiverWithResponder* receiver) : receiver_(receiver) {}"
                 % (n, n))
        for meth in i.methods:
            flags = "mojo::Message::kFlagExpectsResponse" if meth.response is not None else "0"
            data_cls = "internal::%s_%s_Params_Data" % (n, meth.name)
            o += ["void %sProxy::%s(%s) {" % (n, meth.name, self.method_sig(i, meth)),
                  "  mojo::Message request(internal::k%s_%s_Name, %s, 0, 0, nullptr);" % (n, meth.name, flags),
                  "  mojo::Message* const message = &request;"]
            o += self.write_record(meth.params_record, data_cls, ["in_%s" % f.name for f in meth.params])
            if meth.response is not None:
                o += ["  std::unique_ptr<mojo::MessageReceiver> responder(",
                      "      new %s_%s_ForwardToCallback(std::move(callback)));" % (n, meth.name),
                      "  mojo::internal::SendMessage(*receiver_, request, std::move(responder));"]
            else:
                o.append("  mojo::internal::SendMessage(*receiver_, request);")
            o += ["}", ""]
        # dispatch
        for with_responder in (False, True):
            if with_responder:
                o += ["// static",
                      "bool %sStubDispatch::AcceptWithResponder(%s* impl, mojo::Message* message," % (n, n),
                      "    std::unique_ptr<mojo::MessageReceiverWithStatus> responder) {"]
            else:
                o += ["// static", "bool %sStubDispatch::Accept(%s* impl, mojo::Message* message) {" % (n, n)]
            methods = [mm for mm in i.methods if (mm.response is not None) == with_responder]
            if not methods:
                o += ["  (void)impl;", "  (void)message;"]
                if with_responder:
                    o.append("  (void)responder;")
                o += ["  return false;", "}", ""]
                continue
            o.append("  if (message->ValidateHeader() != %sVALIDATION_ERROR_NONE) return false;" % MI)
            o.append("  switch (message->header()->name) {")
            for meth in methods:
                data_cls = "internal::%s_%s_Params_Data" % (n, meth.name)
                view = "%s_%s_ParamsDataView" % (n, meth.name)
                decls, reads = self.read_fields(meth.params_record, "view")
                o += ["    case internal::k%s_%s_Name: {" % (n, meth.name),
                      "      ::base::TaskAnnotator::ScopedSetIpcHash ipc_hash(0x%08xu);" % self.ipc_hash(i, meth),
                      "      const auto* params = %sGetPayload<%s>(message);" % (MI, data_cls),
                      "      bool success = params != nullptr;"]
                o += ["    " + d for d in decls]
                if meth.params:
                    o += ["      if (success) {", "        %s view(params, message);" % view]
                    o += ["    " + r for r in reads]
                    o.append("      }")
                o += ["      if (!success) {",
                      "        %sReportValidationErrorForMessage(message, %sVALIDATION_ERROR_DESERIALIZATION_FAILED,"
                      % (MI, MI),
                      "                                          %s::Name_, %d, false);" % (n, meth.ordinal),
                      "        return false;",
                      "      }"]
                args = ["std::move(p_%s)" % f.name for f in meth.params]
                if with_responder:
                    o += ["      %s::%sCallback callback = %s_%s_ProxyToResponder::CreateCallback("
                          % (n, meth.name, n, meth.name),
                          "          message->request_id(), message->has_flag(mojo::Message::kFlagIsSync),"
                          " std::move(responder));"]
                    args.append("std::move(callback)")
                o += ["      impl->%s(%s);" % (meth.name, ", ".join(args)),
                      "      return true;",
                      "    }"]
            o += ["  }", "  return false;", "}", ""]
        # validation table
        o.append("namespace {")
        o.append("const std::pair<uint32_t, mojo::internal::GenericValidationInfo> k%sValidationInfo[] = {" % n)
        for meth in i.methods:
            resp = ("&internal::%s_%s_ResponseParams_Data::Validate" % (n, meth.name)
                    if meth.response is not None else "nullptr")
            o.append("    {internal::k%s_%s_Name, {&internal::%s_%s_Params_Data::Validate, %s}},"
                     % (n, meth.name, n, meth.name, resp))
        o.append("};")
        o.append("}  // namespace")
        o.append("")
        o += ["bool %sRequestValidator::Accept(mojo::Message* message) {" % n,
              "  return mojo::internal::ValidateRequestGeneric(message, %s::Name_, k%sValidationInfo);" % (n, n),
              "}"]
        if any(mm.response is not None for mm in i.methods):
            o += ["bool %sResponseValidator::Accept(mojo::Message* message) {" % n,
                  "  return mojo::internal::ValidateResponseGeneric(message, %s::Name_, k%sValidationInfo);"
                  % (n, n),
                  "}"]
        o.append("")
        return o

    def layout(self):
        lines = []
        for d in self.m.order:
            if isinstance(d, mp.Record):
                lines.append(self.layout_line(d, "%s_Data" % d.name))
            elif isinstance(d, mp.Interface):
                for meth in d.methods:
                    lines.append(self.layout_line(meth.params_record, "%s_%s_Params_Data" % (d.name, meth.name)))
                    if meth.response_record:
                        lines.append(self.layout_line(meth.response_record,
                                                      "%s_%s_ResponseParams_Data" % (d.name, meth.name)))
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
