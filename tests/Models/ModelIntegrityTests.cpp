// Model files on disk: digests, the integrity report of an installed Parakeet model, and the
// repair of the legacy decoder, on a synthetic decoder that declares the extra output twice.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "ASR/OnnxSessions.hpp"
#include "GeneratedModels.hpp"
#include "ModelManagerFixture.hpp"
#include "Models/ModelManagerError.hpp"
#include "Models/ProtobufRewriter.hpp"

namespace sorvano {
namespace {

namespace fs = std::filesystem;

// Returns the inode of path; if stat fails, the zero-initialised struct yields 0. The tests
// compare inodes to tell a file rewritten through a new file from one left alone.
ino_t inodeOf(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_ino;
}

TEST(VerifyChecksum, ComparesWithoutCaseAndReportsBothDigests) {
    test::TempDir dir;
    test::writeFileBytes(dir / "empty", "");
    verifyChecksum(dir / "empty", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
    test::writeFileBytes(dir / "abc", "abc");
    try {
        verifyChecksum(dir / "abc", "ABCD");
        FAIL();
    } catch (const ModelManagerError& error) {
        EXPECT_EQ(error.kind(), ModelManagerError::Case::checksumMismatch);
        // The message carries the expected digest exactly as given and the actual digest of the
        // file's bytes.
        EXPECT_EQ(std::string(error.what()), "Checksum mismatch for model: expected ABCD, got " + test::sha256Of("abc"));
    }
    // A missing file raises an error rather than counting as a mismatch.
    EXPECT_ANY_THROW(verifyChecksum(dir / "missing", test::sha256Of("")));
}

class IntegrityTest : public test::ModelManagerFixture {};

TEST_F(IntegrityTest, InstalledParakeetModelsAreReportedByFileAndSize) {
    // The catalogue expects a.bin at 3000 bytes and b.bin at 2 bytes.
    ModelInfo model = test::hubModel("test-model", {{"a.bin", std::string(3000, 'a')}, {"b.bin", "bb"}});
    const fs::path folder = defaultModelsFolder() / "test-model";
    fs::create_directories(folder);
    test::writeFileBytes(folder / "a.bin", "");
    auto manager = this->manager({model, defaultModelRegistry()[2]});
    // Only a.bin exists, so the model is not installed and there is no report.
    EXPECT_EQ(manager->parakeetIntegrityIssue("test-model"), std::nullopt) << "not installed: nothing to say";

    // Zero-byte files count as installed; the report then names the size.
    test::writeFileBytes(folder / "b.bin", "");
    // The installed set is cached, so the refresh is needed before b.bin makes the model count.
    manager->refreshInstalledModels();
    ASSERT_TRUE(manager->isModelInstalled("test-model"));
    // The expected 3000 bytes appear as "3 kB", and the empty file's actual size as "0 bytes".
    EXPECT_EQ(manager->parakeetIntegrityIssue("test-model"),
              "Model file size mismatch for a.bin (expected 3 kB, got 0 bytes). Re-download this model from "
              "Settings > Model.");
    test::writeFileBytes(folder / "a.bin", std::string(3000, 'a'));
    test::writeFileBytes(folder / "b.bin", "bb");
    // No refresh is needed between these checks, which shows the report reads the files on each
    // call.
    EXPECT_EQ(manager->parakeetIntegrityIssue("test-model"), std::nullopt);
    fs::remove(folder / "b.bin");
    EXPECT_EQ(manager->parakeetIntegrityIssue("test-model"),
              "Model file missing: b.bin. Re-download this model from Settings > Model.");

    fs::create_directories(defaultModelsFolder() / "susurra-small");
    test::writeFileBytes(defaultModelsFolder() / "susurra-small" / "ggml-small.bin", "");
    manager->refreshInstalledModels();
    ASSERT_TRUE(manager->isModelInstalled("susurra-small"));
    // A Whisper model gets no Parakeet report even with an empty model file.
    EXPECT_EQ(manager->parakeetIntegrityIssue("susurra-small"), std::nullopt);
    // An id outside the catalogue also gets no report rather than an error.
    EXPECT_EQ(manager->parakeetIntegrityIssue("unknown"), std::nullopt);
}

/// The synthetic legacy decoder, and a descriptor that knows it before and after repair.
class DecoderRepairTest : public test::ModelManagerFixture {
protected:
    // These are the generator's decoder bytes, which declare the extra output twice.
    std::string legacy;
    // This is the rewriter's output for legacy, used as the expected result of every repair.
    std::string repaired;
    // The descriptor holds the size and digest of both legacy and repaired, so the manager can
    // recognise a file before and after repair.
    DecoderRepairDescriptor descriptor;
    fs::path decoder() const { return defaultModelsFolder() / "parakeet-tdt-0.6b" / "decoder.onnx"; }

    // Generates the legacy decoder with the fixture script through the system Python; a non-zero
    // exit fails the setup before any test runs.
    void SetUp() override {
        fs::path generated = dir / "legacy.onnx";
        ASSERT_EQ(test::runCommand(test::systemPython() + " " +
                                   (test::fixturesDir() / "make_legacy_decoder.py").string() + " " + generated.string()),
                  0);
        legacy = test::readFileBytes(generated);
        repaired = protobuf::removePrednetLengthsOutputIfPresent(legacy);
        // Checks that the rewriter removed something, so legacy and repaired are different files
        // with different sizes.
        ASSERT_LT(repaired.size(), legacy.size());
        descriptor.unrepairedSize = legacy.size();
        descriptor.unrepairedSha256 = test::sha256Of(legacy);
        descriptor.repairedSize = repaired.size();
        descriptor.repairedSha256 = test::sha256Of(repaired);
        fs::create_directories(decoder().parent_path());
    }

    // Builds a manager on the default catalogue with the given repair descriptor in place of the
    // production one.
    std::unique_ptr<ModelManager> manager(DecoderRepairDescriptor repair) {
        auto options = this->options();
        options.decoderRepair = std::move(repair);
        return std::make_unique<ModelManager>(options, executor);
    }
};

TEST_F(DecoderRepairTest, TheLegacyDecoderIsRepairedInPlaceAndThenLoads) {
    test::writeFileBytes(decoder(), legacy);
    auto manager = this->manager(descriptor);
    // The file matches the descriptor's unrepaired size and digest, so it is rewritten to exactly
    // the repaired bytes.
    manager->ensureParakeetDecoderCompatibility("parakeet-tdt-0.6b");
    EXPECT_EQ(test::readFileBytes(decoder()), repaired);

    // The repaired file must load, pass onnx.checker and list exactly these three outputs, in this
    // order; any other list exits with 1.
    std::string check = test::systemPython() + " -c \"import onnx, sys; m = onnx.load(sys.argv[1]); "
                        "onnx.checker.check_model(m); "
                        "sys.exit(0 if [o.name for o in m.graph.output] == ['outputs', 'output_states_1', "
                        "'output_states_2'] else 1)\" " + decoder().string();
    EXPECT_EQ(test::runCommand(check), 0) << "the repaired model passes the ONNX checker with only its own outputs";
    // The application's own decoder session opens the repaired file without throwing.
    EXPECT_NO_THROW(OnnxDecoderSession session(decoder().string()));

    // Already repaired: verified, not written again.
    ino_t before = inodeOf(decoder());
    manager->ensureParakeetDecoderCompatibility("parakeet-tdt-0.6b");
    EXPECT_EQ(inodeOf(decoder()), before);
    EXPECT_EQ(test::readFileBytes(decoder()), repaired);
}

TEST_F(DecoderRepairTest, CompatibilityCheckCases) {
    std::string sameSizeOtherBytes = legacy;
    // Flipping the low bit of the last byte keeps the legacy size but changes the digest, which
    // isolates the checksum step.
    sameSizeOtherBytes[sameSizeOtherBytes.size() - 1] ^= 0x01;
    struct Row {
        const char* name;
        std::optional<std::string> file;
        std::string modelId;
        bool knownDescriptor;
        std::optional<std::string> error;
    };
    const std::vector<Row> rows = {
        {"a Whisper model is not looked at", legacy, "susurra-small", true, {}},
        {"no decoder.onnx: nothing to do", {}, "parakeet-tdt-0.6b", true, {}},
        {"without known digests the file is left alone", legacy, "parakeet-tdt-0.6b", false, {}},
        {"another size", "short", "parakeet-tdt-0.6b", true,
         "Model repair failed: Unexpected decoder.onnx size (5 bytes). Re-download the model."},
        {"the legacy size with other bytes", sameSizeOtherBytes, "parakeet-tdt-0.6b", true,
         "Checksum mismatch for model: expected " + test::sha256Of(legacy) + ", got " + test::sha256Of(sameSizeOtherBytes)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(decoder());
        if (row.file) test::writeFileBytes(decoder(), *row.file);
        // Rows without known digests use the production descriptor, which these synthetic bytes do
        // not match, so the file is left alone without an error.
        auto manager = this->manager(row.knownDescriptor ? descriptor : DecoderRepairDescriptor::production());
        std::optional<std::string> error;
        try {
            manager->ensureParakeetDecoderCompatibility(row.modelId);
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, row.error);
        // Each row that had a file leaves it untouched, whether or not the row failed.
        if (row.file) EXPECT_EQ(test::readFileBytes(decoder()), *row.file) << "the file is unchanged";
    }
}

TEST_F(DecoderRepairTest, ADecoderWithNothingToRemoveCannotBeRepaired) {
    std::string plain = test::readFileBytes(test::model("script_s1.onnx"));
    DecoderRepairDescriptor unchanged = descriptor;
    // The descriptor calls this plain model the unrepaired file, so the size and digest checks
    // pass and the failure comes from the rewrite finding no output to remove.
    unchanged.unrepairedSize = plain.size();
    unchanged.unrepairedSha256 = test::sha256Of(plain);
    test::writeFileBytes(decoder(), plain);
    try {
        manager(unchanged)->ensureParakeetDecoderCompatibility("parakeet-tdt-0.6b");
        FAIL();
    } catch (const ModelManagerError& error) {
        EXPECT_STREQ(error.what(),
                     "Model repair failed: Decoder model is incompatible and could not be repaired automatically");
    }
    // After the failed repair the file on disk is still the plain model.
    EXPECT_EQ(test::readFileBytes(decoder()), plain);
}

TEST_F(DecoderRepairTest, ADownloadedLegacyDecoderIsRepairedAndThenRecognised) {
    ModelInfo model = test::hubModel("parakeet-tdt-0.6b", {{"decoder.onnx", legacy}});
    // The file is fetched from onnx/decoder.onnx on the hub but stored as decoder.onnx in the
    // model's folder.
    model.fileInfos[0].downloadPath = "onnx/decoder.onnx";
    server.server().Get(test::hubPath(model, "onnx/decoder.onnx"),
                        [this](const httplib::Request& q, httplib::Response& r) { server.serveRange(q, r, legacy); });
    server.start();
    auto options = this->options({model});
    options.decoderRepair = descriptor;
    ModelManager manager(options, executor);
    manager.downloadModel("parakeet-tdt-0.6b");
    executor.pump();
    // The download repairs the decoder as part of finishing, so the stored bytes are the repaired
    // ones.
    EXPECT_EQ(test::readFileBytes(decoder()), repaired);
    EXPECT_TRUE(manager.isModelInstalled("parakeet-tdt-0.6b"));
    // The catalogue's size is the legacy one, yet the repaired file is accepted.
    EXPECT_EQ(manager.parakeetIntegrityIssue("parakeet-tdt-0.6b"), std::nullopt) << "the repaired size is accepted";

    size_t requests = server.rangesSeen().size();
    manager.downloadModel("parakeet-tdt-0.6b");
    // A second download finds the repaired decoder acceptable and makes no new range request.
    EXPECT_EQ(server.rangesSeen().size(), requests) << "the repaired decoder is not fetched again";
}

}  // namespace
}  // namespace sorvano
