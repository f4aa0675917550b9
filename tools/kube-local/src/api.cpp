/*
 * Turns one HTTP request into calls on the Store and the outcome into an HttpReply, or into a
 * WatchPlan that the caller carries out. The handler first answers the fixed documents (health,
 * version, openapi, discovery), then resolves the path into kind, namespace, name and subresource,
 * gathers the query options into WriteOptions, and branches on the method last. Checks on the path
 * and the options come before the store is asked to write, so a refused request changes nothing.
 * Failures travel as ApiError values and become replies through error_reply, while the objects
 * themselves live in the store.
 */
#include "kube_local/api.hpp"

#include <algorithm>
#include <charconv>

#include "kube/core/json_io.hpp"
#include "kube_local/discovery.hpp"
#include "kube_local/json_tree.hpp"
#include "kube_local/protobuf.hpp"
#include "kube_local/yaml_json.hpp"

namespace kube_local {

using nlohmann::json;

// Null means the parameter was not given; a pointer to an empty string means it was given without
// a value. Callers rely on the difference. The pointer leads into the target's own query map, so
// it is good only as long as the target is.
const std::string* Target::param(std::string_view name) const {
    auto it = query.find(name);
    return it == query.end() ? nullptr : &it->second;
}

// Works in one pass and never fails: a percent sign that does not start a valid escape is kept as
// it stands. "a%2Fb" gives "a/b", and "100%" comes back unchanged because no two characters follow
// the sign.
std::string percent_decode(std::string_view text) {
    // Most paths and query values have nothing to decode. (find_first_of would search the set
    // once for every byte.)
    if (std::none_of(text.begin(), text.end(), [](char c) { return c == '%' || c == '+'; })) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size()) {
            // Both digits have to be used up. For "%41" the value is 65 and 'A' is added; for
            // "%4g" from_chars stops after the 4, p falls short of the end, and the percent sign
            // is copied as text with "4g" following on the next turns.
            unsigned v = 0;
            auto [p, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, v, 16);
            if (ec == std::errc{} && p == text.data() + i + 3) {
                out += static_cast<char>(v);
                // The loop's own step passes the percent sign, and these two pass the digits.
                i += 2;
            } else {
                out += c;
            }
        } else {
            out += c;
        }
    }
    return out;
}

// The text is cut at `?`, `&` and `=` first and decoded piece by piece afterwards, so an encoded
// separator stays part of its value: "labelSelector=app%3Dweb" gives the key labelSelector and the
// value "app=web". Decoding first would split such a value in the wrong place.
Target parse_target(std::string_view target) {
    Target t;
    auto q = target.find('?');
    t.path = percent_decode(target.substr(0, q));
    if (q == std::string_view::npos) return t;
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        auto eq = pair.find('=');
        std::string key = percent_decode(pair.substr(0, eq));
        // Only the first `=` of a pair separates, so later ones belong to the value. A pair
        // without any `=` is kept with an empty value, which lets param tell it from an absent
        // one.
        std::string value = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
        // An empty pair, such as the middle of "a=1&&b=2", has an empty key and is dropped.
        if (!key.empty()) t.query.emplace(std::move(key), std::move(value));
        if (amp == std::string_view::npos) break;
        rest = rest.substr(amp + 1);
    }
    return t;
}

// The error's own code is used for the HTTP status too, so the status line and the `code` member
// of the body agree.
HttpReply error_reply(const ApiError& error) {
    return HttpReply{error.code, "application/json", error.status_text()};
}

