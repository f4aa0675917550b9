/*
 * Reads a Kubernetes object from its protobuf envelope and builds the matching JSON object.
 * object_from_protobuf checks the magic, takes the type and the raw object bytes from the
 * envelope, and hands the bytes to the reader for that type. Nested messages go through
 * each_field, which draws fields from a Reader and passes each to a callback that stores it by
 * number. A field the callback does not know is an error if it holds anything, so client data is
 * not dropped unnoticed. append_protobuf_field goes the other way and writes single fields.
 */
#include "kube_local/protobuf.hpp"

#include <cstdint>
#include <functional>

#include "kube_local/store.hpp"

namespace kube_local {

using nlohmann::json;

namespace {

// One field of a message: its number and either a varint or the bytes of a length-delimited
// value (strings, bytes, nested messages, map entries).
struct Field {
    std::uint32_t number = 0;
    bool delimited = false;
    std::uint64_t varint = 0;
    // A view into the message being read, not a copy, so the input must outlive the field.
    std::string_view bytes;

    // Empty bytes and a zero varint say no more than an absent field, which lets each_field pass
    // over unknown fields that carry them.
    bool is_default() const { return delimited ? bytes.empty() : varint == 0; }
};

// A forward-only cursor over the bytes of one message. An error may leave it in the middle of a
// field, so reading has to stop there, as each_field does.
class Reader {
public:
    explicit Reader(std::string_view bytes) : s_(bytes) {}

    bool done() const { return i_ >= s_.size(); }

    std::expected<Field, std::string> next() {
        auto key = varint();
        if (!key) return std::unexpected("a field key is cut short");
        Field f;
        // The key holds the field number above three bits of wire type: 0x0a is field 1 with type
        // 2. The range is tested on the 64-bit value, before the cast below could cut a large
        // number down to a valid looking one.
        if ((*key >> 3) == 0 || (*key >> 3) > 0x1fffffff) return std::unexpected("a field number is out of range");
        f.number = static_cast<std::uint32_t>(*key >> 3);
        switch (*key & 7) {
        case 0: {
            auto v = varint();
            if (!v) return std::unexpected("a varint is cut short");
            f.varint = *v;
            return f;
        }
        case 2: {
            auto n = varint();
            // Compares with the bytes that are left instead of adding the length to i_, because a
            // huge length could wrap that sum around.
            if (!n || *n > s_.size() - i_) return std::unexpected("a length runs past the end");
            f.delimited = true;
            f.bytes = s_.substr(i_, static_cast<std::size_t>(*n));
            i_ += static_cast<std::size_t>(*n);
            return f;
        }
        default:
            // Fixed-width and group values: no field read here has one.
            return std::unexpected("wire type " + std::to_string(*key & 7) + " of field " +
                                   std::to_string(f.number) + " is not read here");
        }
    }

private:
    std::optional<std::uint64_t> varint() {
        std::uint64_t v = 0;
        // Each byte carries seven bits, lowest group first, and its high bit says that more
        // follow: 0xAC 0x02 is 44 + (2 << 7) = 300. The shift limit allows ten bytes, so a longer
        // run fails just as input that ends too early does.
        for (int shift = 0; shift < 64 && i_ < s_.size(); shift += 7) {
            const auto b = static_cast<unsigned char>(s_[i_++]);
            v |= std::uint64_t(b & 0x7f) << shift;
            if ((b & 0x80) == 0) return v;
        }
        return std::nullopt;
    }

