/*
 * Applies two kinds of change to JSON documents: merge patches and JSON patches. merge_patch walks
 * patch and target together and cannot fail. json_patch runs a list of operations in order, each
 * on the result of the one before, and stops at the first that fails. Its helpers split a pointer
 * into tokens, walk to the container holding the last token, and then read, remove or add there.
 * Both functions work on their own copy of the document, so after an error the caller gets no
 * half-patched result.
 */
#include "kube_local/patch.hpp"

#include <charconv>

namespace kube_local {

using nlohmann::json;

json merge_patch(json target, const json& patch) {
    // A patch that is not an object replaces the target whole. That includes arrays, whose
    // elements are not merged.
    if (!patch.is_object()) return patch;
    // A target that is not an object gives way to an empty one, so the patch is still walked and
    // its nulls dropped. Patching {"a":1,"b":2} with {"a":null,"b":{"c":3,"d":null}} gives
    // {"b":{"c":3}}.
    if (!target.is_object()) target = json::object();
    for (const auto& [key, value] : patch.items()) {
        // Null means delete, and erasing an absent key does nothing. A merge patch therefore
        // cannot set an object member to null.
        if (value.is_null())
            target.erase(key);
        else
            target[key] = merge_patch(target.contains(key) ? std::move(target[key]) : json(nullptr), value);
    }
    return target;
}

namespace {

using Kind = JsonPatchError::Kind;

std::unexpected<JsonPatchError> fail(Kind kind, std::string message) {
    return std::unexpected(JsonPatchError{kind, std::move(message)});
}

// RFC 6901 pointer split into unescaped tokens.
std::expected<std::vector<std::string>, JsonPatchError> tokens_of(const std::string& pointer) {
    std::vector<std::string> out;
    // The empty pointer names the whole document and gives no tokens. "/" is different: it gives
    // one empty token, the member whose key is "".
    if (pointer.empty()) return out;
    if (pointer[0] != '/') return fail(Kind::malformed, "invalid JSON pointer \"" + pointer + "\"");
    std::size_t pos = 1;
    while (true) {
        auto next = pointer.find('/', pos);
        std::string raw = pointer.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        std::string token;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '~') {
                token += raw[i];
                continue;
            }
            // Each escape is decoded once, from left to right, so "~01" becomes "~1" and is not
            // decoded again to "/". A '~' followed by anything else, or by nothing, is malformed.
            // Splitting on '/' comes first, so "/a~1b/c" gives "a/b" and "c".
            if (i + 1 < raw.size() && raw[i + 1] == '0')
                token += '~';
            else if (i + 1 < raw.size() && raw[i + 1] == '1')
                token += '/';
            else
                return fail(Kind::malformed, "invalid JSON pointer \"" + pointer + "\"");
            ++i;
        }
        out.push_back(std::move(token));
        if (next == std::string::npos) break;
        pos = next + 1;
    }
    return out;
}

// Turns a token into an array position, or nothing if it is not a usable one. With allow_end the
// place just past the last element counts too, written as "-" or as the size itself. For a size of
// 3, "3" is accepted with allow_end and refused without it.
std::optional<std::size_t> index_of(const std::string& token, std::size_t size, bool allow_end) {
    if (allow_end && token == "-") return size;
    // Leading zeros are refused, so "0" is an index and "01" is not.
    if (token.empty() || (token.size() > 1 && token[0] == '0')) return std::nullopt;
    std::size_t v = 0;
    auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
    // The whole token has to be digits, so "1x" fails because parsing stops before its end. A
    // number too large for size_t fails through ec.
    if (ec != std::errc{} || p != token.data() + token.size()) return std::nullopt;
    if (v > size || (!allow_end && v == size)) return std::nullopt;
    return v;
}