namespace {

// What is wrong with a DeleteOptions body, as a server that decodes it into its record finds:
// a member of the wrong type is refused, not read as absent, so that a delete whose
// preconditions could not be read never goes ahead without them.
std::optional<std::string> delete_options_problem(const json& options) {
    // Null is what DELETE starts from when the request has no body, and it is acceptable.
    if (options.is_null()) return std::nullopt;
    if (!options.is_object()) return "it must be an object";
    // An absent member and an explicit null both pass; a check fails only for a member that is
    // there with another type.
    auto of_type = [&](const json& parent, const char* key, auto is_type) {
        auto it = parent.find(key);
        return it == parent.end() || it->is_null() || is_type(*it);
    };
    const auto is_string = [](const json& v) { return v.is_string(); };
    if (!of_type(options, "kind", is_string) || !of_type(options, "apiVersion", is_string))
        return "kind and apiVersion must be strings";
    if (!of_type(options, "gracePeriodSeconds", [](const json& v) { return v.is_number_integer(); }))
        return "gracePeriodSeconds must be an integer";
    if (!of_type(options, "orphanDependents", [](const json& v) { return v.is_boolean(); }))
        return "orphanDependents must be true or false";
    if (!of_type(options, "propagationPolicy", is_string)) return "propagationPolicy must be a string";
    if (!of_type(options, "dryRun", [](const json& v) {
            return v.is_array() && std::all_of(v.begin(), v.end(), [](const json& d) { return d.is_string(); });
        }))
        return "dryRun must be a list of strings";
    if (!of_type(options, "preconditions", [](const json& v) { return v.is_object(); }))
        return "preconditions must be an object";
    // A null `preconditions` has passed the check above and has no members to look at, hence the
    // second test for an object before its own members are checked.
    if (auto pre = options.find("preconditions"); pre != options.end() && pre->is_object() &&
                                                  (!of_type(*pre, "uid", is_string) || !of_type(*pre, "resourceVersion", is_string)))
        return "preconditions.uid and preconditions.resourceVersion must be strings";
    return std::nullopt;
}

HttpReply json_reply(int status, const json& body) {
    return HttpReply{status, "application/json", kube::json_io::tree_text(body)};
}

// Views into the path, which outlives them; compared with literals as views, which knows their
// lengths, where a string measures each literal first.
std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < path.size()) {
        // Slashes are skipped one by one, so leading, trailing and doubled ones give no empty
        // segment: "/api//v1/" yields "api" and "v1". The handler can therefore go by the number
        // of segments alone.
        if (path[pos] == '/') {
            ++pos;
            continue;
        }
        auto next = path.find('/', pos);
        out.emplace_back(path.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
        if (next == std::string_view::npos) break;
        pos = next;
    }
    return out;
}

// A request without an Accept header counts as taking JSON. The search is for a substring, so a
// type with parameters, such as "application/json;as=Table", is found as well.
bool accepts_json(std::string_view accept) {
    return accept.empty() || accept.find("json") != std::string_view::npos ||
           accept.find("*/*") != std::string_view::npos;
}

bool wants_table(const std::string& accept) { return accept.find("as=Table") != std::string::npos; }

// Takes the result of Target::param directly: null, for an absent parameter, is false. So is
// anything other than exactly "true" or "1".
bool truthy(const std::string* v) { return v && (*v == "true" || *v == "1"); }

// Drops the parameters and lowers the case so that the result can be compared with plain literals:
// "Application/JSON ; charset=utf-8" gives "application/json". An empty header gives an empty
// string, which the callers judge for themselves.
std::string media_type(std::string_view content_type) {
    auto semi = content_type.find(';');
    std::string t(content_type.substr(0, semi));
    while (!t.empty() && t.back() == ' ') t.pop_back();
    for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
}

// The options have no object name, so the name is passed empty and the message reads
// `PatchOptions.meta.k8s.io "" is invalid: ` followed by the field and the message.
ApiError patch_options_invalid(std::string reason, std::string message, std::string field) {
    return invalid("meta.k8s.io", "PatchOptions", "",
                   json::array({field_cause(reason, field, std::move(message))}));
}

}  // namespace

Api::Api(Store& store, ApiOptions options) : store_(store), options_(std::move(options)) {}

// For a caller that has not parsed the target; the other overload takes one that is already
// parsed.
Outcome Api::handle(const HttpRequest& request) { return handle(request, parse_target(request.target)); }

