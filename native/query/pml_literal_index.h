// Many literal texts searched at once: an automaton (Aho-Corasick) over
// case-folded texts (pml_fold) that finds, in one pass over a text, every
// literal it holds and whether it occurs at the text's start, at its end or
// anywhere. A scan answers the literal relations of many filters ("is",
// "begins with", "ends with", "contains") from one search per text instead
// of one comparison per condition.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "query/pml_casefold.h"

namespace pml_literal {

// What a search found of one literal.
constexpr uint8_t HIT_ANY = 1;
constexpr uint8_t HIT_START = 2;  // an occurrence at offset 0
constexpr uint8_t HIT_END = 4;    // an occurrence ending at the end of the text

// The automaton. Add the literals, build once, then search from any number
// of threads (a built automaton is only read).
class LiteralAutomaton {
public:
    // The id of `literal`, which must be folded (pml_fold::folded); the same
    // text gets the same id. Literals must not be empty and must be added
    // before build().
    int32_t add(std::string_view literal);

    // Builds the transition table. False (and the automaton stays unusable)
    // when the table would exceed `max_cells` entries.
    bool build(size_t max_cells);

    bool built() const { return built_; }
    size_t size() const { return literals_.size(); }
    size_t literal_length(int32_t id) const { return literals_[static_cast<size_t>(id)].size(); }

    // Calls found(id, flags) for every literal that occurs in `text`, once
    // per occurrence in ascending order of its end, with the HIT_* flags of
    // that occurrence; returns the length of the text as folded. A text that
    // is not ASCII is folded into `scratch` first.
    template <typename Found>
    size_t search(std::string_view text, std::string& scratch, Found&& found) const {
        if (!pml_fold::is_ascii(text)) {
            pml_fold::fold_into(text, scratch);
            text = scratch;
        }
        search_folded(text, found);
        return text.size();
    }

    // The same over a text that is folded already, or ASCII (whose letters
    // the automaton takes in either case).
    template <typename Found>
    void search_folded(std::string_view text, Found&& found) const {
        if (!built_) return;
        const size_t n = text.size();
        const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
        size_t row = 0;  // of the current state in delta_
        for (size_t i = 0; i < n; ++i) {
            const int32_t next = delta_[row + byte_class_[p[i]]];
            if (next >= 0) {
                row = static_cast<size_t>(next);
                continue;
            }
            row = static_cast<size_t>(~next);
            const size_t state = row / classes_;
            for (int32_t o = first_output_[state]; o >= 0; o = next_output_[static_cast<size_t>(o)]) {
                const int32_t id = literal_of_[static_cast<size_t>(o)];
                const size_t len = literals_[static_cast<size_t>(id)].size();
                uint8_t flags = HIT_ANY;
                if (i + 1 == len) flags |= HIT_START;
                if (i + 1 == n) flags |= HIT_END;
                found(id, flags);
            }
        }
    }

private:
    std::vector<std::string> literals_;
    std::unordered_map<std::string, int32_t> ids_;
    bool built_ = false;
    uint32_t classes_ = 1;
    uint16_t byte_class_[256] = {};
    // state * classes_ + class -> the next state's row (its number times
    // classes_), complemented (negative) when that state has outputs.
    std::vector<int32_t> delta_;
    std::vector<int32_t> first_output_;  // state -> the first state of its output chain, or -1
    std::vector<int32_t> next_output_;   // output state -> the next state down its chain, or -1
    std::vector<int32_t> literal_of_;    // state -> the literal ending there, or -1
};

}  // namespace pml_literal
