#include "http/ws_sender.hpp"

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <span>

#include "http/websocket.hpp"

namespace http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Batches written back to back before the sender lets the connection's strand serve others.
constexpr int rounds_per_turn = 8;
// What one wake-up reads of a client that keeps sending, before it waits again.
constexpr std::size_t read_per_turn = 16 * 1024;

bool would_block(const error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Plain operator new for the one operation a connection always has pending (the wait on the
// client): Asio's per-thread recycling would hand it any larger block freed before (a
// handshake's write, say) and keep that for the life of the connection.
template <typename T>
struct ExactAllocator {
    using value_type = T;
    ExactAllocator() = default;
    template <typename U>
    ExactAllocator(const ExactAllocator<U>&) noexcept {}  // NOLINT: converting, as allocators are
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
    template <typename U>
    bool operator==(const ExactAllocator<U>&) const noexcept {
        return true;
    }
};

// The connection's own strand, now by its type (the server makes one per connection); any other
// executor gets a strand of its own.
WsSender::Strand strand_of(const asio::any_io_executor& executor) {
    if (const auto* strand = executor.target<WsSender::Strand>()) return *strand;
    return asio::make_strand(executor);
}

}  // namespace

SharedFrame make_text_frame(std::string_view text) {
    std::string frame;
    frame.reserve(text.size() + 10);
    append_text_frame(frame, text);
    return std::make_shared<const std::string>(std::move(frame));
}

ClientFrames::Seen ClientFrames::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        if (skip_ > 0) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, bytes.size()));
            skip_ -= n;
            bytes.remove_prefix(n);
            continue;
        }
        header_[have_++] = static_cast<std::uint8_t>(bytes.front());
        bytes.remove_prefix(1);
        if (have_ < 2) continue;
        const std::uint8_t short_length = header_[1] & 0x7F;
        const std::size_t extended = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
        const bool masked = (header_[1] & 0x80) != 0;
        if (!masked) return Seen::malformed;
        if (have_ < 2 + extended + 4) continue;
        std::uint64_t length = short_length;
        if (extended > 0) {
            length = 0;
            for (std::size_t i = 0; i < extended; ++i) length = (length << 8) | header_[2 + i];
            if (length >> 63) return Seen::malformed;
        }
        have_ = 0;
        if ((header_[0] & 0x0F) == 0x8) return Seen::close;
        skip_ = length;
    }
    return Seen::nothing;
}

bool FrameBatch::add(SharedFrame frame) {
    // One allocation of a size the allocator keeps at hand, instead of growing step by step.
    if (frames_.capacity() == 0) frames_.reserve(max_frames);
    bytes_ += frame->size();
    frames_.push_back(std::move(frame));
    return frames_.size() < max_frames && bytes_ < max_bytes;
}

void FrameBatch::clear() {
    frames_.clear();
    bytes_ = 0;
}

void FrameBatch::release() {
    std::vector<SharedFrame>().swap(frames_);
    bytes_ = 0;
}

WsSender::WsSender(UpgradedSocket connection, std::chrono::steady_clock::duration send_timeout)
    : socket_(strand_of(connection.socket.get_executor())),
      lease_(std::move(connection.lease)),
      send_timeout_(send_timeout) {
    // The descriptor moves to a socket typed for that strand. A failure leaves socket_ closed,
    // and `start` ends the stream.
    error_code ec;
    const auto protocol = connection.socket.local_endpoint(ec).protocol();
    if (!ec) {
        const auto fd = connection.socket.release(ec);
        if (!ec) socket_.assign(protocol, fd, ec);
    }
}

WsSender::~WsSender() = default;

void WsSender::start() {
    lease_.bind(weak_from_this());
    error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) {
        end(End::send_failed);
        return;
    }
    watch_client();
    pump();
}

void WsSender::stop_stream() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->end(End::stopped); });
}

void WsSender::resume() {
    if (!ended_ && !writing_) pump();
}

void WsSender::end(End why) {
    if (ended_) return;
    ended_ = true;
    error_code ignored;
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);  // fails the pending wait and write; their handlers find ended_
    if (timer_) timer_->cancel();
    if (!writing_) batch_.release();  // a write in flight still points into its frames
    on_end(why);
}

