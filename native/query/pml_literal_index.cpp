#include "query/pml_literal_index.h"

#include <cstring>
#include <unordered_map>

namespace pml_literal {

namespace {

inline unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

inline bool is_ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Characters with a meaning of their own in a pattern (outside classes).
inline bool is_syntax(unsigned char c) { return std::strchr("$()*+.?[\\]^{|}", c) != nullptr && c != 0; }

// One branch from `pos` up to (not including) the terminator: ')' inside a
// group, '|' or the end outside one. Advances `pos` to the terminator.
bool parse_branch(std::string_view p, size_t& pos, bool grouped, LiteralBranch& branch) {
    constexpr std::string_view kAnyText = "[\\s\\S]*";
    if (pos < p.size() && p[pos] == '^') {
        branch.at_start = true;
        ++pos;
    }
    std::string piece;
    auto end_piece = [&]() {
        if (piece.empty()) return false;
        branch.pieces.push_back(std::move(piece));
        piece.clear();
        return true;
    };
    while (pos < p.size()) {
        const unsigned char c = static_cast<unsigned char>(p[pos]);
        if ((c == '|' && !grouped) || (c == ')' && grouped)) return end_piece();
        if (c == '$') {
            ++pos;
            const bool last = pos == p.size() ? !grouped : (grouped ? p[pos] == ')' : p[pos] == '|');
            if (!last) return false;
            branch.at_end = true;
            return end_piece();
        }
        if (p.substr(pos, kAnyText.size()) == kAnyText) {
            if (!end_piece()) return false;
            pos += kAnyText.size();
            continue;
        }
        if (c == '\\') {
            if (pos + 1 >= p.size()) return false;
            const unsigned char e = static_cast<unsigned char>(p[pos + 1]);
            // A backslash before punctuation stands for it; before anything
            // else it is an escape sequence.
            if (e < 0x21 || e > 0x7E || is_ascii_alnum(e)) return false;
            piece.push_back(static_cast<char>(e));
            pos += 2;
            continue;
        }
        // Non-ASCII characters fold by Unicode rules in the pattern engine.
        if (c < 0x20 || c > 0x7E || is_syntax(c)) return false;
        piece.push_back(static_cast<char>(lower(c)));
        ++pos;
    }
    return !grouped && end_piece();  // a group left open fails
}

}  // namespace

std::optional<std::vector<LiteralBranch>> literal_alternatives(std::string_view p) {
    std::vector<LiteralBranch> branches;
    size_t pos = 0;
    while (true) {
        const bool grouped = p.substr(pos, 3) == "(?:";
        if (grouped) pos += 3;
        LiteralBranch branch;
        if (!parse_branch(p, pos, grouped, branch)) return std::nullopt;
        if (grouped) ++pos;  // the ')'
        branches.push_back(std::move(branch));
        if (pos == p.size()) return branches;
        if (p[pos] != '|') return std::nullopt;
        ++pos;
    }
}

std::string fold(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(lower(static_cast<unsigned char>(c)));
    return out;
}

bool patterns_decidable(std::string_view text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        // One UTF-8 sequence: its length, the range of its second byte (no
        // overlong forms, no surrogates, nothing past U+10FFFF).
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) len = 3, lo = 0xA0;
        else if (c >= 0xE1 && c <= 0xEC) len = 3;
        else if (c == 0xED) len = 3, hi = 0x9F;
        else if (c >= 0xEE && c <= 0xEF) len = 3;
        else if (c == 0xF0) len = 4, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else if (c == 0xF4) len = 4, hi = 0x8F;
        else return false;
        if (i + len > n || p[i + 1] < lo || p[i + 1] > hi) return false;
        for (size_t k = 2; k < len; ++k) {
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
        }
        const unsigned char d = p[i + 1];
        if (c == 0xC4 && (d == 0xB0 || d == 0xB1)) return false;     // U+0130, U+0131
        if (c == 0xC5 && d == 0xBF) return false;                    // U+017F
        if (c == 0xE2 && d == 0x84 && p[i + 2] == 0xAA) return false;  // U+212A
        i += len;
    }
    return true;
}

int32_t LiteralAutomaton::add(std::string_view literal) {
    std::string folded = fold(literal);
    const auto [it, added] = ids_.emplace(folded, static_cast<int32_t>(literals_.size()));
    if (added) literals_.push_back(std::move(folded));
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
    delta_ = std::move(delta);
    first_output_ = std::move(first_output);
    next_output_ = std::move(next_output);
    literal_of_ = std::move(literal_of);
    built_ = true;
    return true;
}

}  // namespace pml_literal
