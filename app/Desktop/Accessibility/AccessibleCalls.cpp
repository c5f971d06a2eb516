/*
 * Each accessibility-bus question about one element is sent as a single bounded call through
 * BoundedBus; the reply's GVariant type is checked and unpacked into plain C++ values, and a
 * missing or differently shaped reply gives an empty result or none. Every call goes through
 * `ask`, which sets the caller's `unanswered` flag on a timeout and never clears it, so a caller
 * can chain several questions on one flag and test it once. Elements come back as (name, path)
 * pairs, with the null path filtered out. The composite questions are built from the simple ones:
 * textElementAt uses hasText and firstMatch, and insertionPointOf uses selectionOf and
 * caretOffsetOf.
 */
#include "Desktop/Accessibility/AccessibleCalls.hpp"

#include <algorithm>
#include <string_view>

namespace sorvano::accessible {
namespace {

/// The reply, or none; `unanswered` is set where none came in time.
BoundedBus::Reply ask(BoundedBus& bus, const AccessibleRef& element, const char* interface, const char* method,
                      GVariant* parameters, Deadline deadline, bool& unanswered) {
    auto reply = bus.call(element.name.c_str(), element.path.c_str(), interface, method, parameters, deadline);
    // The flag is only ever raised here, so it gathers every timeout across a chain of questions
    // that share the same variable.
    if (reply.unanswered) unanswered = true;
    return reply;
}

std::optional<AccessibleRef> elementOf(GVariant* pair) {
    // A value that is not a (string, object path) pair gives none, not a half-filled element.
    if (!pair || !g_variant_is_of_type(pair, G_VARIANT_TYPE("(so)"))) return std::nullopt;
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    g_variant_get(pair, "(&s&o)", &name, &path);
    // The fixed null path stands for no element, so callers never receive it as one.
    if (std::string(path) == "/org/a11y/atspi/null") return std::nullopt;
    // The "&s" and "&o" strings borrow from `pair`, which the caller unrefs next, so they are
    // copied into the AccessibleRef here.
    return AccessibleRef{name, path};
}

std::vector<AccessibleRef> elementsOf(GVariant* array) {
    std::vector<AccessibleRef> elements;
    for (gsize i = 0; i < g_variant_n_children(array); ++i) {
        // Each child is a new reference and is unreffed after use. Pairs that decode to none are
        // skipped, so the result can be shorter than the array.
        GVariant* pair = g_variant_get_child_value(array, i);
        if (auto element = elementOf(pair)) elements.push_back(std::move(*element));
        g_variant_unref(pair);
    }
    return elements;
}

/// The reply's one property value, unboxed; null where it has none (the caller frees it).
GVariant* propertyValue(BoundedBus& bus, const AccessibleRef& element, const char* interface, const char* property,
                        Deadline deadline, bool& unanswered) {
    const auto reply = ask(bus, element, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", interface, property), deadline, unanswered);
    // A Get reply is a tuple holding one variant. An error reply, or a reply of any other shape,
    // gives null.
    if (!reply.value || !g_variant_is_of_type(reply.value, G_VARIANT_TYPE("(v)"))) return nullptr;
    // The value is unwrapped twice: the tuple's child is the boxed variant, and
    // g_variant_get_variant returns the value inside with its own reference, which the caller must
    // unref.
    GVariant* boxed = g_variant_get_child_value(reply.value, 0);
    GVariant* value = g_variant_get_variant(boxed);
    g_variant_unref(boxed);
    return value;
}

/// A match rule of the collection interface: every element in all of `states`.
GVariant* stateRule(std::initializer_list<AtspiStateType> states) {
    // Two 32-bit words hold the state bitset: state n sets bit n % 32 of word n / 32, so state 34
    // sets bit 2 of word 1. An empty list leaves both words zero, and under MATCH_ALL that matches
    // every element, which firstChildren relies on.
    gint32 words[2] = {0, 0};
    for (const AtspiStateType state : states) words[state / 32] |= 1 << (state % 32);
    // Attributes, roles and interfaces are all given as empty arrays, so only the states narrow
    // the match; the trailing flag is left false.
    return g_variant_new("(@aii@a{ss}i@aii@asib)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, words, 2, sizeof(gint32)),
                         ATSPI_Collection_MATCH_ALL, g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0),
                         ATSPI_Collection_MATCH_ALL, g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                         ATSPI_Collection_MATCH_ALL, g_variant_new_array(G_VARIANT_TYPE_STRING, nullptr, 0),
                         ATSPI_Collection_MATCH_ALL, FALSE);
}

/// The collection's matches below `root`, at most `count`; `traverse` goes below its children.
/// None where the application offers no collection.
std::optional<std::vector<AccessibleRef>> matches(BoundedBus& bus, const AccessibleRef& root, GVariant* rule,
                                                  int count, bool traverse, Deadline deadline, bool& unanswered) {
    // Canonical sort order returns the matches in tree order, which is why firstMatch can take the
    // front of the list as the first.
    const auto reply = ask(bus, root, "org.a11y.atspi.Collection", "GetMatches",
                           g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule,
                                         static_cast<guint32>(ATSPI_Collection_SORT_ORDER_CANONICAL), count, traverse),
                           deadline, unanswered);
    // Any other reply, including the error from an application without the Collection interface,
    // gives none rather than an empty list, so callers can tell "no search" apart from "nothing
    // found".
    if (!reply.value || !g_variant_is_of_type(reply.value, G_VARIANT_TYPE("(a(so))"))) return std::nullopt;
    GVariant* array = g_variant_get_child_value(reply.value, 0);
    auto found = elementsOf(array);
    g_variant_unref(array);
    return found;
}

}  // namespace

