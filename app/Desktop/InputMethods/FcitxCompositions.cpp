#include "Desktop/InputMethods/FcitxCompositions.hpp"

#include <gio/gio.h>

#include <map>

#include "Desktop/InputMethods/IbusCompositions.hpp"

namespace sorvano {
namespace {

constexpr const char* fcitxName = "org.fcitx.Fcitx5";
constexpr const char* contextInterface = "org.fcitx.Fcitx.InputContext1";

/// Whether the composition an UpdateFormattedPreedit tells of holds text: its pieces of text, each
/// with its format, then the cursor. None for another body.
std::optional<bool> formattedHoldsText(GVariant* body) {
    if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(a(si)i)"))) return std::nullopt;
    GVariant* pieces = g_variant_get_child_value(body, 0);
    bool text = false;
    for (gsize i = 0, count = g_variant_n_children(pieces); i < count && !text; ++i) {
        GVariant* piece = g_variant_get_child_value(pieces, i);
        GVariant* string = g_variant_get_child_value(piece, 0);
        text = *g_variant_get_string(string, nullptr) != '\0';
        g_variant_unref(string);
        g_variant_unref(piece);
    }
    g_variant_unref(pieces);
    return text;
}

/// The language a CurrentIM tells of: its input method's name, its unique name, then its language
/// ("ko", "zh_CN"); empty for another body.
std::string languageOf(GVariant* body) {
    if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)"))) return {};
    const gchar* language = nullptr;
    g_variant_get(body, "(&s&s&s)", nullptr, nullptr, &language);
    return language;
}

/// The name a NameOwnerChanged says was let go of.
std::string nameLetGo(GVariant* body) {
    if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)"))) return {};
    const gchar* name = nullptr;
    g_variant_get(body, "(&s&s&s)", &name, nullptr, nullptr);
    return name;
}

class FcitxTelling final : public Telling {
public:
    bool takeIn(GDBusMessage* message) override {
        const char* path = g_dbus_message_get_path(message);
        GVariant* body = g_dbus_message_get_body(message);
        std::lock_guard lock(mutex_);
        switch (g_dbus_message_get_message_type(message)) {
        case G_DBUS_MESSAGE_TYPE_SIGNAL:
            if (g_strcmp0(g_dbus_message_get_sender(message), "org.freedesktop.DBus") == 0) {
                // A restarted fcitx5 knows none of the contexts before; a window gone has none.
                const std::string name = nameLetGo(body);
                if (name == fcitxName) lostAt_.clear();
                if (!name.empty() && (name == fcitxName || name == owner_)) loseFocus();
                return false;
            }
            // A context without the focus (told of its composition's end as the focus leaves) is not
            // the one asked about.
            if (focused_.empty() || g_strcmp0(path, focused_.c_str()) != 0) return true;
            if (g_strcmp0(g_dbus_message_get_interface(message), contextInterface) == 0) {
                if (g_strcmp0(g_dbus_message_get_member(message), "CurrentIM") == 0) {
                    korean_ = languageOf(body).starts_with("ko");
                    preedit_.committedAsShown = korean_;
                    return true;
                }
                if (const auto text = formattedHoldsText(body)) {
                    preedit_ = ToldPreedit{*text};
                    preedit_.committedAsShown = korean_;
                }
            } else {
                ibus::takeInPreeditSignal(g_dbus_message_get_member(message), body, preedit_);
            }
            toldSinceAnswer_ = true;
            return true;
        case G_DBUS_MESSAGE_TYPE_METHOD_CALL:
            // Each made to fcitx5: none is this connection's to answer.
            if (const char* member = g_dbus_message_get_member(message); g_strcmp0(member, "FocusIn") == 0) {
                focused_ = path ? path : "";
                const char* sender = g_dbus_message_get_sender(message);
                owner_ = sender ? sender : "";
                // What it holds now, fcitx5 tells only where it shows it; its input method, right after.
                preedit_ = ToldPreedit{};
                korean_ = false;
                toldSinceAnswer_ = false;
            } else if (g_strcmp0(path, focused_.c_str()) == 0) {
                // The focus leaving ends the composition; the context's end takes what is noted of it.
                if (g_strcmp0(member, "FocusOut") != 0) lostAt_.erase(focused_);
                else if (preedit_.lostByLeaving()) lostAt_[focused_] = std::chrono::steady_clock::now();
                loseFocus();
            }
            return true;
        case G_DBUS_MESSAGE_TYPE_METHOD_RETURN:
            // Of the focused window's calls, only a key's is answered with a boolean: whether fcitx5
            // took the key.
            if (!owner_.empty() && g_strcmp0(g_dbus_message_get_destination(message), owner_.c_str()) == 0 &&
                body && g_variant_is_of_type(body, G_VARIANT_TYPE("(b)"))) {
                gboolean taken = FALSE;
                g_variant_get(body, "(b)", &taken);
                if (taken && !toldSinceAnswer_) preedit_.text.reset();
                toldSinceAnswer_ = false;
            }
            return true;
        default:
            return false;
        }
    }