    std::string_view s_;
    // Never passes the size of s_, which keeps the subtraction in next() from wrapping.
    std::size_t i_ = 0;
};

using Result = std::expected<void, std::string>;

// Reads every field of a message; `on` takes those it knows (returning false for the others),
// and an unknown field that holds anything is an error naming the message.
Result each_field(std::string_view bytes, std::string_view message,
                  const std::function<std::expected<bool, std::string>(const Field&)>& on) {
    Reader r(bytes);
    while (!r.done()) {
        // Fields are handled in the order they arrive, so for a plain value that occurs twice the
        // later one is stored over the earlier.
        auto f = r.next();
        if (!f) return std::unexpected(std::string(message) + ": " + f.error());
        auto known = on(*f);
        // The callback's own errors already name the field, so they go on without the message name
        // in front.
        if (!known) return std::unexpected(known.error());
        if (!*known && !f->is_default())
            return std::unexpected(std::string(message) + " field " + std::to_string(f->number) +
                                   " is not read by this server");
    }
    return {};
}

Result need_bytes(const Field& f, std::string_view what) {
    // Needed before f.bytes is used: a varint field leaves it empty and would otherwise pass for
    // an empty string or message.
    if (!f.delimited) return std::unexpected(std::string(what) + " is not a length-delimited value");
    return {};
}

// Whether `s` is UTF-8: a JSON text cannot carry anything else, and the object is written as one.
bool is_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length of the sequence. A continuation byte in this place, or
        // 0xF8 and above, gives 0 and is refused.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // The length test keeps the loop below from reading past the end when a sequence is cut
        // off.
        if (n == 0 || i + n > s.size()) return false;
        // Keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or four
        // bytes. For C3 A9 that leaves 3, and the next byte makes it 3 << 6 | 0x29 = 0xE9.
        std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b >> 6) != 0x2) return false;
            cp = cp << 6 | (b & 0x3F);
        }
        // Overlong forms, surrogates and code points past Unicode's last are not UTF-8.
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

// A string field's text.
std::expected<std::string, std::string> text_of(const Field& f, std::string_view what) {
    if (auto ok = need_bytes(f, what); !ok) return std::unexpected(ok.error());
    if (!is_utf8(f.bytes)) return std::unexpected(std::string(what) + " holds text that is not UTF-8");
    return std::string(f.bytes);
}

// A map<string, string> or map<string, bytes> entry into `into`; bytes go in as base64.
Result map_entry(const Field& f, json& into, std::string_view what, bool bytes_value) {
    if (auto ok = need_bytes(f, what); !ok) return ok;
    std::string key;
    std::string value;
    auto read = each_field(f.bytes, what, [&](const Field& e) -> std::expected<bool, std::string> {
        // A map entry is a small message with the key as field 1 and the value as field 2. Either
        // may be absent and then stays empty, so an entry without a value still stores its key
        // with an empty text.
        if (e.number != 1 && e.number != 2) return false;
        // Byte values skip the UTF-8 check that text_of makes, since base64 can carry whatever
        // they hold. Keys are always checked.
        if (e.number == 2 && bytes_value) {
            if (auto ok = need_bytes(e, what); !ok) return std::unexpected(ok.error());
            value = std::string(e.bytes);
            return true;
        }
        auto text = text_of(e, what);
        if (!text) return std::unexpected(text.error());
        (e.number == 1 ? key : value) = std::move(*text);
        return true;
    });
    if (!read) return read;
    // Callers pass a member they have just looked up, which is null before the first entry. A map
    // without entries never gets here and leaves no member behind.
    if (!into.is_object()) into = json::object();
    into[key] = bytes_value ? base64_encode(value) : value;
    return {};
}

Result string_into(const Field& f, json& into, const char* name, std::string_view what) {
    auto text = text_of(f, what);
    if (!text) return std::unexpected(text.error());
    // Empty text leaves the member out, the same as if the field had not been sent.
    if (!text->empty()) into[name] = std::move(*text);
    return {};
}

