#pragma once
// Decoding JSON from the server into records without letting an exception out: every failure
// becomes a text naming the record and what was wrong with it.

#include <expected>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "kube/core/json_doc.hpp"
#include "kube/core/json_io.hpp"
#include "kube/core/list.hpp"
#include "kube/core/meta.hpp"

namespace kube {

template <typename T>
std::expected<T, std::string> decode(const nlohmann::json& j) {
    if constexpr (std::is_same_v<T, nlohmann::json>) {
        return j;
    } else {
        try {
            return j.get<T>();
        } catch (const json_io::DecodeError& e) {
            return std::unexpected(std::string(e.what()));
        } catch (const nlohmann::json::exception& e) {
            return std::unexpected(json_io::detail::reason_of(e));
        }
    }
}

template <typename T>
std::expected<ObjectList<T>, std::string> decode_list(const nlohmann::json& j) {
    try {
        if (!j.is_object()) return std::unexpected(std::string("a list must be a JSON object"));
        ObjectList<T> list;
        if (auto it = j.find("metadata"); it != j.end() && !it->is_null()) list.metadata = it->get<ListMeta>();
        if (auto it = j.find("items"); it != j.end() && !it->is_null()) {
            if (!it->is_array()) return std::unexpected(std::string("list member 'items' must be an array"));
            list.items.reserve(it->size());
            for (const auto& item : *it) {
                auto v = decode<T>(item);
                if (!v) return std::unexpected("list item " + std::to_string(list.items.size()) + ": " + v.error());
                list.items.push_back(std::move(*v));
            }
        }
        return list;
    } catch (const json_io::DecodeError& e) {
        return std::unexpected("list metadata: " + std::string(e.what()));
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(json_io::detail::reason_of(e));
    }
}

// The same for a list the caller no longer needs: JSON items are moved out, not copied (a list
// of a thousand objects is megabytes of nodes).
template <typename T>
std::expected<ObjectList<T>, std::string> decode_list(nlohmann::json&& j) {
    if constexpr (std::is_same_v<T, nlohmann::json>) {
        if (!j.is_object()) return std::unexpected(std::string("a list must be a JSON object"));
        auto items = j.find("items");
        nlohmann::json taken = nlohmann::json::array();
        if (items != j.end() && !items->is_null()) {
            if (!items->is_array()) return std::unexpected(std::string("list member 'items' must be an array"));
            taken = std::move(*items);
            *items = nullptr;
        }
        auto list = decode_list<nlohmann::json>(static_cast<const nlohmann::json&>(j));
        if (!list) return list;
        list->items.reserve(taken.size());
        for (auto& item : taken) list->items.push_back(std::move(item));
        return list;
    } else {
        return decode_list<T>(static_cast<const nlohmann::json&>(j));
    }
}

// One `{"type": ..., "object": ...}` frame of a watch. A bookmark's object is read for its
// metadata only (the server sends nothing else in it); an error's object is read as a Status.
template <typename T>
std::expected<WatchEvent<T>, std::string> decode_watch_event(const nlohmann::json& j) {
    try {
        if (!j.is_object()) return std::unexpected(std::string("a watch event must be a JSON object"));
        auto t = j.find("type");
        if (t == j.end() || !t->is_string()) return std::unexpected(std::string("watch event without a type"));
        auto type = parse_watch_event_type(t->get<std::string>());
        if (!type) return std::unexpected("unknown watch event type '" + t->get<std::string>() + "'");
        auto o = j.find("object");
        if (o == j.end() || !o->is_object()) return std::unexpected(std::string("watch event without an object"));
        WatchEvent<T> ev;
        ev.type = *type;
        switch (*type) {
        case WatchEventType::error:
            ev.status = o->get<Status>();
            break;
        case WatchEventType::bookmark:
            if constexpr (std::is_same_v<T, nlohmann::json>) {
                ev.object = *o;
            } else {
                if (auto m = o->find("metadata"); m != o->end() && !m->is_null())
                    ev.object.metadata = m->get<ObjectMeta>();
            }
            break;
        default: {
            auto v = decode<T>(*o);
            if (!v) return std::unexpected(v.error());
            ev.object = std::move(*v);
        }
        }
        return ev;
    } catch (const json_io::DecodeError& e) {
        return std::unexpected(std::string(e.what()));
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(json_io::detail::reason_of(e));
    }
}

// --- from parsed documents (json_doc.hpp) ---------------------------------------------------
// The same decodings, reading records where they lie in the document; the outcomes and the
// texts of failures are those of the trees above.

namespace detail {
// The list's metadata and its items as values; fails on a list that is not one.
std::expected<ObjectList<JsonValue>, std::string> list_values(const JsonValue& list);
// The event's type, its object as a value and, for ERROR events, the Status.
std::expected<WatchEvent<JsonValue>, std::string> watch_event_value(const JsonValue& event);
}  // namespace detail

// Into `out`, which must be as a T{} is: for a record that is to live elsewhere (in a shared
// object, say), so that it is not built and then moved there. On failure `out` holds what was
// read before it.
template <typename T>
std::expected<void, std::string> decode_into(const JsonValue& v, T& out) {
    try {
        if constexpr (std::is_same_v<T, nlohmann::json>) {
            out = to_tree(v);
        } else if constexpr (json_io::detail::has_dom_form<T>) {
            read_json(v, out);
        } else {
            out = to_tree(v).template get<T>();
        }
        return {};
    } catch (const json_io::DecodeError& e) {
        return std::unexpected(std::string(e.what()));
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(json_io::detail::reason_of(e));
    }
}

template <typename T>
std::expected<T, std::string> decode(const JsonValue& v) {
    if constexpr (std::is_same_v<T, nlohmann::json>) {
        return to_tree(v);
    } else {
        T out{};
        if (auto done = decode_into(v, out); !done) return std::unexpected(std::move(done.error()));
        return out;
    }
}

template <typename T>
std::expected<ObjectList<T>, std::string> decode_list(const JsonValue& v) {
    auto values = detail::list_values(v);
    if (!values) return std::unexpected(values.error());
    ObjectList<T> list;
    list.metadata = std::move(values->metadata);
    list.items.reserve(values->items.size());
    for (const auto& item : values->items) {
        auto decoded = decode<T>(item);
        if (!decoded) return std::unexpected("list item " + std::to_string(list.items.size()) + ": " + decoded.error());
        list.items.push_back(std::move(*decoded));
    }
    return list;
}

template <typename T>
std::expected<WatchEvent<T>, std::string> decode_watch_event(const JsonValue& v) {
    auto raw = detail::watch_event_value(v);
    if (!raw) return std::unexpected(raw.error());
    WatchEvent<T> ev;
    ev.type = raw->type;
    ev.status = std::move(raw->status);
    switch (raw->type) {
        case WatchEventType::error: break;
        case WatchEventType::bookmark:
            if constexpr (std::is_same_v<T, nlohmann::json>) {
                ev.object = to_tree(raw->object);
            } else if (auto m = member_of(raw->object, "metadata")) {
                auto meta = decode<ObjectMeta>(m);
                if (!meta) return std::unexpected(meta.error());
                ev.object.metadata = std::move(*meta);
            }
            break;
        default: {
            auto object = decode<T>(raw->object);
            if (!object) return std::unexpected(object.error());
            ev.object = std::move(*object);
        }
    }
    return ev;
}

// The JSON form of a record (or the JSON itself).
template <typename T>
nlohmann::json encode(const T& value) {
    return nlohmann::json(value);
}

// The same as JSON text, written without building the tree first (request bodies).
template <typename T>
std::string encode_text(const T& value) {
    std::string out;
    out.reserve(1024);
    json_io::append_value(out, value);
    return out;
}

}  // namespace kube