    std::optional<bool> focusedHolds(BoundedBus&, Deadline) override {
        std::lock_guard lock(mutex_);
        if (focused_.empty() || !preedit_.text) return std::nullopt;
        return preedit_.shown();
    }

    std::optional<bool> focusedLostSince(BoundedBus&, Deadline, std::chrono::steady_clock::time_point since) override {
        std::lock_guard lock(mutex_);
        if (focused_.empty()) return std::nullopt;
        const auto lost = lostAt_.find(focused_);
        return lost != lostAt_.end() && lost->second >= since;
    }

private:
    void loseFocus() {
        focused_.clear();
        owner_.clear();
        preedit_ = ToldPreedit{};
    }

    std::mutex mutex_;
    /// The input context that has the focus, as its window last told fcitx5, and the window's
    /// connection; empty when none is known to.
    std::string focused_;
    std::string owner_;
    ToldPreedit preedit_;
    /// When each context last lost a composition it showed to the focus leaving it; a restarted fcitx5
    /// knows none of them.
    std::map<std::string, std::chrono::steady_clock::time_point> lostAt_;
    /// fcitx5 told the focused context of its composition since it last answered one of its keys.
    bool toldSinceAnswer_ = false;
    /// The focused context's input method, as fcitx5 told it, writes Korean.
    bool korean_ = false;
};

}  // namespace

Teller fcitxTeller() {
    // What tells of a composition and of a context's focus, and fcitx5's answers to the windows' keys
    // (not the keys themselves, nor the committed text). Another program's messages reach a connection
    // only through rules that ask to eavesdrop.
    return {"fcitx5",
            {
                "type='signal',sender='org.fcitx.Fcitx5',interface='org.fcitx.Fcitx.InputContext1',"
                "member='UpdateFormattedPreedit',eavesdrop='true'",
                "type='signal',sender='org.fcitx.Fcitx5',interface='org.fcitx.Fcitx.InputContext1',"
                "member='CurrentIM',eavesdrop='true'",
                "type='signal',sender='org.fcitx.Fcitx5',interface='org.freedesktop.IBus.InputContext',"
                "member='UpdatePreeditText',eavesdrop='true'",
                "type='signal',sender='org.fcitx.Fcitx5',interface='org.freedesktop.IBus.InputContext',"
                "member='UpdatePreeditTextWithMode',eavesdrop='true'",
                "type='signal',sender='org.fcitx.Fcitx5',interface='org.freedesktop.IBus.InputContext',"
                "member='ShowPreeditText',eavesdrop='true'",
                "type='signal',sender='org.fcitx.Fcitx5',interface='org.freedesktop.IBus.InputContext',"
                "member='HidePreeditText',eavesdrop='true'",
                "type='method_call',interface='org.fcitx.Fcitx.InputContext1',member='FocusIn',eavesdrop='true'",
                "type='method_call',interface='org.fcitx.Fcitx.InputContext1',member='FocusOut',eavesdrop='true'",
                "type='method_call',interface='org.fcitx.Fcitx.InputContext1',member='DestroyIC',eavesdrop='true'",
                "type='method_call',interface='org.freedesktop.IBus.InputContext',member='FocusIn',eavesdrop='true'",
                "type='method_call',interface='org.freedesktop.IBus.InputContext',member='FocusOut',eavesdrop='true'",
                "type='method_call',interface='org.freedesktop.IBus.Service',member='Destroy',eavesdrop='true'",
                "type='method_return',sender='org.fcitx.Fcitx5',eavesdrop='true'",
                "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                "member='NameOwnerChanged',arg2=''",
            },
            [] { return std::shared_ptr<Telling>(std::make_shared<FcitxTelling>()); }};
}

}  // namespace sorvano
