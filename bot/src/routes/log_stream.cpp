#include "routes/log_stream.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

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

class LogStream;

// The channel a stream follows: the manager that keeps it and the bot's id.
struct ChannelKey {
    const BotManager* manager;
    std::string bot_id;
    auto operator<=>(const ChannelKey&) const = default;
};

// The waiting side of a doorbell: its own receiver on the channel, on the executor it was
// started on.
struct Watch {
    Watch(LogReceiver r, asio::any_io_executor ex) : receiver(std::move(r)), executor(std::move(ex)) {}
    LogReceiver receiver;
    asio::any_io_executor executor;
    asio::cancellation_signal cancel;  // used on `executor` only
};

// One wait on a bot's channel for every idle stream of that bot: an idle stream holds no wait
// (no coroutine, no parked receiver) of its own, only its place in the doorbell's list. A ring is
// a hint: each woken stream asks its own receiver what there is.
//
// The doorbell of a key follows one channel, the one of the stream that made it. When that
// channel closes the doorbell retires: its streams are woken (those on that channel find the
// closure), and those that wait again join a fresh doorbell. Should a channel be replaced while a
// send on the old one is still in flight, a stream of the old channel may join the new channel's
// doorbell; it then notices the old channel's end at the next ring of the new one, the first line
// of the restarted bot, which is when its page had something new to reload anyway.
class Doorbell {
public:
    static std::shared_ptr<Doorbell> of(const ChannelKey& key, const LogReceiver& receiver,
                                        const asio::any_io_executor& executor);
    Doorbell(ChannelKey key, std::shared_ptr<Watch> watch) : key_(std::move(key)), watch_(std::move(watch)) {}
    ~Doorbell();

    const ChannelKey& key() const { return key_; }
    // Lists the stream for the next ring; false once retired. Parking a parked stream is a no-op.
    bool park(LogStream& stream);
    void unpark(LogStream& stream);
    // Wakes every parked stream on its own strand; `retire` after the channel's closure.
    void ring(bool retire);

private:
    const ChannelKey key_;
    const std::shared_ptr<Watch> watch_;
    std::mutex mutex_;
    LogStream* parked_ = nullptr;  // an intrusive list through the streams
    bool retired_ = false;
};

// Every doorbell there is, by key. A shared_ptr made from an entry here never dies under the
// lock (a doorbell's destructor comes back here).
class Doorbells {
public:
    std::shared_ptr<Doorbell> find(const ChannelKey& key) {
        std::lock_guard lock(mutex_);
        auto it = bells_.find(key);
        return it == bells_.end() ? nullptr : it->second.weak.lock();
    }
    // The key's doorbell unless that is `stale` or gone: then `made` becomes it.
    std::shared_ptr<Doorbell> put(const ChannelKey& key, const std::shared_ptr<Doorbell>& stale,
                                  const std::shared_ptr<Doorbell>& made) {
        std::shared_ptr<Doorbell> current;
        std::lock_guard lock(mutex_);
        auto& entry = bells_[key];
        current = entry.weak.lock();
        if (current && current != stale) return current;
        entry = Entry{made, made.get()};
        return made;
    }
    void forget(const ChannelKey& key, const Doorbell* bell) {
        std::lock_guard lock(mutex_);
        auto it = bells_.find(key);
        if (it != bells_.end() && (it->second.raw == bell || it->second.weak.expired())) bells_.erase(it);
    }

private:
    struct Entry {
        std::weak_ptr<Doorbell> weak;
        const Doorbell* raw = nullptr;
    };
    std::mutex mutex_;
    std::map<ChannelKey, Entry> bells_;
};

Doorbells& doorbells() {
    static Doorbells all;
    return all;
}

asio::awaitable<void> watch_channel(std::shared_ptr<Watch> watch, std::weak_ptr<Doorbell> bell) {
    for (;;) {
        auto next = co_await watch->receiver.recv();  // throws once the doorbell is gone
        bool closed = !next && next.error().kind == async::broadcast::RecvError::Kind::closed;
        // One ring for whatever has piled up; a lag only means there was more.
        while (!closed) {
            auto more = watch->receiver.try_recv();
            if (!more) break;
            closed = !*more && more->error().kind == async::broadcast::RecvError::Kind::closed;
        }
        auto b = bell.lock();
        if (!b) co_return;
        b->ring(closed);
        if (closed) co_return;
    }
}

