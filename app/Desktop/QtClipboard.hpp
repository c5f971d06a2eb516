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
    bool holdsLastWrite() override;

private:
    void set(QMimeData* data);
    QPointer<QMimeData> written_;
};

}  // namespace sorvano
