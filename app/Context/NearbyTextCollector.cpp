#include <algorithm>

#include "Context/AccessibleElement.hpp"
#include "PostProcessing/GraphemeText.hpp"
#include "PostProcessing/TextMatching.hpp"

namespace sorvano {

NearbyTextCollector::NearbyTextCollector(std::function<bool()> shouldStop, std::function<void(std::string)> found)
    : shouldStop_(std::move(shouldStop)), found_(std::move(found)) {}

void NearbyTextCollector::readTextAttributes(AccessibleElement& element) {
    if (element.isPassword()) return;
    for (auto read : {&AccessibleElement::value, &AccessibleElement::title, &AccessibleElement::description,
                      &AccessibleElement::selectedText}) {
        if (shouldStop_()) return;
        std::optional<std::string> text = (element.*read)();
        if (!text) continue;
        std::string trimmed = trimmedText(*text);
        if (trimmed.empty()) continue;
        found_(suffixGraphemes(trimmed, maxCharactersPerText));
    }
}

void NearbyTextCollector::walkTreeText(const AccessibleElementPtr& root) {
    if (!root) return;
    std::vector<AccessibleElementPtr> queue{root};
    size_t budget = visitLimit - 1;
    for (size_t position = 0;; ++position, --budget) {
        if (shouldStop_()) return;
        AccessibleElement& element = *queue[position];
        readTextAttributes(element);
        // Only children the walk can still reach are asked for: an element queued behind the last
        // one it will read is never read, and on a long list asking costs a request per element.
        size_t room = queue.size() < std::min(visitLimit, queueLimit) ? std::min(visitLimit, queueLimit) - queue.size() : 0;
        size_t limit = std::min(budget, room);
        if (limit > 0 && !shouldStop_()) {
            for (auto& child : element.children(limit)) {
                if (child) queue.push_back(std::move(child));
            }
        }
        if (budget == 0 || position + 1 >= queue.size()) return;
    }
}

void NearbyTextCollector::collectNearbyText(const AccessibleElementPtr& focusedElement,
                                            const AccessibleElementPtr& focusedWindow) {
    if (focusedElement && !shouldStop_()) {
        readTextAttributes(*focusedElement);
        if (auto parent = shouldStop_() ? nullptr : focusedElement->parent()) {
            readTextAttributes(*parent);
            for (auto& sibling : shouldStop_() ? std::vector<AccessibleElementPtr>{} : parent->children(siblingLimit)) {
                if (shouldStop_()) return;
                if (sibling) readTextAttributes(*sibling);
            }
        }
    }
    if (focusedWindow && !shouldStop_()) {
        readTextAttributes(*focusedWindow);
        walkTreeText(focusedWindow);
    }
}

}  // namespace sorvano
