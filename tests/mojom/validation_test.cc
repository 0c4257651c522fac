// The rejection table: wire vectors mutated one fault at a time, each
// refused by the receiving side's validator with the expected error name and
// description; and the mutations that must still pass.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/mojom/fakes.h"
#include "tests/support/mojom/test_util.h"
#include "tests/support/mojom/vectors.h"

namespace qmd_test {
namespace {

using mojo::internal::ValidationError;
using Bytes = std::vector<uint8_t>;

// Names the validator that a row is run against. Requests and replies have separate entries
// because each direction has its own generated validator, and one of them refuses the other's
// messages by their flags.
enum class Target {
    kP2pRequest,
    kP2pReply,
    kAiRequest,
    kAiReply,
    kAsrRequest,
    kAsrReply,
    kAsrCallbackRequest,
    kVideoRequest,
    kVideoCallbackRequest
};

// The switch has no default, which lets a compiler warn when a new Target lacks a branch. The
// return after it is reached only by a value outside the enumerators, and counts as a refusal.
bool Validate(Target target, mojo::Message* message) {
    switch (target) {
        case Target::kP2pRequest:
            return m::p2pServerRequestValidator().Accept(message);
        case Target::kP2pReply:
            return m::p2pServerResponseValidator().Accept(message);
        case Target::kAiRequest:
            return m::AIEngineServerRequestValidator().Accept(message);
        case Target::kAiReply:
            return m::AIEngineServerResponseValidator().Accept(message);
        case Target::kAsrRequest:
            return m::AsrServerRequestValidator().Accept(message);
        case Target::kAsrReply:
            return m::AsrServerResponseValidator().Accept(message);
        case Target::kAsrCallbackRequest:
            return m::AsrCallbackRequestValidator().Accept(message);
        case Target::kVideoRequest:
            return m::VideoServerRequestValidator().Accept(message);
        case Target::kVideoCallbackRequest:
            return m::VideoCallbackRequestValidator().Accept(message);
    }
    return false;
}

// Offsets below count from the payload, i.e. after the 24- or 32-byte header.
size_t HeaderSize(const Bytes& b) {
    // The header begins with its own size as a little-endian number, and 24 and 32 both fit in the
    // first byte. The byte is read again on each call, so overwriting the size at offset 0 also
    // moves where later payload writes land.
    return b[0];
}
// memcpy keeps the write independent of the alignment of the target. The offset is not checked
// against the buffer, so a mutation that needs more room has to resize the bytes before it writes.
void Put32(Bytes& b, size_t payload_offset, uint32_t v) {
    std::memcpy(&b[HeaderSize(b) + payload_offset], &v, 4);
}
// Serves the 8-byte pointer fields. A pointer is stored as a distance from its own field, with 0
// for null: writing 12 at payload offset 8 makes it refer to offset 20, which is not a multiple of
// 8.
void Put64(Bytes& b, size_t payload_offset, uint64_t v) {
    std::memcpy(&b[HeaderSize(b) + payload_offset], &v, 8);
}
// Unlike the payload helpers, this one counts from the start of the message. The table uses offset
// 0 for the header size, 8 for the interface id, 12 for the method id and 16 for the flags.
void PutHeader32(Bytes& b, size_t offset, uint32_t v) {
    std::memcpy(&b[offset], &v, 4);
}

// A row starts from a well-formed vector, changes it and states the exact outcome. Validation
// stops at the first fault it meets, so a row with more than one fault also fixes which check
// comes first.
struct RejectCase {
    const char* name;
    const char* vector;
    // Number of handles attached to the built message. It lies outside the bytes, so the same
    // vector can pass with 1 handle and be refused with 0.
    size_t num_handles;
    Target target;
    // Edits the raw bytes in place before a message is made from them; an empty lambda leaves the
    // vector as it is.
    std::function<void(Bytes&)> mutate;
    ValidationError error;  // VALIDATION_ERROR_NONE: must pass
    // Compared exactly and never skipped: an empty string demands that the error was reported
    // without a description.
    const char* description;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in failure
// output instead of a dump of the struct's bytes.
void PrintTo(const RejectCase& c, std::ostream* os) {
    *os << c.name;
}

using namespace mojo::internal;  // error names

// Array rows sit right at the limits. In kP2pInitRequest the string header is at payload offset
// 16, with its byte size there and its count at 20; the text "ab" needs 8 + 2 = 10 bytes, so a
// size of 9 is one short. A count of 4294967288 plus the 8 header bytes is exactly 2^32, which no
// longer fits the 32-bit size field. For 8-byte pointers the same happens at 536870911, since
// 536870911 * 8 + 8 is also 2^32.
const RejectCase kCases[] = {
    // Message header and method table.
    {"unknown_method_id", kP2pInitRequest, 0, Target::kP2pRequest, [](Bytes& b) { PutHeader32(b, 12, 0x12345678); },
     VALIDATION_ERROR_MESSAGE_HEADER_UNKNOWN_METHOD, ""},
    {"reply_method_sent_without_expects_response", kAsrStartRequest, 0, Target::kAsrRequest,
     [](Bytes& b) { PutHeader32(b, 16, 0); }, VALIDATION_ERROR_MESSAGE_HEADER_INVALID_FLAGS, ""},
    {"no_reply_method_sent_with_expects_response", kAsrStartRequest, 0, Target::kAsrRequest,
     [](Bytes& b) { PutHeader32(b, 12, 0x4524a268); }, VALIDATION_ERROR_MESSAGE_HEADER_INVALID_FLAGS, ""},
    {"callback_message_with_expects_response", kAsrStartRequest, 0, Target::kAsrCallbackRequest,
     [](Bytes& b) { PutHeader32(b, 12, 0x14d8c46e); }, VALIDATION_ERROR_MESSAGE_HEADER_INVALID_FLAGS, ""},
    {"reply_to_a_method_without_reply", kP2pSdkVersionReply, 0, Target::kP2pReply,
     [](Bytes& b) { PutHeader32(b, 12, 0x07722762); }, VALIDATION_ERROR_MESSAGE_HEADER_UNKNOWN_METHOD, ""},
    {"request_given_to_the_reply_validator", kAiOcrRequest, 0, Target::kAiReply, [](Bytes&) {},
     VALIDATION_ERROR_MESSAGE_HEADER_INVALID_FLAGS, ""},
    {"v0_header_that_expects_a_response", kP2pInitRequest, 0, Target::kP2pRequest,
     [](Bytes& b) { PutHeader32(b, 16, 1); }, VALIDATION_ERROR_MESSAGE_HEADER_MISSING_REQUEST_ID, "message header"},
    {"header_of_an_unknown_size", kP2pInitRequest, 0, Target::kP2pRequest, [](Bytes& b) { PutHeader32(b, 0, 16); },
     VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER, "message header"},
    {"message_shorter_than_a_header", kP2pInitRequest, 0, Target::kP2pRequest, [](Bytes& b) { b.resize(20); },
     VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER, "message header"},
    {"associated_interface_id", kP2pInitRequest, 0, Target::kP2pRequest, [](Bytes& b) { PutHeader32(b, 8, 1); },
     VALIDATION_ERROR_ILLEGAL_INTERFACE_ID, "message header"},

    // Record headers.
    {"v0_record_8_bytes_too_long", kP2pBoolRequest, 0, Target::kP2pRequest,
     [](Bytes& b) {
         // The buffer grows together with the declared size, from 16 to 24, so the range check
         // still succeeds and the refusal comes from the size not matching version 0.
         b.resize(b.size() + 8);
         Put32(b, 0, 24);
     },
     VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER, ""},
    {"v1_record_8_bytes_longer_passes", kP2pBoolRequest, 0, Target::kP2pRequest,
     [](Bytes& b) {
         // The same growth as in the row above, but with the version raised to 1. A version newer
         // than the listed ones may carry more bytes than the receiver knows, so the longer record
         // is accepted.
         b.resize(b.size() + 8);
         Put32(b, 0, 24);
         Put32(b, 4, 1);
     },
     VALIDATION_ERROR_NONE, ""},
    {"v1_record_shorter_than_listed", kP2pBoolRequest, 0, Target::kP2pRequest,
     [](Bytes& b) {
         // A newer version may add bytes but not drop any: 8 covers the record header alone, below
         // the 16 bytes of the newest listed version.
         Put32(b, 0, 8);
         Put32(b, 4, 1);
     },
     VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER, ""},
    {"record_smaller_than_its_header", kP2pBoolRequest, 0, Target::kP2pRequest, [](Bytes& b) { Put32(b, 0, 4); },
     VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER, ""},
    {"record_past_the_message_end", kP2pBoolRequest, 0, Target::kP2pRequest, [](Bytes& b) { Put32(b, 0, 0x100); },
     VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE, ""},
    {"payload_missing", kP2pBoolRequest, 0, Target::kP2pRequest, [](Bytes& b) { b.resize(24); },
     VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE, ""},
    {"nested_record_of_wrong_size", kP2pCreateTaskRequest, 0, Target::kP2pRequest, [](Bytes& b) { Put32(b, 24, 48); },
     VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER, ""},

    // Pointers.
    {"null_string_at_field_1", kP2pInitRequest, 0, Target::kP2pRequest, [](Bytes& b) { Put64(b, 8, 0); },
     VALIDATION_ERROR_UNEXPECTED_NULL_POINTER, "null field 1"},
    {"misaligned_string", kP2pInitRequest, 0, Target::kP2pRequest, [](Bytes& b) { Put64(b, 8, 12); },
     VALIDATION_ERROR_MISALIGNED_OBJECT, ""},
    {"pointer_above_32_bits", kP2pInitRequest, 0, Target::kP2pRequest, [](Bytes& b) { Put64(b, 8, 0x100000008ull); },
     VALIDATION_ERROR_ILLEGAL_POINTER, ""},
    {"pointer_past_the_message_end", kP2pInitRequest, 0, Target::kP2pRequest,
     [](Bytes& b) { Put64(b, 8, 0xfffffff8u); }, VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE, ""},
    {"pointer_back_into_claimed_memory", kP2pCreateTaskRequest, 0, Target::kP2pRequest,
     [](Bytes& b) { Put64(b, 40, 40); }, VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE, ""},
    {"objects_out_of_order", kP2pCreateTaskRequest, 0, Target::kP2pRequest,
     [](Bytes& b) {
         // Counted from their own fields, the pointer at 32 now leads to 32 + 72 = 104 and the one
         // at 40 to 40 + 40 = 80. Each target is a whole string and they do not overlap, yet
         // memory may only be claimed in ascending order. Once text_1 has claimed 104, the string
         // at 80 lies behind the claimed end.
         Put64(b, 32, 56 + 16);  // text_1 -> text_2's string
         Put64(b, 40, 56 - 16);  // text_2 -> text_1's string
     },
     VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE, ""},
    {"null_nested_struct", kP2pCreateTaskRequest, 0, Target::kP2pRequest, [](Bytes& b) { Put64(b, 8, 0); },
     VALIDATION_ERROR_UNEXPECTED_NULL_POINTER, "null field 1"},
    {"null_fourth_text_of_create_info", kP2pCreateTaskRequest, 0, Target::kP2pRequest,
     [](Bytes& b) { Put64(b, 56, 0); }, VALIDATION_ERROR_UNEXPECTED_NULL_POINTER, "null field 4"},

    // Arrays and strings.
    {"string_shorter_than_its_elements", kP2pInitRequest, 0, Target::kP2pRequest, [](Bytes& b) { Put32(b, 16, 9); },
     VALIDATION_ERROR_UNEXPECTED_ARRAY_HEADER, ""},
    {"string_count_over_the_limit", kP2pInitRequest, 0, Target::kP2pRequest,
     [](Bytes& b) { Put32(b, 20, 4294967288u); }, VALIDATION_ERROR_UNEXPECTED_ARRAY_HEADER, ""},
    {"string_past_the_message_end", kP2pInitRequest, 0, Target::kP2pRequest, [](Bytes& b) { Put32(b, 16, 0x40); },
     VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE, ""},
    {"struct_array_shorter_than_its_pointers", kP2pTasksInfoReply, 0, Target::kP2pReply,
     [](Bytes& b) { Put32(b, 80, 8); }, VALIDATION_ERROR_UNEXPECTED_ARRAY_HEADER, ""},
    {"pointer_array_count_over_the_limit", kP2pTasksInfoReply, 0, Target::kP2pReply,
     [](Bytes& b) { Put32(b, 84, 536870911u); }, VALIDATION_ERROR_UNEXPECTED_ARRAY_HEADER, ""},
    {"null_task_entry", kP2pTasksInfoReply, 0, Target::kP2pReply, [](Bytes& b) { Put64(b, 88, 0); },
     VALIDATION_ERROR_UNEXPECTED_NULL_POINTER, "null in array expecting valid pointers: array size - 1; index - 0"},
    {"null_tasks_array", kP2pTasksInfoReply, 0, Target::kP2pReply, [](Bytes& b) { Put64(b, 16, 0); },
     VALIDATION_ERROR_UNEXPECTED_NULL_POINTER, "null field 2"},
    {"null_task_text_at_field_9", kP2pTasksInfoReply, 0, Target::kP2pReply, [](Bytes& b) { Put64(b, 152, 0); },
     VALIDATION_ERROR_UNEXPECTED_NULL_POINTER, "null field 9"},
    {"null_result_text_at_field_4", kP2pTasksInfoReply, 0, Target::kP2pReply, [](Bytes& b) { Put64(b, 56, 0); },
     VALIDATION_ERROR_UNEXPECTED_NULL_POINTER, "null field 4"},
    {"null_box_point_3", kAiOcrReply, 0, Target::kAiReply, [](Bytes& b) { Put64(b, 96, 0); },
     VALIDATION_ERROR_UNEXPECTED_NULL_POINTER, "null field 3"},
    {"null_box_entry", kAiOcrReply, 0, Target::kAiReply, [](Bytes& b) { Put64(b, 64, 0); },
     VALIDATION_ERROR_UNEXPECTED_NULL_POINTER, "null in array expecting valid pointers: array size - 1; index - 0"},
    {"null_ocr_text_entry", kAiOcrReply, 0, Target::kAiReply, [](Bytes& b) { Put64(b, 184, 0); },
     VALIDATION_ERROR_UNEXPECTED_NULL_POINTER, "null in array expecting valid pointers: array size - 1; index - 0"},
    {"null_ocr_result_at_field_2", kAiOcrReply, 0, Target::kAiReply, [](Bytes& b) { Put64(b, 16, 0); },
     VALIDATION_ERROR_UNEXPECTED_NULL_POINTER, "null field 2"},
    {"null_media_message_at_field_3", kVideoMediaMessageRequest, 0, Target::kVideoCallbackRequest,
     [](Bytes& b) { Put64(b, 24, 0); }, VALIDATION_ERROR_UNEXPECTED_NULL_POINTER, "null field 3"},
    {"null_media_message_text_at_field_4", kVideoMediaMessageRequest, 0, Target::kVideoCallbackRequest,
     [](Bytes& b) { Put64(b, 56, 0); }, VALIDATION_ERROR_UNEXPECTED_NULL_POINTER, "null field 4"},
    {"null_effect_int_values_at_field_2", kVideoEffectRequest, 0, Target::kVideoRequest,
     [](Bytes& b) { Put64(b, 48, 0); }, VALIDATION_ERROR_UNEXPECTED_NULL_POINTER, "null field 2"},
    {"effect_array_shorter_than_its_floats", kVideoEffectRequest, 0, Target::kVideoRequest,
     [](Bytes& b) { Put32(b, 64, 11); }, VALIDATION_ERROR_UNEXPECTED_ARRAY_HEADER, ""},

    // Enums: closed, compared unsigned.
    {"operation_one_past_the_last", kP2pControlTaskRequest, 0, Target::kP2pRequest, [](Bytes& b) { Put32(b, 16, 4); },
     VALIDATION_ERROR_UNKNOWN_ENUM_VALUE, ""},
    {"operation_negative", kP2pControlTaskRequest, 0, Target::kP2pRequest, [](Bytes& b) { Put32(b, 16, 0xffffffffu); },
     VALIDATION_ERROR_UNKNOWN_ENUM_VALUE, ""},
    {"operation_last_value_passes", kP2pControlTaskRequest, 0, Target::kP2pRequest, [](Bytes&) {},
     VALIDATION_ERROR_NONE, ""},
    {"error_code_below_the_range", kP2pTasksInfoReply, 0, Target::kP2pReply,
     [](Bytes& b) { Put32(b, 48, static_cast<uint32_t>(-5)); }, VALIDATION_ERROR_UNKNOWN_ENUM_VALUE, ""},
    {"error_code_above_the_range", kP2pTasksInfoReply, 0, Target::kP2pReply, [](Bytes& b) { Put32(b, 48, 1); },
     VALIDATION_ERROR_UNKNOWN_ENUM_VALUE, ""},
    {"task_entry_error_code_out_of_range", kP2pTasksInfoReply, 0, Target::kP2pReply, [](Bytes& b) { Put32(b, 104, 7); },
     VALIDATION_ERROR_UNKNOWN_ENUM_VALUE, ""},
    {"notify_one_past_the_last_before_a_null_text", kAsrResultRequest, 0, Target::kAsrCallbackRequest,
     [](Bytes& b) {
         // Two faults are planted on purpose. The enum error must be the one reported, which shows
         // that the enum at offset 8 is checked before the text pointer at 16.
         Put32(b, 8, 3);
         Put64(b, 16, 0);
     },
     VALIDATION_ERROR_UNKNOWN_ENUM_VALUE, ""},
    {"notify_negative", kAsrResultRequest, 0, Target::kAsrCallbackRequest, [](Bytes& b) { Put32(b, 8, 0xffffffffu); },
     VALIDATION_ERROR_UNKNOWN_ENUM_VALUE, ""},
    {"null_result_text_at_field_2", kAsrResultRequest, 0, Target::kAsrCallbackRequest,
     [](Bytes& b) { Put64(b, 16, 0); }, VALIDATION_ERROR_UNEXPECTED_NULL_POINTER, "null field 2"},

    // Handles.
    {"pending_remote_with_one_handle_passes", kAsrSetCallbackRequest, 1, Target::kAsrRequest, [](Bytes&) {},
     VALIDATION_ERROR_NONE, ""},
    {"pending_remote_without_a_pipe", kAsrSetCallbackRequest, 1, Target::kAsrRequest,
     [](Bytes& b) { Put32(b, 8, 0xffffffffu); }, VALIDATION_ERROR_UNEXPECTED_INVALID_HANDLE, "invalid field 1"},
    {"pending_remote_index_past_the_handles", kAsrSetCallbackRequest, 1, Target::kAsrRequest,
     [](Bytes& b) { Put32(b, 8, 1); }, VALIDATION_ERROR_ILLEGAL_HANDLE, ""},
    {"pending_remote_in_a_message_without_handles", kAsrSetCallbackRequest, 0, Target::kAsrRequest, [](Bytes&) {},
     VALIDATION_ERROR_ILLEGAL_HANDLE, ""},
};

// The fixture adds no state and only carries the row. Its instances run under the prefix
// Mutations/RejectTest, while the plain tests further down that use the same name form a suite of
// their own.
class RejectTest : public testing::TestWithParam<RejectCase> {};

TEST_P(RejectTest, ValidatorReportsTheError) {
    const RejectCase& c = GetParam();
    Bytes bytes = Hex(c.vector);
    // The change has to come before MessageFrom, since the message is built from these bytes and
    // the header helpers work on the vector alone.
    c.mutate(bytes);
    mojo::Message message = MessageFrom(bytes, c.num_handles);
    // The observer must exist before the validator runs, because it is what collects the reported
    // error. With nothing reported it stays at VALIDATION_ERROR_NONE, which is what the passing
    // rows compare with.
    ValidationErrorObserverForTesting observer;
    const bool accepted = Validate(c.target, &message);
    // The return value and the reported error are checked separately, so a validator that refuses
    // without a report, or reports and still accepts, fails the row.
    EXPECT_EQ(accepted, c.error == VALIDATION_ERROR_NONE);
    // Comparing the names instead of the numbers makes a failure readable without looking up the
    // enum.
    EXPECT_STREQ(ValidationErrorToString(observer.last_error()), ValidationErrorToString(c.error));
    EXPECT_EQ(observer.last_description(), c.description);
}

// The row's name becomes part of the test name, so names must be unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Mutations, RejectTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<RejectCase>& info) { return std::string(info.param.name); });

TEST(RejectTest, VersionOneRecordDecodesWithoutItsExtraBytes) {
    Bytes bytes = Hex(kP2pBoolRequest);
    // The added bytes are filled with 0xab instead of zeros, so they would stand out if decoding
    // took a value from them.
    bytes.resize(bytes.size() + 8, 0xab);
    Put32(bytes, 0, 24);
    Put32(bytes, 4, 1);
    mojo::Message message = MessageFrom(bytes);
    // Validation comes first, as on the receiving side; the stub then reads the same message, and
    // the fake's log shows the value that reached the implementation.
    ASSERT_TRUE(m::p2pServerRequestValidator().Accept(&message));
    FakeP2pServer impl;
    ASSERT_TRUE(m::p2pServerStubDispatch::Accept(&impl, &message));
    EXPECT_EQ(impl.log.Take(), std::vector<std::string>{"set_kernel_init_success(true)"});
}

// The module nests only a few levels, so the limit is shown from a context
// that starts deep: this reply reaches three levels below its record (the
// task array, an entry, the entry's text).
TEST(RejectTest, NestingBeyondTheLimitIsRefused) {
    // The two depths lie on either side of the limit. Starting at the maximum minus 3, the entry's
    // text lands exactly on the maximum and passes; starting one deeper, it lands one past it and
    // is refused.
    for (int start_depth : {kMaxRecursionDepth - 3, kMaxRecursionDepth - 2}) {
        mojo::Message message = MessageFrom(Hex(kP2pTasksInfoReply));
        // The record's own Validate is called with a hand-made context, because the validators
        // used in the table take only a message and offer no way to set the starting depth.
        ValidationContext context(message.payload(), message.payload_num_bytes(), 0, &message, "", start_depth);
        ValidationErrorObserverForTesting observer;
        const bool ok =
            m::internal::p2pServer_zorp2p_get_tasks_info_ResponseParams_Data::Validate(message.payload(), &context);
        const bool within = start_depth + 3 <= kMaxRecursionDepth;
        EXPECT_EQ(ok, within) << start_depth;
        EXPECT_EQ(observer.last_error(), within ? VALIDATION_ERROR_NONE : VALIDATION_ERROR_MAX_RECURSION_DEPTH);
    }
}

// No record of this module has a fixed-size array; the check is the
// runtime's and keeps its text.
TEST(RejectTest, FixedSizeArrayWithAnotherCountIsRefused) {
    // Wire objects must start at a multiple of 8, which a plain byte array does not promise. The
    // alignment rules out a refusal for misplacement instead of for the count.
    alignas(8) uint8_t storage[24] = {};
    auto* array = reinterpret_cast<Array_Data<int32_t>*>(storage);
    // The header is consistent in itself: 8 bytes of header plus 3 elements of 4 bytes make 20,
    // within the 24 bytes of storage. Only the expected count of 2 can then be at odds with it.
    array->header.num_bytes = 20;
    array->header.num_elements = 3;
    ValidationContext context(storage, sizeof(storage), 0);
    ValidationErrorObserverForTesting observer;
    EXPECT_FALSE(ValidateArrayHeader(array, 2, &context));
    EXPECT_EQ(observer.last_error(), VALIDATION_ERROR_UNEXPECTED_ARRAY_HEADER);
    EXPECT_EQ(observer.last_description(),
              "fixed-size array has wrong number of elements: array size - 3; expected size - 2");
    // A context keeps track of the memory already claimed, so checking the same array a second
    // time needs a fresh one. With the matching count of 3 the same bytes pass, which ties the
    // earlier refusal to the count alone.
    ValidationContext again(storage, sizeof(storage), 0);
    EXPECT_TRUE(ValidateArrayHeader(array, 3, &again));
}

// A reader handed a message that skipped validation fails instead of
// overrunning, and says which method it was.
struct ReadFailureCase {
    // Used both as the printed form of the row and as the suffix of its test name.
    const char* name;
    const char* vector;
    // Counted from the payload like the offsets in the rejection table; the full 8 bytes there are
    // overwritten with the value.
    size_t payload_offset;
    uint64_t value;
    // Hands the message to the code that decodes it, either a stub's dispatch function or the
    // responder waiting for a reply, and passes on whether it was accepted.
    std::function<bool(mojo::Message*)> deliver;
    // Matched to the last character. A request's text ends in a space, and a reply's has two
    // spaces before "response".
    const char* description;
};
void PrintTo(const ReadFailureCase& c, std::ostream* os) {
    *os << c.name;
}

const ReadFailureCase kReadFailures[] = {
    {"request_string_outside_the_message", kP2pInitRequest, 8, 0x1000,
     [](mojo::Message* msg) {
         // The pointer at payload offset 8 now leads to 8 + 0x1000 = 4104, far beyond this short
         // message. The fake is there because dispatch needs a target; the read has to fail before
         // its method is called.
         FakeP2pServer impl;
         return m::p2pServerStubDispatch::Accept(&impl, msg);
     },
     "zelka.lumacor.plugin.mojom.p2pServer.1 "},
    {"request_struct_outside_the_message", kP2pCreateTaskRequest, 8, 0x1000,
     [](mojo::Message* msg) {
         // This method has a reply, so it goes through AcceptWithResponder. A null responder is
         // enough, as decoding is expected to stop before there is anything to answer.
         FakeP2pServer impl;
         return m::p2pServerStubDispatch::AcceptWithResponder(&impl, msg, nullptr);
     },
     "zelka.lumacor.plugin.mojom.p2pServer.6 "},
    {"reply_struct_outside_the_message", kAiOcrReply, 16, 0x1000,
     [](mojo::Message* msg) {
         // A reply can only be read by the responder that belongs to a call. The proxy therefore
         // sends a throwaway request into the sink, which keeps the responder, and the damaged
         // reply is then given to it directly.
         CaptureReceiver sink;
         m::AIEngineServerProxy(&sink).aiengine_ocr("", false, false, 0, base::DoNothing());
         return sink.responder->Accept(msg);
     },
     "zelka.lumacor.plugin.mojom.AIEngineServer.2  response"},
    {"callback_pending_remote_past_the_handles", kAsrSetCallbackRequest, 8, 0,
     [](mojo::Message* msg) {
         // The value 0 names the first handle, but this message is built without any, so even
         // index 0 lies past the end.
         FakeAsrServer impl;
         return m::AsrServerStubDispatch::Accept(&impl, msg);
     },
     "zelka.lumacor.plugin.mojom.AsrServer.4 "},
};

class ReadFailureTest : public testing::TestWithParam<ReadFailureCase> {};

// No validator is called here. The stub or responder meets the bad value by itself and must turn
// it into a failed return and a reported error.
TEST_P(ReadFailureTest, ReportsDeserializationFailed) {
    const ReadFailureCase& c = GetParam();
    Bytes bytes = Hex(c.vector);
    Put64(bytes, c.payload_offset, c.value);
    mojo::Message message = MessageFrom(bytes);
    ValidationErrorObserverForTesting observer;
    // Both halves matter: the false return tells the caller to stop, and the observer, created
    // before the delivery, holds the error and the method it names.
    EXPECT_FALSE(c.deliver(&message));
    EXPECT_EQ(observer.last_error(), VALIDATION_ERROR_DESERIALIZATION_FAILED);
    EXPECT_EQ(observer.last_description(), c.description);
}

INSTANTIATE_TEST_SUITE_P(Unvalidated, ReadFailureTest, testing::ValuesIn(kReadFailures),
                         [](const testing::TestParamInfo<ReadFailureCase>& info) {
                             return std::string(info.param.name);
                         });

// Accept serves the methods without a reply and AcceptWithResponder those with one. Each message
// here is valid but goes to the wrong one of the two, and the answer must be false.
TEST(DispatchTest, IdsTheDispatcherDoesNotServeAreRefused) {
    FakeAIEngineServer ai;
    FakeVideoCallback video_cb;
    mojo::Message ocr = MessageFrom(Hex(kAiOcrRequest));
    EXPECT_FALSE(m::AIEngineServerStubDispatch::Accept(&ai, &ocr)) << "a reply method through Accept";
    mojo::Message media = MessageFrom(Hex(kVideoMediaMessageRequest));
    EXPECT_FALSE(m::VideoCallbackStubDispatch::AcceptWithResponder(&video_cb, &media, nullptr));
    // The refusal has to come before any call: a log entry would mean the method ran although the
    // dispatcher returned false.
    EXPECT_EQ(video_cb.log.size(), 0u);
}

TEST(DispatchTest, ReplyToASyncRequestCarriesFlags6) {
    Bytes bytes = Hex(kAsrStartRequest);
    // Flag 1 asks for a response and flag 4 marks the call as synchronous. The reply swaps 1 for
    // 2, the mark of a response, and keeps the 4, which gives 2 + 4 = 6.
    PutHeader32(bytes, 16, 1 | 4);
    mojo::Message request = MessageFrom(bytes);
    ASSERT_TRUE(m::AsrServerRequestValidator().Accept(&request));
    FakeAsrServer impl;
    CaptureReceiver replies;
    ASSERT_TRUE(
        m::AsrServerStubDispatch::AcceptWithResponder(&impl, &request, std::make_unique<CaptureResponder>(&replies)));
    // Checked right after dispatch returns, so the fake has to answer within the call; a count of
    // 1 also rules out a second reply.
    ASSERT_EQ(replies.count, 1);
    // The words are little-endian. The first eight are the 32-byte header with version 1, the
    // method id, flags 6 and the 64-bit request id 0x11, by which a reply is matched to its
    // request. The rest is a 16-byte record of version 0 whose first field is 1.
    EXPECT_EQ(ToHex(replies.bytes), ToHex(Hex("20000000 01000000 00000000 e4250e7a 06000000 00000000 11000000 00000000"
                                              "10000000 00000000 01000000 00000000")));
}

TEST(DispatchTest, TextThatIsNotUtf8ArrivesByteForByte) {
    Bytes bytes = Hex(kP2pInitRequest);
    // The message header takes 24 bytes. In the payload the record takes 16 and the string header
    // 8, so the first character is at index 24 + 24 = 48. The byte 0xff cannot occur in UTF-8 at
    // any position.
    bytes[24 + 24] = 0xff;  // first byte of "ab"
    mojo::Message message = MessageFrom(bytes);
    // The validator checks the string's place and size but not its characters, so the changed text
    // still passes.
    ASSERT_TRUE(m::p2pServerRequestValidator().Accept(&message));
    FakeP2pServer impl;
    // The counter runs across tests in the same process, so only its growth during this dispatch
    // can be compared, not its absolute value.
    const size_t before = InvalidStringDeserializationCountForTesting();
    ASSERT_TRUE(m::p2pServerStubDispatch::Accept(&impl, &message));
    // The literal is split after \xff because a hex escape takes every hex digit that follows, and
    // the b would otherwise become part of the number.
    EXPECT_EQ(impl.log.Take(), std::vector<std::string>{"zorp2p_init(\"\xff"
                                                        "b\")"});
    // The invalid text is counted once but not refused: the dispatch succeeded and the
    // implementation received the original bytes.
    EXPECT_EQ(InvalidStringDeserializationCountForTesting(), before + 1);
}

}  // namespace
}  // namespace qmd_test
