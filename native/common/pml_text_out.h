// Writing a text in place into a buffer that someone else owns (a column's
// bytes, a string): the store makes room, the writer appends through a
// cursor into it, and the store keeps what was written.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

// A buffer a text is written into in place.
class TextStore {
public:
    // Room for `total` bytes, the first `used` kept as they are: returns where
    // the buffer starts and sets `capacity` (at least `total`).
    virtual char* room(size_t used, size_t total, size_t& capacity) = 0;
    // The buffer's text ends at `used`.
    virtual void commit(size_t used) = 0;

protected:
    ~TextStore() = default;
};

// A std::string as a TextStore.
class StringStore final : public TextStore {
public:
    explicit StringStore(std::string& s) : s_(s) {}
    char* room(size_t used, size_t total, size_t& capacity) override {
        (void)used;
        if (total > s_.size()) s_.resize(total);
        capacity = s_.size();
        return s_.data();
    }
    void commit(size_t used) override { s_.resize(used); }

private:
    std::string& s_;
};

// The writer: a cursor into room its store made ahead (`expected` bytes
// past `used`), so that each small append is a bounds test and a copy; at
// the end the store keeps what was written. The appenders that take a
// std::string take it too (size, resize, data, push_back, append).
class TextOut {
public:
    TextOut(TextStore& store, size_t used, size_t expected) : store_(store), at_(used) {
        base_ = store_.room(at_, at_ + expected, cap_);
    }
    ~TextOut() { store_.commit(at_); }
    TextOut(const TextOut&) = delete;
    TextOut& operator=(const TextOut&) = delete;

    size_t size() const { return at_; }
    // Back to an earlier size, or on to a later one (the bytes in between
    // are left as they are, for the caller to write through data()).
    void resize(size_t n) {
        if (n > cap_) grow(n - at_);
        at_ = n;
    }
    char* data() { return base_; }
    void push_back(char c) {
        if (at_ == cap_) grow(1);
        base_[at_++] = c;
    }
    void append(const char* p, size_t n) {
        if (n == 0) return;  // an empty view may have no data
        if (cap_ - at_ < n) grow(n);
        std::memcpy(base_ + at_, p, n);
        at_ += n;
    }
    void append(std::string_view v) { append(v.data(), v.size()); }
    void append(const char* p) { append(p, std::strlen(p)); }

private:
    void grow(size_t n) { base_ = store_.room(at_, std::max(2 * cap_, at_ + n + 64), cap_); }

    TextStore& store_;
    char* base_ = nullptr;
    size_t at_;
    size_t cap_ = 0;
};
