// SPDX-License-Identifier: GPL-3.0-or-later
#include "arguments.h"

#include <algorithm>

namespace {

// 1..99 from decimal digits; -1 when the text is not that.
int AddressValue(const std::string& text) {
    // At most three digits keeps std::stoi from overflowing, and digits alone keep out signs and
    // spaces. 007 gives 7; 0 and 100 get past here and fail the range check.
    if (text.empty() || text.size() > 3 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    const int value = std::stoi(text);
    return value >= 1 && value <= 99 ? value : -1;
}

// Optimal string alignment distance: an exchange of two neighbouring letters counts once.
size_t EditDistance(const std::string& a, const std::string& b) {
    // d[i][j] is the distance between the first i letters of a and the first j of b; row and
    // column 0 stand for an empty prefix.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // For sacn and scan, two replacements would cost 2; the exchange brings it to 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

} // namespace

bool ParseAddressList(const std::string& text, std::vector<int>* addresses, std::string* error) {
    // On failure the list keeps the addresses from the pieces before the bad one: 1,2,x leaves 1
    // and 2.
    addresses->clear();
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        const std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Split at the first separator, so 1-3-5 leaves 3-5 as the end, which is refused. Empty
        // pieces, as in 1,,2 or after a trailing comma, are refused as well.
        const size_t dash = piece.find_first_of("-:");
        int first = 0;
        int last = 0;
        if (dash == std::string::npos) {
            first = last = AddressValue(piece);
        } else {
            first = AddressValue(piece.substr(0, dash));
            last = AddressValue(piece.substr(dash + 1));
        }
        if (first < 0 || last < 0) {
            *error = "'" + piece + "' is no address (1 to 99) or range of them (1-5 or 1:5)";
            return false;
        }
        if (first > last) {
            *error = "the range '" + piece + "' runs backwards";
            return false;
        }
        for (int a = first; a <= last; ++a) {
            // 3,1-4 gives 3, 1, 2, 4.
            if (std::find(addresses->begin(), addresses->end(), a) == addresses->end())
                addresses->push_back(a);
        }
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

std::string ClosestWord(const std::string& word, const std::vector<std::string>& candidates) {
    std::string best;
    // One more than the largest distance accepted. The strict comparison below keeps the earlier
    // candidate on a tie.
    size_t bestDistance = 3;
    for (const std::string& candidate : candidates) {
        const size_t distance = EditDistance(word, candidate);
        if (distance < bestDistance && distance < word.size()) {
            best = candidate;
            bestDistance = distance;
        }
    }
    return best;
}
