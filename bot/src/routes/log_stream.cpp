#include "routes/log_stream.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "lua/api.hpp"
#include "routes/logs.hpp"

namespace bot::routes {

namespace asio = boost::asio;

namespace {

// Frames above this size are encoded for each connection instead: the cache's memory stays
// small (bot lines are IRC lines, far below it).
constexpr std::size_t max_cached_frame = 2048;
// About one channel's worth of entries, so that connections that follow each other through a
// burst find its frames.
constexpr std::size_t cache_slots = 256;

struct CachedFrame {
    std::shared_ptr<const LogEntry> entry;  // held, so that its address cannot be reused meanwhile
    http::SharedFrame frame;
};

std::size_t slot_of(const LogEntry* entry) {
    // Fibonacci hashing of the address: allocations are aligned, their low bits say little.
    const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(entry));
    return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> 56) % cache_slots;
}

class LogStream final : public http::WsSender {
public:
    LogStream(http::UpgradedSocket socket, LogReceiver receiver, std::shared_ptr<const Web> web)
        : WsSender(std::move(socket), send_timeout), receiver_(std::move(receiver)), web_(std::move(web)) {}

private:
    Pulled pull(http::FrameBatch& batch) override {
        double counted = 0;
        Pulled result = Pulled::drained;
        for (;;) {
            std::optional<LogReceiver::Result> next = std::exchange(woken_, std::nullopt);
            if (!next) next = receiver_.try_recv();
            if (!next) break;
            if (!*next) {
                if (next->error().kind == async::broadcast::RecvError::Kind::lagged) web_->subscribers_lagged.inc();
                result = Pulled::ended;
                break;
            }
            auto frame = entry_frame(**next);
            if (!frame) continue;
            ++counted;
            if (!batch.add(std::move(frame))) {
                result = Pulled::full;
                break;
            }
        }
        if (counted > 0) web_->entries_sent.inc(counted);
        return result;
    }

    void wait() override {
        waiting_ = true;
        auto self = std::static_pointer_cast<LogStream>(shared_from_this());
        asio::co_spawn(executor(), receiver_.recv(),
                       asio::bind_cancellation_slot(cancel_.slot(), [self](std::exception_ptr failed,
                                                                          LogReceiver::Result next) {
                           self->waiting_ = false;
                           if (failed) {  // cancelled by on_end, or out of memory
                               self->end(End::source_ended);
                               return;
                           }
                           self->woken_ = std::move(next);
                           self->resume();
                       }));
    }

    void on_end(End) override {
        if (waiting_) cancel_.emit(asio::cancellation_type::terminal);
    }

    LogReceiver receiver_;
    std::shared_ptr<const Web> web_;
    std::optional<LogReceiver::Result> woken_;  // what the last wait brought
    asio::cancellation_signal cancel_;
    bool waiting_ = false;
};

}  // namespace

http::SharedFrame entry_frame(const std::shared_ptr<const LogEntry>& entry) {
    thread_local std::array<CachedFrame, cache_slots> cache;
    auto& slot = cache[slot_of(entry.get())];
    if (slot.entry == entry) return slot.frame;
    auto text = to_json(*entry);
    http::SharedFrame frame = text ? http::make_text_frame(*text) : nullptr;
    if (!frame || frame->size() <= max_cached_frame) slot = CachedFrame{entry, frame};
    return frame;
}

void handle_ws(http::UpgradedSocket socket, LogReceiver receiver, std::shared_ptr<const Web> web) {
    std::make_shared<LogStream>(std::move(socket), std::move(receiver), std::move(web))->start();
}

}  // namespace bot::routes
