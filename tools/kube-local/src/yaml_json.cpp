#include "kube_local/yaml_json.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

namespace kube_local {

using nlohmann::json;

namespace {

json plain_scalar(const std::string& s) {
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
    const char* first = s.data();
    const char* last = s.data() + s.size();
    if (*first == '+') ++first;
    {
        std::int64_t v = 0;
        auto [p, ec] = std::from_chars(first, last, v);
        if (ec == std::errc{} && p == last) return v;
    }
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
        std::int64_t v = 0;
        auto [p, ec] = std::from_chars(s.data() + 2, last, v, s[1] == 'x' ? 16 : 8);
        if (ec == std::errc{} && p == last) return v;
    }
    if (s == ".inf" || s == ".Inf" || s == "+.inf") return std::numeric_limits<double>::infinity();
    if (s == "-.inf" || s == "-.Inf") return -std::numeric_limits<double>::infinity();
    {
        // Only forms YAML calls numbers: digits, one dot, an exponent.
        bool digit = false;
        bool ok = true;
        for (const char* c = first; c != last; ++c) {
            if (std::isdigit(static_cast<unsigned char>(*c)))
                digit = true;
            else if (*c != '.' && *c != 'e' && *c != 'E' && *c != '-' && *c != '+')
                ok = false;
        }
        if (ok && digit) {
            double v = 0;
            auto [p, ec] = std::from_chars(first, last, v);
            if (ec == std::errc{} && p == last && std::isfinite(v)) return v;
        }
    }
    return s;
}

// `budget`: the values still to be made. An alias is a value written once and read wherever it
// is named, so a few lines that name aliases of aliases make billions of values: the budget is
// what the text could hold without aliases (each value takes at least a character of it).
json convert(const YAML::Node& node, int depth, std::size_t& budget) {
    if (depth > 200) throw std::runtime_error("document nested too deeply");
    if (budget == 0) throw std::runtime_error("document contains excessive aliasing");
    --budget;
    switch (node.Type()) {
        case YAML::NodeType::Null:
        case YAML::NodeType::Undefined:
            return nullptr;
        case YAML::NodeType::Scalar:
            // yaml-cpp tags quoted scalars "!" and plain ones "?".
            if (node.Tag() == "?") return plain_scalar(node.Scalar());
            if (node.Tag() == "tag:yaml.org,2002:int" || node.Tag() == "!!int") return plain_scalar(node.Scalar());
            return node.Scalar();
        case YAML::NodeType::Sequence: {
            json a = json::array();
            for (const auto& item : node) a.push_back(convert(item, depth + 1, budget));
            return a;
        }
        case YAML::NodeType::Map: {
            json o = json::object();
            for (const auto& kv : node) {
                if (!kv.first.IsScalar()) throw std::runtime_error("mapping keys must be scalars");
                o[kv.first.Scalar()] = convert(kv.second, depth + 1, budget);
            }
            return o;
        }
    }
    return nullptr;
}

}  // namespace

std::expected<std::vector<json>, std::string> parse_yaml_documents(std::string_view text) {
    try {
        std::vector<json> out;
        std::size_t budget = text.size() + 1;
        for (const auto& doc : YAML::LoadAll(std::string(text))) {
            if (doc.IsNull()) continue;
            out.push_back(convert(doc, 0, budget));
        }
        return out;
    } catch (const YAML::DeepRecursion& e) {
        // yaml-cpp's own guard, whose text names the wrong fault ("bad file").
        return std::unexpected("yaml-cpp: error at line " + std::to_string(e.mark.line + 1) + ", column " +
                               std::to_string(e.mark.column + 1) + ": document nested too deeply");
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<json, std::string> parse_yaml_document(std::string_view text) {
    auto docs = parse_yaml_documents(text);
    if (!docs) return std::unexpected(docs.error());
    if (docs->empty()) return std::unexpected(std::string("empty document"));
    if (docs->size() > 1) return std::unexpected(std::string("expected one document, found several"));
    return std::move(docs->front());
}

}  // namespace kube_local
