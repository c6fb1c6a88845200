/*
 * Maps "<id>_<quality>" keys to shared HdJob records and starts a worker through the Launcher for
 * each new job. start_hd_prefetch checks the disk cache without any lock, then decides under
 * hd_jobs_lock whether to reuse the stored job or replace it. Chains run on detached threads: each
 * waits for the active job, then prefetches the next ids one at a time. running_chains_ counts
 * them so the destructor waits before the members they use disappear.
 */
#include "hd/registry.hpp"

#include "core/video.hpp"
#include "hd/cache.hpp"
#include "util/log.hpp"

#include <thread>

namespace kelvora::hd {

namespace fs = std::filesystem;

namespace {

std::string job_key(std::string_view video_id, std::string_view quality) {
    std::string key(video_id);
    key += '_';
    key += quality;
    return key;
}

void start_worker_thread(const HdConfig& config, const std::string& video_id, const std::string& quality,
                         std::shared_ptr<HdJob> job) {
    // The lambda captures copies, so the detached worker never refers to the caller's strings or
    // to the registry.
    std::thread([config, video_id, quality, job = std::move(job)] {
        prepare_hd_worker(config, video_id, quality, job);
    }).detach();
}

}  // namespace

HdRegistry::HdRegistry(App& app, HdConfig config, Launcher launcher)
    : app_(app), config_(std::move(config)), launch_(std::move(launcher)) {
    if (!launch_) {
        // Captures a copy of the configuration rather than `this`, so worker threads do not depend
        // on the registry's lifetime.
        launch_ = [cfg = config_](const std::string& id, const std::string& q, std::shared_ptr<HdJob> job) {
            start_worker_thread(cfg, id, q, std::move(job));
        };
    }
}

HdRegistry::~HdRegistry() {
    std::unique_lock lock(chains_mutex_);
    // Chain bodies use `this` until their final decrement, so destruction blocks until the count
    // reaches zero.
    chains_done_.wait(lock, [this] { return running_chains_ == 0; });
}

std::string HdRegistry::resolve_quality(std::optional<std::string> quality) {
    return normalize_video_quality(quality ? *quality : app_.video_quality());
}

std::optional<fs::path> HdRegistry::get_cached_hd_path(std::string_view video_id, std::optional<std::string> quality) {
    if (!is_safe_video_id(video_id)) return std::nullopt;
    return lookup_cache_file(config_.cache_dir, video_id, resolve_quality(std::move(quality)));
}

std::shared_ptr<HdJob> HdRegistry::start_hd_prefetch(std::string_view video_id, std::optional<std::string> quality) {
    if (!is_safe_video_id(video_id)) return nullptr;
    const std::string q = resolve_quality(std::move(quality));
    // A cache hit returns a fresh completed job that is not stored in hd_jobs.
    if (auto hit = lookup_cache_file(config_.cache_dir, video_id, q))
        return HdJob::completed(hit->string(), q, app_.now());

    const std::string key = job_key(video_id, q);
    std::lock_guard lock(hd_jobs_lock);
    if (auto it = hd_jobs.find(key); it != hd_jobs.end()) {
        const std::shared_ptr<HdJob>& old = it->second;
        // Reuse when running, ready, or failed recently. A job that failed and started at t=100 is
        // returned again at t=125, but at t=131 it is replaced.
        if (!old->done() || old->ready() || app_.now() - old->started_at < REUSE_SECONDS) return old;
    }
    auto job = std::make_shared<HdJob>(q, app_.now());
    // Replaces any stale entry; callers still holding the old job keep it alive.
    hd_jobs[key] = job;
    // Runs under hd_jobs_lock, which is why a launcher must return at once.
    launch_(std::string(video_id), q, job);
    return job;
}

std::shared_ptr<HdJob> HdRegistry::find_job(const std::string& video_id, const std::string& quality) {
    std::lock_guard lock(hd_jobs_lock);
    auto it = hd_jobs.find(job_key(video_id, quality));
    return it == hd_jobs.end() ? nullptr : it->second;
}

void HdRegistry::chained_queue_prefetch(std::shared_ptr<HdJob> active_job, std::vector<std::string> next_ids,
                                        std::int64_t seq, std::string quality) {
    try {
        // The wait's result is ignored; the chain continues after a timeout or a failure alike.
        if (active_job) active_job->wait(chain_wait);
        const std::string q = normalize_video_quality(quality);
        for (const std::string& id : next_ids) {
            // Checked before each id, so a newer play stops the chain between jobs.
            if (app_.active_play_seq.load() != seq) return;
            // A null job, from an unsafe id, is skipped without waiting.
            if (auto job = start_hd_prefetch(id, q)) job->wait(chain_wait);
        }
    } catch (const std::exception& e) {
        log_debug(std::string("[HD] prefetch chain stopped: ") + e.what());
    }
}

void HdRegistry::start_chain(std::shared_ptr<HdJob> active_job, std::vector<std::string> next_ids, std::int64_t seq,
                             std::string quality) {
    if (next_ids.empty()) return;
    {
        std::lock_guard lock(chains_mutex_);
        // Counted before the thread exists, so the destructor cannot pass while a chain is about
        // to start.
        ++running_chains_;
    }
    auto body = [this, active_job = std::move(active_job), next_ids = std::move(next_ids), seq,
                 quality = std::move(quality)]() mutable {
        chained_queue_prefetch(std::move(active_job), std::move(next_ids), seq, std::move(quality));
        std::lock_guard lock(chains_mutex_);
        // The decrement comes last, after the body's final use of registry members.
        if (--running_chains_ == 0) chains_done_.notify_all();
    };
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::exception& e) {
        log_debug(std::string("[HD] cannot start a prefetch chain: ") + e.what());
        std::lock_guard lock(chains_mutex_);
        // If the thread cannot start, the count is undone so the destructor does not wait forever.
        if (--running_chains_ == 0) chains_done_.notify_all();
    }
}

void HdRegistry::prepare_play(const std::string& video_id, const std::string& quality,
                              std::vector<std::string> next_ids, std::int64_t seq) {
    std::shared_ptr<HdJob> active = start_hd_prefetch(video_id, quality);
    start_chain(std::move(active), std::move(next_ids), seq, quality);
}

void HdRegistry::prepare_next(const std::string& current_id, const std::string& quality,
                              std::vector<std::string> next_ids, std::int64_t seq) {
    // Reuses only an existing job. With none, the chain gets null and starts prefetching at once.
    start_chain(find_job(current_id, quality), std::move(next_ids), seq, quality);
}

}  // namespace kelvora::hd
