#pragma once
// The HD job registry: one job per video and quality, shared by every caller,
// the cache lookup, and the chained prefetch of the videos that follow.
#include "core/app.hpp"
#include "hd/job.hpp"
#include "hd/worker.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelvora::hd {

class HdRegistry final : public PlayPreparer {
public:
    // Starts the worker of a new job; must return at once (the default starts
    // prepare_hd_worker on a detached thread of its own).
    using Launcher = std::function<void(const std::string& video_id, const std::string& quality,
                                        std::shared_ptr<HdJob> job)>;

    // Reads the clock (app.now), active_play_seq and, when no quality is passed,
    // video_quality of the App, which must outlive the registry.
    HdRegistry(App& app, HdConfig config, Launcher launcher = {});
    // Waits for the chain threads still running (each ends within its bounded waits).
    ~HdRegistry() override;
    HdRegistry(const HdRegistry&) = delete;
    HdRegistry& operator=(const HdRegistry&) = delete;

    const HdConfig& config() const { return config_; }

    // get_cached_hd_path. No quality: video_quality of server_state (this takes
    // state_lock, so callers holding it always pass a quality).
    std::optional<std::filesystem::path> get_cached_hd_path(std::string_view video_id,
                                                            std::optional<std::string> quality = std::nullopt);

    // start_hd_prefetch: the job of the video and quality, reused (running,
    // ready, or started less than 30 seconds ago), complete for a cache hit, or
    // newly started; null for an unacceptable id. Never waits; takes
    // hd_jobs_lock only, so it may be called while holding state_lock.
    std::shared_ptr<HdJob> start_hd_prefetch(std::string_view video_id,
                                             std::optional<std::string> quality = std::nullopt);

    // _chained_queue_prefetch: after `active_job` ends (or the wait ends),
    // prepares `next_ids` one after another, each awaited the same way, and stops
    // before the next id once active_play_seq differs from `seq`. Blocking;
    // callers run it on a thread of their own. Never throws.
    void chained_queue_prefetch(std::shared_ptr<HdJob> active_job, std::vector<std::string> next_ids,
                                std::int64_t seq, std::string quality = "720");

    // The job stored under "<video id>_<quality>", or null.
    std::shared_ptr<HdJob> find_job(const std::string& video_id, const std::string& quality);

    // PlayPreparer: called by the intake under state_lock.
    void prepare_play(const std::string& video_id, const std::string& quality, std::vector<std::string> next_ids,
                      std::int64_t seq) override;
    void prepare_next(const std::string& current_id, const std::string& quality, std::vector<std::string> next_ids,
                      std::int64_t seq) override;

    // How long the chain waits for each job (25 s; tests shorten it).
    std::chrono::milliseconds chain_wait{25'000};
    // A failed job answers for its key until this long after its start.
    static constexpr double REUSE_SECONDS = 30.0;

private:
    std::string resolve_quality(std::optional<std::string> quality);
    void start_chain(std::shared_ptr<HdJob> active_job, std::vector<std::string> next_ids, std::int64_t seq,
                     std::string quality);

    App& app_;
    const HdConfig config_;
    Launcher launch_;

    // hd_jobs_lock guards hd_jobs: lookups, the reuse test, insertions and the
    // start of a worker. Taken after state_lock when both are held; never held
    // while waiting for a job or touching the disk.
    std::mutex hd_jobs_lock;
    std::unordered_map<std::string, std::shared_ptr<HdJob>> hd_jobs;  // job key -> job; only grows

    // Chain threads still running; the destructor waits for them.
    std::mutex chains_mutex_;
    std::condition_variable chains_done_;
    int running_chains_ = 0;  // chains_mutex_
};

}  // namespace kelvora::hd
