// Values made once and kept for the life of the process by a text key: what a
// hunt would otherwise make again for every log it reads (compiled patterns,
// compiled pattern sets). Any number of threads may look up and add at once.
// Bounded: once it holds `bound` values it starts afresh (values in use live
// on with those that hold them).
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace pml_store {

template <typename Value>
class ProcessStore {
public:
    explicit ProcessStore(size_t bound) : bound_(bound) {}
    ProcessStore(const ProcessStore&) = delete;
    ProcessStore& operator=(const ProcessStore&) = delete;

    // The value kept under `key`; nullopt when there is none.
    std::optional<Value> find(const std::string& key) {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = values_.find(key);
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }

    void add(const std::string& key, const Value& value) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (values_.size() >= bound_) values_.clear();
        values_.emplace(key, value);
    }

private:
    const size_t bound_;
    std::mutex mutex_;
    std::unordered_map<std::string, Value> values_;
};

}  // namespace pml_store
