// The JSON text of a detail: a flat object builder with the escaping every
// decoder shares. Pure; safe on any number of threads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// Builds a one-level JSON object: `"key": value` members separated by ", ".
// Keys and string values are escaped alike.
class JsonBuilder {
public:
    // Writes the separator and the escaped key through key_, then the value between quotes,
    // escaped the same way; an empty value gives "".
    void add_str(std::string_view key, std::string_view value) {
        key_(key);
        buf_.push_back('"');
        esc_(value);
        buf_.push_back('"');
    }
    void add_uint(std::string_view key, uint64_t value) {
        key_(key);
        char tmp[24];
        // A 64-bit value has at most 20 decimal digits, so the 24-byte buffer always holds it and
        // n is the full length.
        int n = std::snprintf(tmp, sizeof tmp, "%llu", static_cast<unsigned long long>(value));
        buf_.append(tmp, static_cast<size_t>(n));
    }
    void add_hex(std::string_view key, uint64_t value) {
        key_(key);
        char tmp[24];
        // The hex value is quoted, so it is a JSON string such as "0x1f", not a number; the
        // largest value needs 20 characters plus the terminator.
        int n = std::snprintf(tmp, sizeof tmp, "\"0x%llx\"", static_cast<unsigned long long>(value));
        buf_.append(tmp, static_cast<size_t>(n));
    }
    // The JSON value is the string "True" or "False", not a JSON boolean.
    void add_bool_str(std::string_view key, bool value) {
        add_str(key, value ? "True" : "False");
    }
    int count() const { return count_; }
    // buf_ is left unchanged, so build can be called again; a builder with no members gives "{}".
    std::string build() const {
        std::string out;
        out.reserve(buf_.size() + 2);
        out.push_back('{');
        out += buf_;
        out.push_back('}');
        return out;
    }

private:
    void key_(std::string_view key) {
        // count_ grows on every member, so ", " goes before each member except the first.
        if (count_++ > 0) buf_.append(", ");
        buf_.push_back('"');
        esc_(key);
        buf_.append("\": ");
    }
    void esc_(std::string_view s) {
        for (unsigned char c : s) {
            switch (c) {
                case '"': buf_.append("\\\""); break;
                case '\\': buf_.append("\\\\"); break;
                case '\n': buf_.append("\\n"); break;
                case '\r': buf_.append("\\r"); break;
                case '\t': buf_.append("\\t"); break;
                default:
                    if (c < 0x20) {
                        char tmp[8];
                        std::snprintf(tmp, sizeof tmp, "\\u%04x", c);
                        buf_.append(tmp);
                    } else {
                        buf_.push_back(static_cast<char>(c));
                    }
            }
        }
    }

    std::string buf_;
    int count_ = 0;
};
