/*
 * Rewrites serialized protobuf messages at the byte level, walking their fields with readVarint
 * and skipFieldValueRange. A MessageRule decides, for each length-delimited field, whether to keep
 * it, drop it or rewrite its value with the nested rule. Fields of any other wire type are copied
 * verbatim along with their tag. rewriteProtobufMessage first computes the output size with
 * rewrittenSize and then writes the output with writeRewritten; both walk the fields the same way
 * and must agree on every length. The public helpers apply this to the graph of an ONNX ModelProto
 * to drop outputs with a given name.
 */
#include "Models/ProtobufRewriter.hpp"

#include "Models/ModelManagerError.hpp"

namespace sorvano::protobuf {

namespace {

// These two are field numbers, compared with tag >> 3.
constexpr uint64_t kModelGraphField = 7;
constexpr uint64_t kGraphOutputField = 12;
// This is a whole tag, not a field number: field 1 with wire type 2 gives (1 << 3) | 2 = 10.
constexpr uint64_t kValueInfoNameTag = 10;

// The lead byte gives the sequence length, from 1 to 4, and each continuation byte must have the
// form 10xxxxxx. The decoded value must not be overlong, above 0x10FFFF, or a surrogate.
bool isValidUTF8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        // Masks off the length marker bits of the lead byte; for length 2 this keeps the low 5
        // bits (0x7F >> 2 = 0x1F).
        uint32_t code = length == 1 ? c : c & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // smallest[length] is the lowest code point that needs that many bytes; a value below it
        // was encoded longer than necessary.
        static constexpr uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

}  // namespace

// Base-128, least significant group first: each byte adds its low 7 bits, and a set high bit means
// more bytes follow. The bytes AC 02 give 0x2C + (2 << 7) = 300, with the offset two past start.
std::optional<std::pair<uint64_t, size_t>> readVarint(std::string_view data, size_t start) {
    if (start >= data.size()) return std::nullopt;
    uint64_t value = 0;
    size_t offset = start;
    for (int index = 0; index < 10; ++index) {
        if (offset >= data.size()) return std::nullopt;
        auto byte = static_cast<unsigned char>(data[offset++]);
        int shift = 7 * index;
        // Bits past the 64th are discarded; at shift 63 only the lowest payload bit survives.
        if (shift < 64) value |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) return std::make_pair(value, offset);
    }
    return std::nullopt;
}

// For wire type 0 the range is the varint bytes themselves, and for type 2 it is the payload after
// its length prefix, so callers that need the whole field use the tag start instead.
std::optional<std::pair<size_t, size_t>> skipFieldValueRange(std::string_view data, size_t start, uint64_t wireType) {
    auto fixed = [&](size_t width) -> std::optional<std::pair<size_t, size_t>> {
        // start > size is tested first so that size - start cannot wrap.
        if (start > data.size() || data.size() - start < width) return std::nullopt;
        return std::make_pair(start, start + width);
    };
    switch (wireType) {
        case 0: {
            auto varint = readVarint(data, start);
            if (!varint) return std::nullopt;
            return std::make_pair(start, varint->second);
        }
        case 1: return fixed(8);
        case 2: {
            auto length = readVarint(data, start);
            if (!length) return std::nullopt;
            size_t from = length->second;
            // The length is compared against the remaining bytes instead of computing from +
            // length, which could overflow for a huge declared length.
            if (length->first > data.size() - from) return std::nullopt;
            return std::make_pair(from, from + static_cast<size_t>(length->first));
        }
        case 5: return fixed(4);
        default: return std::nullopt;
    }
}

// Returns the first field whose tag equals 10. A malformed field or a name that is not valid UTF-8
// yields none, which equals no output name, so such an output is kept.
std::optional<std::string> extractValueInfoName(std::string_view valueInfo) {
    size_t offset = 0;
    while (offset < valueInfo.size()) {
        auto tag = readVarint(valueInfo, offset);
        if (!tag) return std::nullopt;
        auto range = skipFieldValueRange(valueInfo, tag->second, tag->first & 7);
        if (!range) return std::nullopt;
        if (tag->first == kValueInfoNameTag) {
            std::string_view name = valueInfo.substr(range->first, range->second - range->first);
            if (!isValidUTF8(name)) return std::nullopt;
            return std::string(name);
        }
        offset = range->second;
    }
    return std::nullopt;
}

