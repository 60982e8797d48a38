// The filter tree as the binding hands it to the facade, and its operators:
// comparisons of values, literal relations of texts and the pattern
// operator; how deep a tree may nest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pml_pre {

// Deepest filter tree accepted, counting the root as level 1; deeper trees
// are refused before anything recurses that far.
constexpr int MAX_FILTER_DEPTH = 1000;
constexpr std::string_view FILTER_TOO_DEEP = "Filter tree nested too deeply (more than 1000 levels)";

// "is" and "is not" compare values of numbers and whole texts of texts;
// the bounds compare values, the literal relations and the pattern texts.
enum OpId : int32_t {
    OP_ID_EQ = 0,  // is
    OP_ID_NE = 1,  // is not
    OP_ID_LE = 2,
    OP_ID_GE = 3,
    OP_ID_REGEX = 4,
    OP_ID_LT = 5,  // less than
    OP_ID_GT = 6,  // more than
    OP_ID_BEGINS_WITH = 7,
    OP_ID_ENDS_WITH = 8,
    OP_ID_CONTAINS = 9,
    OP_ID_EXCLUDES = 10,
};

// Whether fields of values (numbers, times, flags) take the operator.
constexpr bool is_value_operator(int32_t op) {
    return op == OP_ID_EQ || op == OP_ID_NE || op == OP_ID_LE || op == OP_ID_GE || op == OP_ID_LT || op == OP_ID_GT;
}

// Whether text fields take the operator.
constexpr bool is_text_operator(int32_t op) {
    return op == OP_ID_EQ || op == OP_ID_NE || op == OP_ID_REGEX || op == OP_ID_BEGINS_WITH ||
           op == OP_ID_ENDS_WITH || op == OP_ID_CONTAINS || op == OP_ID_EXCLUDES;
}

// Whether `v op value` holds for a comparison operator; `otherwise` for
// any other operator.
template <typename T>
constexpr bool compare_values(T v, int32_t op, T value, bool otherwise) {
    switch (op) {
        case OP_ID_EQ: return v == value;
        case OP_ID_NE: return v != value;
        case OP_ID_LE: return v <= value;
        case OP_ID_GE: return v >= value;
        case OP_ID_LT: return v < value;
        case OP_ID_GT: return v > value;
        default: return otherwise;
    }
}

}  // namespace pml_pre

// The filter tree as the binding hands it to the facade. A node owns its
// children by value.
struct RawFilterNode {
    enum Type : int32_t { AND = 0, OR = 1, NOT = 2, LEAF = 3 };

    Type type = LEAF;
    std::vector<RawFilterNode> children;  // AND/OR: in order; NOT: exactly one
    std::string field_name;               // leaf: as the caller wrote it
    std::string op;                       // leaf: as the caller wrote it
    std::string value_str;                // leaf: the value as text
    double value_num = 0;                 // leaf: the value when it is a number
    bool value_is_num = false;
    bool value_is_bool = false;
    bool value_bool = false;
};
