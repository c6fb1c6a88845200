#pragma once
// The choice of one video-only and one audio-only stream from the extractor's
// format records, and the field readings that the choice and the worker share.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace kelvora::hd {

// A codec field ("vcodec", "acodec"); missing, null or empty reads as "none".
std::string codec_of(const boost::json::object& format, std::string_view key);
// A number field; missing, null, zero or unreadable reads as 0.
double number_field(const boost::json::object& format, std::string_view key);
// A text field; missing or null reads as "".
std::string text_field(const boost::json::object& format, std::string_view key);

struct StreamChoice {
    const boost::json::object* video = nullptr;  // points into the format list
    const boost::json::object* audio = nullptr;
    bool transcode = false;  // the video is not AVC and must be re-encoded
};

// _pick_streams over the format list for a normalised quality. With
// `https_only`, only formats whose protocol is exactly "https" take part.
StreamChoice pick_streams(const boost::json::array& formats, std::string_view quality, bool https_only = true);

// sort_best: by height, then fps, then tbr, all descending (missing = 0);
// formats equal in all three keep their order.
std::vector<const boost::json::object*> sort_best(std::vector<const boost::json::object*> formats);

// The audio choice among the formats of a pool: AAC (mp4a) of the highest bit
// rate, else any other audio codec of the highest bit rate; the first of equals.
const boost::json::object* pick_audio(const std::vector<const boost::json::object*>& pool);

}  // namespace kelvora::hd
