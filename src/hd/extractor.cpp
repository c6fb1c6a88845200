/*
 * Drives the media extractor through one child process per call, with argument lists built by
 * three static builders. Each builder joins COMMON, its own flags and, for downloads, TRANSFER,
 * and puts any watch URL last after "--". run prepends the program path and runs the child,
 * optionally in a work folder. A non-zero exit becomes a ToolError described by
 * failure_description; otherwise run returns the child's standard output. The direct download
 * first writes a reduced JSON record into the work folder, points the extractor at it by file
 * name, and deletes it once the run ends or throws.
 */
#include "hd/extractor.hpp"

#include "platform/child_process.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <fstream>
#include <system_error>

namespace kelvora::hd {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Silent, and deaf to the user's own configuration files, so that only the
// arguments below decide what the program does.
const std::vector<std::string> COMMON = {"--ignore-config", "--quiet", "--no-warnings", "--no-progress"};

// Four fragments at a time and 2 MiB request chunks; the downloaded streams are
// joined by ffmpeg afterwards, so the extractor fixes nothing up itself.
const std::vector<std::string> TRANSFER = {"--concurrent-fragments", "4", "--http-chunk-size", "2097152",
                                           "--fixup", "never"};

// Concatenates the lists in the order given; pointers avoid copying the shared constant lists into
// the call.
std::vector<std::string> join(std::initializer_list<const std::vector<std::string>*> parts) {
    std::vector<std::string> out;
    for (const auto* p : parts) out.insert(out.end(), p->begin(), p->end());
    return out;
}

}  // namespace

bool safe_format_id(std::string_view id) {
    // Length must be 1 to 64 characters, all from the allowed set below; "137+140" fails on '+'.
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.' || c == '=' || c == ':';
        if (!ok) return false;
    }
    return true;
}

std::vector<std::string> Extractor::probe_arguments(const std::string& watch_url, bool fast) {
    std::vector<std::string> probe = {"--dump-single-json", "--skip-download", "--no-check-formats"};
    if (fast) {
        probe.push_back("--extractor-args");
        probe.push_back("youtube:skip=dash,hls,translated_subs");
    }
    // "--" ends option parsing, so the URL is always taken as a positional argument even if it
    // began with '-'.
    std::vector<std::string> url = {"--", watch_url};
    return join({&COMMON, &probe, &url});
}

std::vector<std::string> Extractor::direct_arguments(const std::string& info_file, const std::string& format_id,
                                                     const std::string& output) {
    // `info_file` is a bare file name, resolved in the child's working folder. --no-part writes
    // straight to `output`.
    std::vector<std::string> own = {"--load-info-json", info_file, "--format=" + format_id, "--output=" + output,
                                    "--no-part"};
    return join({&COMMON, &own, &TRANSFER});
}

std::vector<std::string> Extractor::by_id_arguments(const std::string& watch_url, const std::string& format_id,
                                                    const std::string& label) {
    // The output template leaves the extension to the extractor, so the file is "<label>.<ext>".
    std::vector<std::string> own = {"--format=" + format_id, "--output=" + label + ".%(ext)s", "--force-overwrites"};
    std::vector<std::string> url = {"--", watch_url};
    return join({&COMMON, &own, &TRANSFER, &url});
}

std::string Extractor::run(std::vector<std::string> args, const fs::path& work_dir) const {
    // `args` is taken by value, so inserting the program path does not alter the caller's list.
    args.insert(args.begin(), program_.string());
    platform::ChildOptions options;
    options.working_dir = work_dir;
    platform::ChildResult r = platform::run_child(args, options);
    if (r.exit_status != 0) throw ToolError(failure_description(program_.filename().string(), r.exit_status, r.err));
    return std::move(r.out);
}

std::optional<bj::object> Extractor::probe(const std::string& watch_url, bool fast) const {
    // Output is trimmed before parsing. Empty output or a JSON value that is not an object gives
    // nullopt rather than an error.
    std::string out = run(probe_arguments(watch_url, fast), {});
    std::optional<bj::value> doc = json::parse(trim(out));
    if (!doc || !doc->is_object()) return std::nullopt;
    return std::move(doc->get_object());
}

bj::object direct_download_record(const bj::object& info, const bj::object& format) {
    bj::object record;
    for (std::string_view key : {"_type", "id", "title", "extractor", "extractor_key", "webpage_url"})
        if (const bj::value* v = info.if_contains(key)) record[key] = *v;
    // The record lists just this one format, so the --format selector in direct_arguments can only
    // match it.
    record["formats"] = bj::array{format};
    return record;
}

void Extractor::download_direct(const bj::object& info, const bj::object& format, const std::string& output,
                                const fs::path& work_dir) const {
    // Whatever text the format's "format_id" member yields must pass safe_format_id before it
    // reaches a command line.
    const std::string format_id = json::text_form(format.if_contains("format_id"));
    if (!safe_format_id(format_id)) throw ToolError("unusable format id");
    // The record lies beside the downloads under a name that no label begins with.
    const fs::path info_file = work_dir / ("direct_" + output + ".json");
    {
        // Truncated, so a record left from an earlier call under the same output name is
        // overwritten.
        std::ofstream f(info_file, std::ios::binary | std::ios::trunc);
        f << json::to_wire(direct_download_record(info, format));
        if (!f.flush()) throw std::system_error(errno, std::generic_category(), "cannot write the format record");
    }
    // The guard's destructor deletes the record after the run, whether run returns or throws; a
    // failed removal is ignored.
    struct Remove {
        fs::path p;
        ~Remove() {
            std::error_code ec;
            fs::remove(p, ec);
        }
    } remove_info{info_file};
    // Only the file name is passed because the child runs with `work_dir` as its working folder.
    run(direct_arguments(info_file.filename().string(), format_id, output), work_dir);
}

void Extractor::download_by_id(const std::string& watch_url, const std::string& format_id, const std::string& label,
                               const fs::path& work_dir) const {
    // This path has no record to validate against, so the caller's format id is checked here
    // before use.
    if (!safe_format_id(format_id)) throw ToolError("unusable format id: " + format_id);
    run(by_id_arguments(watch_url, format_id, label), work_dir);
}

std::string failure_description(const std::string& name, int exit_status, const std::string& err) {
    std::string_view rest = err;
    while (!rest.empty()) {
        // Scans backward over line breaks. For err "warn\nERROR: x\n\n", the two empty trailing
        // segments are dropped and "ERROR: x" is returned.
        std::size_t nl = rest.find_last_of("\r\n");
        std::string_view line = trim(nl == std::string_view::npos ? rest : rest.substr(nl + 1));
        if (!line.empty()) return std::string(line);
        if (nl == std::string_view::npos) break;
        rest = rest.substr(0, nl);
    }
    // Reached when the error output is empty or all blank.
    return name + " exited with status " + std::to_string(exit_status);
}

}  // namespace kelvora::hd
