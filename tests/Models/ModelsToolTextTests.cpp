// sorvano-models prints what a catalogue names, and the messages that quote it, as text: whoever wrote
// the catalogue cannot move the cursor, restyle the terminal or start a line of their own.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Files.hpp"
#include "TestSupport.hpp"

namespace sorvano {
namespace {

TEST(ModelsToolText, CatalogueTextsAndMessagesShowControlsAsEscapes) {
    if (!test::toolBuilt("sorvano-models")) GTEST_SKIP() << "sorvano-models is not built";
    test::TempDir dir;
    const std::string hostile = R"(\u001b[2J\u009b31m\u2028x\u0007)";
    const std::string shown = R"(\x1b[2J\u009b31m\u2028x\x07)";
    auto model = [](const std::string& name, const std::string& filename) {
        return R"([{"id": "big", "name": ")" + name + R"(", "repository": "acme/big", "revision": "r1",
                    "files": [{"filename": ")" + filename + R"(", "sizeBytes": 4, "sha256": ")" +
               std::string(64, 'a') + R"("}]}])";
    };
    struct Case {
        const char* what;
        std::string catalogue;
        int status;
        std::string says;  // on standard output when the verb succeeds, else on standard error
    };
    const std::vector<Case> cases = {
        {"a model's name", model("Big " + hostile, "big.bin"), 0, "big  Big " + shown},
        {"a message quoting a file name", model("Big", "big" + hostile), 1, "file name \"big" + shown + "\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto catalogue = dir / "catalogue.json";
        writeFileAtomically(catalogue, c.catalogue);
        const auto run = test::runTool("sorvano-models", "list --catalogue '" + catalogue.string() + "' --models-dir '" +
                                                             (dir / "models").string() + "'");
        EXPECT_EQ(run.status, c.status) << run.err;
        const std::string& output = c.status == 0 ? run.out : run.err;
        EXPECT_NE(output.find(c.says), std::string::npos) << output;
        for (const std::string raw : {"\x1b", "\xc2\x9b", "\xe2\x80\xa8", "\x07"}) {
            EXPECT_EQ(run.out.find(raw), std::string::npos) << run.out;
            EXPECT_EQ(run.err.find(raw), std::string::npos) << run.err;
        }
    }
}

}  // namespace
}  // namespace sorvano