class LogStream final : public http::WsSender {
public:
    LogStream(http::UpgradedSocket socket, LogReceiver receiver, std::shared_ptr<Doorbell> bell,
              std::shared_ptr<const Web> web)
        : WsSender(std::move(socket), send_timeout),
          receiver_(std::move(receiver)),
          bell_(std::move(bell)),
          web_(std::move(web)) {}
    ~LogStream() override {
        if (bell_) bell_->unpark(*this);
    }

    // From a doorbell's ring.
    void wake() { resume(); }
    Strand strand() { return executor(); }

    // Guarded by the mutex of the doorbell the stream is parked in.
    LogStream* prev_parked = nullptr;
    LogStream* next_parked = nullptr;
    bool parked = false;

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

    bool wait() override {
        while (!bell_->park(*this)) bell_ = Doorbell::of(bell_->key(), receiver_, executor());
        // An entry that came after the last pull and before the park rang nobody.
        auto next = receiver_.try_recv();
        if (!next) return true;
        bell_->unpark(*this);
        woken_ = std::move(next);
        return false;
    }

    void on_end(End) override { bell_->unpark(*this); }

    LogReceiver receiver_;
    std::shared_ptr<Doorbell> bell_;
    std::shared_ptr<const Web> web_;
    std::optional<LogReceiver::Result> woken_;  // taken before the receiver on the next pull
};

std::shared_ptr<Doorbell> Doorbell::of(const ChannelKey& key, const LogReceiver& receiver,
                                       const asio::any_io_executor& executor) {
    auto current = doorbells().find(key);
    bool usable = false;
    if (current) {
        std::lock_guard lock(current->mutex_);
        usable = !current->retired_;
    }
    if (usable) return current;
    auto watch = std::make_shared<Watch>(receiver.resubscribe(), executor);
    auto made = std::make_shared<Doorbell>(key, watch);
    auto bell = doorbells().put(key, current, made);
    if (bell != made) return bell;  // another stream made one meanwhile
    asio::co_spawn(watch->executor, watch_channel(watch, made),
                   asio::bind_cancellation_slot(watch->cancel.slot(), asio::detached));
    return made;
}

Doorbell::~Doorbell() {
    doorbells().forget(key_, this);
    asio::post(watch_->executor, [watch = watch_] { watch->cancel.emit(asio::cancellation_type::terminal); });
}

bool Doorbell::park(LogStream& stream) {
    std::lock_guard lock(mutex_);
    if (retired_) return false;
    if (stream.parked) return true;
    stream.parked = true;
    stream.prev_parked = nullptr;
    stream.next_parked = parked_;
    if (parked_) parked_->prev_parked = &stream;
    parked_ = &stream;
    return true;
}

void Doorbell::unpark(LogStream& stream) {
    std::lock_guard lock(mutex_);
    if (!stream.parked) return;
    if (stream.prev_parked) stream.prev_parked->next_parked = stream.next_parked;
    else parked_ = stream.next_parked;
    if (stream.next_parked) stream.next_parked->prev_parked = stream.prev_parked;
    stream.parked = false;
    stream.prev_parked = stream.next_parked = nullptr;
}

void Doorbell::ring(bool retire) {
    std::vector<std::shared_ptr<LogStream>> woken;
    {
        std::lock_guard lock(mutex_);
        if (retire) retired_ = true;
        for (LogStream* s = parked_; s;) {
            LogStream* next = s->next_parked;
            s->parked = false;
            s->prev_parked = s->next_parked = nullptr;
            // A stream whose last owner is gone is being destroyed; it needs no wake-up.
            if (auto owner = s->weak_from_this().lock()) woken.push_back(std::static_pointer_cast<LogStream>(owner));
            s = next;
        }
        parked_ = nullptr;
    }
    if (retire) doorbells().forget(key_, this);
    for (auto& s : woken) {
        auto strand = s->strand();
        asio::post(strand, [s = std::move(s)] { s->wake(); });
    }
}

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

void handle_ws(http::UpgradedSocket socket, LogReceiver receiver, const BotManager& manager, std::string bot_id,
               std::shared_ptr<const Web> web) {
    auto bell = Doorbell::of(ChannelKey{&manager, std::move(bot_id)}, receiver, socket.socket.get_executor());
    std::make_shared<LogStream>(std::move(socket), std::move(receiver), std::move(bell), std::move(web))->start();
}

}  // namespace bot::routes
