#include <chrono>
#include <ctime>

#include "kube_local/discovery.hpp"

namespace kube_local {

using nlohmann::json;

namespace {

// One step of a printer-column path.
struct Step {
    enum class Type { field, index, filter };
    Step(Type t, std::string n) : type(t), name(std::move(n)) {}
    Type type;
    std::string name;
    std::size_t index = 0;
    std::string filter_field;
    json filter_value;
};

std::optional<std::vector<Step>> parse_path(std::string_view path) {
    if (path.size() >= 2 && path.front() == '{' && path.back() == '}') path = path.substr(1, path.size() - 2);
    std::vector<Step> steps;
    std::size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '.') {
            ++i;
            std::size_t start = i;
            while (i < path.size() && path[i] != '.' && path[i] != '[') ++i;
            if (i == start) return std::nullopt;
            steps.push_back({Step::Type::field, std::string(path.substr(start, i - start))});
        } else if (path[i] == '[') {
            auto close = path.find(']', i);
            if (close == std::string_view::npos) return std::nullopt;
            std::string_view inner = path.substr(i + 1, close - i - 1);
            i = close + 1;
            if (inner.starts_with("?(@.") && inner.ends_with(")")) {
                std::string_view cond = inner.substr(4, inner.size() - 5);
                auto eq = cond.find("==");
                if (eq == std::string_view::npos) return std::nullopt;
                Step s{Step::Type::filter, ""};
                s.filter_field = std::string(cond.substr(0, eq));
                std::string_view value = cond.substr(eq + 2);
                if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                    s.filter_value = std::string(value.substr(1, value.size() - 2));
                else
                    s.filter_value = json::parse(value, nullptr, false);
                steps.push_back(std::move(s));
            } else if (inner.size() >= 2 && (inner.front() == '\'' || inner.front() == '"')) {
                steps.push_back({Step::Type::field, std::string(inner.substr(1, inner.size() - 2))});
            } else {
                Step s{Step::Type::index, ""};
                try {
                    s.index = std::stoul(std::string(inner));
                } catch (...) {
                    return std::nullopt;
                }
                steps.push_back(std::move(s));
            }
        } else {
            return std::nullopt;
        }
    }
    return steps;
}

std::string age(const std::string& timestamp) {
    std::tm tm{};
    if (!strptime(timestamp.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) return "<unknown>";
    auto then = std::chrono::system_clock::from_time_t(timegm(&tm));
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - then).count();
    if (secs < 0) secs = 0;
    if (secs < 120) return std::to_string(secs) + "s";
    if (secs < 3600) return std::to_string(secs / 60) + "m";
    if (secs < 48 * 3600) return std::to_string(secs / 3600) + "h";
    return std::to_string(secs / 86400) + "d";
}

}  // namespace

json eval_column_path(const json& object, std::string_view path) {
    auto steps = parse_path(path);
    if (!steps) return nullptr;
    const json* cur = &object;
    for (const auto& s : *steps) {
        switch (s.type) {
            case Step::Type::field:
                if (!cur->is_object() || !cur->contains(s.name)) return nullptr;
                cur = &(*cur)[s.name];
                break;
            case Step::Type::index:
                if (!cur->is_array() || s.index >= cur->size()) return nullptr;
                cur = &(*cur)[s.index];
                break;
            case Step::Type::filter: {
                if (!cur->is_array()) return nullptr;
                const json* found = nullptr;
                for (const auto& item : *cur)
                    if (item.is_object() && item.contains(s.filter_field) && item[s.filter_field] == s.filter_value) {
                        found = &item;
                        break;
                    }
                if (!found) return nullptr;
                cur = found;
                break;
            }
        }
    }
    return *cur;
}

json to_table(const Kind& kind, const json& objects, const std::string& resource_version) {
    json columns = json::array();
    columns.push_back({{"name", "Name"},
                       {"type", "string"},
                       {"format", "name"},
                       {"description", "Name must be unique within a namespace."},
                       {"priority", 0}});
    std::vector<PrinterColumn> printer = kind.columns;
    if (printer.empty()) printer.push_back({"Age", "date", "", "", ".metadata.creationTimestamp", 0});
    for (const auto& c : printer) {
        json col = {{"name", c.name}, {"type", c.type == "date" ? "string" : c.type}, {"format", c.format},
                    {"description", c.description}, {"priority", c.priority}};
        columns.push_back(std::move(col));
    }
    json rows = json::array();
    for (const auto& obj : objects) {
        json cells = json::array();
        cells.push_back(obj["metadata"].value("name", ""));
        for (const auto& c : printer) {
            json v = eval_column_path(obj, c.json_path);
            if (c.type == "date" && v.is_string())
                cells.push_back(age(v.get<std::string>()));
            else if (v.is_null())
                cells.push_back(c.type == "date" ? json("<unknown>") : json(nullptr));
            else
                cells.push_back(v);
        }
        json meta = obj["metadata"];
        meta.erase("managedFields");
        rows.push_back({{"cells", cells},
                        {"object", {{"kind", "PartialObjectMetadata"}, {"apiVersion", "meta.k8s.io/v1"}, {"metadata", meta}}}});
    }
    return {{"kind", "Table"},
            {"apiVersion", "meta.k8s.io/v1"},
            {"metadata", {{"resourceVersion", resource_version}}},
            {"columnDefinitions", columns},
            {"rows", rows}};
}

}  // namespace kube_local
