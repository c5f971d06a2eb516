#pragma once
// The system clipboard through QClipboard; GUI thread only. Under X11 the data lives with its owner:
// the application keeps serving what it wrote for as long as it owns the clipboard.

#include <QPointer>

#include "Desktop/ClipboardAccessing.hpp"

class QMimeData;

namespace sorvano {

class QtClipboard final : public ClipboardAccessing {
public:
    ClipboardContents read() override;
    void writeText(const std::string& text) override;
    void write(const ClipboardContents& contents) override;
    bool waitUntilFetched(std::chrono::milliseconds limit) override;
    bool holdsLastWrite() override;

private:
    class ServedText;
    void set(QMimeData* data);
    QPointer<QMimeData> written_;
    QPointer<ServedText> writtenText_;
};

}  // namespace sorvano
