/*
 * Produces the status document for a network: one Ready condition, true or false with a matching
 * reason, plus the generation it was computed from. The caller supplies the time, normally in the
 * form now_rfc3339 returns, and the result is an apply body holding only the type's identity and
 * its status.
 */
#include "network_operator/status.hpp"

#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "kube/core/json_io.hpp"
#include "network_operator/constants.hpp"

namespace network_operator {

std::string now_rfc3339() {
    // Rounding down to whole seconds matters, because fmt prints fractional digits for a finer
    // clock.
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", now);
}

std::string status_patch(const ErgoNetwork& network, bool ready, const std::string& message, const std::string& now) {
    ErgoNetworkStatus status;
    status.conditions.push_back(Condition{
        .type_ = std::string(CONDITION_READY),
        .status = std::string(ready ? STATUS_TRUE : STATUS_FALSE),
        .reason = std::string(ready ? REASON_RECONCILED : REASON_ERROR),
        .message = message,
        .last_transition_time = now,
    });
    // Lets a reader tell whether the status reflects the current spec: it is outdated while this
    // number is below the object's generation.
    status.observed_generation = network.metadata.generation;
    std::string doc = "{\"apiVersion\":";
    kube::json_io::append_string(doc, API_VERSION);
    doc += ",\"kind\":";
    kube::json_io::append_string(doc, KIND);
    doc += ",\"status\":";
    write_json(doc, status);
    doc += '}';
    return doc;
}

}  // namespace network_operator