std::vector<uint32_t> statesOf(BoundedBus& bus, const AccessibleRef& element, Deadline deadline, bool& unanswered) {
    std::vector<uint32_t> states;
    const auto reply = ask(bus, element, accessibleInterface, "GetState", nullptr, deadline, unanswered);
    // On any failure the vector stays empty, so hasState then reports every state as absent.
    if (!reply.value || !g_variant_is_of_type(reply.value, G_VARIANT_TYPE("(au)"))) return states;
    GVariant* words = g_variant_get_child_value(reply.value, 0);
    gsize count = 0;
    // The fixed array borrows the data held by `words`, so it is copied into `states` before the
    // unref.
    const auto* values = static_cast<const uint32_t*>(g_variant_get_fixed_array(words, &count, sizeof(uint32_t)));
    states.assign(values, values + count);
    g_variant_unref(words);
    return states;
}

bool hasState(const std::vector<uint32_t>& states, AtspiStateType state) {
    const auto index = static_cast<size_t>(state) / 32;
    // A state past the returned words counts as absent: state 40 needs index 1, bit 8, so it is
    // absent when only one word came back.
    return index < states.size() && (states[index] >> (static_cast<unsigned>(state) % 32) & 1) != 0;
}

std::optional<uint32_t> roleOf(BoundedBus& bus, const AccessibleRef& element, Deadline deadline, bool& unanswered) {
    const auto reply = ask(bus, element, accessibleInterface, "GetRole", nullptr, deadline, unanswered);
    if (!reply.value || !g_variant_is_of_type(reply.value, G_VARIANT_TYPE("(u)"))) return std::nullopt;
    uint32_t role = 0;
    g_variant_get(reply.value, "(u)", &role);
    return role;
}

std::optional<AccessibleRef> parentOf(BoundedBus& bus, const AccessibleRef& element, Deadline deadline,
                                      bool& unanswered) {
    // Parent is a property, not a method, so it is read through propertyValue and decoded as an
    // (so) pair; the null path gives none.
    GVariant* parent = propertyValue(bus, element, accessibleInterface, "Parent", deadline, unanswered);
    if (!parent) return std::nullopt;
    auto result = elementOf(parent);
    g_variant_unref(parent);
    return result;
}

std::vector<AccessibleRef> relationTargets(BoundedBus& bus, const AccessibleRef& element, AtspiRelationType relation,
                                           Deadline deadline, bool& unanswered) {
    std::vector<AccessibleRef> targets;
    const auto reply = ask(bus, element, accessibleInterface, "GetRelationSet", nullptr, deadline, unanswered);
    // Each entry is a (relation kind, targets) pair. Every entry of the wanted kind adds its
    // targets in order, and duplicates across entries are kept.
    if (!reply.value || !g_variant_is_of_type(reply.value, G_VARIANT_TYPE("(a(ua(so)))"))) return targets;
    GVariant* relations = g_variant_get_child_value(reply.value, 0);
    for (gsize i = 0; i < g_variant_n_children(relations); ++i) {
        GVariant* entry = g_variant_get_child_value(relations, i);
        GVariant* kind = g_variant_get_child_value(entry, 0);
        if (g_variant_get_uint32(kind) == static_cast<uint32_t>(relation)) {
            GVariant* elements = g_variant_get_child_value(entry, 1);
            for (auto& target : elementsOf(elements)) targets.push_back(std::move(target));
            g_variant_unref(elements);
        }
        g_variant_unref(kind);
        g_variant_unref(entry);
    }
    g_variant_unref(relations);
    return targets;
}

