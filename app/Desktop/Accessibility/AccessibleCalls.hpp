#pragma once
// The questions asked of one element on the accessibility bus, each a request to its application
// answered by a deadline. Each sets `unanswered` when the application did not answer in time (an
// error it answered with is an answer: the element has no such thing, or is gone).

#include <atspi/atspi-constants.h>
#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Desktop/Accessibility/AccessibleFocus.hpp"
#include "Desktop/BoundedBus.hpp"

namespace sorvano::accessible {

using Deadline = BoundedBus::Deadline;

/// Where every application keeps its own element (the registry keeps the desktop's there).
inline constexpr const char* rootPath = "/org/a11y/atspi/accessible/root";
inline constexpr const char* accessibleInterface = "org.a11y.atspi.Accessible";
inline constexpr const char* textInterface = "org.a11y.atspi.Text";

std::vector<uint32_t> statesOf(BoundedBus& bus, const AccessibleRef& element, Deadline deadline, bool& unanswered);
bool hasState(const std::vector<uint32_t>& states, AtspiStateType state);
std::optional<uint32_t> roleOf(BoundedBus& bus, const AccessibleRef& element, Deadline deadline, bool& unanswered);
std::optional<AccessibleRef> parentOf(BoundedBus& bus, const AccessibleRef& element, Deadline deadline,
                                      bool& unanswered);
/// The elements the element is in `relation` to (a popup's POPUP_FOR, a browser window's EMBEDS).
std::vector<AccessibleRef> relationTargets(BoundedBus& bus, const AccessibleRef& element, AtspiRelationType relation,
                                           Deadline deadline, bool& unanswered);
/// Its children, all of them, in order.
std::vector<AccessibleRef> childrenOf(BoundedBus& bus, const AccessibleRef& element, Deadline deadline,
                                      bool& unanswered);
/// Its first `limit` children in one request where the application searches its own tree; none where
/// it does not.
std::optional<std::vector<AccessibleRef>> firstChildren(BoundedBus& bus, const AccessibleRef& element, int limit,
                                                        Deadline deadline, bool& unanswered);
/// The first element below `root`, in the order of the tree, in all of `states`, found by the
/// application in one request that stops there. `searchable` is cleared where the application offers
/// no such search.
std::optional<AccessibleRef> firstMatch(BoundedBus& bus, const AccessibleRef& root,
                                        std::initializer_list<AtspiStateType> states, Deadline deadline,
                                        bool& unanswered, bool& searchable);
/// Whether the element has a text (implements org.a11y.atspi.Text); none where it did not say. Its
/// text's questions are asked only where it has: an application asked them of another element
/// answers with nothing and complains.
std::optional<bool> hasText(BoundedBus& bus, const AccessibleRef& element, Deadline deadline, bool& unanswered);
/// The element whose text a read at the focus asks: `focused` where it has a text (or does not say),
/// else the first focused element with a text below it (a browser may announce the frame its page is in
/// as focused, while the field inside the page holds the focus and the caret); none where neither is
/// found.
std::optional<AccessibleRef> textElementAt(BoundedBus& bus, const AccessibleRef& focused, Deadline deadline,
                                           bool& unanswered);
/// A string property of the element's interface ("Name", "Description").
std::optional<std::string> stringProperty(BoundedBus& bus, const AccessibleRef& element, const char* interface,
                                          const char* property, Deadline deadline, bool& unanswered);
/// An integer property of the element's interface ("CaretOffset").
std::optional<int32_t> intProperty(BoundedBus& bus, const AccessibleRef& element, const char* interface,
                                   const char* property, Deadline deadline, bool& unanswered);
/// The element's first selection of its text, as its application counts: none where it has none.
std::optional<std::pair<int32_t, int32_t>> selectionOf(BoundedBus& bus, const AccessibleRef& element, Deadline deadline,
                                                       bool& unanswered);
/// The element's caret, as its application counts; none where it shows none: a field the focus has left
/// (a click on a list beside it) has none, and Firefox then says -1, which is no place in its text.
std::optional<int32_t> caretOffsetOf(BoundedBus& bus, const AccessibleRef& element, Deadline deadline,
                                     bool& unanswered);
/// Where text typed into the element lands, as its application counts: the start of its selection, which
/// typed text replaces, else its caret. The typing's pacing and a read of the field's context both take
/// the caret from here, so they never place it apart.
std::optional<int32_t> insertionPointOf(BoundedBus& bus, const AccessibleRef& element, Deadline deadline,
                                        bool& unanswered);
/// The element's text from offset `start` to `end` (-1: its end), as its application counts, without
/// the U+FEFF Firefox puts after each character beyond the Basic Multilingual Plane (an emoji) so that
/// it counts two there, as in its pages' UTF-16: what the user sees, and what typing it would give.
std::optional<std::string> textOf(BoundedBus& bus, const AccessibleRef& element, int32_t start, int32_t end,
                                  Deadline deadline, bool& unanswered);
/// Whether the element's application counts a character beyond the Basic Multilingual Plane as two in
/// its offsets: Qt counts UTF-16 units, and Firefox follows each with a U+FEFF; GTK counts characters.
bool countsAstralAsTwo(BoundedBus& bus, const AccessibleRef& element, Deadline deadline, bool& unanswered);
/// The process of the bus connection `name`.
std::optional<pid_t> processOfConnection(BoundedBus& bus, const std::string& name, Deadline deadline,
                                         bool& unanswered);

}  // namespace sorvano::accessible
