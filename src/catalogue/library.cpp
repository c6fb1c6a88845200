/*
 * Turns Data API answers into reply objects and lists, and holds the text helpers they share:
 * duration parsing and display, Unicode lower-casing, short detection, thumbnail choice, mix
 * playlist ids and request tokens. Members are read through get, at and text, so each builder
 * works on answers whose members are missing. entries() gives an empty list for an answer without
 * an items array, so an error answer yields an empty reply instead of failing. The feed code
 * reuses is_youtube_short, entry_thumbnail, unicode_lower and the duration helpers, and
 * build_mix_cards makes the "mix_" ids that is_mix_playlist and mix_search_text read back.
 */
#include "catalogue/library.hpp"

#include "catalogue/reader.hpp"
#include "core/session_state.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <limits>

namespace kelvora::catalogue {

namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    for (std::size_t i = 0;;) {
        std::size_t hit = s.find(from, i);
        // When hit is npos, hit - i wraps around but substr clamps to the rest of the text, so the
        // tail is appended before the return.
        out.append(s.substr(i, hit - i));
        if (hit == std::string_view::npos) return out;
        out.append(to);
        i = hit + from.size();
    }
}

// A member passed on as the Data API gives it, `fallback` when missing.
bj::value passed_on(const bj::value* v, bj::value fallback) { return v ? *v : std::move(fallback); }

// The entries of an answer's `items`; none for the error record.
const bj::array& entries(const bj::value& answer) {
    // A function-local static, so the reference returned for a bad answer outlives the call and
    // callers can loop over it like any other list.
    static const bj::array none;
    const bj::array* items = array_at(get(&answer, "items"));
    return items ? *items : none;
}

}  // namespace

// Example "PT1H2M3S": 1*3600 + 2*60 + 3 = 3723. "PT1H1H" fails because the second H is not after M
// or S. "PT1.5S" fails on the dot, "PT5" fails because no unit follows the digits, and "P1DT1H"
// fails the prefix test. A bare "PT" skips the loop and gives 0.
long long parse_iso8601_duration(std::string_view t) {
    if (!t.starts_with("PT")) return 0;
    constexpr long long scale[] = {3600, 60, 1};
    constexpr long long max = std::numeric_limits<long long>::max();
    long long total = 0;
    int last = -1;
    for (std::size_t i = 2; i < t.size();) {
        std::size_t j = i;
        long long n = 0;
        for (; j < t.size() && t[j] >= '0' && t[j] <= '9'; ++j) {
            // Checks before n*10 + digit could overflow, so a huge count gives 0 instead of a
            // wrapped value.
            if (n > (max - 9) / 10) return 0;
            n = n * 10 + (t[j] - '0');
        }
        if (j == i || j == t.size()) return 0;
        int unit = t[j] == 'H' ? 0 : t[j] == 'M' ? 1 : t[j] == 'S' ? 2 : -1;
        if (unit <= last) return 0;  // an unknown letter, or units out of order
        // The same guard for total + n*scale, so "PT" followed by a very large hour count gives 0.
        if (n > (max - total) / scale[unit]) return 0;
        total += n * scale[unit];
        last = unit;
        i = j + 1;
    }
    return total;
}

long long parse_iso8601_duration(const bj::value* v) {
    const bj::string* s = v ? v->if_string() : nullptr;
    return s ? parse_iso8601_duration(std::string_view(*s)) : 0;
}

// Hours are not split out: 3723 seconds gives "62:03" and 59 gives "0:59".
std::string display_duration(long long seconds) {
    if (seconds <= 0) return {};
    long long s = seconds % 60;
    return std::to_string(seconds / 60) + (s < 10 ? ":0" : ":") + std::to_string(s);
}

