#include "scram_batcher.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"

namespace bouncer::scram {

namespace {

using Clock = std::chrono::steady_clock;
using Handler = boost::asio::any_completion_handler<void(Made)>;

struct Job {
    std::string password;
    std::vector<unsigned char> salt;
    unsigned iterations = ITERATIONS;
    Clock::time_point queued;
    // The waiting pass, and its executor with work counted until the pass has been resumed.
    Handler handler;
    boost::asio::any_io_executor work;

    Job(std::string_view p, std::span<const unsigned char> s, unsigned i, Handler h, boost::asio::any_io_executor w)
        : password(p), salt(s.begin(), s.end()), iterations(i), queued(Clock::now()), handler(std::move(h)),
          work(std::move(w)) {}
    Job(Job&&) = default;
    // Never assigned: Boost 1.81's any_completion_handler move assignment wraps the handler in
    // itself without end.
    Job& operator=(Job&&) = delete;
    // Capacity, not size: a moved-from short string keeps its bytes in its own buffer.
    ~Job() { OPENSSL_cleanse(password.data(), password.capacity()); }
};

void log_batch(std::size_t size, Kernel kernel) {
    logging::debug("stretched passwords", {{"batch", size}, {"kernel", kernel_name(kernel)}});
}

class Batcher final : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;

    explicit Batcher(boost::asio::execution_context& owner)
        : boost::asio::execution_context::service(owner), worker_([this] { run(); }) {
        (void)kernels();  // the CPU probed here, not on the worker's first batch
    }
    ~Batcher() override { stop(); }

    void submit(Job job) {
        std::size_t queued = 0, full = 0;
        {
            const std::lock_guard lock(mutex_);
            queue_.push_back(std::move(job));
            queued = queue_.size();
            full = gathering_.full;
        }
        // The worker waits for the first stretch, then for a full batch.
        if (queued == 1 || queued == full) wake_.notify_one();
    }

    void configure(Gathering gathering) {
        gathering.full = std::clamp<std::size_t>(gathering.full, 1, MAX_BATCH);
        {
            const std::lock_guard lock(mutex_);
            gathering_ = gathering;
        }
        wake_.notify_one();
    }

private:
    void shutdown() override {
        stop();
        // Dropping the handlers ends the passes that wait for them.
        std::deque<Job> left;
        const std::lock_guard lock(mutex_);
        left.swap(queue_);
    }

    void stop() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (worker_.joinable()) worker_.join();
    }

    void run() {
        std::vector<Job> batch;
        std::vector<Stretch> stretches;
        std::vector<Digest> salted;
        while (true) {
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                if (stopping_) return;
                wake_.wait_until(lock, queue_.front().queued + gathering_.window,
                                 [&] { return stopping_ || queue_.size() >= gathering_.full; });
                if (stopping_) return;
                const std::size_t n = std::min(queue_.size(), gathering_.full);
                for (std::size_t i = 0; i < n; ++i) {
                    batch.push_back(std::move(queue_.front()));
                    queue_.pop_front();
                }
            }
            stretches.clear();
            for (const Job& job : batch) stretches.push_back({job.password, job.salt, job.iterations});
            salted.resize(batch.size());
            pbkdf2_sha256_many(stretches, salted);
            log_batch(batch.size(), batch.size() > 1 ? kernels().back() : Kernel::scalar);
            for (std::size_t i = 0; i < batch.size(); ++i) {
                Made made{verifier_from_salted(salted[i], batch[i].salt, batch[i].iterations), batch.size()};
                boost::asio::post(batch[i].work, boost::asio::append(std::move(batch[i].handler), std::move(made)));
                // Only now may the pass's context run out of work.
                batch[i].work = nullptr;
            }
            OPENSSL_cleanse(salted.data(), salted.size() * sizeof(Digest));
            batch.clear();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    Gathering gathering_;
    bool stopping_ = false;
    std::thread worker_;
};

struct Submit {
    Batcher* batcher;

    template <typename CompletionHandler>
    void operator()(CompletionHandler&& handler, std::string_view password, std::span<const unsigned char> salt,
                    unsigned iterations) const {
        boost::asio::any_io_executor work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                                                boost::asio::execution::outstanding_work.tracked);
        batcher->submit(Job(password, salt, iterations, Handler(std::forward<CompletionHandler>(handler)),
                            std::move(work)));
    }
};

}  // namespace

void configure_batcher(boost::asio::execution_context& context, Gathering gathering) {
    boost::asio::use_service<Batcher>(context).configure(gathering);
}

boost::asio::awaitable<Made> make_verifier(std::string_view password, std::span<const unsigned char> salt,
                                           unsigned iterations) {
    if (!stretched_here(password)) co_return Made{};
    const auto executor = co_await boost::asio::this_coro::executor;
    auto& batcher = boost::asio::use_service<Batcher>(boost::asio::query(executor, boost::asio::execution::context));
    const Submit submit{&batcher};
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Made)>(
        submit, boost::asio::use_awaitable, password, salt, iterations);
}

}  // namespace bouncer::scram
