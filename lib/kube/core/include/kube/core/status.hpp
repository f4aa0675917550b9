#pragma once
// The API's own error object (meta/v1 Status), sent with every failed request and inside
// ERROR watch events.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kube/core/json_io.hpp"
#include "kube/core/meta.hpp"

namespace kube {

struct StatusCause {
    std::optional<std::string> reason{};  // "FieldValueInvalid", "FieldManagerConflict", ...
    std::optional<std::string> message{};
    std::optional<std::string> field{};
    bool operator==(const StatusCause&) const = default;
};

struct StatusDetails {
    std::optional<std::string> name{};
    std::optional<std::string> group{};
    std::optional<std::string> kind{};  // the plural for NotFound/AlreadyExists/Conflict
    std::optional<std::string> uid{};
    std::optional<std::vector<StatusCause>> causes{};
    std::optional<std::int32_t> retry_after_seconds{};
    bool operator==(const StatusDetails&) const = default;
};

struct Status {
    std::optional<std::string> status{};  // "Success" | "Failure"
    std::optional<std::string> message{};
    std::optional<std::string> reason{};  // "NotFound", "AlreadyExists", "Conflict", "Expired", ...
    std::optional<StatusDetails> details{};
    std::optional<std::int32_t> code{};  // the HTTP status repeated

    bool operator==(const Status&) const = default;
};

KUBE_JSON_DECLARE(StatusCause);
KUBE_JSON_DECLARE(StatusDetails);
KUBE_JSON_DECLARE(Status);

}  // namespace kube