std::string unicode_lower(std::string_view utf8) {
    bool ascii = true;
    for (char c : utf8) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    // Pure ASCII skips ICU and lower-cases only A to Z; any byte of 0x80 or above sends the whole
    // text through ICU.
    if (ascii) {
        std::string out(utf8);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Expects text that is already lower-cased; "#short" is matched anywhere, so a longer tag that
// starts with it also counts.
bool has_shorts_tag(std::string_view lowered) { return contains(lowered, "#shorts") || contains(lowered, "#short"); }

bool is_youtube_short(const bj::value* snippet, const bj::value* content_details) {
    if (has_shorts_tag(unicode_lower(text(get(snippet, "title")))) ||
        has_shorts_tag(unicode_lower(text(get(snippet, "description")))))
        return true;
    long long seconds = parse_iso8601_duration(get(content_details, "duration"));
    // 0 means missing or unreadable, which does not make a short. "PT1M5S" (65) counts as a short,
    // and "PT1M6S" (66) does not.
    return seconds > 0 && seconds <= 65;
}

// An empty medium URL falls through to the default picture. Once a default url member is found,
// its text is returned even when it is empty, and the fallback is used only when that member is
// absent.
std::string entry_thumbnail(const bj::value* snippet, const std::string& fallback) {
    const bj::value* pictures = get(snippet, "thumbnails");
    std::string_view medium = text(at(pictures, "medium", "url"));
    if (!medium.empty()) return std::string(medium);
    if (const bj::value* url = at(pictures, "default", "url")) return std::string(text(url));
    return fallback;
}

std::optional<bj::object> channel_user(const bj::value& answer) {
    const bj::array& items = entries(answer);
    // Only the first entry is read; an answer with no entries names no channel.
    if (items.empty()) return std::nullopt;
    const bj::value& e = items.front();
    const bj::value* snippet = get(&e, "snippet");
    const bj::value* stats = get(&e, "statistics");
    return bj::object{{"id", text(get(&e, "id"))},
                      {"title", text(get(snippet, "title"))},
                      {"customUrl", text(get(snippet, "customUrl"))},
                      {"avatar", text(at(snippet, "thumbnails", "default", "url"))},
                      {"subscribers", passed_on(get(stats, "subscriberCount"), "0")},
                      {"videoCount", passed_on(get(stats, "videoCount"), "0")}};
}

bj::array playlists_of(const bj::value& answer) {
    bj::array out;
    for (const bj::value& e : entries(answer)) {
        const bj::value* snippet = get(&e, "snippet");
        out.push_back(bj::object{{"id", text(get(&e, "id"))},
                                 {"title", text(get(snippet, "title"))},
                                 {"itemCount", passed_on(at(&e, "contentDetails", "itemCount"), 0)},
                                 {"thumbnail", entry_thumbnail(snippet, "")},
                                 {"channelTitle", text(get(snippet, "channelTitle"))}});
    }
    return out;
}

bj::array playlist_items_of(const bj::value& answer) {
    bj::array out;
    for (const bj::value& e : entries(answer)) {
        const bj::value* snippet = get(&e, "snippet");
        std::string_view id = text(at(snippet, "resourceId", "videoId"));
        // Entries without resourceId.videoId are dropped.
        if (id.empty()) continue;
        const bj::value* owner = get(snippet, "videoOwnerChannelTitle");
        // The video owner's channel is preferred when json::is_present accepts it; otherwise the
        // channel title of the playlist entry is used.
        std::string_view channel = json::is_present(owner) ? text(owner) : text(get(snippet, "channelTitle"));
        out.push_back(bj::object{{"id", id},
                                 {"title", text(get(snippet, "title"))},
                                 {"channel", channel},
                                 {"thumbnail", entry_thumbnail(snippet, standard_thumbnail_url(id))}});
    }
    return out;
}

bj::array liked_items_of(const bj::value& answer) {
    bj::array out;
    for (const bj::value& e : entries(answer)) {
        std::string_view id = text(get(&e, "id"));
        const bj::value* snippet = get(&e, "snippet");
        const bj::value* details = get(&e, "contentDetails");
        // Builds the same item shape as Feed::add_liked, but keeps duplicate ids and records no
        // artists.
        if (id.empty() || is_youtube_short(snippet, details)) continue;
        out.push_back(bj::object{{"id", id},
                                 {"title", text(get(snippet, "title"))},
                                 {"channel", text(get(snippet, "channelTitle"))},
                                 {"thumbnail", entry_thumbnail(snippet, standard_thumbnail_url(id))},
                                 {"duration", display_duration(parse_iso8601_duration(get(details, "duration")))}});
    }
    return out;
}

// "mix_" ids are the card ids made by build_mix_cards.
bool is_mix_playlist(std::string_view id) { return id.starts_with("mix_") || id.starts_with("RD"); }

std::string mix_search_text(std::string_view id) {
    // Every "RD" and "_" is replaced, not only the prefixes. Example "mix_Sana_Ozel" gives "Sana
    // Ozel şarkıları"; an id that trims to empty, such as "RD", gives the fixed query.
    std::string query = replace_all(replace_all(replace_all(id, "mix_", ""), "RD", ""), "_", " ");
    std::string_view q = trim(query);
    return q.empty() ? std::string("Türkçe pop ve rap hit şarkılar") : std::string(q) + " şarkıları";
}

std::string token_of(const std::string* token_param, std::string_view authorization) {
    // A token parameter wins even when it is empty.
    if (token_param) return *token_param;
    // The prefix test is case-sensitive; substr(7) skips the seven characters of "Bearer ".
    if (authorization.starts_with("Bearer ")) return std::string(trim(authorization.substr(7)));
    return {};
}

}  // namespace kelvora::catalogue
