// Many patterns of the module's engine run at once over one text, as a
// prefilter: Vectorscan, compiled in its prefiltering mode, tells in one pass
// which patterns may match; the others cannot. A scan of many trees asks it
// once per field of an event, so that a tree whose only conditions on the
// text are patterns is evaluated only for the events where one of them may
// match; the engine's own search (FilterRegex) still gives every answer, so
// answers, match limits and their reports stay the engine's.
//
// The two engines read a pattern alike only on ASCII texts and in a subset
// of the syntax (prefilterable()); the set takes only such patterns, and a
// caller scans only ASCII texts with it. A set is compiled once for the
// process per list of patterns, and then only read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct hs_database;
struct hs_scratch;

namespace pml_multipattern {

// Whether a pattern of the module's engine (its options: caseless, '$' only
// at the end, ECMAScript escapes, "[]" and "[^]") may be prefiltered: ASCII,
// without escapes, groups or verbs whose meaning differs between the two
// engines (back-references, \x, \u, \p, lookaround, "[]", a '{' that opens
// no quantifier, (*VERB) but a leading (*UCP) or (*UTF), inline options but i).
bool prefilterable(std::string_view pattern);

class PatternSet;

// A thread's matching state for any number of sets; never shared.
class Scratch {
public:
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch();

    // Grows the state to serve `set` too; false when Vectorscan cannot (then
    // scans of `set` with it fail). Throws std::bad_alloc without memory.
    bool serve(const PatternSet& set);

private:
    friend class PatternSet;
    hs_scratch* scratch_ = nullptr;
};

class PatternSet {
public:
    // Adds a pattern (prefilterable, see above) and returns its id in the
    // set; the same text gets the same id. -1 when the set does not take it
    // (also beyond bounds on the count and length of its patterns, which keep
    // its compile short).
    int32_t add(const std::string& pattern);

    // Compiles the set, or takes the process's compiled form of the same
    // list. Patterns Vectorscan refuses are left out (see covers()). False
    // when nothing could be compiled.
    bool build();

    bool built() const { return database_ != nullptr; }
    size_t size() const { return patterns_.size(); }
    // Whether the compiled set holds pattern `id`: one it does not hold is
    // never reported, and may match any text.
    bool covers(int32_t id) const { return covered_[static_cast<size_t>(id)] != 0; }

    // Calls found(id) for each pattern that may match `text`, which must be
    // ASCII, once. False when the scan failed: then any pattern may match.
    template <typename Found>
    bool scan(std::string_view text, Scratch& scratch, Found& found) const {
        return scan_with(text, scratch, &call<Found>, &found);
    }

private:
    friend class Scratch;
    using Callback = void (*)(void*, uint32_t);
    template <typename Found>
    static void call(void* f, uint32_t id) {
        (*static_cast<Found*>(f))(static_cast<int32_t>(id));
    }
    bool scan_with(std::string_view text, Scratch& scratch, Callback callback, void* context) const;

    std::vector<std::string> patterns_;
    std::unordered_map<std::string, int32_t> ids_;
    size_t total_length_ = 0;
    std::vector<uint8_t> covered_;
    std::shared_ptr<const hs_database> database_;
};

}  // namespace pml_multipattern
