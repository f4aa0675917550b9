#pragma once
// Plain HTTP to the local API server for the tests' own set-up and checks (objects written and
// read around the operator, the request log, fault injection), kept apart from the client the
// operator itself uses.

#include <string>

#include <nlohmann/json.hpp>

namespace network_operator::testing {

struct Reply {
    int status = 0;
    nlohmann::json body;  // null when the body is not JSON
};

class LocalApi {
public:
    explicit LocalApi(std::string address) : address_(std::move(address)) {}

    Reply request(const std::string& method, const std::string& target, const nlohmann::json& body = nullptr,
                  const std::string& content_type = "application/json") const;

    Reply get(const std::string& target) const { return request("GET", target); }
    // POST to a collection; fails the test on anything but 201.
    nlohmann::json create(const std::string& collection, const nlohmann::json& object) const;

    // The request log since the last clear, each entry {method, path, query, contentType, body, status}
    // (the /_local hooks themselves are not in it).
    nlohmann::json requests() const;
    void clear_requests() const;
    // Fails the next `count` requests (negative: all) of `method` to paths matching `path` (a glob).
    void fail(const std::string& method, const std::string& path, int status, long count = -1,
              const std::string& message = "injected fault") const;
    void clear_faults() const;

private:
    std::string address_;
};

}  // namespace network_operator::testing
