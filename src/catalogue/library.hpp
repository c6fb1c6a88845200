#pragma once
// The signed-in user's library as the Data API gives it, turned into replies.
// Pure functions over Data API answers; the calls live in Catalogue.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kelvora::catalogue {

namespace bj = boost::json;

// Whole seconds of "PT[nH][nM][nS]"; 0 for anything else (days, fractions,
// a value that is not a text, a count too large to hold).
long long parse_iso8601_duration(std::string_view text);
long long parse_iso8601_duration(const bj::value* value);

// Minutes (not reduced to hours) and two-digit seconds, "" for 0.
std::string display_duration(long long seconds);

// Default (root-locale) Unicode lower-casing: "İ" becomes "i" + U+0307.
std::string unicode_lower(std::string_view utf8);

// A title or description tagged as a short.
bool has_shorts_tag(std::string_view text);

// Tagged in title or description, or 1 to 65 seconds long. Missing members read
// as empty; throws ShapeError for members of another kind.
bool is_youtube_short(const bj::value* snippet, const bj::value* content_details);

// The medium picture, else the default one; `fallback` when neither names a URL.
std::string entry_thumbnail(const bj::value* snippet, const std::string& fallback);

// The `user` of /api/youtube/me, or nullopt when the answer names no channel.
std::optional<bj::object> channel_user(const bj::value& answer);

// Reply lists built from one answer each.
bj::array playlists_of(const bj::value& answer);
bj::array playlist_items_of(const bj::value& answer);
bj::array liked_items_of(const bj::value& answer);

// Playlist ids answered by a search instead of the Data API.
bool is_mix_playlist(std::string_view playlist_id);
std::string mix_search_text(std::string_view playlist_id);

// The token of a request: the `token` parameter, else the rest of an
// "Authorization: Bearer ..." header, trimmed; empty for none.
std::string token_of(const std::string* token_param, std::string_view authorization);

}  // namespace kelvora::catalogue
