#include "query/pml_literal_index.h"

#include <cstring>
#include <unordered_map>

namespace pml_literal {

int32_t LiteralAutomaton::add(std::string_view literal) {
    std::string text(literal);
    const auto [it, added] = ids_.emplace(text, static_cast<int32_t>(literals_.size()));
    if (added) literals_.push_back(std::move(text));
    return it->second;
}

bool LiteralAutomaton::build(size_t max_cells) {
    built_ = false;
    // Bytes that occur in some literal get a class each (a letter and its
    // upper case share one); every other byte is class 0 and leads to the root.
    std::memset(byte_class_, 0, sizeof byte_class_);
    uint32_t classes = 1;
    size_t total = 0;
    for (const std::string& lit : literals_) {
        if (lit.empty()) return false;
        total += lit.size();
        for (const char ch : lit) {
            const unsigned char c = static_cast<unsigned char>(ch);
            if (byte_class_[c] == 0) byte_class_[c] = static_cast<uint16_t>(classes++);
        }
    }
    for (unsigned c = 'A'; c <= 'Z'; ++c) byte_class_[c] = byte_class_[c + 32];
    const size_t states_max = total + 1;
    if (classes == 0 || states_max > max_cells / classes) return false;
    classes_ = classes;

    // The trie.
    std::vector<int32_t> delta;
    delta.reserve(states_max * classes);
    delta.assign(classes, -1);
    std::vector<int32_t> literal_of(1, -1);
    for (size_t id = 0; id < literals_.size(); ++id) {
        size_t s = 0;
        for (const char ch : literals_[id]) {
            const size_t k = s * classes + byte_class_[static_cast<unsigned char>(ch)];
            if (delta[k] < 0) {
                delta[k] = static_cast<int32_t>(literal_of.size());
                literal_of.push_back(-1);
                delta.resize(delta.size() + classes, -1);
            }
            s = static_cast<size_t>(delta[k]);
        }
        literal_of[s] = static_cast<int32_t>(id);
    }
    const size_t states = literal_of.size();

    // Failure links in breadth-first order turn the trie into a full
    // transition table; each state's output chain is its own literal (if
    // any), then the chain of its failure state.
    std::vector<int32_t> fail(states, 0), first_output(states, -1), next_output(states, -1);
    std::vector<int32_t> queue;
    queue.reserve(states);
    for (uint32_t k = 0; k < classes; ++k) {
        if (delta[k] < 0) {
            delta[k] = 0;
        } else {
            fail[static_cast<size_t>(delta[k])] = 0;
            queue.push_back(delta[k]);
        }
    }
    for (size_t head = 0; head < queue.size(); ++head) {
        const size_t s = static_cast<size_t>(queue[head]);
        const size_t f = static_cast<size_t>(fail[s]);
        // The chain below s: the failure state's chain.
        const int32_t below = first_output[f];
        if (literal_of[s] >= 0) {
            first_output[s] = static_cast<int32_t>(s);
            next_output[s] = below;
        } else {
            first_output[s] = below;
        }
        for (uint32_t k = 0; k < classes; ++k) {
            int32_t& t = delta[s * classes + k];
            const int32_t via_fail = delta[f * classes + k];
            if (t < 0) {
                t = via_fail;
            } else {
                fail[static_cast<size_t>(t)] = via_fail;
                queue.push_back(t);
            }
        }
    }
    // Rows instead of state numbers, and the states with outputs marked, so
    // the search reads one table per byte.
    for (int32_t& next : delta) {
        const int32_t row = next * static_cast<int32_t>(classes);
        next = first_output[static_cast<size_t>(next)] >= 0 ? ~row : row;
    }
    delta_ = std::move(delta);
    first_output_ = std::move(first_output);
    next_output_ = std::move(next_output);
    literal_of_ = std::move(literal_of);
    built_ = true;
    return true;
}

}  // namespace pml_literal
