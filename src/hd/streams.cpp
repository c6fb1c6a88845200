/*
 * Picks one video-only and one audio-only format out of an extractor's JSON format list for a
 * requested quality. pick_streams keeps the object entries, optionally only the HTTPS ones, and
 * narrows them to video-only candidates 360 to 1080 pixels high for the fixed ladder in
 * choose_video. pick_audio chooses from the whole pool. Every field read goes through codec_of,
 * number_field or text_field, so a missing or null field reads as "none", 0 or "". The returned
 * pointers point into the caller's array and live only as long as it does.
 */
#include "hd/streams.hpp"

#include "util/json.hpp"

#include <algorithm>
#include <tuple>

namespace kelvora::hd {

namespace bj = boost::json;

namespace {

using FormatList = std::vector<const bj::object*>;

// A missing abr reads as 0, so this also falls back to the total bit rate.
double bitrate_of(const bj::object& f) {
    double abr = number_field(f, "abr");
    return abr != 0 ? abr : number_field(f, "tbr");
}

// The first format of the highest bit rate among those that pass `keep`.
const bj::object* highest_bitrate(const FormatList& pool, auto keep) {
    const bj::object* best = nullptr;
    for (const bj::object* f : pool)
        if (keep(*f) && (!best || bitrate_of(*f) > bitrate_of(*best))) best = f;
    return best;
}

FormatList filter(const FormatList& from, auto keep) {
    FormatList out;
    for (const bj::object* f : from)
        if (keep(*f)) out.push_back(f);
    return out;
}

bool is_avc(const bj::object& f) { return codec_of(f, "vcodec").starts_with("avc1"); }

bool is_vp9(const bj::object& f) {
    std::string c = codec_of(f, "vcodec");
    return c.starts_with("vp9") || c.starts_with("vp09");
}

// The ladder of video lists, first applicable row wins.
void choose_video(const FormatList& candidates, std::string_view quality, StreamChoice& choice) {
    auto height = [](const bj::object& f) { return number_field(f, "height"); };
    FormatList avc_1080 = filter(candidates, [&](const bj::object& f) { return is_avc(f) && height(f) == 1080; });
    FormatList avc_720 = filter(candidates, [&](const bj::object& f) { return is_avc(f) && height(f) == 720; });
    FormatList avc_480_720 =
        filter(candidates, [&](const bj::object& f) { return is_avc(f) && height(f) >= 480 && height(f) <= 720; });
    FormatList vp9_720 = filter(candidates, [&](const bj::object& f) { return is_vp9(f) && height(f) == 720; });
    // Candidates are already 360 to 1080 high, so this row holds heights 360 to 720.
    FormatList up_to_720 = filter(candidates, [&](const bj::object& f) { return height(f) <= 720; });

    // The rows are tried top-down; when none has formats, choice.video stays null and the pick
    // counts as failed.
    if (quality == "1080" && !avc_1080.empty()) {
        choice.video = sort_best(avc_1080).front();
    } else if (!avc_720.empty()) {
        choice.video = sort_best(avc_720).front();
    } else if (!vp9_720.empty()) {
        choice.video = sort_best(vp9_720).front();
        choice.transcode = true;
    } else if (!avc_480_720.empty()) {
        // This row is reached only when no AVC format is exactly 720 high, so in effect it chooses
        // among AVC heights 480 to 719.
        choice.video = sort_best(avc_480_720).front();
    } else if (!up_to_720.empty()) {
        choice.video = sort_best(up_to_720).front();
        // Only an AVC pick from this last row is copied as is.
        choice.transcode = !is_avc(*choice.video);
    }
}

}  // namespace

std::string codec_of(const bj::object& format, std::string_view key) {
    const bj::value* v = format.if_contains(key);
    if (!json::is_present(v)) return "none";
    std::string text = json::text_form(*v);
    // A present value whose text form is empty also reads as "none".
    return text.empty() ? "none" : text;
}

double number_field(const bj::object& format, std::string_view key) {
    const bj::value* v = format.if_contains(key);
    // Booleans are excluded so that a true flag does not count as 1.
    if (!json::is_present(v) || v->is_bool()) return 0;
    return json::number_of(*v).value_or(0);
}

std::string text_field(const bj::object& format, std::string_view key) {
    const bj::value* v = format.if_contains(key);
    return json::is_present(v) ? json::text_form(*v) : std::string();
}

FormatList sort_best(FormatList formats) {
    auto key = [](const bj::object* f) {
        return std::make_tuple(number_field(*f, "height"), number_field(*f, "fps"), number_field(*f, "tbr"));
    };
    // For example, 1080 at 30 fps sorts before 720 at 60 fps, and 720 at 60 fps sorts before 720
    // at 30 fps.
    std::stable_sort(formats.begin(), formats.end(),
                     [&](const bj::object* a, const bj::object* b) { return key(a) > key(b); });
    return formats;
}

const bj::object* pick_audio(const FormatList& pool) {
    // Formats that carry both video and audio never count as audio here.
    FormatList audio_only = filter(pool, [](const bj::object& f) { return codec_of(f, "vcodec") == "none"; });
    if (const bj::object* aac = highest_bitrate(audio_only, [](const bj::object& f) {
            return codec_of(f, "acodec").starts_with("mp4a");
        }))
        return aac;
    // This is the fallback when no audio-only AAC exists, and it yields nullptr when no audio-only
    // format has an audio codec.
    return highest_bitrate(audio_only, [](const bj::object& f) { return codec_of(f, "acodec") != "none"; });
}

StreamChoice pick_streams(const bj::array& formats, std::string_view quality, bool https_only) {
    FormatList pool;
    for (const bj::value& v : formats) {
        if (!v.is_object()) continue;
        const bj::object& f = v.get_object();
        // A missing protocol reads as "" and so excludes the format.
        if (https_only && text_field(f, "protocol") != "https") continue;
        pool.push_back(&f);
    }
    FormatList video_candidates = filter(pool, [](const bj::object& f) {
        double h = number_field(f, "height");
        // Requiring acodec "none" keeps only video-only streams, since the audio is picked
        // separately.
        return codec_of(f, "vcodec") != "none" && codec_of(f, "acodec") == "none" && h >= 360 && h <= 1080;
    });
    StreamChoice choice;
    choose_video(video_candidates, quality, choice);
    // Audio is picked independently of the video, so a choice can have one without the other.
    choice.audio = pick_audio(pool);
    return choice;
}

}  // namespace kelvora::hd