void WsSender::pump() {
    for (int round = 0; !ended_; ++round) {
        if (round == rounds_per_turn) {
            asio::post(socket_.get_executor(), [self = shared_from_this()] { self->resume(); });
            return;
        }
        const Pulled pulled = pull(batch_);
        if (ended_) return;
        if (!batch_.empty()) {
            std::array<asio::const_buffer, FrameBatch::max_frames> buffers;
            std::size_t n = 0;
            for (const auto& frame : batch_.frames()) buffers[n++] = asio::buffer(*frame);
            // Usually the socket has room: then the batch leaves at once, without an
            // asynchronous operation, a deadline or a trip through the strand's queue.
            error_code ec;
            std::size_t written = socket_.write_some(std::span<const asio::const_buffer>(buffers.data(), n), ec);
            if (would_block(ec)) ec = {}, written = 0;
            if (ec) {
                end(End::send_failed);
                return;
            }
            if (written < batch_.bytes()) {
                write_rest(written, pulled == Pulled::ended);
                return;
            }
            batch_.clear();
        }
        if (pulled == Pulled::ended) {
            end(End::source_ended);
            return;
        }
        if (pulled == Pulled::drained) {
            batch_.release();
            if (wait()) return;
        }
    }
}

void WsSender::write_rest(std::size_t written, bool then_end) {
    std::vector<asio::const_buffer> rest;
    rest.reserve(batch_.size());
    for (const auto& frame : batch_.frames()) {
        if (written >= frame->size()) {
            written -= frame->size();
            continue;
        }
        rest.push_back(asio::buffer(*frame) + written);
        written = 0;
    }
    if (!timer_) timer_ = std::make_unique<Timer>(socket_.get_executor());
    timer_->expires_after(send_timeout_);
    timer_->async_wait([self = shared_from_this()](const error_code& ec) {
        // The peer stopped reading. Unless the write finished meanwhile and the timer is set for
        // the next one.
        if (!ec && self->writing_ && self->timer_->expiry() <= Timer::clock_type::now()) self->end(End::send_failed);
    });
    writing_ = true;
    asio::async_write(socket_, rest, [self = shared_from_this(), then_end](const error_code& ec, std::size_t) {
        self->writing_ = false;
        if (self->ended_) return;
        self->timer_->cancel();
        if (ec) {
            self->end(End::send_failed);
            return;
        }
        self->batch_.clear();
        if (then_end) {
            self->end(End::source_ended);
            return;
        }
        self->pump();
    });
}

void WsSender::watch_client() {
    socket_.async_wait(Socket::wait_read,
                       asio::bind_allocator(ExactAllocator<void>(), [self = shared_from_this()](const error_code& ec) {
                           self->on_readable(ec);
                       }));
}

void WsSender::on_readable(const error_code& ec) {
    if (ended_) return;
    if (ec) {
        end(End::client_closed);
        return;
    }
    // A buffer on the stack: a connection keeps no read buffer of its own.
    std::array<char, 2048> buffer;
    for (std::size_t total = 0; total < read_per_turn;) {
        error_code read_error;
        const auto n = socket_.read_some(asio::buffer(buffer), read_error);
        if (would_block(read_error)) break;
        if (read_error) {  // the end of the stream, or a broken connection
            end(End::client_closed);
            return;
        }
        total += n;
        switch (client_.feed(std::string_view(buffer.data(), n))) {
        case ClientFrames::Seen::nothing:
            break;
        case ClientFrames::Seen::close:
            answer_close();
            end(End::client_closed);
            return;
        case ClientFrames::Seen::malformed:
            end(End::client_closed);
            return;
        }
    }
    watch_client();
}

void WsSender::answer_close() {
    // RFC 6455 section 5.5.1: the closing handshake gets a close frame back. Only between
    // messages; a client that closes in the middle of one has stopped reading anyway.
    if (writing_) return;
    static constexpr std::array<char, 2> close_frame = {static_cast<char>(0x88), 0};
    error_code ignored;
    socket_.write_some(asio::buffer(close_frame), ignored);
}

}  // namespace http
