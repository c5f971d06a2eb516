#pragma once
// The one way a view hands an address to the desktop's browser: the application asks the desktop,
// tests record what was asked.

#include <QUrl>
#include <vector>

namespace sorvano {

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    /// Whether the desktop accepted the address.
    virtual bool open(const QUrl& url) = 0;
};

/// The desktop's default handler for the address's scheme.
class DesktopUrlOpener final : public UrlOpener {
public:
    bool open(const QUrl& url) override;
    static DesktopUrlOpener& shared();
};

/// Records every address and opens nothing.
class RecordingUrlOpener final : public UrlOpener {
public:
    bool open(const QUrl& url) override {
        opened.push_back(url);
        return true;
    }
    std::vector<QUrl> opened;
};

}  // namespace sorvano
