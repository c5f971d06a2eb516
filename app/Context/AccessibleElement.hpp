#pragma once
// One element of another application's accessibility tree, as the context reader sees it, and the
// bounded walks that gather the text visible near the focus.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sorvano {

class AccessibleElement {
public:
    virtual ~AccessibleElement() = default;

    /// A password field: nothing of it is ever read. Also true when the role cannot be told.
    virtual bool isPassword() = 0;
    /// Absent when the element has no such text or the request fails.
    virtual std::optional<std::string> title() = 0;
    virtual std::optional<std::string> description() = 0;
    /// The whole text of an element with text (a field, a label, a document).
    virtual std::optional<std::string> value() = 0;
    virtual std::optional<std::string> selectedText() = 0;
    /// The selection's start, or the caret when nothing is selected, in characters (code points) from
    /// the start of the text, whatever unit the application counts in.
    virtual std::optional<int64_t> cursorPosition() = 0;
    /// The first `limit` children, in order.
    virtual std::vector<std::shared_ptr<AccessibleElement>> children(size_t limit) = 0;
    virtual std::shared_ptr<AccessibleElement> parent() = 0;
};

using AccessibleElementPtr = std::shared_ptr<AccessibleElement>;

/// Gathers texts near the focus: the focused element, its parent and the parent's first 40 children,
/// then the focused window and a breadth-first walk of it that reads at most 100 elements and queues
/// at most 220. Each text is handed to `found` as soon as it is read, so that a read cut short keeps
/// what it had; `shouldStop` is asked before every element.
class NearbyTextCollector {
public:
    static constexpr size_t maxCharactersPerText = 2000;
    static constexpr size_t siblingLimit = 40;
    static constexpr size_t visitLimit = 100;
    static constexpr size_t queueLimit = 220;

    NearbyTextCollector(std::function<bool()> shouldStop, std::function<void(std::string)> found);

    void collectNearbyText(const AccessibleElementPtr& focusedElement, const AccessibleElementPtr& focusedWindow);
    /// Value, title, description and selection, each trimmed, dropped when empty and cut to its last
    /// 2000 characters; nothing at all for a password field.
    void readTextAttributes(AccessibleElement& element);
    void walkTreeText(const AccessibleElementPtr& root);

private:
    std::function<bool()> shouldStop_;
    std::function<void(std::string)> found_;
};

}  // namespace sorvano
