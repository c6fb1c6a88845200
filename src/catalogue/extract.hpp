#pragma once
// The page data that the video site embeds in its pages, and the video items
// read out of it. Pure functions: no state, any thread.
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvora::catalogue {

namespace bj = boost::json;

// Deepest nesting a page data candidate may have; deeper candidates are skipped.
// Real pages stay far below it.
inline constexpr std::size_t PAGE_DATA_MAX_DEPTH = 1000;

// Finds the page data (`ytInitialData`) in a page text: the first object that
// decodes after one of its markers. nullopt when there is none; never throws
// for any page text. The value is always an object; it owns its memory through
// a monotonic resource, so keep it only as long as the request needs it.
std::optional<bj::value> extract_yt_initial_data(std::string_view page);

// Every video entry of the four renderer kinds, in walk order, once per id.
// Items are objects of six texts: id, title, channel, duration, thumbnail, views.
// Throws ShapeError when a member read on the way has an unexpected kind; the
// walk itself is iterative, so depth never costs stack.
bj::array parse_items_from_json(const bj::value& root);

// A UTF-8 text's length in code points.
std::size_t code_point_count(std::string_view utf8);

}  // namespace kelvora::catalogue
