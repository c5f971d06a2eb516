// Model-management figures: the digest of a 1 GB file against the system's sha256sum, a 200 MB
// download from a server on 127.0.0.1 in 32 MiB ranges (throughput and how far the peak resident
// size rises above where it started), and the rewrite of a 36 MB decoder graph.
//
// Targets: digest within 10% of sha256sum; download at 300 MB/s or more with the peak less than one
// chunk above the baseline; rewrite under 100 ms. The rewrite writes its output once, so its floor
// is one copy of the model into fresh memory, measured beside it.

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "Models/ModelIntegrity.hpp"
#include "Models/ProtobufRewriter.hpp"
#include "Models/ResumableFileDownload.hpp"
#include "Net/Sha256.hpp"
#include "Shared/Logger.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sorvano;

/// A scratch folder for the run, removed at exit.
const fs::path& scratch() {
    static const fs::path dir = [] {
        std::string pattern = (fs::temp_directory_path() / "sorvano-bench-models-XXXXXX").string();
        fs::path made = ::mkdtemp(pattern.data());
        std::atexit([] { fs::remove_all(scratch()); });
        return made;
    }();
    return dir;
}

std::string patternBytes(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
    return bytes;
}

/// A 1 GB file of varied bytes, written once.
const fs::path& gigabyteFile() {
    static const fs::path file = [] {
        fs::path path = scratch() / "one-gigabyte.bin";
        std::ofstream out(path, std::ios::binary);
        std::string block = patternBytes(1 << 20);
        for (int i = 0; i < 1000; ++i) {
            block[0] = static_cast<char>(i);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        return path;
    }();
    return file;
}

void BM_DigestOfOneGigabyte(benchmark::State& state) {
    const fs::path& file = gigabyteFile();
    std::string digest;
    for (auto _ : state) {
        digest = net::sha256OfFile(file);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1'048'576'000);
}
BENCHMARK(BM_DigestOfOneGigabyte)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Sha256sumOfOneGigabyte(benchmark::State& state) {
    const std::string command = "sha256sum '" + gigabyteFile().string() + "' > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1'048'576'000);
}
BENCHMARK(BM_Sha256sumOfOneGigabyte)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

long peakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_LoopbackDownloadOf200MB(benchmark::State& state) {
    static const std::string body = patternBytes(200'000'000);
    static const std::string digest = [] {
        std::ofstream(scratch() / "reference.bin", std::ios::binary) << body;
        return net::sha256OfFile(scratch() / "reference.bin");
    }();
    fs::remove(scratch() / "reference.bin");

    httplib::Server server;
    server.Get("/m/f.bin", [](const httplib::Request& request, httplib::Response& response) {
        std::string header = request.get_header_value("Range");
        const_cast<httplib::Request&>(request).ranges.clear();
        size_t first = std::stoull(header.substr(6));
        size_t last = std::stoull(header.substr(header.find('-') + 1));
        response.status = 206;
        response.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                 std::to_string(body.size()));
        // Served straight from the body, so the server adds no copy of its own to the figure.
        response.set_content_provider(last - first + 1, "application/octet-stream",
                                      [first](size_t offset, size_t length, httplib::DataSink& sink) {
                                          sink.write(body.data() + first + offset, std::min<size_t>(length, 1 << 20));
                                          return true;
                                      });
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread listener([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();

    DownloadSessions sessions;
    ModelIntegrity integrity(scratch(), DecoderRepairDescriptor::production());
    FileDownloadContext context{sessions, integrity, [](double) {}, [](std::chrono::seconds, std::stop_token) {}, {}};
    FileDownloadRequest request{"m", {"f.bin", body.size(), digest, std::nullopt}, digest,
                                "http://127.0.0.1:" + std::to_string(port) + "/m/f.bin", scratch(), 0, 1};
    const long baseline = peakResidentKiB();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(scratch() / "f.bin");
        state.ResumeTiming();
        performFileDownload(context, request);
    }
    const double rise = static_cast<double>(peakResidentKiB() - baseline) * 1024.0;
    state.counters["peak_rise_MiB"] = rise / 1'048'576.0;
    state.counters["peak_rise_per_chunk"] = rise / static_cast<double>(kDownloadChunkBytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
    server.stop();
    listener.join();
    fs::remove(scratch() / "f.bin");
}
BENCHMARK(BM_LoopbackDownloadOf200MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

/// A model of about 36 MB: a graph with one large initializer and the outputs of a decoder.
std::string decoderSizedModel() {
    using protobuf::appendVarint;
    auto field = [](uint64_t number, const std::string& value) {
        std::string out;
        appendVarint(number << 3 | 2, out);
        appendVarint(value.size(), out);
        return out + value;
    };
    auto valueInfo = [&](const std::string& name) { return field(1, name) + field(2, std::string(12, '\x08')); };
    std::string graph;
    for (int i = 0; i < 200; ++i) graph += field(1, std::string(80, 'n'));  // nodes
    graph += field(5, field(9, std::string(35'700'000, '\x01')));           // the weights
    graph += field(12, valueInfo("outputs")) + field(12, valueInfo("prednet_lengths")) +
             field(12, valueInfo("output_states_1")) + field(12, valueInfo("output_states_2"));
    return std::string("\x08\x08", 2) + field(7, graph) + field(8, std::string("\x10\x11", 2));
}

void BM_DecoderRewrite36MB(benchmark::State& state) {
    static const std::string model = decoderSizedModel();
    for (auto _ : state) {
        std::string repaired = protobuf::removePrednetLengthsOutputIfPresent(model);
        benchmark::DoNotOptimize(repaired);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(model.size()));
}
BENCHMARK(BM_DecoderRewrite36MB)->Unit(benchmark::kMillisecond);

/// The floor under the rewrite: one plain copy of the same bytes into fresh memory.
void BM_CopyOf36MB(benchmark::State& state) {
    static const std::string model = decoderSizedModel();
    for (auto _ : state) {
        std::string copy(model);
        benchmark::DoNotOptimize(copy);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(model.size()));
}
BENCHMARK(BM_CopyOf36MB)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    Log::setSink([](LogLevel, std::string_view, std::string_view) {});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
