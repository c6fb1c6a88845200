#pragma once
// Video ids and qualities as the intake and the HD pipeline read them.
#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace kelvora {

// SAFE_VID_RE: ^[a-zA-Z0-9_-]{6,20}$ over the whole text. Only such ids reach
// file names and command lines.
bool is_safe_video_id(std::string_view id);

// "1080" when the value's text form without surrounding blanks is "1080",
// "720" for every other value (1080.0 included).
std::string normalize_video_quality(const boost::json::value* value);
std::string normalize_video_quality(std::string_view text);

// The first two entries of a prefetch list (never more), keeping those that are
// given, differ from `current_id` and are safe ids, as texts, in order.
std::vector<std::string> select_prefetch_ids(const boost::json::value* prefetch_ids, std::string_view current_id);

}  // namespace kelvora