// The container that holds the last token, or an error naming the path.
std::expected<json*, JsonPatchError> parent_of(json& doc, const std::vector<std::string>& tokens,
                                               const std::string& path) {
    json* cur = &doc;
    // Stops one token short, because the last one may name something that does not exist yet. The
    // result points into doc and holds only until doc is changed.
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        const auto& t = tokens[i];
        if (cur->is_object()) {
            auto it = cur->find(t);
            if (it == cur->end()) return fail(Kind::failed, "doc is missing path: \"" + path + "\"");
            cur = &*it;
        } else if (cur->is_array()) {
            // Intermediate steps need an element that exists, so "-" and the size are not accepted
            // here.
            auto idx = index_of(t, cur->size(), false);
            if (!idx) return fail(Kind::failed, "doc is missing path: \"" + path + "\"");
            cur = &(*cur)[*idx];
        } else {
            return fail(Kind::failed, "doc is missing path: \"" + path + "\"");
        }
    }
    return cur;
}

std::expected<json, JsonPatchError> get_at(json& doc, const std::string& path) {
    auto tokens = tokens_of(path);
    if (!tokens) return std::unexpected(tokens.error());
    // Returns a copy, as the other returns do, so the value stays usable after the document is
    // changed. A move relies on this.
    if (tokens->empty()) return doc;
    auto parent = parent_of(doc, *tokens, path);
    if (!parent) return std::unexpected(parent.error());
    json& p = **parent;
    const auto& last = tokens->back();
    // contains() is asked first because operator[] on a mutable object would insert a null for a
    // missing key, and a read would then change the document.
    if (p.is_object() && p.contains(last)) return p[last];
    if (p.is_array())
        if (auto idx = index_of(last, p.size(), false)) return p[*idx];
    return fail(Kind::failed, "doc is missing path: \"" + path + "\"");
}

std::expected<void, JsonPatchError> remove_at(json& doc, const std::string& path) {
    auto tokens = tokens_of(path);
    if (!tokens) return std::unexpected(tokens.error());
    // The document itself has no parent to erase it from.
    if (tokens->empty()) return fail(Kind::failed, "cannot remove the whole document");
    auto parent = parent_of(doc, *tokens, path);
    if (!parent) return std::unexpected(parent.error());
    json& p = **parent;
    const auto& last = tokens->back();
    if (p.is_object() && p.contains(last)) {
        p.erase(last);
        return {};
    }
    if (p.is_array())
        if (auto idx = index_of(last, p.size(), false)) {
            // Later elements move down by one, which shifts the indexes that following operations
            // see.
            p.erase(p.begin() + static_cast<std::ptrdiff_t>(*idx));
            return {};
        }
    return fail(Kind::failed, "unable to remove nonexistent key: " + last + ": missing value");
}

// Serves both add and replace. Replace needs an existing member or element and overwrites it. Add
// sets an object member whether or not it exists, and inserts into an array.
std::expected<void, JsonPatchError> add_at(json& doc, const std::string& path, json value, bool replace) {
    auto tokens = tokens_of(path);
    if (!tokens) return std::unexpected(tokens.error());
    if (tokens->empty()) {
        doc = std::move(value);
        return {};
    }
    auto parent = parent_of(doc, *tokens, path);
    if (!parent) return std::unexpected(parent.error());
    json& p = **parent;
    const auto& last = tokens->back();
    if (p.is_object()) {
        if (replace && !p.contains(last))
            return fail(Kind::failed, "replace operation does not apply: doc is missing key: " + path);
        p[last] = std::move(value);
        return {};
    }
    if (p.is_array()) {
        // Adding 15 at index 1 of [10,20] gives [10,15,20], and index 2 or "-" appends. Replace
        // passes allow_end as false, since there is no element past the end to overwrite.
        auto idx = index_of(last, p.size(), !replace);
        if (!idx) return fail(Kind::failed, "unable to access invalid index: " + last);
        if (replace)
            p[*idx] = std::move(value);
        else
            p.insert(p.begin() + static_cast<std::ptrdiff_t>(*idx), std::move(value));
        return {};
    }
    return fail(Kind::failed, "doc is missing path: \"" + path + "\"");
}

}  // namespace

