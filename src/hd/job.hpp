#pragma once
// The HD job: the record of one preparation, shared by its worker, the
// registry and every waiter (held through std::shared_ptr).
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kelvora::hd {

class HdJob {
public:
    HdJob(std::string quality, double started_at);

    // A job that is complete from the start: the file is already in the cache.
    static std::shared_ptr<HdJob> completed(std::string path, std::string quality, double started_at);

    // event: set exactly once, when the job has ended, whatever the outcome.
    bool done() const;
    // Waits for the event at most `limit`; true when it is set.
    bool wait(std::chrono::milliseconds limit) const;

    // ready, path, error: final once done() is true; each read is atomic.
    bool ready() const;
    std::optional<std::string> path() const;
    std::optional<std::string> error() const;

    const double started_at;  // wall clock, seconds
    const std::string quality;

    // Called by the worker, once: writes the outcome and then sets the event.
    // Later calls change nothing.
    void finish_ready(std::string path);
    void finish_failed(std::string error);

private:
    void finish(bool ready, std::optional<std::string> path, std::optional<std::string> error);

    // All fields below are guarded by mutex_; waiters sleep on done_cv_.
    mutable std::mutex mutex_;
    mutable std::condition_variable done_cv_;
    bool done_ = false;
    bool ready_ = false;
    std::optional<std::string> path_;
    std::optional<std::string> error_;
};

}  // namespace kelvora::hd
