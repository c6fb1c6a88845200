/*
 * Finds the page data object in a video-site HTML page and walks it for video items.
 * extract_yt_initial_data tries the markers in order and decodes one JSON value after every hit
 * with one reused parser, returning the first object. parse_items_from_json runs ItemWalk, a
 * depth-first walk on an explicit stack that follows document order. It turns each renderer object
 * into a flat {id, title, channel, duration, thumbnail, views} record and keeps only the first
 * record of each id. Missing fields read as empty text; a renderer key whose value is not an
 * object throws ShapeError out of the walk.
 */
#include "catalogue/extract.hpp"

#include "catalogue/reader.hpp"
#include "core/session_state.hpp"
#include "util/json.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>

#include <array>
#include <unordered_set>
#include <vector>

namespace kelvora::catalogue {

namespace {

// ---- page data ------------------------------------------------------------

constexpr std::array<std::string_view, 3> MARKERS = {
    "var ytInitialData = ",
    "window[\"ytInitialData\"] = ",
    "ytInitialData = ",
};

// JSON allows exactly these four whitespace characters between tokens.
bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One JSON value starting at `text`; trailing text is ignored.
std::optional<bj::value> decode_one(bj::parser& parser, std::string_view text) {
    // Parsed page data is read once and dropped whole: a monotonic arena makes
    // both the parse and the release cheap, and frees deep trees without recursion.
    parser.reset(bj::make_shared_resource<bj::monotonic_resource>());
    // write_some stops after the first complete value, so the script text after the object is
    // never read. An error means the text at this hit is not one valid value within the depth
    // limit.
    boost::system::error_code ec;
    parser.write_some(text.data(), text.size(), ec);
    if (ec) return std::nullopt;
    // The released value keeps the arena alive through its storage pointer.
    return parser.release();
}

// ---- items ------------------------------------------------------------------

enum class Kind { video, lockup, playlist_video, playlist_panel, none };

// The four renderer names differ in length, so the length alone picks the
// candidate.
Kind kind_of_key(std::string_view key) {
    // For example, "videoRenderer" has 13 characters; any other 13-character key gives none.
    switch (key.size()) {
    case 13: return key == "videoRenderer" ? Kind::video : Kind::none;
    case 15: return key == "lockupViewModel" ? Kind::lockup : Kind::none;
    case 21: return key == "playlistVideoRenderer" ? Kind::playlist_video : Kind::none;
    case 26: return key == "playlistPanelVideoRenderer" ? Kind::playlist_panel : Kind::none;
    default: return Kind::none;
    }
}

// Text of the first run only: runs [{"text": "A"}, {"text": "B"}] give "A".
std::string_view runs_text(const bj::value* v) { return text(get(first_of(get(v, "runs")), "text")); }

// `url` of the last element of an array of pictures; the standard thumbnail when
// the array is missing or empty or its last element has no `url`.
std::string last_url(const bj::value* pictures, std::string_view id) {
    // Picks the last entry; in the benchmark page that is the 720-wide picture.
    const bj::array* a = array_at(pictures);
    if (!a || a->empty()) return standard_thumbnail_url(id);
    const bj::value* url = get(&a->back(), "url");
    if (!url) return standard_thumbnail_url(id);
    return std::string(text(url));
}

bj::object make_item(std::string_view id, std::string_view title, std::string_view channel,
                     std::string_view duration, std::string_view thumbnail, std::string_view views) {
    return bj::object{{"id", id},           {"title", title},         {"channel", channel},
                      {"duration", duration}, {"thumbnail", thumbnail}, {"views", views}};
}

bj::object video_item(const bj::value& r, std::string_view id) {
    const bj::value* title = get(&r, "title");
    // Title from runs, else simpleText; channel from ownerText, else shortBylineText.
    std::string_view t = first_text(runs_text(title), [&] { return text(get(title, "simpleText")); });
    std::string_view ch =
        first_text(runs_text(get(&r, "ownerText")), [&] { return runs_text(get(&r, "shortBylineText")); });
    return make_item(id, t, ch, text(at(&r, "lengthText", "simpleText")), last_url(at(&r, "thumbnail", "thumbnails"), id),
                     text(at(&r, "viewCountText", "simpleText")));
}

bj::object playlist_video_item(const bj::value& r, std::string_view id) {
    const bj::value* title = get(&r, "title");
    std::string_view t = first_text(runs_text(title), [&] { return text(get(title, "simpleText")); });
    std::string_view ch =
        first_text(runs_text(get(&r, "shortBylineText")), [&] { return runs_text(get(&r, "longBylineText")); });
    // Playlist videos get the standard thumbnail for the id and no views.
    return make_item(id, t, ch, text(at(&r, "lengthText", "simpleText")), standard_thumbnail_url(id), "");
}

bj::object playlist_panel_item(const bj::value& r, std::string_view id) {
    const bj::value* title = get(&r, "title");
    // Panel items prefer simpleText over runs for the title, the reverse of the other kinds.
    std::string_view t = first_text(text(get(title, "simpleText")), [&] { return runs_text(title); });
    std::string_view ch =
        first_text(runs_text(get(&r, "shortBylineText")), [&] { return runs_text(get(&r, "longBylineText")); });
    return make_item(id, t, ch, text(at(&r, "lengthText", "simpleText")),
                     last_url(at(&r, "thumbnail", "thumbnails"), id), "");
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Channel and views from a lockup's metadata parts: the first plain text is the
// channel; texts that count views give the views (the last one wins); age texts
// and later plain texts are passed over. The words cover Turkish and English pages.
void lockup_channel_views(const bj::value* lockup_metadata, std::string_view& channel, std::string_view& views) {
    const bj::array* rows = array_at(at(lockup_metadata, "metadata", "contentMetadataViewModel", "metadataRows"));
    if (!rows) return;
    bool chosen = false;
    for (const bj::value& row : *rows) {
        const bj::array* parts = array_at(get(&row, "metadataParts"));
        if (!parts) continue;
        for (const bj::value& part : *parts) {
            std::string_view t = text(at(&part, "text", "content"));
            bool counts_views = contains(t, "görüntüleme") || contains(t, "views");
            // For example, parts "Artist", "2 years ago", "1.2M views" give channel "Artist" and
            // views "1.2M views". An empty text is never taken as the channel.
            if (!t.empty() && !chosen && !counts_views && !contains(t, "önce") && !contains(t, "ago")) {
                channel = t;
                chosen = true;
            } else if (counts_views) {
                views = t;
            }
        }
    }
}

// Duration from a lockup's overlays: a time-status text, else a badge text, of
// the first overlay that has either.
std::string_view lockup_duration(const bj::value* overlays_value) {
    const bj::array* overlays = array_at(overlays_value);
    if (!overlays) return {};
    for (const bj::value& overlay : *overlays) {
        const bj::value* status = get(&overlay, "thumbnailOverlayTimeStatusRenderer");
        if (json::is_given(status)) {
            const bj::value* t = get(status, "text");
            std::string_view d = first_text(runs_text(t), [&] { return text(get(t, "simpleText")); });
            if (!d.empty()) return d;
        }
        const bj::array* badges = array_at(at(&overlay, "thumbnailBottomOverlayViewModel", "badges"));
        if (!badges) continue;
        for (const bj::value& badge : *badges) {
            std::string_view d = text(at(&badge, "thumbnailBadgeViewModel", "text"));
            if (!d.empty()) return d;
        }
    }
    return {};
}

bj::object lockup_item(const bj::value& r, std::string_view id) {
    const bj::value* meta = at(&r, "metadata", "lockupMetadataViewModel");
    std::string_view title = text(at(meta, "title", "content"));
    std::string_view channel, views;
    lockup_channel_views(meta, channel, views);
    const bj::value* picture = at(&r, "contentImage", "thumbnailViewModel");
    std::string_view duration = lockup_duration(get(picture, "overlays"));
    return make_item(id, title, channel, duration, last_url(at(picture, "image", "sources"), id), views);
}

// Single use: run moves items_ out and leaves seen_ filled.
class ItemWalk {
public:
    bj::array run(const bj::value& root) {
        stack_.push_back(&root);
        while (!stack_.empty()) {
            const bj::value* v = stack_.back();
            stack_.pop_back();
            // An array's children are pushed in reverse so the first element pops first; scalars
            // are never pushed.
            if (const bj::object* o = v->if_object()) visit(*o);
            else if (const bj::array* a = v->if_array()) push_children(a->rbegin(), a->rend());
        }
        return std::move(items_);
    }

private:
    static bool container(const bj::value& v) { return v.is_object() || v.is_array(); }

    template <class It>
    void push_children(It first, It last) {
        for (; first != last; ++first)
            if (container(*first)) stack_.push_back(&*first);
    }

    void visit(const bj::object& o) {
        // One pass finds the renderer kind of highest rank and queues the
        // children so that they pop in document order.
        Kind kind = Kind::none;
        const bj::value* renderer = nullptr;
        // Lower enumerators rank higher because kind starts at none, the largest. Walking the
        // members backwards pushes them so they pop in document order.
        for (auto it = o.rbegin(); it != o.rend(); ++it) {
            Kind k = kind_of_key(it->key());
            if (k < kind) {
                kind = k;
                renderer = &it->value();
            }
            // The renderer is pushed too, so renderers nested inside it are still found.
            if (container(it->value())) stack_.push_back(&it->value());
        }
        if (kind != Kind::none) take(kind, *renderer);
    }

    void take(Kind kind, const bj::value& r) {
        // A renderer key holding a non-object throws, ending the whole walk.
        if (!r.is_object()) throw ShapeError("renderer is not an object");
        std::string_view id = text(get(&r, kind == Kind::lockup ? "contentId" : "videoId"));
        // Lockups need a contentId of exactly 11 code points, so lockups with ids of other lengths
        // are dropped. The other kinds only need a non-empty id.
        if (id.empty() || (kind == Kind::lockup && code_point_count(id) != 11)) return;
        // A repeated id is dropped, so the first occurrence in document order wins.
        if (!seen_.emplace(id).second) return;
        switch (kind) {
        case Kind::video: items_.push_back(video_item(r, id)); break;
        case Kind::lockup: items_.push_back(lockup_item(r, id)); break;
        case Kind::playlist_video: items_.push_back(playlist_video_item(r, id)); break;
        case Kind::playlist_panel: items_.push_back(playlist_panel_item(r, id)); break;
        case Kind::none: break;
        }
    }

    // Pointers into root, which must outlive run.
    std::vector<const bj::value*> stack_;
    std::unordered_set<std::string> seen_;
    bj::array items_;
};

}  // namespace

// Counts bytes that are not UTF-8 continuation bytes (10xxxxxx). "Şa" is 3 bytes and 2 code
// points.
std::size_t code_point_count(std::string_view utf8) {
    std::size_t n = 0;
    for (char c : utf8)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

std::optional<bj::value> extract_yt_initial_data(std::string_view page) {
    bj::parse_options options;
    options.max_depth = PAGE_DATA_MAX_DEPTH;
    // One parser serves every hit; decode_one resets it with a fresh arena each time.
    bj::parser parser(bj::storage_ptr(), options);
    // The last marker also matches inside the first, but it is tried only after the earlier
    // markers found no object.
    for (std::string_view marker : MARKERS) {
        std::size_t from = 0;
        while (from <= page.size()) {
            std::size_t hit = page.find(marker, from);
            if (hit == std::string_view::npos) break;
            std::size_t pos = hit + marker.size();
            while (pos < page.size() && is_json_blank(page[pos])) ++pos;
            // Only a hit followed by '{' is decoded; for example, "ytInitialData = null" is passed
            // over.
            if (pos < page.size() && page[pos] == '{') {
                std::optional<bj::value> v = decode_one(parser, page.substr(pos));
                if (v && v->is_object()) return v;
            }
            // Searching resumes past this hit, so a later occurrence can still succeed after a
            // decode fails.
            from = pos + 1;
        }
    }
    return std::nullopt;
}

// A new walk for each call, so ids seen in one root do not hide items of the next.
bj::array parse_items_from_json(const bj::value& root) { return ItemWalk().run(root); }

}  // namespace kelvora::catalogue
