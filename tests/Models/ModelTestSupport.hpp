#pragma once
// What the model-management suites share: a hub of small files on 127.0.0.1, digests of byte
// strings, and an executor the test thread can wait on.

#include <openssl/evp.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "LoopbackServer.hpp"
#include "Models/ModelCatalogue.hpp"
#include "WaitableExecutor.hpp"
#include "TestSupport.hpp"

namespace sorvano::test {

inline std::string sha256Of(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

/// A latch: a body provider holds the connection open on one until released, and says on another
/// that it got there.
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void waitOpen() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

/// A model of the given files in repository "acme/<id>" at revision "r1"; each file's digest is
/// listed unless `listDigests` is false.
inline ModelInfo hubModel(const std::string& id, const std::vector<std::pair<std::string, std::string>>& files,
                          bool listDigests = true) {
    ModelInfo model;
    model.id = id;
    model.name = id;
    model.huggingFaceRepo = "acme/" + id;
    model.huggingFaceRevision = "r1";
    model.engineType = ASREngineType::parakeet;
    for (const auto& [name, body] : files) {
        ModelFileInfo file{name, body.size(), std::nullopt, std::nullopt};
        if (listDigests) file.sha256 = sha256Of(body);
        model.fileInfos.push_back(file);
        model.sizeBytes += body.size();
    }
    return model;
}

/// The path a file of hubModel() is served at.
inline std::string hubPath(const ModelInfo& model, const std::string& file) {
    return "/" + *model.huggingFaceRepo + "/resolve/" + model.huggingFaceRevision + "/" + file;
}

}  // namespace sorvano::test
