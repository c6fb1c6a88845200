#pragma once
// Pieces of the personal feed that need no network.
#include <boost/json/array.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace kelvora::catalogue {

namespace bj = boost::json;

// A channel name as an artist: without " - Topic" and "VEVO", trimmed.
std::string clean_artist_name(std::string_view channel);

// The mix cards of a feed: the lead card (when the feed has items) and one
// card per artist of the first four, at most 4 cards in all.
bj::array build_mix_cards(const bj::array& feed, const std::vector<std::string>& artists);

// The feed cache's key: the token's last 16 characters.
std::string feed_cache_key(std::string_view token);

}  // namespace kelvora::catalogue
