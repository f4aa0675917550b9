#pragma once
// Object metadata shared by every kind (apimachinery's ObjectMeta and ListMeta).
//
// Every optional member is a std::optional (or a Boxed one), containers included: an absent list
// and an empty list differ on the wire (server-side apply takes `[]` as "own an empty list", and
// the finalizer patches test the list exactly as the server holds it).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube/core/boxed.hpp"
#include "kube/core/json_io.hpp"

namespace kube {

using StringMap = std::map<std::string, std::string>;

struct OwnerReference {
    std::string api_version{};
    std::string kind{};
    std::string name{};
    std::string uid{};
    std::optional<bool> controller{};
    std::optional<bool> block_owner_deletion{};

    bool operator==(const OwnerReference&) const = default;
};

struct ObjectMeta {
    // An operator's cache holds one of these per object: the members that most objects lack
    // are Boxed (a pointer when absent), which halves the record.
    std::optional<std::string> name{};
    Boxed<std::string> generate_name{};
    std::optional<std::string> namespace_{};  // JSON "namespace"
    std::optional<std::string> uid{};
    std::optional<std::string> resource_version{};
    std::optional<std::int64_t> generation{};
    std::optional<std::string> creation_timestamp{};  // RFC 3339, seconds, UTC
    Boxed<std::string> deletion_timestamp{};
    Boxed<std::int64_t> deletion_grace_period_seconds{};
    Boxed<StringMap> labels{};
    Boxed<StringMap> annotations{};
    std::optional<std::vector<std::string>> finalizers{};
    Boxed<std::vector<OwnerReference>> owner_references{};
    // Kept as the server sent it; never send it back in an apply body.
    Boxed<nlohmann::json> managed_fields{};

    bool operator==(const ObjectMeta&) const = default;
};

struct ListMeta {
    std::optional<std::string> resource_version{};
    std::optional<std::string> continue_token{};  // JSON "continue"
    std::optional<std::int64_t> remaining_item_count{};

    bool operator==(const ListMeta&) const = default;
};

KUBE_JSON_DECLARE(OwnerReference);
KUBE_JSON_DECLARE(ObjectMeta);
KUBE_JSON_DECLARE(ListMeta);

// True when the object carries the deletion mark.
inline bool is_being_deleted(const ObjectMeta& m) { return m.deletion_timestamp.has_value(); }

// True when `name` is in the finalizer list.
bool has_finalizer(const ObjectMeta& m, const std::string& name);

}  // namespace kube
