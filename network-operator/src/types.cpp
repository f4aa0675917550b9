/*
 * Maps the ErgoNetwork resource and its nested records to and from JSON. Each record has one
 * description listing its members, and that list is run with a writer or a reader as io, so both
 * directions share the same names. Two readers exist, one for nlohmann values and one for simdjson
 * documents, and they need to accept the same input and report errors in the same words. The macro
 * near the end gives each record its public conversion functions.
 */
#include "network_operator/types.hpp"

#include <limits>
#include <string>

#include "kube/core/json_dom.hpp"
#include "kube/core/json_io.hpp"
#include "network_operator/constants.hpp"

namespace network_operator {
namespace {

// The cluster layer's writer and reader, with the three kinds of member this resource adds:
// a member with a schema default (written always, read as the default when absent), a resource
// quantity (a number is taken as its text), and a checked unsigned 32-bit integer.
struct Writer : kube::json_io::Writer {
    using kube::json_io::Writer::operator();

    // Writing treats such a member like an ordinary one; the separate name exists so that one
    // description works for readers too, where absence has a different meaning.
    template <typename T>
    void defaulted(const char* key, const T& v) {
        (*this)(key, v);
    }
    void quantity(const char* key, const std::optional<std::string>& v) { (*this)(key, v); }
};

// The messages of the two readers below.
std::string not_an_integer(std::string_view key, const char* type) {
    return std::string("member '").append(key).append("' must be an integer, got ").append(type);
}
// Used for numbers that are out of range, negative or fractional; values that are not numbers get
// the message above.
std::string not_a_u32(std::string_view key, const std::string& value) {
    return std::string("member '").append(key).append("' must be an integer from 0 to 4294967295, got ") + value;
}
std::string not_a_quantity(std::string_view key, const char* type) {
    return std::string("member '").append(key).append("' must be a quantity (a string or a number), got ").append(type);
}

struct Reader : kube::json_io::Reader {
    using kube::json_io::Reader::operator();

    // Being a non-template overload for exactly this type, it is preferred over the inherited
    // templates, so optional 32-bit members get the range check. An absent member clears the
    // optional instead of leaving an old value.
    void operator()(const char* key, std::optional<std::uint32_t>& v) {
        const nlohmann::json* value = member(key);
        if (value == nullptr) {
            v.reset();
            return;
        }
        v = checked_u32(key, *value);
    }

    template <typename T>
    void defaulted(const char* key, T& v) {
        // Absent: keeps the record's default.
        if (const nlohmann::json* value = member(key)) read(key, *value, v);
    }

    // Accepts both spellings of a quantity: cpu: 2 and cpu: "2" are both stored as the text 2.
    // Whether a string is a valid quantity is not checked here.
    void quantity(const char* key, std::optional<std::string>& v) {
        const nlohmann::json* value = member(key);
        if (value == nullptr) {
            v.reset();
        } else if (value->is_string()) {
            v = value->get<std::string>();
        } else if (value->is_number()) {
            // A number's shortest text that reads back as the same number: 0.5 -> "0.5".
            v = value->dump();
        } else {
            throw kube::json_io::DecodeError("", not_a_quantity(key, value->type_name()));
        }
    }

    // Traced: 512 is returned; 4294967296 passes the first test but fails the limit and reaches
    // the range error, as do -1 and 1.5, which are numbers but not unsigned; "512" is a string and
    // gets the type error.
    std::uint32_t checked_u32(const char* key, const nlohmann::json& value) const {
        if (value.is_number_unsigned()) {
            auto n = value.get<std::uint64_t>();
            if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
        } else if (!value.is_number()) {
            throw kube::json_io::DecodeError("", not_an_integer(key, value.type_name()));
        }
        throw kube::json_io::DecodeError("", not_a_u32(key, value.dump()));
    }
};

// The same reading from documents.
struct DomReader : kube::json_io::DomReader {
    using kube::json_io::DomReader::operator();
    using element = kube::json_io::dom::element;
    using element_type = kube::json_io::dom::element_type;

    void operator()(std::string_view key, std::optional<std::uint32_t>& v) {
        element value;
        if (!member(key, value)) {
            v.reset();
            return;
        }
        v = checked_u32(key, value);
    }

    template <typename T>
    void defaulted(std::string_view key, T& v) {
        // An absent member leaves v as it was, so the default has to be in the record already.
        if (element value; member(key, value)) read(key, value, v);
    }

