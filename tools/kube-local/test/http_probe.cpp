/*
 * A small blocking HTTP/1.1 client for tests that talk to a server on the loopback address.
 * http_call sends one request and reads until the server closes, http_exchange sends ready-made
 * request text and splits what comes back into responses, and WatchStream keeps its connection
 * open and hands out one JSON line at a time. They share the helpers that connect, send, parse a
 * head and decode chunks. A failed connection shows as an empty answer or a closed stream, not as
 * an exception.
 */
#include "http_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace kube_local::test {

namespace {

int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the server into an error here, where SIGPIPE would end the test process.
        auto n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string request_text(const std::string& method, const std::string& target, const std::string& body,
                         const std::string& content_type) {
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: probe/1.0\r\nConnection: close\r\n";
    // These methods state a length even without a body, so the server reads "Content-Length: 0"
    // and does not have to guess.
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
        r += "Content-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

// Parses a status line and headers; answers the offset of the body or npos.
std::size_t parse_head(const std::string& raw, int& status, std::map<std::string, std::string>& headers) {
    auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return std::string::npos;
    status = std::atoi(raw.c_str() + raw.find(' ') + 1);
    // The header loop starts after the status line. The last header's line end is at `end` itself,
    // so stepping past it stops the loop.
    std::size_t pos = raw.find("\r\n") + 2;
    while (pos < end) {
        auto eol = raw.find("\r\n", pos);
        auto colon = raw.find(':', pos);
        std::string name = raw.substr(pos, colon - pos);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = raw.substr(colon + 1, eol - colon - 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        headers[name] = value;
        pos = eol + 2;
    }
    return end + 4;
}

// Decodes complete chunks from `raw` into `out`; answers true at the last chunk.
bool dechunk(std::string& raw, std::string& out) {
    // A chunk is its size in hex, a line end, the data and another line end: "5\r\nhello\r\n"
    // needs 1 + 2 + 5 + 2 = 10 bytes. With fewer, `raw` stays as it is until more has been read,
    // so the call can be repeated.
    for (;;) {
        auto eol = raw.find("\r\n");
        if (eol == std::string::npos) return false;
        std::size_t size = std::stoul(raw.substr(0, eol), nullptr, 16);
        if (size == 0) return true;
        if (raw.size() < eol + 2 + size + 2) return false;
        out += raw.substr(eol + 2, size);
        raw.erase(0, eol + 2 + size + 2);
    }
}

// Sends `text` on a new connection and reads until the server closes it, or until it sends
// nothing for `idle_ms`; absent when the connection or the sending failed.
std::optional<std::string> exchange_all(int port, const std::string& text, int idle_ms) {
    int fd = connect_to(port);
    if (fd < 0) return std::nullopt;
    if (!send_all(fd, text)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string raw;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The wait starts anew for each read, so it limits silence and not the whole exchange.
        if (::poll(&p, 1, idle_ms) <= 0) break;
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return raw;
}

}  // namespace

ProbeResponse http_call(int port, const std::string& method, const std::string& target, const std::string& body,
                        const std::string& content_type) {
    ProbeResponse res;
    // The request asks for "Connection: close", so reading normally ends when the server closes,
    // well before the 30 seconds.
    auto raw = exchange_all(port, request_text(method, target, body, content_type), 30000);
    if (!raw) return res;
    auto at = parse_head(*raw, res.status, res.headers);
    if (at == std::string::npos) return ProbeResponse{};
    std::string rest = raw->substr(at);
    if (res.headers["transfer-encoding"] == "chunked")
        dechunk(rest, res.body);
    else
        res.body = rest;
    return res;
}

std::vector<ProbeResponse> http_exchange(int port, const std::string& requests) {
    std::vector<ProbeResponse> out;
    // The text is sent as given and may hold several requests. If the server keeps the connection
    // open, reading ends after 10 seconds of silence.
    auto received = exchange_all(port, requests, 10000);
    if (!received) return out;
    std::string& raw = *received;
    while (!raw.empty()) {
        ProbeResponse res;
        res.status_line = raw.substr(0, raw.find("\r\n"));
        auto at = parse_head(raw, res.status, res.headers);
        if (at == std::string::npos) break;
        // Only the stated length tells where one response ends and the next begins, so the
        // responses must carry a Content-Length.
        const std::size_t length = std::stoul(res.headers["content-length"]);
        res.body = raw.substr(at, length);
        raw.erase(0, std::min(raw.size(), at + length));
        out.push_back(std::move(res));
    }
    return out;
}

WatchStream::WatchStream(int port, const std::string& target) {
    fd_ = connect_to(port);
    if (fd_ < 0 || !send_all(fd_, request_text("GET", target, "", ""))) {
        closed_ = true;
        return;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::map<std::string, std::string> headers;
    while (!closed_) {
        auto at = parse_head(raw_, status_, headers);
        if (at != std::string::npos) {
            // Only the head is removed. Body bytes that came with it stay buffered for next().
            raw_.erase(0, at);
            if (headers["transfer-encoding"] != "chunked") {
                decoded_ = raw_;
                raw_.clear();
            }
            return;
        }
        if (!fill(until)) return;
    }
}

WatchStream::~WatchStream() {
    // A stream marked closed may still hold its descriptor, for instance after a failed send, so
    // the descriptor decides and not the flag.
    if (fd_ >= 0) ::close(fd_);
}

bool WatchStream::fill(std::chrono::steady_clock::time_point until) {
    // `until` is a point in time, so repeated calls share one deadline however little each of them
    // reads.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A timeout leaves closed_ unset, so the caller can try again later with what is buffered.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[65536];
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
        closed_ = true;
        return false;
    }
    raw_.append(buf, static_cast<std::size_t>(n));
    return true;
}

std::optional<nlohmann::json> WatchStream::next(std::chrono::milliseconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        // Chunks need not match lines: decoded bytes gather until a newline arrives, and one chunk
        // may bring several lines for later calls.
        if (!clean_end_ && dechunk(raw_, decoded_)) clean_end_ = true;
        auto eol = decoded_.find('\n');
        if (eol != std::string::npos) {
            auto line = decoded_.substr(0, eol);
            decoded_.erase(0, eol + 1);
            return nlohmann::json::parse(line, nullptr, false);
        }
        // Checked after the buffered lines, so those received before the end are still handed out.
        // An absent answer means either the end of the stream or a passed deadline.
        if (clean_end_ || closed_) return std::nullopt;
        if (!fill(until)) return std::nullopt;
    }
}

}  // namespace kube_local::test