Result object_meta(std::string_view bytes, json& meta) {
    meta = json::object();
    return each_field(bytes, "ObjectMeta", [&](const Field& f) -> std::expected<bool, std::string> {
        // Starts as success, so a case that returns early on its own errors, such as the one for
        // finalizers, passes the check after the switch.
        Result r;
        switch (f.number) {
        case 1: r = string_into(f, meta, "name", "ObjectMeta.name"); break;
        case 2: r = string_into(f, meta, "generateName", "ObjectMeta.generateName"); break;
        case 3: r = string_into(f, meta, "namespace", "ObjectMeta.namespace"); break;
        case 6: r = string_into(f, meta, "resourceVersion", "ObjectMeta.resourceVersion"); break;
        // Kept by the server whatever a client sends: selfLink, uid, generation, creation time.
        case 4: case 5: case 7: case 8: return true;
        case 11: r = map_entry(f, meta["labels"], "ObjectMeta.labels", false); break;
        case 12: r = map_entry(f, meta["annotations"], "ObjectMeta.annotations", false); break;
        case 14: {
            auto text = text_of(f, "ObjectMeta.finalizers");
            if (!text) return std::unexpected(text.error());
            // push_back turns the null member into an array on first use, and repeated fields keep
            // the order they were sent in.
            meta["finalizers"].push_back(std::move(*text));
            break;
        }
        // Numbers without a case are not ignored: each_field refuses the object if such a field is
        // not empty.
        default: return false;
        }
        if (!r) return std::unexpected(r.error());
        return true;
    });
}

// Field 1 of every object: its metadata.
Result metadata_into(const Field& f, json& obj, std::string_view kind) {
    if (auto ok = need_bytes(f, std::string(kind) + ".metadata"); !ok) return ok;
    return object_meta(f.bytes, obj["metadata"]);
}

Result bool_into(const Field& f, json& into, const char* name, std::string_view what) {
    // The opposite of need_bytes: a length-delimited field leaves varint at 0 and would otherwise
    // be read as false.
    if (f.delimited) return std::unexpected(std::string(what) + " is not a varint");
    // False is left out of the object, and any other number than zero counts as true.
    if (f.varint != 0) into[name] = true;
    return {};
}

Result namespace_body(std::string_view bytes, json& obj) {
    return each_field(bytes, "Namespace", [&](const Field& f) -> std::expected<bool, std::string> {
        Result r;
        switch (f.number) {
        case 1: r = metadata_into(f, obj, "Namespace"); break;
        case 2:
            if (auto ok = need_bytes(f, "Namespace.spec"); !ok) return std::unexpected(ok.error());
            r = each_field(f.bytes, "NamespaceSpec", [&](const Field& s) -> std::expected<bool, std::string> {
                if (s.number != 1) return false;
                auto text = text_of(s, "NamespaceSpec.finalizers");
                if (!text) return std::unexpected(text.error());
                // spec and finalizers come into being with the first finalizer, so an empty spec
                // message adds nothing to the object.
                obj["spec"]["finalizers"].push_back(std::move(*text));
                return true;
            });
            break;
        // The status (its phase) is the server's to set.
        case 3: return true;
        default: return false;
        }
        if (!r) return std::unexpected(r.error());
        return true;
    });
}

Result secret_body(std::string_view bytes, json& obj) {
    return each_field(bytes, "Secret", [&](const Field& f) -> std::expected<bool, std::string> {
        Result r;
        switch (f.number) {
        case 1: r = metadata_into(f, obj, "Secret"); break;
        // Values in data are bytes and become base64, while those in stringData stay plain text
        // and must be UTF-8.
        case 2: r = map_entry(f, obj["data"], "Secret.data", true); break;
        case 3: r = string_into(f, obj, "type", "Secret.type"); break;
        case 4: r = map_entry(f, obj["stringData"], "Secret.stringData", false); break;
        case 5: r = bool_into(f, obj, "immutable", "Secret.immutable"); break;
        default: return false;
        }
        if (!r) return std::unexpected(r.error());
        return true;
    });
}

