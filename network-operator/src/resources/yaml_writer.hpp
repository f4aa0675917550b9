#pragma once
// A block-style YAML writer for the configuration files the operator generates. The documents
// are fixed in shape and small, so this writes straight into one string: keys come from the
// code, and every text value goes out double-quoted and escaped, so nothing a user writes can
// turn into YAML structure.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace network_operator::resources {

class YamlWriter {
public:
    YamlWriter() { out_.reserve(4096); }

    // `key:` followed by a nested block mapping; `end()` closes it.
    void begin(std::string_view key);
    void end() { --depth_; }
    void text(std::string_view key, std::string_view value);
    void number(std::string_view key, std::uint64_t value);
    void flag(std::string_view key, bool value);
    // `key:` followed by a block sequence of quoted texts.
    void texts(std::string_view key, std::initializer_list<std::string_view> values);
    // `key:` opening a block sequence whose items are mappings: each `item()` starts one, whose
    // entries are written with the calls above and which `end()` closes; a last `end()` closes
    // the sequence.
    void begin_sequence(std::string_view key) { begin(key); }
    void item();
    // A key that itself is user text (a listener address): written double-quoted.
    void begin_quoted(std::string_view key);
    // `"key": {}`.
    void empty_map_quoted(std::string_view key);

    std::string take() && { return std::move(out_); }

private:
    void key(std::string_view k, bool quoted);
    void indent();

    std::string out_;
    int depth_ = 0;
    // Set by item(): the next key goes on the "- " line instead of a line of its own.
    bool pending_dash_ = false;
};

// `value` as a YAML double-quoted scalar.
void append_yaml_quoted(std::string& out, std::string_view value);

}  // namespace network_operator::resources
