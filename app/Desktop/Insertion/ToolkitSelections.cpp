/*
 * Keeps one process-wide toolkit reader, replaced under a mutex; a read copies the installed
 * reader under that lock and calls it after releasing it, giving none when no reader is set.
 */
#include "Desktop/Insertion/ToolkitSelections.hpp"

#include <mutex>

namespace sorvano {
namespace {

std::mutex readerLock;

ToolkitSelectionReader& installedReader() {
    static ToolkitSelectionReader reader;
    return reader;
}

}  // namespace

void setToolkitSelectionReader(ToolkitSelectionReader reader) {
    std::lock_guard lock(readerLock);
    installedReader() = std::move(reader);
}

std::optional<ClipboardContents> readToolkitSelection(const std::string& display, const std::string& selection) {
    ToolkitSelectionReader reader;
    {
        std::lock_guard lock(readerLock);
        // The copy lets the reader run unlocked, so a reader set meanwhile does not disturb this
        // call.
        reader = installedReader();
    }
    return reader ? reader(display, selection) : std::nullopt;
}

}  // namespace sorvano
