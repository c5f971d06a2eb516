#include "Desktop/Insertion/GivenUpPastes.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Desktop/ServerTime.hpp"
#include "Desktop/X11Connection.hpp"
#include "Desktop/X11Properties.hpp"

namespace sorvano {
namespace {

using Json = nlohmann::json;

Json encode(const GivenUpPaste& paste) {
    Json late = Json::array();
    for (const auto& [time, targets] : paste.lateRequests) late.push_back({time, targets});
    Json result{{"window", paste.window},     {"mark", paste.mark},     {"givenUpAt", paste.givenUpAt}, {"latePastes", paste.latePastes},
                {"lateRequests", late},       {"askedDuring", paste.askedDuring}, {"pinged", paste.pinged},
                {"pingStamp", paste.pingStamp}, {"refusedTargets", paste.refusedTargets}, {"servedAt", paste.servedAt}};
    if (paste.answeredAt) result["answeredAt"] = *paste.answeredAt;
    if (paste.caughtUp) result["caughtUp"] = true;
    if (paste.unclaimedPastes > 0) {
        result["unclaimedPastes"] = paste.unclaimedPastes;
        // The record lives as long as the display: a program of the version before, still serving
        // beside this one after an upgrade (a keeper), reads and writes only whether any is owed.
        result["unclaimed"] = true;
    }
    if (paste.handAt != CurrentTime) result["handAt"] = paste.handAt;
    return result;
}

/// A whole number from `least` to `most`; anything else (a fraction, a number out of that range, which
/// converting would leave undefined) makes the record unreadable.
template <typename T>
T wholeNumber(const Json& json, T least, T most) {
    if (json.is_number_unsigned()) {
        const auto value = json.get<uint64_t>();
        if (std::cmp_greater_equal(value, least) && std::cmp_less_equal(value, most)) return static_cast<T>(value);
    } else if (json.is_number_integer()) {
        const auto value = json.get<int64_t>();
        if (std::cmp_greater_equal(value, least) && std::cmp_less_equal(value, most)) return static_cast<T>(value);
    }
    throw std::out_of_range("not a number of the record: " + json.dump());
}

/// A time, window or atom: 32 bits in the protocol.
unsigned long protocolNumber(const Json& json) { return wholeNumber<unsigned long>(json, 0, UINT32_MAX); }

GivenUpPaste decode(const Json& json) {
    GivenUpPaste paste;
    paste.window = protocolNumber(json.at("window"));
    paste.mark = json.at("mark").get<std::string>();
    paste.givenUpAt = protocolNumber(json.at("givenUpAt"));
    paste.latePastes = wholeNumber<int>(json.at("latePastes"), 0, INT_MAX);
    for (const auto& request : json.at("lateRequests")) {
        auto& targets = paste.lateRequests[protocolNumber(request.at(0))];
        for (const auto& target : request.at(1)) targets.insert(protocolNumber(target));
    }
    paste.askedDuring = protocolNumber(json.at("askedDuring"));
    paste.pinged = protocolNumber(json.at("pinged"));
    paste.pingStamp = protocolNumber(json.at("pingStamp"));
    if (json.contains("refusedTargets"))
        for (const auto& target : json.at("refusedTargets")) paste.refusedTargets.insert(protocolNumber(target));
    if (json.contains("servedAt")) paste.servedAt = protocolNumber(json.at("servedAt"));
    if (json.contains("answeredAt")) paste.answeredAt = wholeNumber<int64_t>(json.at("answeredAt"), INT64_MIN, INT64_MAX);
    if (json.contains("caughtUp")) paste.caughtUp = json.at("caughtUp").get<bool>();
    if (json.contains("unclaimedPastes"))
        paste.unclaimedPastes = wholeNumber<int>(json.at("unclaimedPastes"), 0, INT_MAX);
    else if (json.contains("unclaimed") && json.at("unclaimed").get<bool>())
        paste.unclaimedPastes = 1;
    if (json.contains("handAt")) paste.handAt = protocolNumber(json.at("handAt"));
    return paste;
}

}  // namespace

std::string encodeGivenUpPastes(const GivenUpPasteRecords& records) {
    Json clients = Json::object();
    for (const auto& [client, paste] : records) clients[std::to_string(client)] = encode(paste);
    return Json{{"clients", clients}}.dump();
}

GivenUpPasteRecords decodeGivenUpPastes(std::string_view text) {
    GivenUpPasteRecords records;
    try {
        const Json json = Json::parse(text);
        for (const auto& [client, paste] : json.at("clients").items()) {
            XID id = 0;
            const char* end = client.data() + client.size();
            if (const auto read = std::from_chars(client.data(), end, id); read.ec != std::errc() || read.ptr != end ||
                                                                           id > UINT32_MAX)
                return {};
            records[id] = decode(paste);
        }
    } catch (const std::exception&) {
        return {};
    }
    return records;
}

bool keysHandled(const GivenUpPaste& paste) { return paste.answeredAt && paste.caughtUp; }

bool handSinceGiveUp(const GivenUpPaste& paste) {
    return paste.handAt != CurrentTime && x11::earlier(paste.givenUpAt, paste.handAt);
}

bool takeLateRequest(GivenUpPaste& paste, const SelectionRequestSeen& request) {
    if (keysHandled(paste)) paste.settle();
    const bool stamped = request.time != CurrentTime;
    const bool stampedBefore = stamped && x11::earlier(request.time, paste.givenUpAt);
    if (stampedBefore) paste.stampsRequests = true;
    // Made by keys pressed after those of the user's own paste served since the refused one: a new
    // paste, not the refused paste's next format.
    const bool madeLater = paste.stampsRequests && stamped && paste.servedAt != CurrentTime &&
                           x11::earlier(paste.servedAt, request.time);
    const auto known = paste.lateRequests.find(request.time);
    // Without a time, a target asked for again is another request.
    if (known != paste.lateRequests.end() && (stamped || !known->second.count(request.target))) {
        known->second.insert(request.target);
    } else if (!request.bookkeeping && !paste.refusedTargets.empty() && !paste.refusedTargets.count(request.target) &&
               !madeLater) {
        // The refused paste's next format, asked for with a time from after the give-up, or none.
    } else if (paste.stampsRequests && stamped && x11::earlier(paste.givenUpAt, request.time)) {
        // Made by keys pressed after the give-up: the user's own paste, or the next one of ours.
        return paste.answered(request.target, request.time, false, request.bookkeeping);
    } else {
        if (paste.latePastes > 0) {
            --paste.latePastes;
        } else if (!stampedBefore &&
                   (!request.servesCopy || (paste.unclaimedPastes == 0 && handSinceGiveUp(paste)))) {
            // The user's copy goes to a request the given-up keys may have made only once the user's
            // hand has come since them and a paste has been refused in the place of each one given
            // up on: a late one, or the user's, which nothing tells from it. Served: the late request
            // without a time has asked for all it would.
            if (!stamped) paste.lateRequests.erase(CurrentTime);
            return paste.answered(request.target, request.time, false, request.bookkeeping);
        }
        // A new paste refused (its other requests carry its one time): a late one, or the user's in
        // the place of one. It stands for one paste given up on.
        paste.lateRequests[request.time] = {request.target};
        paste.refusedTargets.clear();
        paste.servedAt = CurrentTime;
        if (paste.unclaimedPastes > 0) --paste.unclaimedPastes;
    }
    // Asked with no time, or one no earlier than what the selection holds: this may be the request of
    // the paste of the text held now, refused, and not a late one still to come.
    if (!stamped || !x11::earlier(request.time, request.ownedSince)) paste.askedDuring = request.ownedSince;
    return paste.answered(request.target, request.time, true, request.bookkeeping);
}

GivenUpPastes::GivenUpPastes(Display* display, Atom selection) : display_(display) {
    char* name = XGetAtomName(display, selection);
    property_ = x11::atom(display, ("_SORVANO_GIVEN_UP_PASTES_" + std::string(name ? name : "")).c_str());
    if (name) XFree(name);
    mark_ = x11::atom(display, "_SORVANO_PASTE_GIVEN_UP");
    stamped_ = x11::atom(display, "_SORVANO_PASTE_REQUESTS_STAMPED");
    type_ = x11::atom(display, "UTF8_STRING");
}

std::string GivenUpPastes::mark(Window window) {
    // The records of every selection share the window's mark: a mark of their own would end the others.
    if (auto mark = x11::stringProperty(display_, window, mark_); mark && !mark->empty()) return *mark;
    thread_local std::mt19937_64 random{std::random_device{}()};
    const std::string mark = std::to_string(random());
    XChangeProperty(display_, window, mark_, type_, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(mark.data()), static_cast<int>(mark.size()));
    return mark;
}

GivenUpPasteRecords GivenUpPastes::read() const {
    const auto text = x11::stringProperty(display_, DefaultRootWindow(display_), property_);
    return text ? decodeGivenUpPastes(*text) : GivenUpPasteRecords{};
}

bool GivenUpPastes::stands(const GivenUpPaste& paste) {
    const bool stands = x11::stringProperty(display_, paste.window, mark_) == paste.mark;
    // A window gone is an error to read, recorded: taken here, it troubles no one else.
    x11::takeErrors(display_);
    return stands;
}

void GivenUpPastes::change(const std::function<void(GivenUpPasteRecords&)>& edit) {
    XGrabServer(display_);
    const auto before = read();
    auto records = before;
    std::erase_if(records, [&](const auto& entry) { return !stands(entry.second); });
    for (auto& [client, paste] : records)
        paste.stampsRequests = x11::stringProperty(display_, paste.window, stamped_).has_value();
    x11::takeErrors(display_);
    const auto known = records;
    edit(records);
    for (const auto& [client, paste] : records) {
        const auto was = known.find(client);
        if (!paste.stampsRequests || (was != known.end() && was->second.stampsRequests)) continue;
        XChangeProperty(display_, paste.window, stamped_, type_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>("1"), 1);
    }
    while (records.size() > limit) {
        records.erase(std::min_element(records.begin(), records.end(), [](const auto& a, const auto& b) {
            return x11::earlier(a.second.givenUpAt, b.second.givenUpAt);
        }));
    }
    if (encodeGivenUpPastes(records) != encodeGivenUpPastes(before)) {
        if (records.empty()) {
            XDeleteProperty(display_, DefaultRootWindow(display_), property_);
        } else {
            const std::string text = encodeGivenUpPastes(records);
            XChangeProperty(display_, DefaultRootWindow(display_), property_, type_, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        }
    }
    XUngrabServer(display_);
    XFlush(display_);
}

}  // namespace sorvano
