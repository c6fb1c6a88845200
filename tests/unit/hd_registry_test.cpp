// The job registry, the cache folder and the chained prefetch.
#include "core/app.hpp"
#include "core/intake.hpp"
#include "core/video.hpp"
#include "hd/cache.hpp"
#include "hd/registry.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace kelvora;
using namespace kelvora::hd;
using namespace std::chrono_literals;

namespace {

// Makes a uniquely named folder from two random numbers and removes it with its contents when the
// struct is destroyed.
struct TempDir {
    fs::path path;
    TempDir() {
        std::random_device rd;
        path = fs::temp_directory_path() / ("kelvora_hd_test_" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing in a destructor.
        fs::remove_all(path, ec);
    }
};

void write_file(const fs::path& p, std::size_t bytes) {
    std::ofstream f(p, std::ios::binary);
    f << std::string(bytes, 'x');
}

// Gives the modification time as seconds since the epoch through the system clock, so it compares
// with wall_now.
double mtime_of(const fs::path& p) {
    auto sys = std::chrono::file_clock::to_sys(fs::last_write_time(p));
    return std::chrono::duration<double>(sys.time_since_epoch()).count();
}

// Inverse of mtime_of: sets a file's modification time from epoch seconds.
void set_mtime(const fs::path& p, double seconds) {
    auto d = std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds));
    fs::last_write_time(p, std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(d)));
}

double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One recorded worker start: the id, the requested quality and the job the worker would fill.
struct Launch {
    std::string id, quality;
    std::shared_ptr<HdJob> job;
};

// An App with a settable clock and a registry whose workers are recorded, not run.
class HdRegistryTest : public ::testing::Test {
protected:
    HdRegistryTest() : app(AppConfig{}) {
        app.now = [this] { return clock.load(); };
        // The launcher only records starts, under a lock, since chain threads call it too; with
        // finish_at_once it marks the job ready at once so a chain can move on.
        registry = std::make_unique<HdRegistry>(
            app, HdConfig{cache.path, cache.path, "http://127.0.0.1:1"},
            [this](const std::string& id, const std::string& q, std::shared_ptr<HdJob> job) {
                std::lock_guard lock(launches_mutex);
                launches.push_back({id, q, job});
                if (finish_at_once) job->finish_ready("/done/" + id);
            });
    }
    std::vector<Launch> launched() {
        std::lock_guard lock(launches_mutex);
        return launches;
    }
    std::vector<std::string> launched_ids() {
        std::vector<std::string> ids;
        for (const auto& l : launched()) ids.push_back(l.id + "_" + l.quality);
        return ids;
    }

    TempDir cache;
    // Atomic because chain threads read it through app.now while the test assigns it.
    std::atomic<double> clock{1000.0};
    std::atomic<bool> finish_at_once{false};
    std::mutex launches_mutex;
    std::vector<Launch> launches;
    App app;
    // Declared last so it is destroyed first, while the app and the launch list its threads use
    // still exist.
    std::unique_ptr<HdRegistry> registry;
};

}  // namespace

TEST(HdQuality, NormalizeTable) {
    struct Case {
        const char* json;
        const char* quality;
    };
    // Only 1080 as text or as a whole number, after trimming blanks and line ends, gives 1080;
    // 1080.0, 1080p, an inner blank, empty text and null all give 720.
    const Case cases[] = {{R"("1080")", "1080"},  {R"(" 1080 ")", "1080"}, {R"("1080\n")", "1080"},
                          {R"("\t1080\r\n")", "1080"}, {"1080", "1080"},     {"1080.0", "720"},
                          {R"("1080p")", "720"},  {R"("480")", "720"},     {R"("")", "720"},
                          {"null", "720"},        {"720", "720"},          {R"("10 80")", "720"}};
    for (const auto& c : cases) {
        bj::value v = bj::parse(c.json);
        EXPECT_EQ(normalize_video_quality(&v), c.quality) << c.json;
    }
}

