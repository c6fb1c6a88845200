/*
 * Checks video ids against a 6–20 character alphabet of ASCII letters, digits, '_' and '-', maps
 * any quality value to "1080" or "720", and picks prefetch ids. The JSON quality reader passes the
 * value's text form to the text overload.
 */
#include "core/video.hpp"

#include "util/json.hpp"
#include "util/text.hpp"

namespace kelvora {

bool is_safe_video_id(std::string_view id) {
    if (id.size() < 6 || id.size() > 20) return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string normalize_video_quality(std::string_view text) { return trim(text) == "1080" ? "1080" : "720"; }

std::string normalize_video_quality(const boost::json::value* value) {
    if (!value) return "720";
    return normalize_video_quality(json::text_form(*value));
}

std::vector<std::string> select_prefetch_ids(const boost::json::value* prefetch_ids, std::string_view current_id) {
    std::vector<std::string> out;
    if (!prefetch_ids || !prefetch_ids->is_array()) return out;
    const auto& list = prefetch_ids->get_array();
    // Only the first two positions are examined, so a dropped entry is not replaced by a third
    // one: [bad, good, good2] gives [good].
    for (std::size_t i = 0; i < list.size() && i < 2; ++i) {
        if (!json::is_given(&list[i])) continue;
        std::string id = json::text_form(list[i]);
        if (id != current_id && is_safe_video_id(id)) out.push_back(std::move(id));
    }
    return out;
}

}  // namespace kelvora
