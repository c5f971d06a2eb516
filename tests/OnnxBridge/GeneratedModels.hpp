#pragma once
// The tiny ONNX models of tests/fixtures/make_onnx_models.py, generated once per test program.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "TestSupport.hpp"

namespace sorvano::test {

/// The folder holding the generated models; fails the calling test when the generator fails.
inline const fs::path& generatedModels() {
    static TempDir dir;
    static const bool generated = [] {
        std::string command = systemPython() + " " + (fixturesDir() / "make_onnx_models.py").string() + " " +
                              dir.path().string();
        return runCommand(command) == 0;
    }();
    EXPECT_TRUE(generated) << "tests/fixtures/make_onnx_models.py failed";
    return dir.path();
}

inline std::string model(const std::string& name) { return (generatedModels() / name).string(); }

/// The bundled Silero VAD v5 model as the build tree holds it.
inline std::string sileroModel() { return (buildDir() / "share" / "sorvano" / "silero_vad_v5.onnx").string(); }

/// Sets (or, with nullopt, removes) an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) previous_ = old;
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ~ScopedEnv() {
        if (previous_)
            ::setenv(name_.c_str(), previous_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace sorvano::test