TEST_F(HdRegistryTest, CacheSizeFloorAndTouch) {
    fs::path file = cache.path / "abcdef_720.mp4";
    write_file(file, 50000);
    // A 50000-byte file is too small to count while 50001 bytes is enough; a hit also touches the
    // file, moving its mtime from 5000 s ago to now, so later pruning sees it as recent.
    EXPECT_FALSE(registry->get_cached_hd_path("abcdef", "720"));
    write_file(file, 50001);
    set_mtime(file, wall_now() - 5000);
    auto hit = registry->get_cached_hd_path("abcdef", "720");
    ASSERT_TRUE(hit);
    EXPECT_EQ(*hit, file);
    EXPECT_NEAR(mtime_of(file), wall_now(), 60);
    // A folder under the file's name is no file.
    fs::create_directory(cache.path / "folder_720.mp4");
    EXPECT_FALSE(registry->get_cached_hd_path("folder", "720"));
}

TEST_F(HdRegistryTest, UnacceptableIdsMakeNothing) {
    // A five- or twenty-one-character id, a dot, a slash or empty text yields neither a cache path
    // nor a job, and no worker starts.
    for (const char* id : {"abcde", "abcdefghijklmnopqrstu", "abc.def", "abc/def", "../abcdef", ""}) {
        EXPECT_FALSE(registry->get_cached_hd_path(id, "720")) << id;
        EXPECT_EQ(registry->start_hd_prefetch(id, "720"), nullptr) << id;
    }
    EXPECT_TRUE(launched().empty());
}

TEST_F(HdRegistryTest, QualityFallsBackToSessionOnlyWhenNull) {
    write_file(cache.path / "abcdef_1080.mp4", 60000);
    {
        std::lock_guard lock(app.state_lock);
        app.server_state.video_quality = "1080";
    }
    // An omitted quality takes the session's 1080, but an empty string is a given value that
    // normalises to 720, for which no file exists.
    EXPECT_TRUE(registry->get_cached_hd_path("abcdef"));
    EXPECT_FALSE(registry->get_cached_hd_path("abcdef", ""));  // empty text means 720
    EXPECT_TRUE(registry->get_cached_hd_path("abcdef", " 1080\n"));
}

TEST_F(HdRegistryTest, CacheHitGivesCompleteJobOutsideTheRegistry) {
    write_file(cache.path / "abcdef_720.mp4", 60000);
    // A cache hit returns a job already done and ready with the file path; the job is kept out of
    // the registry and launches no worker.
    auto job = registry->start_hd_prefetch("abcdef", "720");
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->done());
    EXPECT_TRUE(job->ready());
    EXPECT_EQ(job->path(), (cache.path / "abcdef_720.mp4").string());
    EXPECT_EQ(job->error(), std::nullopt);
    EXPECT_EQ(job->quality, "720");
    EXPECT_EQ(registry->find_job("abcdef", "720"), nullptr);
    EXPECT_TRUE(launched().empty());
}

TEST_F(HdRegistryTest, RunningJobIsShared) {
    auto a = registry->start_hd_prefetch("abcdef", "720");
    clock = 5000.0;  // long after: a running job is shared whatever its age
    auto b = registry->start_hd_prefetch("abcdef", "720");
    EXPECT_EQ(a, b);
    EXPECT_EQ(registry->find_job("abcdef", "720"), a);
    EXPECT_EQ(launched_ids(), (std::vector<std::string>{"abcdef_720"}));
    // started_at keeps the clock of the first call, 1000, not 5000.
    EXPECT_EQ(a->started_at, 1000.0);
    EXPECT_FALSE(a->done());
}

TEST_F(HdRegistryTest, FailedJobAnswersForThirtySecondsFromItsStart) {
    auto first = registry->start_hd_prefetch("abcdef", "720");
    clock = 1010.0;
    first->finish_failed("no_info");
    // Reuse depends on the time since start: at 1029.9 the failed job is 29.9 s old and comes
    // back; at 1030.1 it is 30.1 s old, so a new job starts and replaces it in the registry.
    clock = 1029.9;
    EXPECT_EQ(registry->start_hd_prefetch("abcdef", "720"), first);
    clock = 1030.1;
    auto second = registry->start_hd_prefetch("abcdef", "720");
    EXPECT_NE(second, first);
    EXPECT_EQ(second->started_at, 1030.1);
    EXPECT_EQ(registry->find_job("abcdef", "720"), second);
    EXPECT_EQ(launched().size(), 2u);
    // A job that failed after running longer than 30 seconds is never reused.
    clock = 1080.0;
    second->finish_failed("too_long");
    EXPECT_NE(registry->start_hd_prefetch("abcdef", "720"), second);
}

