#pragma once
// JSON Merge Patch (RFC 7386) and JSON Patch (RFC 6902) on plain JSON documents.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace kube_local {

// `null` members delete, objects merge recursively, everything else (arrays included) replaces.
nlohmann::json merge_patch(nlohmann::json target, const nlohmann::json& patch);

struct JsonPatchError {
    enum class Kind {
        malformed,  // not an array of operations, unknown op, bad pointer: 400
        failed,     // an operation could not be applied or a `test` did not hold: 422
        too_many,   // more than 10000 operations: 413
    };
    Kind kind;
    std::string message;
};

// Applies every operation or none.
std::expected<nlohmann::json, JsonPatchError> json_patch(nlohmann::json document, const nlohmann::json& operations);

}  // namespace kube_local
