#include "TestSupport.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <stdexcept>

namespace sorvano::test {

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "sorvano-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

fs::path sourceDir() {
    if (const char* env = std::getenv("SORVANO_SOURCE_DIR")) return env;
    return SORVANO_TEST_SOURCE_DIR;
}

fs::path buildDir() {
    if (const char* env = std::getenv("SORVANO_BUILD_DIR")) return env;
    return SORVANO_TEST_BUILD_DIR;
}

fs::path fixturesDir() { return sourceDir() / "tests" / "fixtures"; }

int runCommand(const std::string& command) {
    int status = std::system(command.c_str());
    if (status == -1) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string systemPython() { return "/usr/bin/python3"; }

fs::path pocketsphinxData() {
    fs::path p = "/usr/share/pocketsphinx/test/data";
    return fs::exists(p) ? p : fs::path();
}

}  // namespace sorvano::test