TEST_F(HdRegistryTest, ReadyJobIsReusedWhateverItsAge) {
    auto job = registry->start_hd_prefetch("abcdef", "720");
    job->finish_ready("/somewhere/abcdef_720.mp4");  // the file itself is gone again
    clock = 99999.0;
    // Reuse of a ready job, 98999 s on, looks only at the job, not at whether its file still
    // exists.
    EXPECT_EQ(registry->start_hd_prefetch("abcdef", "720"), job);
}

TEST_F(HdRegistryTest, EachQualityHasItsOwnJob) {
    auto low = registry->start_hd_prefetch("abcdef", "720");
    auto high = registry->start_hd_prefetch("abcdef", "1080");
    auto odd = registry->start_hd_prefetch("abcdef", "1080p");  // normalises to 720
    EXPECT_NE(low, high);
    EXPECT_EQ(odd, low);
    // Jobs are keyed by id and normalised quality, so only two workers start.
    EXPECT_EQ(launched_ids(), (std::vector<std::string>{"abcdef_720", "abcdef_1080"}));
    EXPECT_EQ(high->quality, "1080");
}

TEST_F(HdRegistryTest, ChainStopsWhenOvertakenDuringTheFirstWait) {
    auto active = registry->start_hd_prefetch("active1", "720");
    app.active_play_seq = 1;
    std::thread chain([&] { registry->chained_queue_prefetch(active, {"next01", "next02"}, 1, "720"); });
    // The sleep lets the chain begin waiting on the active job; the newer sequence 2 makes the
    // chain's sequence 1 stale, so after the job finishes it launches nothing.
    std::this_thread::sleep_for(50ms);
    app.active_play_seq = 2;  // a newer play command
    active->finish_ready("/x");
    chain.join();
    EXPECT_EQ(launched_ids(), (std::vector<std::string>{"active1_720"}));
}

TEST_F(HdRegistryTest, ChainPreparesOneAfterAnother) {
    finish_at_once = true;
    app.active_play_seq = 7;
    // With no active job and each launch finishing at once, the chain starts next01 and then
    // next02 in list order, at the given quality.
    registry->chained_queue_prefetch(nullptr, {"next01", "next02"}, 7, "1080");
    EXPECT_EQ(launched_ids(), (std::vector<std::string>{"next01_1080", "next02_1080"}));
}

TEST_F(HdRegistryTest, ChainGoesOnAfterABoundedWait) {
    registry->chain_wait = 30ms;
    app.active_play_seq = 3;
    auto active = registry->start_hd_prefetch("active1", "720");  // never ends
    auto started = std::chrono::steady_clock::now();
    registry->chained_queue_prefetch(active, {"next01", "next02"}, 3, "junk");
    // Nothing ever finishes, so each of the three jobs (active1, next01, next02) costs one 30 ms
    // wait, hence at least 90 ms; junk normalises to 720.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 90ms);
    EXPECT_EQ(launched_ids(), (std::vector<std::string>{"active1_720", "next01_720", "next02_720"}));
}

TEST_F(HdRegistryTest, PlayCommandStartsJobAndChain) {
    finish_at_once = true;
    app.hd = registry.get();
    queue_incoming_command(app, bj::parse(R"({"action": "play", "id": "current", "quality": "1080",
        "prefetch_ids": ["current", "next01", "next02", "next03"]})").as_object());
    registry.reset();  // waits for the chain thread
    app.hd = nullptr;
    // current is launched once, and next01 is the only listed id launched after it.
    EXPECT_EQ(launched_ids(), (std::vector<std::string>{"current_1080", "next01_1080"}));
}

TEST_F(HdRegistryTest, QualityChangeChainsAfterTheCurrentVideosJob) {
    finish_at_once = true;
    app.hd = registry.get();
    queue_incoming_command(app, bj::parse(R"({"action": "play", "id": "current"})").as_object());
    queue_incoming_command(app, bj::parse(R"({"action": "set_quality", "value": 1080,
        "prefetch_ids": ["next01"]})").as_object());
    registry.reset();
    app.hd = nullptr;
    // The earlier play left current at 720; set_quality then chains next01 at 1080 and does not
    // relaunch current.
    EXPECT_EQ(launched_ids(), (std::vector<std::string>{"current_720", "next01_1080"}));
}

