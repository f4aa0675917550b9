#pragma once
// A small blocking HTTP/1.1 client over POSIX sockets for tests of the server front: plain
// requests (Connection: close, read to the end) and watch streams read line by line with a
// deadline.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kube_local::test {

struct ProbeResponse {
    int status = 0;  // 0: no answer (connection failed or closed early)
    std::string status_line;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

ProbeResponse http_call(int port, const std::string& method, const std::string& target, const std::string& body = "",
                        const std::string& content_type = "application/json");

// `requests` sent as they stand on one connection, read until the server closes it (or sends
// nothing for 10 s): the answers in order, each with its status line in `status_line` and its body cut at
// its Content-Length.
std::vector<ProbeResponse> http_exchange(int port, const std::string& requests);

class WatchStream {
public:
    WatchStream(int port, const std::string& target);
    ~WatchStream();
    WatchStream(const WatchStream&) = delete;
    WatchStream& operator=(const WatchStream&) = delete;

    int status() const { return status_; }
    // The next event, or absent when the deadline passes or the stream ends.
    std::optional<nlohmann::json> next(std::chrono::milliseconds deadline = std::chrono::seconds(20));
    // After next() returned absent: whether the server ended the stream properly (last chunk)
    // or the connection was cut.
    bool ended_cleanly() const { return clean_end_; }
    bool closed() const { return closed_; }

private:
    bool fill(std::chrono::steady_clock::time_point until);
    int fd_ = -1;
    int status_ = 0;
    std::string raw_;      // bytes not yet decoded from chunks
    std::string decoded_;  // chunk payload not yet split into lines
    bool closed_ = false;
    bool clean_end_ = false;
};

}  // namespace kube_local::test
