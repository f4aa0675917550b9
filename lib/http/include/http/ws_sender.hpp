#pragma once
// The server's side of a WebSocket that only sends, with as little as possible per connection:
// for live streams with thousands of subscribers (Reply::upgrade_socket hands the bare socket
// over; the HTTP session and the WebSocket layer's state are gone by then).
//
//   class Feed final : public http::WsSender {
//       Pulled pull(http::FrameBatch& batch) override;  // what is there now, without waiting
//       bool wait() override;                           // arrange a call to resume()
//       void on_end(End why) override;                  // stop waiting, let go of the source
//   };
//   co_return http::Reply::upgrade_socket([...](http::UpgradedSocket s) {
//       std::make_shared<Feed>(std::move(s), ...)->start();
//   });
//
// Flow: `pull` fills a batch of shared frames; the batch goes out in one gathered write, at once
// while the socket has room, otherwise asynchronously within `send_timeout` (a peer that stopped
// reading loses the connection). When a pull finds nothing, the sender calls `wait` and idles
// until the subclass calls `resume` (a `resume` while the sender is busy does nothing). A batch is written completely before the next pull, so
// frames never interleave.
//
// Per connection it keeps the socket, its lease, the frames of the write in flight (references
// to frames shared by every connection) and a few bytes of the client's frame header; a timer
// only once a write had to wait. It reads what the client sends only to notice its close frame,
// its end of stream or a broken connection, and skips every payload unread (text, binary, pings
// get no answer); a client's close gets an empty close frame back when no write is in flight.
// It sends nothing of its own otherwise (no pings).
//
// The stream ends, once, on the first of: the source's end (`pull` says `ended`; what it put in
// the batch is sent first), the client's close or a read error, a failed or late write, the
// server's shutdown (`stop_stream`), or the subclass's `end`. Then the socket is closed and
// `on_end` runs; the object lives on only until its pending handlers have run.
//
// Threading: everything after `start` runs on the connection's strand (the socket's executor),
// including `pull`, `wait`, `on_end`; the subclass calls `resume` and `end` there too.
// `stop_stream` is the one call from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace http {

// One whole text message as a server sends it (a single unmasked frame, FIN set), encoded once
// and shared by every connection it goes to. `text` must be valid UTF-8.
using SharedFrame = std::shared_ptr<const std::string>;
SharedFrame make_text_frame(std::string_view text);

// Follows the frames a client sends only far enough to see a close frame: headers are parsed,
// payloads skipped. `malformed`: an unmasked frame (RFC 6455 section 5.1) or a length beyond
// 2^63.
class ClientFrames {
public:
    enum class Seen { nothing, close, malformed };
    Seen feed(std::string_view bytes);

private:
    std::uint64_t skip_ = 0;  // payload bytes of the current frame still to pass over
    std::uint8_t header_[14] = {};
    std::uint8_t have_ = 0;
};

// The frames of one write; they stay referenced until the write is done.
class FrameBatch {
public:
    static constexpr std::size_t max_frames = 64;
    static constexpr std::size_t max_bytes = 16 * 1024;

    // Adds the frame; false once the batch is full (this frame is still in it).
    bool add(SharedFrame frame);
    bool empty() const { return frames_.empty(); }
    std::size_t size() const { return frames_.size(); }
    std::size_t bytes() const { return bytes_; }
    const std::vector<SharedFrame>& frames() const { return frames_; }
    void clear();
    // Clears and gives the memory back, for an idle connection.
    void release();

private:
    std::vector<SharedFrame> frames_;
    std::size_t bytes_ = 0;
};

class WsSender : public DetachedStream, public std::enable_shared_from_this<WsSender> {
public:
    enum class End { source_ended, client_closed, send_failed, stopped };
    // The connection's strand, by its concrete type: an operation on the socket then keeps its
    // executor inline instead of in a heap object of its own.
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;

    WsSender(const WsSender&) = delete;
    WsSender& operator=(const WsSender&) = delete;
    virtual ~WsSender();

    // Once, on the connection's strand (where a SocketHandler runs), on an object owned by a
    // std::shared_ptr.
    void start();

    // The server's shutdown: ends the stream (End::stopped) on its strand. Any thread.
    void stop_stream() override;

protected:
    enum class Pulled { full, drained, ended };

    WsSender(UpgradedSocket connection, std::chrono::steady_clock::duration send_timeout);

    // Adds what can be sent now to `batch`, without waiting, until the batch is full (`full`),
    // nothing is left (`drained`), or the source ended (`ended`).
    virtual Pulled pull(FrameBatch& batch) = 0;
    // After `drained`: call `resume` once there may be more (or `end`). False when there is more
    // already (something came meanwhile) and no wait began: the sender pulls again.
    virtual bool wait() = 0;
    // The stream ended; the socket is closed already. Runs once.
    virtual void on_end(End why) = 0;

    void resume();
    void end(End why);
    Strand executor() { return socket_.get_executor(); }

private:
    void pump();
    void write_rest(std::size_t written, bool then_end);
    void watch_client();
    void on_readable(const boost::system::error_code& ec);
    void answer_close();

    using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Strand>;
    using Timer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                    boost::asio::wait_traits<std::chrono::steady_clock>, Strand>;

    Socket socket_;
    StreamLease lease_;
    std::chrono::steady_clock::duration send_timeout_;
    std::unique_ptr<Timer> timer_;  // made when a write first has to wait
    FrameBatch batch_;
    ClientFrames client_;
    bool writing_ = false;  // an asynchronous write is in flight
    bool ended_ = false;
};

}  // namespace http