std::vector<AccessibleRef> childrenOf(BoundedBus& bus, const AccessibleRef& element, Deadline deadline,
                                      bool& unanswered) {
    const auto reply = ask(bus, element, accessibleInterface, "GetChildren", nullptr, deadline, unanswered);
    if (!reply.value || !g_variant_is_of_type(reply.value, G_VARIANT_TYPE("(a(so))"))) return {};
    GVariant* array = g_variant_get_child_value(reply.value, 0);
    auto children = elementsOf(array);
    g_variant_unref(array);
    return children;
}

std::optional<std::vector<AccessibleRef>> firstChildren(BoundedBus& bus, const AccessibleRef& element, int limit,
                                                        Deadline deadline, bool& unanswered) {
    // Matches every element; without traversal the search stays with the children.
    return matches(bus, element, stateRule({}), limit, false, deadline, unanswered);
}

std::optional<AccessibleRef> firstMatch(BoundedBus& bus, const AccessibleRef& root,
                                        std::initializer_list<AtspiStateType> states, Deadline deadline,
                                        bool& unanswered, bool& searchable) {
    const auto found = matches(bus, root, stateRule(states), 1, true, deadline, unanswered);
    // `searchable` is assigned, not combined, so the caller's starting value does not matter. It
    // stays true on a timeout, since a silent application may still offer the search; only a
    // definite answer without a collection clears it.
    searchable = found.has_value() || unanswered;
    if (!found || found->empty()) return std::nullopt;
    return found->front();
}

std::optional<bool> hasText(BoundedBus& bus, const AccessibleRef& element, Deadline deadline, bool& unanswered) {
    const auto reply = ask(bus, element, accessibleInterface, "GetInterfaces", nullptr, deadline, unanswered);
    // A malformed or missing reply, including a timeout, gives none, which textElementAt takes as
    // "may have text".
    if (!reply.value || !g_variant_is_of_type(reply.value, G_VARIANT_TYPE("(as)"))) return std::nullopt;
    GVariant* names = g_variant_get_child_value(reply.value, 0);
    bool found = false;
    for (gsize i = 0; i < g_variant_n_children(names) && !found; ++i) {
        const gchar* name = nullptr;
        g_variant_get_child(names, i, "&s", &name);
        // The scan stops at the first name equal to the Text interface.
        found = g_strcmp0(name, textInterface) == 0;
    }
    g_variant_unref(names);
    return found;
}

std::optional<AccessibleRef> textElementAt(BoundedBus& bus, const AccessibleRef& focused, Deadline deadline,
                                           bool& unanswered) {
    // An application that does not say what the element implements is asked as before: it may have one.
    const auto own = hasText(bus, focused, deadline, unanswered);
    // Both an unknown answer and a yes keep `focused`; only a definite "no Text" leads to the
    // search below it.
    if (!own || *own) return focused;
    // `searchable` is not consulted: when no focused descendant with text is found, the result is
    // none whether or not the application can search.
    bool searchable = true;
    const auto inside = firstMatch(bus, focused, {ATSPI_STATE_FOCUSED}, deadline, unanswered, searchable);
    // The descendant must itself confirm that it has text; an unclear answer counts as no.
    if (!inside || !hasText(bus, *inside, deadline, unanswered).value_or(false)) return std::nullopt;
    return inside;
}

std::optional<std::string> stringProperty(BoundedBus& bus, const AccessibleRef& element, const char* interface,
                                          const char* property, Deadline deadline, bool& unanswered) {
    GVariant* value = propertyValue(bus, element, interface, property, deadline, unanswered);
    if (!value) return std::nullopt;
    std::optional<std::string> text;
    // A property of another type gives none, with no conversion; the string is copied before the
    // value is unreffed.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    return text;
}

std::optional<int32_t> intProperty(BoundedBus& bus, const AccessibleRef& element, const char* interface,
                                   const char* property, Deadline deadline, bool& unanswered) {
    GVariant* value = propertyValue(bus, element, interface, property, deadline, unanswered);
    if (!value) return std::nullopt;
    std::optional<int32_t> number;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) number = g_variant_get_int32(value);
    g_variant_unref(value);
    return number;
}

