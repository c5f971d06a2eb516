// The byte-level protobuf rewriter that drops a graph output from an ONNX model.

#include <gtest/gtest.h>

#include "Models/ModelManagerError.hpp"
#include "Models/ProtobufRewriter.hpp"

namespace sorvano {
namespace {

using namespace protobuf;

Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

/// A length-delimited field with the shortest length prefix.
Bytes field(uint64_t number, const Bytes& value) {
    Bytes out;
    appendVarint(number << 3 | 2, out);
    appendVarint(value.size(), out);
    return out + value;
}

Bytes valueInfo(const std::string& name) { return field(1, name) + field(2, bytes({0x0a, 0x02, 0x08, 0x01})); }

Bytes modelWithOutputs(const std::vector<Bytes>& outputs) {
    Bytes graph = field(1, bytes({0x12, 0x00})) + field(11, valueInfo("targets"));  // a node, an input
    for (const auto& output : outputs) graph += field(12, output);
    graph += field(5, bytes({0x08, 0x01}));  // an initializer after the outputs
    return bytes({0x08, 0x08}) + field(7, graph) + field(8, bytes({0x10, 0x11}));  // ir_version, graph, opset
}

TEST(ProtobufRewriter, RewritesTable) {
    struct Row {
        const char* name;
        Bytes input;
        Bytes expected;
    };
    const std::vector<Row> rows = {
        {"an empty message stays empty", {}, {}},
        {"a lone varint field is copied", bytes({0x08, 0x96, 0x01}), bytes({0x08, 0x96, 0x01})},
        {"fixed-width fields are copied", bytes({0x09, 1, 2, 3, 4, 5, 6, 7, 8, 0x15, 1, 2, 3, 4}),
         bytes({0x09, 1, 2, 3, 4, 5, 6, 7, 8, 0x15, 1, 2, 3, 4})},
        {"every prednet_lengths output goes, logits stays",
         modelWithOutputs({valueInfo("logits"), valueInfo("prednet_lengths"), valueInfo("prednet_lengths")}),
         modelWithOutputs({valueInfo("logits")})},
        {"an output differing only in case stays", modelWithOutputs({valueInfo("Prednet_Lengths")}),
         modelWithOutputs({valueInfo("Prednet_Lengths")})},
        {"an output without a name stays", modelWithOutputs({field(2, bytes({0x08, 0x01}))}),
         modelWithOutputs({field(2, bytes({0x08, 0x01}))})},
        {"an output whose name is not UTF-8 stays", modelWithOutputs({field(1, bytes({0xff, 0xfe}))}),
         modelWithOutputs({field(1, bytes({0xff, 0xfe}))})},
        {"outputs outside the graph field are not looked at", field(12, valueInfo("prednet_lengths")),
         field(12, valueInfo("prednet_lengths"))},
        {"a redundant length prefix is rewritten in its shortest form", bytes({0x12, 0x85, 0x00, 'h', 'e', 'l', 'l', 'o'}),
         bytes({0x12, 0x05, 'h', 'e', 'l', 'l', 'o'})},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(removePrednetLengthsOutputIfPresent(row.input), row.expected) << row.name;
    }
}

TEST(ProtobufRewriter, MalformedMessagesAreRefusedWithTheirReason) {
    struct Row {
        const char* name;
        Bytes input;
        const char* message;
    };
    const std::vector<Row> rows = {
        {"a length running past the end", bytes({0x0a, 0x05, 'a'}), "Model repair failed: Invalid protobuf field value"},
        {"a group (wire type 3)", bytes({0x0b, 0x00}), "Model repair failed: Invalid protobuf field value"},
        {"wire type 6", bytes({0x0e, 0x00}), "Model repair failed: Invalid protobuf field value"},
        {"a 64-bit value cut short", bytes({0x09, 1, 2, 3}), "Model repair failed: Invalid protobuf field value"},
        {"a message ending inside a tag", bytes({0x08, 0x01, 0x80}), "Model repair failed: Invalid protobuf tag"},
        {"a malformed graph inside the model", field(7, bytes({0x62, 0x09, 0x0a})),
         "Model repair failed: Invalid protobuf field value"},
    };
    for (const auto& row : rows) {
        try {
            removePrednetLengthsOutputIfPresent(row.input);
            ADD_FAILURE() << row.name << " was accepted";
        } catch (const ModelManagerError& error) {
            EXPECT_EQ(error.kind(), ModelManagerError::Case::modelRepairFailed) << row.name;
            EXPECT_STREQ(error.what(), row.message) << row.name;
        }
    }
}

TEST(ProtobufRewriter, VarintLimits) {
    Bytes nine(9, static_cast<char>(0xff));
    EXPECT_EQ(readVarint(nine + bytes({0x81}), 0), std::nullopt) << "a tenth byte still continuing";
    auto accepted = readVarint(nine + bytes({0x01}), 0);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->first, UINT64_MAX);
    EXPECT_EQ(accepted->second, 10u);
    EXPECT_EQ(readVarint(bytes({0x96, 0x01}), 0), std::make_pair(uint64_t{150}, size_t{2}));
    EXPECT_EQ(readVarint(bytes({0x96, 0x01}), 2), std::nullopt);
    EXPECT_EQ(readVarint(bytes({0x96}), 0), std::nullopt);

    for (uint64_t value : {uint64_t{0}, uint64_t{127}, uint64_t{128}, uint64_t{300}, UINT64_MAX}) {
        Bytes encoded;
        appendVarint(value, encoded);
        EXPECT_EQ(readVarint(encoded, 0), std::make_pair(value, encoded.size())) << value;
    }
    EXPECT_EQ(extractValueInfoName(field(2, "x") + field(1, "second")), "second");
    EXPECT_EQ(extractValueInfoName(bytes({0x08, 0x01})), std::nullopt);
}

}  // namespace
}  // namespace sorvano
