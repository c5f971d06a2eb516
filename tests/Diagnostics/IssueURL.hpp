/*
 * Cuts the text between the first '?' and the first '#' at each '&', splits each piece at its
 * first '=', and percent-decodes both halves, reading '+' as a space.
 */
#pragma once
// Reads the query items of an issue-draft address back, percent-decoded, in order.

#include <string>
#include <utility>
#include <vector>

namespace sorvano::test {

inline std::string percentDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A '%' is decoded only when two characters follow it; nearer the end it is kept as it is.
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else if (text[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

inline std::vector<std::pair<std::string, std::string>> queryItems(const std::string& url) {
    std::vector<std::pair<std::string, std::string>> items;
    auto question = url.find('?');
    if (question == std::string::npos) return items;
    std::string query = url.substr(question + 1, url.find('#') == std::string::npos ? std::string::npos
                                                                                     : url.find('#') - question - 1);
    size_t start = 0;
    // Using <= means an empty query or a trailing '&' still yields one more item: an empty name
    // with an empty value.
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        std::string item = query.substr(start, end - start);
        size_t equals = item.find('=');
        items.emplace_back(percentDecode(item.substr(0, equals)),
                           equals == std::string::npos ? "" : percentDecode(item.substr(equals + 1)));
        start = end + 1;
    }
    return items;
}

}  // namespace sorvano::test
