#pragma once
// A byte-level rewriter of protobuf messages, enough to drop a graph output from an ONNX model
// without re-serialising anything else: kept fields are copied byte for byte, only length prefixes
// are re-encoded (shortest form).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sorvano::protobuf {

using Bytes = std::string;

/// A varint at `start`: its value and the offset after it. None at the end, when it runs past the
/// data, or when a tenth byte still has its high bit set.
std::optional<std::pair<uint64_t, size_t>> readVarint(std::string_view data, size_t start);
/// The value bytes [first, second) of a field whose tag ends at `start`; none for groups, the
/// undefined wire types 6 and 7, and values running past the data.
std::optional<std::pair<size_t, size_t>> skipFieldValueRange(std::string_view data, size_t start, uint64_t wireType);
/// The name (field 1) of a ValueInfoProto, when present and valid UTF-8.
std::optional<std::string> extractValueInfoName(std::string_view valueInfo);
void appendVarint(uint64_t value, Bytes& out);

/// What happens to one length-delimited field of a message.
enum class FieldAction { keep, drop, rewriteNested };

/// Decides per length-delimited field (field number, value bytes); `nested` is the rule for the
/// values of fields answered with rewriteNested. The decision may throw.
struct MessageRule {
    std::function<FieldAction(uint64_t fieldNumber, std::string_view value)> action;
    const MessageRule* nested = nullptr;
};

/// The message with the rule applied; kept fields are copied byte for byte, and every length prefix
/// written is in its shortest form. The output is sized first and written once, so a large model
/// is copied a single time. Throws ModelManagerError::modelRepairFailed ("Invalid protobuf tag" /
/// "Invalid protobuf field value").
Bytes rewriteProtobufMessage(std::string_view message, const MessageRule& rule);
/// A GraphProto without its outputs (field 12) named `outputName` (case-sensitive).
Bytes rewriteGraphRemovingOutput(std::string_view graph, std::string_view outputName);
Bytes rewriteGraphRemovingPrednetLengths(std::string_view graph);
/// A ModelProto whose graph (field 7) has lost every output named "prednet_lengths".
Bytes removePrednetLengthsOutputIfPresent(std::string_view model);
Bytes removeGraphOutputIfPresent(std::string_view model, std::string_view outputName);

}  // namespace sorvano::protobuf