// The segments are views into target.path, so the target has to live through the call. The parts
// kept for the store (group, version, ns, name, sub) are copied into strings.
Outcome Api::handle(const HttpRequest& request, const Target& target) {
    auto segs = segments(target.path);
    const Registry& registry = store_.registry();
    const std::string_view method = request.method;

    // Answered for any method, ahead of the group and version lookup.
    if (segs.size() == 1 && (segs[0] == "healthz" || segs[0] == "readyz" || segs[0] == "livez"))
        return HttpReply{200, "text/plain", "ok"};
    if (method == "GET" && segs.size() == 1 && segs[0] == "version") return json_reply(200, version_document());
    if (method == "GET" && !segs.empty() && segs[0] == "openapi") {
        if (segs.size() == 2 && segs[1] == "v2") {
            // kubectl asks for this one in protobuf only, to check the items of a `kind: List`.
            if (!accepts_json(request.accept))
                return HttpReply{200, "application/com.github.proto-openapi.spec.v2.v1.0+protobuf",
                                 openapi_v2_protobuf()};
            return json_reply(200, openapi_v2(registry));
        }
        if (segs.size() == 2 && segs[1] == "v3") return json_reply(200, openapi_v3_root(registry));
        // The document stays null unless the path is openapi/v3/api/VERSION or
        // openapi/v3/apis/GROUP/VERSION. A path of another shape and a lookup that gives null thus
        // end in the same 404.
        json doc;
        if (segs.size() == 4 && segs[1] == "v3" && segs[2] == "api") doc = openapi_v3_group(registry, "", segs[3]);
        if (segs.size() == 5 && segs[1] == "v3" && segs[2] == "apis") doc = openapi_v3_group(registry, segs[3], segs[4]);
        if (doc.is_null()) return error_reply(not_served());
        return json_reply(200, doc);
    }

    // The core group has an empty name and lives under /api, named groups under /apis. rest_at is
    // the index of the first segment after the version: 2 for /api/v1/pods, 3 for
    // /apis/apps/v1/deployments.
    std::string group;
    std::string version;
    std::size_t rest_at = 0;
    if (!segs.empty() && segs[0] == "api") {
        if (segs.size() == 1) {
            if (method != "GET") return error_reply(method_not_allowed());
            return json_reply(200, core_versions_document(options_.address));
        }
        version = segs[1];
        rest_at = 2;
    } else if (!segs.empty() && segs[0] == "apis") {
        if (segs.size() == 1) {
            if (method != "GET") return error_reply(method_not_allowed());
            return json_reply(200, group_list_document(registry));
        }
        if (segs.size() == 2) return error_reply(not_served());
        group = segs[1];
        version = segs[2];
        rest_at = 3;
    } else {
        return error_reply(not_served());
    }
    // Nothing follows the version, so the list of its resources is meant. Both ways out of this
    // block return, which guarantees that `rest` below has at least one element and rest[0] may be
    // read.
    if (segs.size() == rest_at) {
        json doc = resource_list_document(registry, group, version);
        if (doc.is_null() || method != "GET") return error_reply(not_served());
        return json_reply(200, doc);
    }

    const std::vector<std::string_view> rest(segs.begin() + static_cast<std::ptrdiff_t>(rest_at), segs.end());
    KindPtr kind;
    std::string ns;
    std::string name;
    std::string sub;
    // "namespaces/x/y" can be read in two ways: y as a resource inside namespace x, or y as a
    // subresource of the namespace object x. The registry decides. For namespaces/dev/pods it
    // finds a namespaced kind, and ns becomes "dev". For namespaces/dev/status, where no kind is
    // called status, the block below reads the kind namespaces, the name "dev" and the subresource
    // "status".
    if (rest.size() >= 3 && rest[0] == "namespaces") {
        kind = registry.find(group, version, rest[2]);
        if (kind && kind->namespaced) {
            if (rest.size() > 5) return error_reply(not_served());
            ns = rest[1];
            if (rest.size() > 3) name = rest[3];
            if (rest.size() > 4) sub = rest[4];
        } else {
            // A kind that is not namespaced cannot be reached through a namespace, so it is
            // dropped and the path gets its second reading below.
            kind = nullptr;
        }
    }
    if (!kind) {
        kind = registry.find(group, version, rest[0]);
        if (!kind || rest.size() > 3) return error_reply(not_served());
        if (rest.size() > 1) name = rest[1];
        if (rest.size() > 2) sub = rest[2];
        // No namespace was given on this way through. A namespaced kind may then be addressed as a
        // whole collection, as /api/v1/pods does, but not by object name, since the name alone
        // does not settle which object is meant.
        if (kind->namespaced && !name.empty()) return error_reply(not_served());
    }
    // From here on sub is either empty or "status", and "status" only for a kind that has it.
    if (!sub.empty() && !(sub == "status" && kind->has_status)) return error_reply(not_served());

    WriteOptions write;
    // The version asked for in the path. GET replies are labelled with it even where the stored
    // object names another one.
    write.api_version = kind->api_version(version);
    write.subresource = sub;
    const std::string* dry = target.param("dryRun");
    write.dry_run = dry && *dry == "All";
    // An empty value counts as no dry run. Any other unknown value is refused and not ignored,
    // because ignoring it would carry out for real a write the client meant as a trial.
    if (dry && !dry->empty() && *dry != "All")
        return error_reply(bad_request("dryRun: Unsupported value: \"" + *dry + "\": supported values: \"All\""));
    if (const std::string* fv = target.param("fieldValidation")) {
        if (!fv->empty() && *fv != "Ignore" && *fv != "Warn" && *fv != "Strict")
            return error_reply(bad_request("fieldValidation: Unsupported value: \"" + *fv +
                                           "\": supported values: \"Ignore\", \"Strict\", \"Warn\""));
        write.field_validation = *fv;
    }
    if (const std::string* fm = target.param("fieldManager")) {
        // size() counts bytes, as the message says, so characters outside ASCII use up the limit
        // faster.
        if (fm->size() > 128)
            return error_reply(patch_options_invalid("FieldValueTooLong", "Too long: may not be more than 128 bytes",
                                                     "fieldManager"));
        write.field_manager = *fm;
    }
    // Without fieldManager the part of the User-Agent before the slash stands in: "kubectl/abc
    // (linux)" gives "kubectl", and an empty header gives "unknown". PATCH is left out here
    // because an apply patch must be refused when the manager is missing; the other patch types
    // fall back in the same way in their own branch.
    if (write.field_manager.empty() && method != "PATCH") {
        auto slash = request.user_agent.find('/');
        write.field_manager = request.user_agent.substr(0, slash);
        if (write.field_manager.empty()) write.field_manager = "unknown";
    }

    // Bodies are JSON (or YAML for apply and create), or protobuf for the few built-in kinds
    // kubectl's imperative commands create (it sends protobuf for every built-in kind).
    std::optional<json> decoded;
    // Only protobuf is decoded at this point. For the other accepted types just the name is
    // checked, and the branch of the method parses the text later. A missing content type is let
    // through.
    if ((method == "POST" || method == "PUT") && !request.body.empty()) {
        std::string type = media_type(request.content_type);
        if (type == PROTOBUF_MEDIA_TYPE) {
            auto obj = object_from_protobuf(request.body);
            if (!obj)
                return error_reply(unsupported_media_type("the body of the request could not be read as protobuf: " +
                                                          obj.error() + "; send it as application/json"));
            decoded = std::move(*obj);
        } else if (!type.empty() && type != "application/json" && type != "application/yaml" && type != "*/*") {
            return error_reply(unsupported_media_type("the body of the request was in an unknown format - accepted media "
                                                      "types include: application/json, application/yaml"));
        }
    }

    // Shared by the branches that write. Text that is ready in the result is sent as it is, and
    // the tree is written out only when there is none.
    auto answer = [&](const std::expected<Written, ApiError>& w) -> Outcome {
        if (!w) return error_reply(w.error());
        if (auto text = w->body_text()) return HttpReply{w->code, "application/json", std::string(*text)};
        return json_reply(w->code, *w->body);
    };

    // Without a name the path means a collection: GET lists or watches it, POST creates in it, and
    // other methods get a 405.
    if (name.empty()) {
        if (method == "GET") {
            ListQuery query;
            query.namespace_name = ns;
            if (const auto* s = target.param("labelSelector")) {
                auto sel = LabelSelector::parse(*s);
                if (!sel) return error_reply(bad_request("unable to parse requirement: " + sel.error()));
                query.labels = std::move(*sel);
            }
            if (const auto* s = target.param("fieldSelector")) {
                auto sel = FieldSelector::parse(*s);
                if (!sel) return error_reply(bad_request(sel.error()));
                query.fields = std::move(*sel);
            }
            // Nothing is watched here; the plan tells the caller what to watch and from where. The
            // selectors have been parsed above, so a malformed one is refused alike for a list and
            // a watch.
            if (truthy(target.param("watch"))) {
                WatchPlan plan;
                plan.filter = WatchFilter{kind->key(), ns, query.labels, query.fields};
                // An absent, empty or zero version leaves plan.from unset. Otherwise the whole
                // text must be a number: for "12x" from_chars stops at the x, p is not at the end,
                // and the request is refused.
                if (const auto* rv = target.param("resourceVersion"); rv && !rv->empty()) {
                    std::uint64_t v = 0;
                    auto [p, ec] = std::from_chars(rv->data(), rv->data() + rv->size(), v);
                    if (ec != std::errc{} || p != rv->data() + rv->size())
                        return error_reply(bad_request("resourceVersion: Invalid value: \"" + *rv +
                                                       "\": must be a resource version this server issued"));
                    if (v != 0) plan.from = v;
                }
                plan.bookmarks = truthy(target.param("allowWatchBookmarks"));
                if (const auto* t = target.param("timeoutSeconds")) {
                    // "-1" parses but is refused by the sign test, and a number too large for an
                    // int is refused through ec. An empty value is refused as well, unlike an
                    // empty limit or resourceVersion.
                    int secs = 0;
                    auto [p, ec] = std::from_chars(t->data(), t->data() + t->size(), secs);
                    if (ec != std::errc{} || p != t->data() + t->size() || secs < 0)
                        return error_reply(bad_request("timeoutSeconds: must be a non-negative integer"));
                    plan.timeout_seconds = secs;
                }
                plan.kind = kind->kind;
                plan.api_version = write.api_version;
                return plan;
            }
            // The number is read into an unsigned type, for which from_chars accepts no minus
            // sign, so "-1" is refused without a test of its own.
            if (const auto* l = target.param("limit"); l && !l->empty()) {
                std::size_t v = 0;
                auto [p, ec] = std::from_chars(l->data(), l->data() + l->size(), v);
                if (ec != std::errc{} || p != l->data() + l->size())
                    return error_reply(bad_request("limit: must be a non-negative integer"));
                query.limit = v;
            }
            if (const auto* c = target.param("continue")) query.continue_token = *c;
            auto view = store_.list_view(*kind, query);
            if (!view) return error_reply(view.error());
            if (wants_table(request.accept)) {
                // to_table wants one array, so the objects are copied for a table; the plain list
                // below avoids that.
                json items = json::array();
                for (const auto& item : view->items) items.push_back(*item);
                return json_reply(200, to_table(*kind, items, view->resource_version));
            }
            // Written out piece by piece: a list of a thousand objects is never copied.
            std::string out = R"({"kind":")" + kind->list_kind + R"(","apiVersion":")" + write.api_version +
                              R"(","metadata":{"resourceVersion":")" + view->resource_version + "\"";
            // The text so far leaves the metadata object open, so that these two members can still
            // be added when they are set. The piece after them closes it and opens the items.
            if (!view->continue_token.empty()) out += R"(,"continue":")" + view->continue_token + "\"";
            if (view->remaining) out += R"(,"remainingItemCount":)" + std::to_string(*view->remaining);
            out += R"(},"items":[)";
            bool first = true;
            for (const auto& item : view->items) {
                if (!first) out += ',';
                first = false;
                // An item that already names the version asked for is written straight from the
                // view. Another is relabelled in a copy, so that the item in the view stays as it
                // was.
                if (item->value("apiVersion", "") == write.api_version) {
                    kube::json_io::append_tree(out, *item);
                } else {
                    json copy = *item;
                    copy["apiVersion"] = write.api_version;
                    kube::json_io::append_tree(out, copy);
                }
            }
            out += "]}";
            return HttpReply{200, "application/json", std::move(out)};
        }
        if (method == "POST") {
            // The collection across all namespaces can be read but not created in, as there would
            // be no namespace to put the object into.
            if (kind->namespaced && ns.empty()) return error_reply(method_not_allowed());
            // A body decoded from protobuf is taken as it is. Text is tried as JSON first and as
            // YAML when that fails, whatever content type was sent, so the message for an
            // unreadable body is the YAML parser's.
            auto body = decoded ? std::expected<json, std::string>(std::move(*decoded)) : read_tree(request.body);
            if (!body) {
                auto y = parse_yaml_document(request.body);
                if (!y) return error_reply(bad_request("the body of the request could not be decoded: " + y.error()));
                body = std::move(*y);
            }
            return answer(store_.create(*kind, ns, std::move(*body), write));
        }
        return error_reply(method_not_allowed());
    }

    if (method == "GET") {
        // Written out from the stored object when it already names the version asked for.
        if (!wants_table(request.accept))
            if (auto stored = store_.object(*kind, ns, name); stored && stored->value("apiVersion", "") == write.api_version)
                return json_reply(200, *stored);
        // Reached for a table, for a missing object, whose error get supplies, and for an object
        // stored under another version, which is relabelled before it is sent.
        auto obj = store_.get(*kind, ns, name);
        if (!obj) return error_reply(obj.error());
        (*obj)["apiVersion"] = write.api_version;
        if (wants_table(request.accept))
            return json_reply(200, to_table(*kind, json::array({*obj}), (*obj)["metadata"].value("resourceVersion", "")));
        return json_reply(200, *obj);
    }
    if (method == "PUT") {
        auto body = decoded ? std::expected<json, std::string>(std::move(*decoded)) : read_tree(request.body);
        if (!body) return error_reply(bad_request("the body of the request is not valid JSON"));
        return answer(store_.replace(*kind, ns, name, std::move(*body), write));
    }
    if (method == "PATCH") {
        // The content type alone tells how the patch is to be read, so there is no default: an
        // absent or unknown type is a 415. The body goes to the store as raw text.
        std::string type = media_type(request.content_type);
        PatchType patch_type;
        if (type == "application/apply-patch+yaml")
            patch_type = PatchType::apply;
        else if (type == "application/merge-patch+json")
            patch_type = PatchType::merge;
        else if (type == "application/json-patch+json")
            patch_type = PatchType::json;
        else if (type == "application/strategic-merge-patch+json")
            patch_type = PatchType::strategic;
        else
            return error_reply(unsupported_media_type(
                "the body of the request was in an unknown format - accepted media types include: "
                "application/json-patch+json, application/merge-patch+json, application/apply-patch+yaml" +
                std::string(kind->custom ? "" : ", application/strategic-merge-patch+json")));
        const std::string* force = target.param("force");
        // Apply tracks which manager owns which field, so the client has to name itself and no
        // name is made up from the User-Agent.
        if (patch_type == PatchType::apply) {
            if (write.field_manager.empty())
                return error_reply(patch_options_invalid("FieldValueRequired", "Required value: is required for apply patch",
                                                         "fieldManager"));
        } else {
            // The mere presence of the parameter is refused, so even force=false fails for a patch
            // that is not an apply.
            if (force)
                return error_reply(patch_options_invalid("FieldValueForbidden",
                                                         "Forbidden: may not be specified for non-apply patch", "force"));
            if (write.field_manager.empty()) {
                auto slash = request.user_agent.find('/');
                write.field_manager = request.user_agent.substr(0, slash);
                if (write.field_manager.empty()) write.field_manager = "unknown";
            }
        }
        return answer(store_.patch(*kind, ns, name, patch_type, request.body, write, truthy(force)));
    }
    if (method == "DELETE") {
        // Null stands for a delete without options, which delete_options_problem accepts.
        json options = nullptr;
        if (!request.body.empty()) {
            auto parsed = read_tree(request.body);
            if (!parsed) return error_reply(bad_request("the DeleteOptions body is not valid JSON"));
            options = std::move(*parsed);
        }
        if (auto problem = delete_options_problem(options))
            return error_reply(bad_request("the DeleteOptions body is not valid: " + *problem));
        // By now options is either null or an object. For null, p is the end iterator and the test
        // is skipped. The value must match exactly, so "orphan" in lower case is refused.
        if (auto p = options.is_object() ? options.find("propagationPolicy") : options.end();
            p != options.end() && p->is_string() && *p != "Orphan" && *p != "Background" && *p != "Foreground")
            return error_reply(invalid("meta.k8s.io", "DeleteOptions", "",
                                       json::array({field_cause("FieldValueNotSupported", "propagationPolicy",
                                                                "Unsupported value: " + value_text(*p) +
                                                                    ": supported values: \"Foreground\", "
                                                                    "\"Background\", \"Orphan\"")})));
        // A dry run can be asked for in the query or in the body, and either is enough: this loop
        // only ever sets the flag, so an empty list in the body does not undo ?dryRun=All.
        if (options.is_object() && options.contains("dryRun") && options["dryRun"].is_array())
            for (const auto& d : options["dryRun"])
                if (d == "All") write.dry_run = true;
        return answer(store_.remove(*kind, ns, name, options, write.dry_run));
    }
    // What is left is a method with no meaning for a named object, such as POST.
    return error_reply(method_not_allowed());
}

}  // namespace kube_local