std::optional<std::pair<int32_t, int32_t>> selectionOf(BoundedBus& bus, const AccessibleRef& element, Deadline deadline,
                                                       bool& unanswered) {
    const auto count = ask(bus, element, textInterface, "GetNSelections", nullptr, deadline, unanswered);
    if (!count.value || !g_variant_is_of_type(count.value, G_VARIANT_TYPE("(i)"))) return std::nullopt;
    gint32 selections = 0;
    g_variant_get(count.value, "(i)", &selections);
    // The count is asked first, so GetSelection(0) is only sent where a selection exists; a count
    // of zero or less gives none.
    if (selections <= 0) return std::nullopt;
    const auto range = ask(bus, element, textInterface, "GetSelection", g_variant_new("(i)", 0), deadline, unanswered);
    if (!range.value || !g_variant_is_of_type(range.value, G_VARIANT_TYPE("(ii)"))) return std::nullopt;
    gint32 start = 0;
    gint32 end = 0;
    g_variant_get(range.value, "(ii)", &start, &end);
    // The range is returned as the application gave it, so start may exceed end; insertionPointOf
    // takes the minimum.
    return std::pair(start, end);
}

std::optional<int32_t> caretOffsetOf(BoundedBus& bus, const AccessibleRef& element, Deadline deadline,
                                     bool& unanswered) {
    const auto offset = intProperty(bus, element, textInterface, "CaretOffset", deadline, unanswered);
    // A negative offset such as -1 becomes none.
    return offset && *offset >= 0 ? offset : std::nullopt;
}

std::optional<int32_t> insertionPointOf(BoundedBus& bus, const AccessibleRef& element, Deadline deadline,
                                        bool& unanswered) {
    // An empty selection falls through to the caret: a selection of (7, 3) gives 3, while (5, 5)
    // gives the caret offset.
    if (const auto selection = selectionOf(bus, element, deadline, unanswered);
        selection && selection->first != selection->second)
        return std::min(selection->first, selection->second);
    return caretOffsetOf(bus, element, deadline, unanswered);
}

std::optional<std::string> textOf(BoundedBus& bus, const AccessibleRef& element, int32_t start, int32_t end,
                                  Deadline deadline, bool& unanswered) {
    const auto reply =
        ask(bus, element, textInterface, "GetText", g_variant_new("(ii)", start, end), deadline, unanswered);
    if (!reply.value || !g_variant_is_of_type(reply.value, G_VARIANT_TYPE("(s)"))) return std::nullopt;
    const gchar* content = nullptr;
    g_variant_get(reply.value, "(&s)", &content);
    // A null content becomes an empty string.
    std::string text(content ? content : "");
    // A four-byte UTF-8 sequence is a character beyond the plane; U+FEFF is EF BB BF.
    static constexpr std::string_view mark = "\xEF\xBB\xBF";
    // For each byte of 0xF0 or above, a mark starting four bytes later is erased, so the bytes of
    // a four-byte character c followed by the mark and "a" (8 bytes) become c then "a" (5 bytes).
    // The bound at + 4 <= size keeps substr from throwing; near the end it returns fewer than
    // three bytes, which never equal the mark.
    for (size_t at = 0; at + 4 <= text.size(); ++at)
        if (static_cast<unsigned char>(text[at]) >= 0xF0 && std::string_view(text).substr(at + 4, 3) == mark)
            text.erase(at + 4, mark.size());
    return text;
}

bool countsAstralAsTwo(BoundedBus& bus, const AccessibleRef& element, Deadline deadline, bool& unanswered) {
    // The toolkit is a property of the application's root element, so the element's bus name is
    // paired with rootPath instead of the element's own path.
    const auto toolkit =
        stringProperty(bus, {element.name, rootPath}, "org.a11y.atspi.Application", "ToolkitName", deadline, unanswered);
    if (!toolkit) return false;
    // The comparison ignores case: any name beginning "qt", or exactly "gecko", counts two. An
    // unknown or unanswered toolkit gives false.
    return g_ascii_strncasecmp(toolkit->c_str(), "qt", 2) == 0 || g_ascii_strcasecmp(toolkit->c_str(), "gecko") == 0;
}

std::optional<pid_t> processOfConnection(BoundedBus& bus, const std::string& name, Deadline deadline,
                                         bool& unanswered) {
    // The question goes to the bus daemon itself, under its well-known name and path, not to the
    // application; its uint32 answer is cast to pid_t.
    const auto reply =
        ask(bus, {"org.freedesktop.DBus", "/org/freedesktop/DBus"}, "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), deadline, unanswered);
    if (!reply.value || !g_variant_is_of_type(reply.value, G_VARIANT_TYPE("(u)"))) return std::nullopt;
    uint32_t process = 0;
    g_variant_get(reply.value, "(u)", &process);
    return static_cast<pid_t>(process);
}

}  // namespace sorvano::accessible
