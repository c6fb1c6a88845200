// Page data extraction plus the item walk, against Boost.JSON's bare parse of
// the same object in the same run. Pages: the largest recorded page of the
// video site and a synthetic 1.5 MB results page. Prints MB/s and the ratio
// (extraction time / bare parse time) for each page.
#include "catalogue/extract.hpp"

#include <benchmark/benchmark.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parser.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

namespace bj = boost::json;
using kelvora::catalogue::extract_yt_initial_data;
using kelvora::catalogue::parse_items_from_json;

// Reads the fixture in binary mode so the bytes reach the extractor unchanged, and throws when it
// is missing so the failure shows up while Pages is built instead of as a run over empty text.
std::string recorded_page() {
    std::ifstream in(std::filesystem::path(KELVORA_SHARED_FIXTURES) / "video-site" / "mix_watch.html", std::ios::binary);
    if (!in) throw std::runtime_error("recorded page missing");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// One videoRenderer object for index i. For example, i = 7 gives the id "vid100000007", a tracking
// string of 120 copies of 'H' (the letter cycles through A..Z by i % 26), and the artist "Sanatçı
// 7" (artists cycle over i % 40). The Turkish texts give the walk multibyte UTF-8 to read.
std::string video_renderer(int i) {
    std::string id = "vid" + std::to_string(100000000 + i);
    std::string tracking(120, 'A' + (i % 26));
    return R"({"videoRenderer": {"videoId": ")" + id + R"(", "thumbnail": {"thumbnails": [)"
           R"({"url": "https://i.ytimg.com/vi/)" + id + R"(/hq720.jpg?sqp=-oaymwEcCOgCEMoBSFXyq4qpAw4IARUAAIhCGAFwAcABBg==", "width": 360, "height": 202},)"
           R"({"url": "https://i.ytimg.com/vi/)" + id + R"(/hq720.jpg?sqp=-oaymwEcCNAFEJQDSFXyq4qpAw4IARUAAIhCGAFwAcABBg==", "width": 720, "height": 404}]},)"
           R"("title": {"runs": [{"text": "Şarkı numarası )" + std::to_string(i) + R"( - Resmi Video - Official Video"}],)"
           R"("accessibility": {"accessibilityData": {"label": "Şarkı )" + std::to_string(i) + R"( 4 dakika, 5 saniye"}}},)"
           R"("longBylineText": {"runs": [{"text": "Sanatçı )" + std::to_string(i % 40) + R"(", "navigationEndpoint": {"clickTrackingParams": ")" + tracking + R"(",)"
           R"("commandMetadata": {"webCommandMetadata": {"url": "/@artist", "webPageType": "WEB_PAGE_TYPE_CHANNEL", "rootVe": 3611, "apiUrl": "/youtubei/v1/browse"}},)"
           R"("browseEndpoint": {"browseId": "UC0123456789abcdefghijkl", "canonicalBaseUrl": "/@artist"}}}]},)"
           R"("publishedTimeText": {"simpleText": "2 yıl önce"}, "lengthText": {"accessibility": {"accessibilityData": {"label": "4 dakika, 5 saniye"}}, "simpleText": "4:05"},)"
           R"("viewCountText": {"simpleText": "1.234.567 görüntüleme"},)"
           R"("ownerText": {"runs": [{"text": "Sanatçı )" + std::to_string(i % 40) + R"("}]},)"
           R"("shortBylineText": {"runs": [{"text": "Sanatçı )" + std::to_string(i % 40) + R"("}]},)"
           R"("trackingParams": ")" + tracking + R"(", "showActionMenu": false,)"
           R"("thumbnailOverlays": [{"thumbnailOverlayTimeStatusRenderer": {"text": {"simpleText": "4:05"}, "style": "DEFAULT"}},)"
           R"({"thumbnailOverlayToggleButtonRenderer": {"isToggled": false, "untoggledIcon": {"iconType": "WATCH_LATER"}, "toggledIcon": {"iconType": "CHECK"}}}],)"
           R"("detailedMetadataSnippets": [{"snippetText": {"runs": [{"text": "Açıklama metni, birkaç satır uzunluğunda. "}, {"text": "Daha fazla bilgi için.", "bold": true}]}}]}})";
}

// About 1.5 MB: 300 kB of other script, then a results page of 620 videos.
std::string synthetic_page() {
    // The filler loop appends script lines until the page is at least 300000 bytes, so the marker
    // search has to scan a long prefix first. Each variable name carries the page size at that
    // moment, so no two lines are the same.
    std::string page = "<!DOCTYPE html><html><head><script>";
    while (page.size() < 300'000) page += "var ytcfg_" + std::to_string(page.size()) + " = {\"k\": \"v\", \"n\": [1, 2, 3]};\n";
    // The data starts with the first marker the extractor tries. The renderers sit five levels
    // down, inside results-page wrappers, so the walk has to descend before it finds them.
    page += "</script></head><body><script nonce=\"x\">var ytInitialData = {\"responseContext\": {\"serviceTrackingParams\": []},"
            "\"contents\": {\"twoColumnSearchResultsRenderer\": {\"primaryContents\": {\"sectionListRenderer\": {\"contents\": ["
            "{\"itemSectionRenderer\": {\"contents\": [";
    // 620 renderers separated by commas; only the first has no comma in front.
    for (int i = 0; i < 620; ++i) {
        if (i) page += ',';
        page += video_renderer(i);
    }
    // Closes every open array and object and adds one more member. The `;` and closing tags that
    // follow are text that both parsers must stop before.
    page += "]}}]}}}}, \"trackingParams\": \"abc\"};</script></body></html>";
    return page;
}

// Real pages nest deeper than Boost.JSON's default limit; both sides use the
// extraction's limit.
bj::parse_options parse_options() {
    bj::parse_options o;
    // The same depth limit as the extraction, so neither side can reject a page the other accepts.
    o.max_depth = kelvora::catalogue::PAGE_DATA_MAX_DEPTH;
    return o;
}

// The object text that follows the first marker, for the bare parse.
std::string object_text(const std::string& page) {
    // 20 is the length of "var ytInitialData = ", so start is the first character after the
    // marker.
    std::size_t start = page.find("var ytInitialData = ") + 20;
    bj::parser p(bj::storage_ptr(), parse_options());
    boost::system::error_code ec;
    // write_some stops after one complete value and returns the count of characters it consumed.
    // That count is the length of the object, without the script text after it.
    std::size_t n = p.write_some(page.data() + start, page.size() - start, ec);
    // The error text shows 120 characters starting 60 before the point where parsing stopped.
    if (ec) throw std::runtime_error("page data does not parse: " + ec.message() + " near " + page.substr(start + n - 60, 120));
    // Exactly the object's bytes. The bare parses read this text, and every MB/s figure divides
    // this size.
    return page.substr(start, n);
}

// Both pages and their object texts, keyed by page name. The constructor loads the pages first and
// derives each object from its page.
struct Pages {
    std::map<std::string, std::string> page, object;
    Pages() {
        page["recorded"] = recorded_page();
        page["synthetic"] = synthetic_page();
        for (const auto& [name, text] : page) object[name] = object_text(text);
    }
};

// Built on the first call, which comes before a benchmark's timed loop starts. A missing fixture
// therefore throws here, outside any measurement.
const Pages& pages() {
    static const Pages p;
    return p;
}

// Each iteration does the marker search and decode, then the item walk, on the whole page. The
// items counter reports the count from the last iteration.
void Extraction(benchmark::State& state, const std::string& name) {
    const std::string& page = pages().page.at(name);
    std::size_t items = 0;
    for (auto _ : state) {
        std::optional<bj::value> data = extract_yt_initial_data(page);
        bj::array found = parse_items_from_json(*data);
        items = found.size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["items"] = static_cast<double>(items);
    // Counts the object's size rather than the page's, so MB/s has the same basis as the bare
    // parse even though the page is larger.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pages().object.at(name).size()));
}

// Parses the object text alone with the default memory resource.
void BareParse(benchmark::State& state, const std::string& name) {
    const std::string& text = pages().object.at(name);
    for (auto _ : state) {
        bj::value v = bj::parse(text, {}, parse_options());
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// A fresh arena per iteration that is dropped at the end of it, so freeing is timed too. This
// matches the arena that decode_one gives each decode.
void BareParseMonotonic(benchmark::State& state, const std::string& name) {
    const std::string& text = pages().object.at(name);
    for (auto _ : state) {
        bj::monotonic_resource arena;
        bj::value v = bj::parse(text, &arena, parse_options());
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Keeps each run's CPU time per iteration (steadier than wall time on a shared
// machine) so that main can print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Keeps only per-iteration runs, not aggregates. Adjusted CPU time is in the run's unit, so
    // dividing by the unit multiplier gives seconds: 1500 µs / 1e6 = 0.0015 s. The runs are then
    // passed on so the usual console table still prints.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration) seconds[r.benchmark_name()] = r.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
        ConsoleReporter::ReportRuns(runs);
    }
    // Seconds per iteration, keyed by benchmark name; a later run of the same name overwrites the
    // earlier one.
    std::map<std::string, double> seconds;
};

}  // namespace

// Registers three benchmarks per page before Initialize, so command-line filters can choose among
// them.
int main(int argc, char** argv) {
    for (const char* name : {"recorded", "synthetic"}) {
        std::string n = name;
        benchmark::RegisterBenchmark(("extract_and_walk/" + n).c_str(), Extraction, n)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("bare_parse/" + n).c_str(), BareParse, n)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("bare_parse_arena/" + n).c_str(), BareParseMonotonic, n)->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    for (const char* name : {"recorded", "synthetic"}) {
        std::string n = name;
        auto& s = reporter.seconds;
        // A page is skipped when a filter left out either of the two runs its ratio needs.
        if (!s.count("extract_and_walk/" + n) || !s.count("bare_parse/" + n)) continue;
        double object_mb = static_cast<double>(pages().object.at(n).size()) / 1e6;
        // Seconds per iteration. For example, a 1.2 MB object taking 0.006 s to extract and 0.004
        // s to parse gives 200 MB/s, 300 MB/s and a ratio of 1.5.
        double extract = s["extract_and_walk/" + n], bare = s["bare_parse/" + n];
        std::printf("%-9s page %.2f MB, object %.2f MB: extraction %.1f MB/s, bare parse %.1f MB/s, "
                    "ratio %.2f (target <= 1.5)",
                    name, static_cast<double>(pages().page.at(n).size()) / 1e6, object_mb, object_mb / extract,
                    object_mb / bare, extract / bare);
        // The arena comparison prints only when that benchmark ran.
        if (s.count("bare_parse_arena/" + n)) std::printf(", against an arena parse %.2f", extract / s["bare_parse_arena/" + n]);
        std::printf("\n");
    }
    benchmark::Shutdown();
    return 0;
}