TEST(HdCache, PruneKeepsNewestAndClearsStaleWork) {
    TempDir dir;
    const double now = 2'000'000'000.0;
    for (int i = 0; i < 10; ++i) {
        fs::path f = dir.path / ("video" + std::to_string(i) + "_720.mp4");
        write_file(f, 10);
        set_mtime(f, now - 100 - 10 * i);  // video9 is the oldest
    }
    auto made = [&](const std::string& name, double age, bool folder) {
        fs::path p = dir.path / name;
        if (folder) {
            fs::create_directory(p);
            write_file(p / "video.mp4", 10);
        } else {
            write_file(p, 10);
        }
        set_mtime(p, now - age);
        return p;
    };
    fs::path fresh_work = made("work_abcdef_fresh", 1199, true);
    fs::path stale_work = made("work_abcdef_stale", 1201, true);
    fs::path stale_part = made("abcdef.mp4.part", 5000, false);
    fs::path stale_tmp = made("x.tmp.json", 5000, false);
    fs::path fresh_part = made("fresh.part", 100, false);
    fs::path other_file = made("notes.txt", 5000, false);
    fs::path other_folder = made("other_folder", 5000, true);
    fs::path part_folder = made("old.part", 5000, true);

    // Ten videos sit 10 s apart with video0 newest, so a limit of 8 removes video8 and video9.
    // Work folders go once they are between 1199 and 1201 s old, old .part and .tmp.json files go,
    // and a fresh .part, unrelated entries and a folder named .part stay.
    prune_hd_cache(dir.path, 8, now);

    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(fs::exists(dir.path / ("video" + std::to_string(i) + "_720.mp4")), i < 8) << i;
    EXPECT_TRUE(fs::exists(fresh_work));
    EXPECT_FALSE(fs::exists(stale_work));
    EXPECT_FALSE(fs::exists(stale_part));
    EXPECT_FALSE(fs::exists(stale_tmp));
    EXPECT_TRUE(fs::exists(fresh_part));
    EXPECT_TRUE(fs::exists(other_file));
    EXPECT_TRUE(fs::exists(other_folder));
    EXPECT_TRUE(fs::exists(part_folder));  // only files count as partial leftovers

    prune_hd_cache(dir.path / "missing", 8, now);  // no folder: nothing happens
    // With a limit of 0 even the newest video goes.
    prune_hd_cache(dir.path, 0, now);
    EXPECT_FALSE(fs::exists(dir.path / "video0_720.mp4"));
}

TEST(HdCache, FfmpegLookupOrder) {
    TempDir base;
    TempDir bin;
    auto make_program = [](const fs::path& p) {
        fs::create_directories(p.parent_path());
        write_file(p, 1);
        fs::permissions(p, fs::perms::owner_all);
    };
    // Saves PATH so it can be restored at the end.
    const char* old_path = std::getenv("PATH");
    const std::string saved = old_path ? old_path : "";
    ::setenv("PATH", bin.path.c_str(), 1);

    // PATH points only at an empty temp folder, so nothing is found until files appear; each new
    // location then wins over the ones before: PATH, then the base folder, then base/tools.
    EXPECT_EQ(find_ffmpeg_path(base.path), std::nullopt);
    make_program(bin.path / "ffmpeg");
    EXPECT_EQ(find_ffmpeg_path(base.path), bin.path / "ffmpeg");
    make_program(base.path / "ffmpeg");
    EXPECT_EQ(find_ffmpeg_path(base.path), base.path / "ffmpeg");
    make_program(base.path / "tools" / "ffmpeg");
    EXPECT_EQ(find_ffmpeg_path(base.path), base.path / "tools" / "ffmpeg");
    // The extractor is looked up the same way.
    make_program(base.path / "yt-dlp");
    EXPECT_EQ(find_extractor_path(base.path), base.path / "yt-dlp");

    ::setenv("PATH", saved.c_str(), 1);
}