// Writes the shortest encoding, low groups first: 300 becomes AC 02.
void appendVarint(uint64_t value, Bytes& out) {
    while (value > 127) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

namespace {

// This must count exactly the bytes appendVarint writes, because the lengths from rewrittenSize
// become written prefixes.
size_t varintSize(uint64_t value) {
    size_t size = 1;
    while (value > 127) {
        value >>= 7;
        ++size;
    }
    return size;
}

/// Walks the fields of a message, reporting each as (tag, value range, start of its tag).
template <typename Visit>
void forEachField(std::string_view message, Visit&& visit) {
    // Malformed input throws. Because sizing walks the whole top-level message first, nothing is
    // written for a message that fails.
    size_t offset = 0;
    while (offset < message.size()) {
        auto tag = readVarint(message, offset);
        if (!tag) throw ModelManagerError::modelRepairFailed("Invalid protobuf tag");
        auto range = skipFieldValueRange(message, tag->second, tag->first & 7);
        if (!range) throw ModelManagerError::modelRepairFailed("Invalid protobuf field value");
        // start lets callers copy a field together with its original tag bytes.
        visit(tag->first, *range, offset);
        offset = range->second;
    }
}

// Predicts the byte count that writeRewritten produces. Untouched fields count their original
// bytes, and kept or nested length-delimited fields count their re-encoded tag, prefix and value.
// A rewriteNested answer with no nested rule keeps the value as it is.
size_t rewrittenSize(std::string_view message, const MessageRule& rule) {
    size_t size = 0;
    forEachField(message, [&](uint64_t tag, std::pair<size_t, size_t> range, size_t start) {
        std::string_view value = message.substr(range.first, range.second - range.first);
        if ((tag & 7) != 2) {
            size += range.second - start;
            return;
        }
        FieldAction action = rule.action(tag >> 3, value);
        if (action == FieldAction::drop) return;
        size_t length = action == FieldAction::rewriteNested && rule.nested ? rewrittenSize(value, *rule.nested)
                                                                            : value.size();
        // The tag is re-encoded as well, so a tag stored in a longer than shortest form shrinks
        // here.
        size += varintSize(tag) + varintSize(length) + length;
    });
    return size;
}

// A length prefix must come before the nested bytes, so each nested value is sized with
// rewrittenSize before it is written. The rule must answer the same way in both passes for the
// prefixes to match the bytes that follow.
void writeRewritten(std::string_view message, const MessageRule& rule, Bytes& out) {
    forEachField(message, [&](uint64_t tag, std::pair<size_t, size_t> range, size_t start) {
        std::string_view value = message.substr(range.first, range.second - range.first);
        if ((tag & 7) != 2) {
            out.append(message.substr(start, range.second - start));
            return;
        }
        FieldAction action = rule.action(tag >> 3, value);
        if (action == FieldAction::drop) return;
        appendVarint(tag, out);
        if (action == FieldAction::rewriteNested && rule.nested) {
            appendVarint(rewrittenSize(value, *rule.nested), out);
            writeRewritten(value, *rule.nested, out);
        } else {
            appendVarint(value.size(), out);
            out.append(value);
        }
    });
}

// Drops every graph output whose name equals outputName exactly and keeps all other graph fields.
// The rule holds outputName as a view, so its characters must outlive the rule.
MessageRule graphRule(std::string_view outputName) {
    return {[outputName](uint64_t field, std::string_view value) {
                bool named = field == kGraphOutputField && extractValueInfoName(value) == outputName;
                return named ? FieldAction::drop : FieldAction::keep;
            },
            nullptr};
}

}  // namespace

Bytes rewriteProtobufMessage(std::string_view message, const MessageRule& rule) {
    Bytes out;
    // Sizing first lets the buffer be reserved once, at the cost of walking the message twice.
    out.reserve(rewrittenSize(message, rule));
    writeRewritten(message, rule, out);
    return out;
}

Bytes rewriteGraphRemovingOutput(std::string_view graph, std::string_view outputName) {
    return rewriteProtobufMessage(graph, graphRule(outputName));
}

Bytes rewriteGraphRemovingPrednetLengths(std::string_view graph) {
    return rewriteGraphRemovingOutput(graph, "prednet_lengths");
}

Bytes removeGraphOutputIfPresent(std::string_view model, std::string_view outputName) {
    const MessageRule graph = graphRule(outputName);
    // Only the graph field is descended into, and every other ModelProto field is kept as it is.
    // The nested pointer refers to the local graph rule, which lives until the rewrite returns.
    const MessageRule modelRule{[](uint64_t field, std::string_view) {
                                    return field == kModelGraphField ? FieldAction::rewriteNested : FieldAction::keep;
                                },
                                &graph};
    // When no output matches, the result keeps the same fields, and only the tags and length
    // prefixes of length-delimited fields may change, to their shortest form.
    return rewriteProtobufMessage(model, modelRule);
}

Bytes removePrednetLengthsOutputIfPresent(std::string_view model) {
    return removeGraphOutputIfPresent(model, "prednet_lengths");
}

}  // namespace sorvano::protobuf
