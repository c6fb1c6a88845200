/*
 * A one-shot completion record guarded by a single mutex. finish writes ready, path and error
 * together with done_ under the lock, so a reader who sees done() true also sees the final
 * outcome. Only the first finish takes effect, and waiters wake through done_cv_ once it is set.
 */
#include "hd/job.hpp"

#include <memory>

namespace kelvora::hd {

HdJob::HdJob(std::string q, double started) : started_at(started), quality(std::move(q)) {}

std::shared_ptr<HdJob> HdJob::completed(std::string path, std::string quality, double started_at) {
    auto job = std::make_shared<HdJob>(std::move(quality), started_at);
    // Finished before it is returned, so any waiter on this job returns immediately.
    job->finish_ready(std::move(path));
    return job;
}

bool HdJob::done() const {
    std::lock_guard lock(mutex_);
    return done_;
}

bool HdJob::wait(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The predicate handles spurious wake-ups and returns true at once if the job is already done;
    // false means the limit passed.
    return done_cv_.wait_for(lock, limit, [this] { return done_; });
}

bool HdJob::ready() const {
    std::lock_guard lock(mutex_);
    return ready_;
}

std::optional<std::string> HdJob::path() const {
    std::lock_guard lock(mutex_);
    return path_;
}

std::optional<std::string> HdJob::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

void HdJob::finish_ready(std::string path) { finish(true, std::move(path), std::nullopt); }

void HdJob::finish_failed(std::string error) { finish(false, std::nullopt, std::move(error)); }

void HdJob::finish(bool ready, std::optional<std::string> path, std::optional<std::string> error) {
    {
        std::lock_guard lock(mutex_);
        // A second finish keeps the first outcome unchanged.
        if (done_) return;
        ready_ = ready;
        path_ = std::move(path);
        error_ = std::move(error);
        done_ = true;
    }
    // Notified after the lock is released, so woken waiters can take the mutex right away.
    done_cv_.notify_all();
}

}  // namespace kelvora::hd
