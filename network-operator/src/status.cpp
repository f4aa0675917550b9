#include "network_operator/status.hpp"

#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "network_operator/constants.hpp"

namespace network_operator {

std::string now_rfc3339() {
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", now);
}

nlohmann::json status_patch(const ErgoNetwork& network, bool ready, const std::string& message,
                            const std::string& now) {
    ErgoNetworkStatus status;
    status.conditions.push_back(Condition{
        .type_ = std::string(CONDITION_READY),
        .status = std::string(ready ? STATUS_TRUE : STATUS_FALSE),
        .reason = std::string(ready ? REASON_RECONCILED : REASON_ERROR),
        .message = message,
        .last_transition_time = now,
    });
    status.observed_generation = network.metadata.generation;
    nlohmann::json doc = nlohmann::json::object();
    doc["apiVersion"] = API_VERSION;
    doc["kind"] = KIND;
    doc["status"] = status;
    return doc;
}

}  // namespace network_operator
