// The built-in catalogues, their download addresses, the checksum manifest and catalogue files.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <numeric>

#include "LoopbackServer.hpp"
#include "Models/CatalogueFile.hpp"
#include "Models/ChecksumManifest.hpp"
#include "Models/ModelCatalogue.hpp"
#include "Models/ModelManagerError.hpp"
#include "ModelTestSupport.hpp"

namespace sorvano {
namespace {

// The first catalogue entry is expected to be the hub model, and each following entry a susurra
// model without addresses. The entry's size must equal the sum of its files' sizes, so a catalogue
// change that edits a file size without the total fails here.
TEST(ModelCatalogue, EntriesAndAddresses) {
    auto models = defaultModelRegistry();
    ASSERT_EQ(models.size(), 4u);
    const ModelInfo& parakeet = models[0];
    EXPECT_EQ(parakeet.id, "parakeet-tdt-0.6b");
    uint64_t sum = 0;
    for (const auto& file : parakeet.fileInfos) sum += file.sizeBytes;
    EXPECT_EQ(parakeet.sizeBytes, sum);
    EXPECT_EQ(parakeet.sizeBytes, 2'512'992'469u);
    EXPECT_TRUE(parakeet.hasDownloadURLs());
    // 2'512'992'469 bytes is about 2.513 × 10^9, so "2.51 GB" shows decimal units rounded to three
    // significant figures.
    EXPECT_EQ(parakeet.sizeDescription(), "2.51 GB");
    EXPECT_EQ(parakeet.checksumsURL(),
              "https://huggingface.co/istupakov/parakeet-tdt-0.6b-v2-onnx/resolve/"
              "0bbb45a3365852604aef28b538a8f066f4ccaa85/checksums.json");
    // The second argument replaces the hub's base address. The repository and pinned revision path
    // are appended to it, then the file's name, here "encoder-model.onnx.data".
    EXPECT_EQ(parakeet.downloadURL(parakeet.fileInfos[1], "http://127.0.0.1:9/"),
              "http://127.0.0.1:9/istupakov/parakeet-tdt-0.6b-v2-onnx/resolve/"
              "0bbb45a3365852604aef28b538a8f066f4ccaa85/encoder-model.onnx.data");
    // The fields are name, size 1, no digest and a repository download path. With no base given,
    // the address comes back as an optional and ends with that path instead of the bare file name.
    ModelFileInfo legacy{"decoder.onnx", 1, std::nullopt, "onnx/decoder.onnx"};
    EXPECT_TRUE(parakeet.downloadURL(legacy)->ends_with("/onnx/decoder.onnx"));
    // Every entry after the first lacks a hub repository. It has no download address, and
    // checksumsURL() gives nullopt instead of an address.
    for (size_t i = 1; i < models.size(); ++i) {
        EXPECT_EQ(models[i].engineType, ASREngineType::susurra);
        EXPECT_FALSE(models[i].hasDownloadURLs());
        EXPECT_EQ(models[i].checksumsURL(), std::nullopt);
    }
    // The formatter catalogue is separate from the speech catalogue. Its first entry's size is
    // expected to read "335 MB" in the same decimal style.
    auto formatters = defaultFormatterModelRegistry();
    ASSERT_EQ(formatters.size(), 2u);
    EXPECT_EQ(formatters[1].huggingFaceModelId, "mlx-community/Qwen3-1.7B-4bit");
    EXPECT_EQ(formatters[0].sizeDescription(), "335 MB");
}

TEST(ModelCatalogue, NamesAndCounts) {
    // uint64_t{16} << 30 is 17'179'869'184 bytes. The larger formatter is chosen at exactly that
    // value, and one byte less falls to the smaller one, so the threshold is inclusive.
    const uint64_t sixteenGiB = uint64_t{16} << 30;
    EXPECT_EQ(defaultFormatterModelIdFor(sixteenGiB), "qwen3-1.7b-4bit");
    EXPECT_EQ(defaultFormatterModelIdFor(sixteenGiB - 1), "qwen3-0.6b-4bit");

    // Some ids map to a differently prefixed variant, some only drop "susurra-", and an id outside
    // the susurra family comes back unchanged.
    for (const auto& [id, variant] : std::vector<std::pair<std::string, std::string>>{
             {"susurra-large-v3-turbo", "large-v3-turbo"},
             {"susurra-small", "openai_whisper-small"},
             {"susurra-base", "openai_whisper-base"},
             {"susurra-tiny", "tiny"},
             {"parakeet-tdt-0.6b", "parakeet-tdt-0.6b"},
         }) {
        EXPECT_EQ(susurraVariantName(id), variant) << id;
    }
    // Below 1000 bytes the count is given in bytes; from 1000 on, decimal units are used.
    // 99'960'000 rounds up to "100 MB", and 9'896'834'714 prints "9.9 GB" with the trailing zero
    // dropped.
    for (const auto& [bytes, text] : std::vector<std::pair<uint64_t, std::string>>{
             {0, "0 bytes"}, {999, "999 bytes"}, {1000, "1 kB"}, {640'000'000, "640 MB"},
             {4'948'417'357, "4.95 GB"}, {9'896'834'714, "9.9 GB"}, {99'960'000, "100 MB"}}) {
        EXPECT_EQ(formattedByteCount(bytes), text) << bytes;
    }
    // In these cases a single path component is refused when it is empty, ".", "..", holds a slash
    // or a space, or holds non-ASCII bytes such as the two-byte "\xc3\xa9".
    for (const auto& [name, safe] : std::vector<std::pair<std::string, bool>>{
             {"encoder-model.onnx", true}, {"a_b-1.2", true}, {"", false}, {".", false}, {"..", false},
             {"a/b", false}, {"../x", false}, {"a b", false}, {"\xc3\xa9", false}}) {
        EXPECT_EQ(isSafePathComponent(name), safe) << name;
    }
    // A repository path may hold slashes between components. It is refused for an empty component
    // ("//"), a ".." component or a leading slash.
    EXPECT_TRUE(isSafeRepositoryPath("onnx/decoder.onnx"));
    EXPECT_FALSE(isSafeRepositoryPath("onnx//decoder.onnx"));
    EXPECT_FALSE(isSafeRepositoryPath("../decoder.onnx"));
    EXPECT_FALSE(isSafeRepositoryPath("/decoder.onnx"));
}

TEST(ChecksumManifest, ShapesTable) {
    using Map = ChecksumMap;
    // Each row pairs a manifest text with the map expected. Digests are lowercased, non-string
    // values are skipped, and flat string entries take precedence over "files". A "files" object
    // or array is read only when the top level holds none. Array items need both filename and
    // sha256, and a repeated name keeps the last digest. Malformed or empty input yields an empty
    // map, not an exception.
    const std::vector<std::pair<const char*, Map>> rows = {
        {R"({"a.bin": "ABCDEF", "b.bin": "00"})", {{"a.bin", "abcdef"}, {"b.bin", "00"}}},
        {R"({"a.bin": "aa", "count": 2, "files": {"b.bin": "bb"}})", {{"a.bin", "aa"}}},
        {R"({"files": {"a.bin": {"sha256": "AA"}, "b.bin": "bb", "c.bin": {"size": 1}, "d.bin": 4}})",
         {{"a.bin", "aa"}, {"b.bin", "bb"}}},
        {R"({"files": [{"filename": "a.bin", "sha256": "AA"}, {"filename": "b.bin"}, {"sha256": "cc"}, 3]})",
         {{"a.bin", "aa"}}},
        {R"({"files": [{"filename": "a.bin", "sha256": "11"}, {"filename": "a.bin", "sha256": "22"}]})",
         {{"a.bin", "22"}}},
        {R"({"../../etc/passwd": "aa"})", {{"../../etc/passwd", "aa"}}},  // a key, never a path
        {R"({"a": 1, "b": 2})", {}},
        {R"([{"filename": "a.bin", "sha256": "aa"}])", {}},
        {"", {}},
        {"{not json", {}},
        {"{}", {}},
    };
    for (const auto& [json, expected] : rows) EXPECT_EQ(parseChecksumsManifest(json), expected) << json;
}

// loadChecksums asks the server only when the catalogue lacks a digest. `requests` counts the
// fetches, and `status`/`answer` let each row change what the handler sends.
TEST(ChecksumManifest, LoadedOnlyWhenTheCatalogueLacksADigest) {
    test::LoopbackServer server;
    std::string answer;
    int status = 200;
    int requests = 0;
    server.server().Get("/acme/m/resolve/r1/checksums.json", [&](const httplib::Request&, httplib::Response& r) {
        ++requests;
        r.status = status;
        r.set_content(answer, "application/json");
    });
    server.start();
    ModelInfo model = test::hubModel("m", {{"a.bin", "a"}, {"b.bin", "b"}});
    const std::string hub = server.url("/");
    // Both files carry catalogue digests, so the result is built from them alone and the manifest
    // route is never hit.
    EXPECT_EQ(loadChecksums(model, hub), (ChecksumMap{{"a.bin", test::sha256Of("a")}, {"b.bin", test::sha256Of("b")}}));
    EXPECT_EQ(requests, 0);

    // With b.bin's digest removed, every following call must fetch the manifest.
    model.fileInfos[1].sha256.reset();
    struct Row {
        int status;
        std::string body;
        std::optional<std::string> error;
    };
    for (const Row& row : std::vector<Row>{
             {200, R"({"b.bin": "BB"})", std::nullopt},
             {404, R"({"b.bin": "bb"})", "Missing checksums manifest for model: m"},
             {200, "", "Invalid checksums manifest for model: m"},
             {200, R"([{"filename": "b.bin", "sha256": "bb"}])", "Invalid checksums manifest for model: m"},
         }) {
        status = row.status;
        answer = row.body;
        try {
            ChecksumMap map = loadChecksums(model, hub);
            EXPECT_EQ(row.error, std::nullopt);
            // An uppercase "BB" comes back as "bb". a.bin's catalogue digest is not merged into
            // the returned map.
            EXPECT_EQ(map, (ChecksumMap{{"b.bin", "bb"}})) << "the manifest's digests only";
        } catch (const ModelManagerError& error) {
            // A 404 reads as a missing manifest. An empty body or a top-level array reads as an
            // invalid one, even though parseChecksumsManifest alone returns an empty map for them.
            EXPECT_EQ(std::string(error.what()), row.error) << row.body;
        }
    }
    // Four rows and four requests: each call fetches once, with no caching between calls and no
    // retry after a failure.
    EXPECT_EQ(requests, 4);
    // Without a repository there is no manifest address, and a file lacking a digest cannot be
    // verified, so the call throws.
    model.huggingFaceRepo.reset();
    EXPECT_THROW(loadChecksums(model, hub), ModelManagerError);
}

TEST(CatalogueFile, ReadsEntriesAndRefusesNamesThatLeaveTheFolder) {
    // The first entry's size is 3 + 4 = 7, summed from its files. The second entry needs no
    // repository because it names the susurra engine.
    auto models = parseCatalogue(R"([{"id": "m", "repository": "acme/m", "revision": "r1",
        "files": [{"filename": "a.bin", "sizeBytes": 3, "sha256": "aa"},
                  {"filename": "decoder.onnx", "sizeBytes": 4, "downloadPath": "onnx/decoder.onnx"}]},
        {"id": "w", "engine": "susurra"}])");
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(models[0].sizeBytes, 7u);
    EXPECT_EQ(models[0].fileInfos[1].downloadPath, "onnx/decoder.onnx");
    EXPECT_EQ(models[1].engineType, ASREngineType::susurra);
    // Each text is refused as a whole. The cases are an id of "..", a file name climbing out or
    // into a subfolder, a download path escaping the repository, a negative size, and a top-level
    // object in place of an array.
    for (const char* bad : {
             R"([{"id": "..", "repository": "acme/m"}])",
             R"([{"id": "m", "files": [{"filename": "../a.bin", "sizeBytes": 1}]}])",
             R"([{"id": "m", "files": [{"filename": "sub/a.bin", "sizeBytes": 1}]}])",
             R"([{"id": "m", "files": [{"filename": "a.bin", "sizeBytes": 1, "downloadPath": "../../x"}]}])",
             R"([{"id": "m", "files": [{"filename": "a.bin", "sizeBytes": -1}]}])",
             R"({"id": "m"})",
         }) {
        EXPECT_THROW(parseCatalogue(bad), CatalogueFileError) << bad;
    }
}

TEST(CatalogueFile, ACatalogueThatCannotBeReadIsRefusedSayingWhy) {
    // Alongside a missing file, the directory gets a named pipe, a folder and an oversized file,
    // each failing for a different reason.
    test::TempDir dir;
    ::mkfifo((dir / "pipe.json").c_str(), 0600);
    fs::create_directory(dir / "folder.json");
    {
        // Larger than any catalogue, without filling the disk: the size alone refuses it.
        std::ofstream(dir / "vast.json") << "[";
        // 16 * 1024 * 1024 + 1 = 16'777'217 bytes is one past the 16 MiB limit. truncate extends
        // the file without writing data.
        ASSERT_EQ(::truncate((dir / "vast.json").c_str(), 16 * 1024 * 1024 + 1), 0);
    }
    const struct {
        const char* file;
        const char* reason;
    } cases[] = {
        {"absent.json", "no such file or directory"},
        {"pipe.json", "it is a named pipe, not a regular file"},
        {"folder.json", "it is a folder"},
        {"vast.json", "it is larger than 16 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Every case, not only the pipe, runs through test::withoutWaitingOn with the pipe's path.
        // A call that returns instead of throwing yields "read", which fails the comparison below.
        const std::string error = test::withoutWaitingOn(dir / "pipe.json", [&]() -> std::string {
            try {
                loadCatalogueFile(dir / c.file);
                return "read";
            } catch (const CatalogueFileError& error) {
                return error.what();
            }
        });
        // The message names the full path, then the reason after a colon.
        EXPECT_EQ(error, "cannot read the catalogue " + (dir / c.file).string() + ": " + c.reason);
    }
}

}  // namespace
}  // namespace sorvano