// What copies may add to a document in one patch, in bytes of JSON text, as the API server's
// default (--json-patch-max-copy-bytes): a patch that copies a member into itself again and
// again doubles the document each time.
constexpr std::size_t COPY_LIMIT = 3 * 1024 * 1024;

std::expected<json, JsonPatchError> json_patch(json document, const json& operations) {
    if (!operations.is_array()) return fail(Kind::malformed, "a JSON patch must be an array of operations");
    // Counts over the whole patch rather than for each copy, so many small copies reach the limit
    // as well.
    std::size_t copied = 0;
    if (operations.size() > 10000)
        return fail(Kind::too_many, "The allowed maximum operations in a JSON patch is 10000, got " +
                                        std::to_string(operations.size()));
    for (const auto& op : operations) {
        // Each contains() comes before the lookup because op is const, and operator[] on a const
        // object is undefined for a missing key.
        if (!op.is_object() || !op.contains("op") || !op["op"].is_string() || !op.contains("path") ||
            !op["path"].is_string())
            return fail(Kind::malformed, "every operation needs string members \"op\" and \"path\"");
        std::string name = op["op"].get<std::string>();
        std::string path = op["path"].get<std::string>();
        auto need_value = [&]() -> std::expected<json, JsonPatchError> {
            if (!op.contains("value")) return fail(Kind::malformed, "operation \"" + name + "\" needs a value");
            return op["value"];
        };
        auto need_from = [&]() -> std::expected<std::string, JsonPatchError> {
            if (!op.contains("from") || !op["from"].is_string())
                return fail(Kind::malformed, "operation \"" + name + "\" needs \"from\"");
            return op["from"].get<std::string>();
        };
        // Starts out as success, which is how a passed test, which never assigns it, gets through
        // the check at the end of the loop.
        std::expected<void, JsonPatchError> done;
        if (name == "add" || name == "replace") {
            auto v = need_value();
            if (!v) return std::unexpected(v.error());
            done = add_at(document, path, std::move(*v), name == "replace");
        } else if (name == "remove") {
            done = remove_at(document, path);
        } else if (name == "test") {
            auto v = need_value();
            if (!v) return std::unexpected(v.error());
            auto current = get_at(document, path);
            // A missing path compares as null, so `test ... null` checks absence.
            json have = current ? *current : json(nullptr);
            if (!current && !v->is_null()) return std::unexpected(current.error());
            if (have != *v) return fail(Kind::failed, "testing value " + path + " failed");
        } else if (name == "move" || name == "copy") {
            auto from = need_from();
            if (!from) return std::unexpected(from.error());
            // The added slash keeps siblings apart: moving "/a" to "/a/b" is refused, while "/a"
            // to "/ab" is not.
            if (name == "move" && path.starts_with(*from + "/"))
                return fail(Kind::failed, "cannot move \"" + *from + "\" into its own child \"" + path + "\"");
            auto value = get_at(document, *from);
            if (!value) return std::unexpected(value.error());
            if (name == "move") {
                // Removal comes before the add, so path is resolved against the shortened array.
                // Moving "/0" to "/2" in [1,2,3] first leaves [2,3] and then gives [2,3,1].
                if (auto r = remove_at(document, *from); !r) return std::unexpected(r.error());
            } else if ((copied += value->dump().size()) > COPY_LIMIT) {
                // The size is the value's compact JSON text, added to copied before the
                // comparison, so the copy that crosses the limit is not made.
                return fail(Kind::failed, "Unable to complete the copy, the accumulated size increase of copy is " +
                                              std::to_string(copied) + ", exceeding the limit " +
                                              std::to_string(COPY_LIMIT));
            }
            // Move and copy follow the rules of add: an existing object member is overwritten, and
            // in an array the value is inserted.
            done = add_at(document, path, std::move(*value), false);
        } else {
            return fail(Kind::malformed, "unexpected kind of operation \"" + name + "\"");
        }
        if (!done) return std::unexpected(done.error());
    }
    return document;
}

}  // namespace kube_local
