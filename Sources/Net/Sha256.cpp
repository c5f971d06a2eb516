/*
 * Opens the path as a regular file without following a link at its end, streams its bytes through
 * an OpenSSL SHA-256 digest in 1 MiB blocks, and returns the digest as lowercase hex. Every
 * failure, from opening through finalising, leaves as a "fileFailed" NetError.
 */
#include "Net/Sha256.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "Net/NetError.hpp"
#include "Shared/Files.hpp"

namespace sorvano::net {

std::string sha256OfFile(const std::filesystem::path& path) {
    int fd = -1;
    try {
        fd = openRegularFile(path, O_RDONLY, LinkAtEnd::refuse);
    } catch (const FileOpenError& error) {
        // Rewrapping the FileOpenError means callers see only NetError, with its reason kept in
        // the message.
        throw NetError("fileFailed", "Cannot read " + path.string() + ": " + error.what());
    }
    // Closes the descriptor on every exit, including each throw below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        throw NetError("fileFailed", "SHA-256 is not available");
    }
    std::vector<char> block(1 << 20);
    for (;;) {
        const ssize_t got = ::read(fd, block.data(), block.size());
        // A read interrupted by a signal is retried, not reported.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw NetError("fileFailed", "Cannot read " + path.string() + ": " + std::strerror(errno));
        if (got == 0) break;
        if (EVP_DigestUpdate(ctx.get(), block.data(), static_cast<size_t>(got)) != 1) {
            throw NetError("fileFailed", "SHA-256 update failed for " + path.string());
        }
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
        throw NetError("fileFailed", "SHA-256 finalisation failed for " + path.string());
    }
    std::string hex;
    hex.reserve(length * 2);
    // Two hex digits plus the terminator snprintf writes; 32 digest bytes give 64 characters.
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

}  // namespace sorvano::net