Result config_map_body(std::string_view bytes, json& obj) {
    return each_field(bytes, "ConfigMap", [&](const Field& f) -> std::expected<bool, std::string> {
        Result r;
        switch (f.number) {
        case 1: r = metadata_into(f, obj, "ConfigMap"); break;
        // The other way round from a Secret: data holds text, and binaryData holds the bytes that
        // become base64.
        case 2: r = map_entry(f, obj["data"], "ConfigMap.data", false); break;
        case 3: r = map_entry(f, obj["binaryData"], "ConfigMap.binaryData", true); break;
        case 4: r = bool_into(f, obj, "immutable", "ConfigMap.immutable"); break;
        default: return false;
        }
        if (!r) return std::unexpected(r.error());
        return true;
    });
}

}  // namespace

// Appends one length-delimited field to out. For a nested message the inner bytes are built first
// and passed in here, since their length is written ahead of them.
void append_protobuf_field(std::string& out, unsigned number, std::string_view bytes) {
    // The key is written as a single byte, so number must be between 1 and 15. 15 gives 0x7A,
    // while 16 would give 0x82, whose high bit tells a reader that the key goes on.
    out += static_cast<char>(number << 3 | 2);
    // The length goes out as a varint, lowest seven bits first: 300 becomes 0xAC 0x02. The loop
    // has no condition of its own, so a length of 0 still writes its one zero byte.
    for (std::size_t n = bytes.size();; n >>= 7) {
        if (n < 0x80) {
            out += static_cast<char>(n);
            break;
        }
        out += static_cast<char>((n & 0x7f) | 0x80);
    }
    out += bytes;
}

std::expected<json, std::string> object_from_protobuf(std::string_view body) {
    // The explicit length keeps the closing NUL in the view, which would otherwise end before it.
    constexpr std::string_view MAGIC("k8s\0", 4);
    if (!body.starts_with(MAGIC)) return std::unexpected("the body does not start with the protobuf envelope's magic");
    std::string api_version;
    std::string kind;
    std::string_view raw;
    bool has_raw = false;
    auto envelope = each_field(body.substr(MAGIC.size()), "Unknown", [&](const Field& f) -> std::expected<bool, std::string> {
        switch (f.number) {
        case 1: {
            if (auto ok = need_bytes(f, "Unknown.typeMeta"); !ok) return std::unexpected(ok.error());
            auto meta = each_field(f.bytes, "TypeMeta", [&](const Field& t) -> std::expected<bool, std::string> {
                if (t.number != 1 && t.number != 2) return false;
                auto text = text_of(t, "TypeMeta");
                if (!text) return std::unexpected(text.error());
                (t.number == 1 ? api_version : kind) = std::move(*text);
                return true;
            });
            if (!meta) return std::unexpected(meta.error());
            return true;
        }
        case 2:
            if (auto ok = need_bytes(f, "Unknown.raw"); !ok) return std::unexpected(ok.error());
            // Only noted here and decoded after the envelope, because the type decides how to read
            // it and the fields may come in either order. The view points into body.
            raw = f.bytes;
            has_raw = true;
            return true;
        // contentEncoding and contentType: empty for a plain object, anything else unknown.
        default: return false;
        }
    });
    if (!envelope) return std::unexpected(envelope.error());
    // A flag is needed because empty raw bytes are a valid message with no fields set, unlike an
    // envelope without the field.
    if (!has_raw) return std::unexpected("the envelope holds no object");
    // metadata is there from the start, so an object that was sent without any still has an empty
    // one.
    json obj = {{"apiVersion", api_version}, {"kind", kind}, {"metadata", json::object()}};
    Result read;
    // Both parts of the type have to match, since field numbers have a meaning only within one
    // message type.
    if (api_version == "v1" && kind == "Namespace")
        read = namespace_body(raw, obj);
    else if (api_version == "v1" && kind == "Secret")
        read = secret_body(raw, obj);
    else if (api_version == "v1" && kind == "ConfigMap")
        read = config_map_body(raw, obj);
    else
        return std::unexpected("protobuf bodies are read for v1 Namespace, Secret and ConfigMap only, not " +
                               (api_version.empty() ? kind : api_version + " " + kind));
    if (!read) return std::unexpected(read.error());
    return obj;
}

}  // namespace kube_local