    void quantity(std::string_view key, std::optional<std::string>& v) {
        element value;
        std::string_view text;
        if (!member(key, value)) {
            // The view obtained here points into the parsed document, so the text is copied into
            // the record, which may outlive it.
            v.reset();
        } else if (value.get_string().get(text) == simdjson::SUCCESS) {
            v = std::string(text);
        } else if (value.is_number()) {
            v = kube::json_io::detail::integer_text(value);
        } else {
            throw kube::json_io::DecodeError("", not_a_quantity(key, kube::json_io::type_name(value)));
        }
    }

    std::uint32_t checked_u32(std::string_view key, element value) const {
        // simdjson reports integers that fit a signed 64-bit value as INT64 and only larger ones
        // as UINT64, so an ordinary 512 arrives as INT64 and both types have to be handled. A
        // fraction is a number of neither type and falls through to the range error.
        if (value.type() == element_type::UINT64 || value.type() == element_type::INT64) {
            // The sign is tested on the signed value, before the conversion below turns -1 into
            // 18446744073709551615.
            const bool negative = value.type() == element_type::INT64 && std::int64_t(value) < 0;
            const std::uint64_t n = value.type() == element_type::UINT64 ? std::uint64_t(value)
                                                                          : static_cast<std::uint64_t>(std::int64_t(value));
            if (!negative && n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
        } else if (!value.is_number()) {
            throw kube::json_io::DecodeError("", not_an_integer(key, kube::json_io::type_name(value)));
        }
        throw kube::json_io::DecodeError("", not_a_u32(key, kube::json_io::detail::integer_text(value)));
    }
};

template <typename R>
void write(nlohmann::json& j, const R& r) {
    // Starting from an empty object makes a record with no members set come out as {} and not as
    // null.
    j = nlohmann::json::object();
    Writer w{{j}};
    describe(w, r);
}

template <typename R>
void read(const nlohmann::json& j, R& r) {
    if (!j.is_object()) throw kube::json_io::DecodeError("", std::string("expected an object, got ") + j.type_name());
    // Resetting first is what makes defaulted() correct: an absent member then holds the record's
    // default, not something left from the caller's object.
    r = R{};
    Reader rd{{j}};
    describe(rd, r);
}

// In these descriptions the plain call is for required and optional members, and defaulted() for
// those that fall back to the record's initial value. Here a listener without tls is accepted, and
// writing it back spells the default out.
KUBE_DESCRIBE(Listener) {
    io("address", r.address);
    io.defaulted("tls", r.tls);
}
KUBE_DESCRIBE(IssuerRef) {
    io("name", r.name);
    io.defaulted("kind", r.kind);
}
KUBE_DESCRIBE(TlsSpec) {
    io("issuerRef", r.issuer_ref);
    io("dnsNames", r.dns_names);
}
KUBE_DESCRIBE(RouteSpec) { io("host", r.host); }
// Both members use quantity() so that a bare number in the manifest is accepted as well as a
// string.
KUBE_DESCRIBE(ResourceList) {
    io.quantity("memory", r.memory);
    io.quantity("cpu", r.cpu);
}
KUBE_DESCRIBE(ResourceRequirements) {
    io("requests", r.requests);
    io("limits", r.limits);
}
KUBE_DESCRIBE(Condition) {
    io("type", r.type_);
    io("status", r.status);
    // Required of every writer by the schema are only type and status.
    io.defaulted("reason", r.reason);
    io.defaulted("message", r.message);
    io.defaulted("lastTransitionTime", r.last_transition_time);
}
KUBE_DESCRIBE(OperCredentials) {
    io("secretName", r.secret_name);
    io("className", r.class_name);
}
KUBE_DESCRIBE(StorageSpec) {
    io("size", r.size);
    io("storageClassName", r.storage_class_name);
}
KUBE_DESCRIBE(OAuth2Spec) {
    io("introspectionUrl", r.introspection_url);
    io("secretRef", r.secret_ref);
    io("autocreate", r.autocreate);
    io("clientId", r.client_id);
}
KUBE_DESCRIBE(CloakingSpec) {
    io("netname", r.netname);
    io("cidrLenIpv4", r.cidr_len_ipv4);
    io("cidrLenIpv6", r.cidr_len_ipv6);
    io("numBits", r.num_bits);
}
KUBE_DESCRIBE(MultilineSpec) {
    io("maxBytes", r.max_bytes);
    io("maxLines", r.max_lines);
}
// Integer limits declared as optional 32-bit members go through the checked overload, so a value
// too large is an error and is never cut down to 32 bits.
KUBE_DESCRIBE(LimitsSpec) {
    io("nicklen", r.nicklen);
    io("identlen", r.identlen);
    io("realnamelen", r.realnamelen);
    io("channellen", r.channellen);
    io("awaylen", r.awaylen);
    io("kicklen", r.kicklen);
    io("topiclen", r.topiclen);
    io("monitorEntries", r.monitor_entries);
    io("whowasEntries", r.whowas_entries);
    io("chanListModes", r.chan_list_modes);
    io("registrationMessages", r.registration_messages);
    io("multiline", r.multiline);
}
KUBE_DESCRIBE(VhostSpec) {
    io("enabled", r.enabled);
    io("maxLength", r.max_length);
    io("validRegexp", r.valid_regexp);
}
// Nested records are converted through their own descriptions, so an error in one of them fails
// the reading of the whole spec.
KUBE_DESCRIBE(ErgoNetworkSpec) {
    io("hostname", r.hostname);
    io("networkName", r.network_name);
    io("operCredentials", r.oper_credentials);
    io("listeners", r.listeners);
    io("tls", r.tls);
    io("route", r.route);
    io("resources", r.resources);
    io("storage", r.storage);
    io("oauth2", r.oauth2);
    io("cloaking", r.cloaking);
    io("maxSendq", r.max_sendq);
    io("limits", r.limits);
    io("vhosts", r.vhosts);
}
// Conditions are defaulted, so a status without them reads as the record's initial list, while the
// generation may be absent.
KUBE_DESCRIBE(ErgoNetworkStatus) {
    io.defaulted("conditions", r.conditions);
    io("observedGeneration", r.observed_generation);
}
KUBE_DESCRIBE(ErgoNetwork) {
    io.constant("apiVersion", API_VERSION);
    io.constant("kind", KIND);
    io("metadata", r.metadata);
    io("spec", r.spec);
    io("status", r.status);
}


// The description emits only the members, so the braces are added here. The text is appended,
// which lets a caller place it inside a larger document.
template <typename R>
void write_text(std::string& out, const R& r) {
    out += '{';
    kube::json_io::TextWriter w{out};
    describe(w, r);
    out += '}';
}

}  // namespace

// One shared instance, created on first use and valid until the program exits.
const kube::Resource& ErgoNetwork::resource() {
    static const kube::Resource r{std::string(API_GROUP), std::string(VERSION), std::string(KIND),
                                  std::string(PLURAL), true};
    return r;
}

// Expands to three functions per record: to and from nlohmann JSON through the helpers above, and
// reading from a simdjson value. Naming DomReader matters, because the cluster layer's own reader
// lacks the checks and defaults added here.
#define DEFINE_JSON(Type)                                                        \
    void to_json(nlohmann::json& j, const Type& v) { write(j, v); }             \
    void from_json(const nlohmann::json& j, Type& v) { read(j, v); }            \
    void read_json(const kube::JsonValue& v, Type& out) { kube::json_io::read_dom<DomReader>(v, out); }

// A record described above also needs its line here; a description alone has internal linkage and
// gives other files nothing to call.
DEFINE_JSON(Listener)
DEFINE_JSON(IssuerRef)
DEFINE_JSON(TlsSpec)
DEFINE_JSON(RouteSpec)
DEFINE_JSON(ResourceList)
DEFINE_JSON(ResourceRequirements)
DEFINE_JSON(Condition)
DEFINE_JSON(OperCredentials)
DEFINE_JSON(StorageSpec)
DEFINE_JSON(OAuth2Spec)
DEFINE_JSON(CloakingSpec)
DEFINE_JSON(MultilineSpec)
DEFINE_JSON(LimitsSpec)
DEFINE_JSON(VhostSpec)
DEFINE_JSON(ErgoNetworkSpec)
DEFINE_JSON(ErgoNetworkStatus)
DEFINE_JSON(ErgoNetwork)

#undef DEFINE_JSON

void write_json(std::string& out, const Condition& v) { write_text(out, v); }
// status_patch relies on this one to append the status straight into its document.
void write_json(std::string& out, const ErgoNetworkStatus& v) { write_text(out, v); }

}  // namespace network_operator
