// Many literal texts searched at once: an automaton over ASCII case-folded
// bytes (Aho-Corasick) that finds, in one pass over a text, every literal it
// holds and whether it occurs at the text's start, at its end or anywhere.
// Filter patterns that are only literals ("\\cmd\.exe$", "(?:a)|(?:^b$)")
// are recognised here, so a scan can answer them from one search per text
// instead of one pattern search per condition.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pml_literal {

// One alternative of a literal pattern: its pieces (ASCII case-folded),
// which must occur in this order without overlapping, and whether the first
// must start the text and the last must end it.
struct LiteralBranch {
    std::vector<std::string> pieces;
    bool at_start = false;  // led by '^'
    bool at_end = false;    // ended by '$' (only at the very end of the text)
};

// The branches of a pattern made only of literal branches: `branch`, or
// branches separated by '|', each bare or wrapped in "(?:...)"; a branch is
// an optional '^', pieces separated by "[\s\S]*" (any text), and an
// optional '$'; a piece is printable ASCII characters that are not pattern
// syntax or that a backslash escapes (punctuation only). Nothing for any
// other pattern, or one with an empty piece.
std::optional<std::vector<LiteralBranch>> literal_alternatives(std::string_view pattern);

// The ASCII case-folded copy of `text` (other bytes unchanged).
std::string fold(std::string_view text);

// Whether a pattern of literal branches matches `text` exactly when the
// automaton's search says so. Not when the text holds a character that the
// case-insensitive pattern engine matches to an ASCII letter of another case
// class (KELVIN SIGN, LATIN SMALL LETTER LONG S; dotted and dotless I for
// safety), which byte-wise folding does not see, nor when it holds bytes that
// are not UTF-8 (a lone surrogate): the engine never matches those, not even
// with "[\s\S]".
bool patterns_decidable(std::string_view text);

// What a search found of one literal.
constexpr uint8_t HIT_ANY = 1;
constexpr uint8_t HIT_START = 2;  // an occurrence at offset 0
constexpr uint8_t HIT_END = 4;    // an occurrence ending at the end of the text

// The automaton. Add the literals, build once, then search from any number
// of threads (a built automaton is only read).
class LiteralAutomaton {
public:
    // The id of `literal` (folded; the same folded text gets the same id).
    // Literals must not be empty and must be added before build().
    int32_t add(std::string_view literal);

    // Builds the transition table. False (and the automaton stays unusable)
    // when the table would exceed `max_cells` entries.
    bool build(size_t max_cells);

    bool built() const { return built_; }
    size_t size() const { return literals_.size(); }
    size_t literal_length(int32_t id) const { return literals_[static_cast<size_t>(id)].size(); }

    // Calls found(id, flags, end) for every literal that occurs in `text`,
    // once per occurrence in ascending order of its end offset `end`, with
    // the HIT_* flags of that occurrence.
    template <typename Found>
    void search(std::string_view text, Found&& found) const {
        if (!built_) return;
        const size_t n = text.size();
        const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
        uint32_t state = 0;
        for (size_t i = 0; i < n; ++i) {
            state = static_cast<uint32_t>(delta_[static_cast<size_t>(state) * classes_ + byte_class_[p[i]]]);
            for (int32_t o = first_output_[state]; o >= 0; o = next_output_[static_cast<size_t>(o)]) {
                const int32_t id = literal_of_[static_cast<size_t>(o)];
                const size_t len = literals_[static_cast<size_t>(id)].size();
                uint8_t flags = HIT_ANY;
                if (i + 1 == len) flags |= HIT_START;
                if (i + 1 == n) flags |= HIT_END;
                found(id, flags, i + 1);
            }
        }
    }

private:
    std::vector<std::string> literals_;
    std::unordered_map<std::string, int32_t> ids_;
    bool built_ = false;
    uint32_t classes_ = 1;
    uint16_t byte_class_[256] = {};
    std::vector<int32_t> delta_;         // state * classes_ + class -> state
    std::vector<int32_t> first_output_;  // state -> the first state of its output chain, or -1
    std::vector<int32_t> next_output_;   // output state -> the next state down its chain, or -1
    std::vector<int32_t> literal_of_;    // state -> the literal ending there, or -1
};

}  // namespace pml_literal
