#include "query/pml_compile.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "common/pml_errors.h"
#include "format/pml_bytes.h"
#include "format/pml_layout.h"
#include "query/pml_casefold.h"
#include "query/pml_convert.h"
#include "query/pml_date.h"
#include "query/pml_filter_tree.h"
#include "query/pml_name_maps.h"
#include "query/pml_vocabulary.h"

namespace {

// Process indices below this get a byte each in a process mask; the few
// larger ones a damaged table may hold are listed apart, so a huge index
// cannot make the mask huge.
constexpr uint32_t kMaskDirectLimit = 1u << 20;

// The number a process leaf on `field` compares.
int64_t process_number(const PmlProcessInfo& pi, const pml_pre::FieldMeta& field) {
    switch (field.produce) {
        case pml_pre::Producer::ProcessNumber: return pi.*field.process_number;
        case pml_pre::Producer::AuthenticationId: return static_cast<int64_t>(pi.authentication_id);
        case pml_pre::Producer::Virtualized: return pi.is_virtualized;
        case pml_pre::Producer::Is64Bit: return pi.is_64bit ? 1 : 0;
        default: return 0;
    }
}

// Integer of a numeric leaf value: exact for an integer text (Python ints
// arrive with their decimal digits), otherwise the number truncated toward
// zero; nothing when it is not finite or outside the signed 64-bit range.
std::optional<int64_t> leaf_integer(const RawFilterNode& node) {
    const std::string& s = node.value_str;
    const size_t digits_from = (!s.empty() && s[0] == '-') ? 1 : 0;
    if (s.size() > digits_from &&
        std::all_of(s.begin() + static_cast<std::ptrdiff_t>(digits_from), s.end(),
                    [](char c) { return c >= '0' && c <= '9'; })) {
        try {
            return static_cast<int64_t>(std::stoll(s));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    const double t = std::trunc(node.value_num);
    if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return std::nullopt;
    return static_cast<int64_t>(t);
}

// The positive form of a literal relation ("is not" counts as "is", "excludes" as "contains").
pml_fold::Relation literal_relation(int32_t op) {
    switch (op) {
        case pml_pre::OP_ID_BEGINS_WITH: return pml_fold::Relation::BeginsWith;
        case pml_pre::OP_ID_ENDS_WITH: return pml_fold::Relation::EndsWith;
        case pml_pre::OP_ID_CONTAINS:
        case pml_pre::OP_ID_EXCLUDES: return pml_fold::Relation::Contains;
        default: return pml_fold::Relation::Is;
    }
}

// Whether a pattern has an alternative ('|') outside any group, which may
// leave out its first letters. Escapes and the members of classes are not
// alternatives; a pattern the engine would refuse never gets this far. The
// engine takes "[]" as an empty class and "[^]" as any character, so a ']'
// right after the '[' or "[^" ends the class.
bool has_top_alternative(std::string_view pattern) {
    int depth = 0;
    for (size_t k = 0; k < pattern.size(); ++k) {
        switch (pattern[k]) {
            case '\\': ++k; break;  // the escaped character
            case '[':  // a class: up to its closing ']'
                ++k;
                if (k < pattern.size() && pattern[k] == '^') ++k;
                while (k < pattern.size() && pattern[k] != ']') {
                    if (pattern[k] == '\\') ++k;
                    ++k;
                }
                break;
            case '(': ++depth; break;
            case ')': --depth; break;
            case '|':
                if (depth <= 0) return true;
                break;
            default: break;
        }
    }
    return false;
}

// The folded text every text a leaf's positive form holds contains, empty
// when there is none: its literal, or what every match of its pattern holds
// (patterns are caseless): the whole pattern when it has no metacharacter,
// else its first plain characters (after a leading '^'), less the last one
// when a quantifier follows it, unless an alternative outside any group may
// leave them out. `decides`: the leaf holds exactly where a text contains
// the text (the relation "contains", or a pattern without metacharacters).
std::string required_text(const PreprocessedLeaf& leaf, bool& decides) {
    decides = false;
    if (leaf.has_literal) {
        decides = literal_relation(leaf.op_id) == pml_fold::Relation::Contains;
        return leaf.str_value;
    }
    if (!leaf.has_regex) return std::string();
    const std::string& pattern = leaf.str_value;
    constexpr const char* kMeta = "\\^$.|?*+()[]{}";
    const size_t meta = pattern.find_first_of(kMeta);
    if (meta == std::string::npos) {
        decides = true;
        return pml_fold::folded(pattern);
    }
    if (has_top_alternative(pattern)) return std::string();
    const size_t start = pattern[0] == '^' ? 1 : 0;
    size_t end = pattern.find_first_of(kMeta, start);
    if (end == std::string::npos) end = pattern.size();
    if (end < pattern.size() && std::strchr("?*+{", pattern[end]) != nullptr) {
        // The quantifier takes the character before it, whole: a UTF-8 sequence.
        do {
            --end;
        } while (end > start && (static_cast<unsigned char>(pattern[end]) & 0xC0) == 0x80);
    }
    return end > start ? pml_fold::folded(std::string_view(pattern).substr(start, end - start)) : std::string();
}

// Whether a leaf holds where its positive form does not: the compiled rule
// tests the positive form under a NOT.
bool negated_leaf(const PreprocessedLeaf& leaf) {
    if (leaf.has_literal) return leaf.op_id == pml_pre::OP_ID_NE || leaf.op_id == pml_pre::OP_ID_EXCLUDES;
    return leaf.field_id == pml_pre::FID_OPERATION_EXACT && leaf.op_id == pml_pre::OP_ID_NE;
}

}  // namespace

void FilterCompiler::ensure_reverse_maps() const {
    std::call_once(reverse_maps_once_, [this] {
        op_name_to_value_ = pml_pre::build_op_name_to_value(op_lut_);
        result_name_to_code_ = pml_pre::build_result_name_to_code(err_lut_);
    });
}

namespace {

// The registry row of a leaf's field, once the field and the operator are
// known to suit each other; `op` gets the operator.
const pml_pre::FieldMeta& leaf_field(const RawFilterNode& node, std::string& canonical, int& op) {
    using namespace pml_pre;
    canonical = normalize_field_name(node.field_name);
    const FieldMeta* meta = canonical.empty() ? nullptr : get_field_meta(canonical);
    if (meta == nullptr) throw FilterError("Unknown field: '" + node.field_name + "'");
    if (!meta->filterable) throw FilterError("Field '" + node.field_name + "' is not filterable");
    op = parse_operator(node.op);
    if (op < 0) throw FilterError("Unknown operator: '" + node.op + "'");
    if (meta->compares_texts ? !is_text_operator(op) : !is_value_operator(op))
        throw FilterError("Operator '" + node.op + "' not supported for '" + node.field_name + "'");
    return *meta;
}

// The leaf's value as text; a number without its text as its digits.
std::string leaf_text(const RawFilterNode& node) {
    if (!node.value_is_num || !node.value_str.empty()) return node.value_str;
    const std::optional<int64_t> whole = leaf_integer(node);
    return whole ? std::to_string(*whole) : std::to_string(node.value_num);
}

int64_t leaf_int(const RawFilterNode& node, const std::string& t, const std::string& canonical) {
    std::optional<int64_t> v;
    if (node.value_is_num) {
        v = leaf_integer(node);
    } else {
        const int64_t c = pml_pre::convert_int(t);
        if (c != -1 || t == "-1") v = c;
    }
    if (!v) throw FilterError("Invalid integer for '" + canonical + "': '" + t + "'");
    return *v;
}

int64_t leaf_bool(const RawFilterNode& node, const std::string& t, const std::string& canonical) {
    int b;
    if (node.value_is_bool) b = node.value_bool ? 1 : 0;
    else if (node.value_is_num) b = node.value_num != 0 ? 1 : 0;
    else b = pml_pre::convert_bool(t);
    if (b < 0) throw FilterError("Invalid bool for '" + canonical + "': '" + t + "'");
    return b;
}

// The converted value of a leaf that compares numbers.
int64_t leaf_number(pml_pre::LeafValue kind, const RawFilterNode& node, const std::string& t,
                    const std::string& canonical, int32_t tz_offset_seconds) {
    using L = pml_pre::LeafValue;
    switch (kind) {
        case L::EventClass: {
            const int c = pml_pre::convert_event_class(t);
            if (c < 0) throw FilterError("Unknown event_class: '" + t + "'");
            return c;
        }
        case L::Duration: {
            const int64_t ticks = node.value_is_num ? pml_pre::seconds_to_ticks(node.value_num)
                                                    : pml_pre::convert_duration_to_ticks(t);
            if (ticks < 0) throw FilterError("Invalid duration: '" + t + "'");
            return ticks;
        }
        case L::Timestamp: {
            if (node.value_is_num) {  // a FILETIME
                const std::optional<int64_t> ft = leaf_integer(node);
                if (!ft || *ft < 0) throw FilterError("Invalid timestamp: '" + t + "'");
                return *ft;
            }
            const uint64_t ft = pml_pre::convert_timestamp_to_filetime(t, tz_offset_seconds);
            if (ft == 0) throw FilterError("Invalid timestamp: '" + t + "'");
            return static_cast<int64_t>(ft);
        }
        case L::AuthenticationId:
            return node.value_is_num ? leaf_integer(node).value_or(-1) : pml_pre::convert_authentication_id(t);
        case L::Boolean: return leaf_bool(node, t, canonical);
        default: return leaf_int(node, t, canonical);
    }
}

// A known operation name: its class << 16 | operation.
std::optional<int64_t> exact_operation(const std::string& name,
                                       const std::unordered_map<std::string, std::pair<uint32_t, uint32_t>>& by_name) {
    std::string upper = pml_pre::to_upper(name);
    auto it = by_name.find(upper);
    if (it == by_name.end()) {
        std::replace(upper.begin(), upper.end(), ' ', '_');
        it = by_name.find(upper);
    }
    if (it == by_name.end()) return std::nullopt;
    return static_cast<int64_t>(lut_key(it->second.first, it->second.second));
}

// A known result text: its result code.
std::optional<int64_t> exact_result(const std::string& text, const std::unordered_map<std::string, uint32_t>& by_text) {
    auto it = by_text.find(pml_pre::to_upper(text));
    if (it == by_text.end()) return std::nullopt;
    return it->second;
}

TreeRule header_rule(int32_t offset, int32_t size, int32_t op, int64_t value) {
    TreeRule rule;
    rule.type = RT_HEADER_CMP;
    rule.field_offset = offset;
    rule.field_size = size;
    rule.op_id = op;
    rule.int_value = static_cast<uint64_t>(value);
    return rule;
}

// Appends a leaf node testing `rule`; returns its index.
int32_t add_leaf_node(TreeRule rule, std::vector<TreeRule>& rules, std::vector<TreeNode>& nodes) {
    TreeNode n;
    n.type = NT_LEAF;
    n.rule_idx = static_cast<int32_t>(rules.size());
    rules.push_back(std::move(rule));
    nodes.push_back(std::move(n));
    return static_cast<int32_t>(nodes.size()) - 1;
}

}  // namespace

void FilterCompiler::preprocess_leaf(const RawFilterNode& node, int32_t tz_offset_seconds,
                                  PreprocessedLeaf& leaf) const {
    using L = pml_pre::LeafValue;
    ensure_reverse_maps();
    std::string canonical;
    int op = 0;
    const pml_pre::FieldMeta& field = leaf_field(node, canonical, op);
    leaf = PreprocessedLeaf();
    leaf.field_id = field.field_id;
    leaf.op_id = op;
    const std::string t = leaf_text(node);
    if (!field.compares_texts) {
        leaf.int_value = leaf_number(field.leaf, node, t, canonical, tz_offset_seconds);
        return;
    }
    if (op == pml_pre::OP_ID_REGEX) {
        leaf.str_value = t;
        leaf.regex = std::make_shared<const FilterRegex>(t);
        leaf.has_regex = true;
        return;
    }
    if (op == pml_pre::OP_ID_EQ || op == pml_pre::OP_ID_NE) {
        // A name the log's tables know exactly compares numbers instead of texts.
        std::optional<int64_t> exact;
        if (field.leaf == L::OperationName) exact = exact_operation(t, op_name_to_value_);
        if (field.leaf == L::ResultName) exact = exact_result(t, result_name_to_code_);
        if (exact) {
            leaf.field_id = field.leaf == L::OperationName ? pml_pre::FID_OPERATION_EXACT : pml_pre::FID_RESULT_EXACT;
            leaf.int_value = *exact;
            return;
        }
    }
    leaf.str_value = pml_fold::folded(t);
    leaf.has_literal = true;
}

std::vector<uint8_t> FilterCompiler::build_process_mask(const PmlReader& r, const pml_pre::FieldMeta& field,
                                                     const PreprocessedLeaf& leaf,
                                                     std::vector<uint32_t>& high_matches,
                                                     FilterReport* report) const {
    high_matches.clear();
    const ProcessTable& table = r.process_table();
    // Without processes no event satisfies a process condition; an empty
    // mask would let every event through.
    std::vector<uint8_t> mask(1, 0);
    if (table.empty()) return mask;
    uint32_t largest = 0;
    for (const auto& entry : table) largest = std::max(largest, entry.first);
    mask.assign(static_cast<size_t>(std::min(largest, kMaskDirectLimit - 1)) + 1, 0);

    // One scratch for every mask this thread builds: making one maps a stack for the JIT, and a
    // hunt's trees hold thousands of process conditions.
    thread_local const MatchScratch scratch;
    scratch.forget_limit_hits();
    const pml_fold::Relation relation = literal_relation(leaf.op_id);
    std::string folded;
    for (const auto& [index, process] : table) {
        bool hit;
        if (leaf.has_regex) hit = leaf.regex->search(process.*field.process_text, scratch);
        else if (leaf.has_literal) hit = pml_fold::holds(relation, process.*field.process_text, leaf.str_value, folded);
        else hit = pml_pre::compare_values(process_number(process, field), leaf.op_id, leaf.int_value, false);
        if (!hit) continue;
        if (index < mask.size()) mask[index] = 1;
        else high_matches.push_back(index);
    }
    std::sort(high_matches.begin(), high_matches.end());
    if (report != nullptr) {
        for (const auto& [pattern, count] : scratch.limit_hits())
            report->limit_hits.push_back({pattern->pattern(), true, count});
    }
    return mask;
}

int FilterCompiler::convert_tree_recursive(const PmlReader& r, const RawFilterNode& node, int32_t tz_offset_seconds,
                                        std::vector<TreeRule>& rules, std::vector<TreeNode>& nodes,
                                        std::vector<PreprocessedLeaf>& leaves, bool root_conjunct,
                                        int depth, FilterReport* report) const {
    if (depth > pml_pre::MAX_FILTER_DEPTH) throw FilterError(std::string(pml_pre::FILTER_TOO_DEEP));
    if (node.type == RawFilterNode::NOT || node.type == RawFilterNode::AND || node.type == RawFilterNode::OR)
        return convert_branch(r, node, tz_offset_seconds, rules, nodes, leaves, root_conjunct, depth, report);
    if (node.type != RawFilterNode::LEAF) throw FilterError("Unknown filter node type");
    PreprocessedLeaf leaf;
    preprocess_leaf(node, tz_offset_seconds, leaf);
    leaf.root_conjunct = root_conjunct;
    leaves.push_back(leaf);
    return add_leaf_rules(r, leaf, rules, nodes, report);
}

int FilterCompiler::convert_branch(const PmlReader& r, const RawFilterNode& node, int32_t tz_offset_seconds,
                                std::vector<TreeRule>& rules, std::vector<TreeNode>& nodes,
                                std::vector<PreprocessedLeaf>& leaves, bool root_conjunct, int depth,
                                FilterReport* report) const {
    const int my_index = static_cast<int>(nodes.size());
    nodes.emplace_back();
    std::vector<int32_t> children;
    if (node.type == RawFilterNode::NOT) {
        if (!node.children.empty())
            children.push_back(convert_tree_recursive(r, node.children[0], tz_offset_seconds, rules, nodes, leaves,
                                                      false, depth + 1, report));
    } else {
        const bool conjunct = root_conjunct && node.type == RawFilterNode::AND;
        children.reserve(node.children.size());
        for (const RawFilterNode& child : node.children)
            children.push_back(convert_tree_recursive(r, child, tz_offset_seconds, rules, nodes, leaves, conjunct,
                                                      depth + 1, report));
    }
    TreeNode& self = nodes[static_cast<size_t>(my_index)];
    self.type = node.type == RawFilterNode::NOT ? NT_NOT : node.type == RawFilterNode::AND ? NT_AND : NT_OR;
    self.rule_idx = 0;
    self.children = std::move(children);
    return my_index;
}

int FilterCompiler::add_leaf_rules(const PmlReader& r, const PreprocessedLeaf& leaf, std::vector<TreeRule>& rules,
                                std::vector<TreeNode>& nodes, FilterReport* report) const {
    using Form = pml_pre::RuleForm;
    const pml_pre::FieldMeta& field = *pml_pre::field_meta(leaf.field_id);
    const bool header = field.rule == Form::HeaderCompare || field.rule == Form::ClassAndOperation;
    if (header && leaf.int_value < 0) {
        // Header fields hold unsigned values: a negative bound is below every
        // value, whatever the field's width.
        TreeRule rule;
        const int32_t op = leaf.op_id;
        rule.type = op == pml_pre::OP_ID_NE || op == pml_pre::OP_ID_GE || op == pml_pre::OP_ID_GT ? RT_ALWAYS_TRUE
                                                                                                  : RT_NEVER;
        return add_leaf_node(std::move(rule), rules, nodes);
    }
    // A negated leaf is a NOT node (first, as the node of the leaf) over its positive form.
    const int my_index = static_cast<int>(nodes.size());
    const bool negated = negated_leaf(leaf);
    if (negated) nodes.emplace_back();
    int child;
    if (field.rule == Form::ClassAndOperation) {
        // Class and operation number, as an AND of two header comparisons.
        child = static_cast<int>(nodes.size());
        nodes.emplace_back();
        namespace ev = pml_layout::event;
        const int32_t class_node = add_leaf_node(
            header_rule(ev::EVENT_CLASS.offset, ev::EVENT_CLASS.size, pml_pre::OP_ID_EQ, leaf.int_value >> 16), rules,
            nodes);
        add_leaf_node(header_rule(ev::OPERATION.offset, ev::OPERATION.size, pml_pre::OP_ID_EQ, leaf.int_value & 0xFFFF),
                      rules, nodes);
        TreeNode& self = nodes[static_cast<size_t>(child)];
        self.type = NT_AND;
        self.children = {class_node, class_node + 1};
    } else {
        TreeRule rule;
        if (field.rule == Form::HeaderCompare) {
            rule = header_rule(field.header_offset, field.header_width, leaf.op_id, leaf.int_value);
        } else if (field.rule == Form::ProcessMask) {
            rule.type = RT_PROCESS_MASK;
            rule.proc_mask_data = build_process_mask(r, field, leaf, rule.proc_mask_high, report);
        } else if (field.rule == Form::Text) {
            rule.type = field.text_rule;
            if (leaf.has_literal) {
                rule.has_literal = true;
                rule.relation = literal_relation(leaf.op_id);
                rule.literal = leaf.str_value;
            } else if (leaf.has_regex) {
                rule.regex = leaf.regex;
                rule.has_regex = true;
            }
            if (rule.type == RT_DETAIL_TEXT_REGEX) {
                bool decides = false;
                rule.display_needle = DisplayNeedle(required_text(leaf, decides));
                rule.needle_decides = decides && !rule.display_needle.empty();
            }
        }
        child = add_leaf_node(std::move(rule), rules, nodes);
    }
    if (!negated) return child;
    TreeNode& self = nodes[static_cast<size_t>(my_index)];
    self.type = NT_NOT;
    self.children = {child};
    return my_index;
}

void FilterCompiler::convert_tree(const PmlReader& r, const RawFilterNode& root, int32_t tz_offset_seconds,
                               std::vector<TreeRule>& rules, std::vector<TreeNode>& nodes,
                               std::vector<PreprocessedLeaf>& leaves, FilterReport* report) const {
    convert_tree_recursive(r, root, tz_offset_seconds, rules, nodes, leaves, true, 1, report);
}

namespace {

// First index of [lo, hi) whose timestamp is >= t (or > t when `strictly`);
// hi when there is none. Timestamps are assumed not to decrease. Unreadable
// events never match, so the search decides by the next readable event; each
// index it walks over is then outside the remaining range, so the walks add
// up to at most hi - lo reads.
int64_t bisect_timestamp(const PmlReader& r, int64_t lo, int64_t hi, uint64_t t, bool strictly) {
    const uint8_t* buf = r.mmap_data();
    const int64_t last_start = r.mmap_size() - pml_layout::event::HEADER_SIZE;
    const std::vector<int64_t>& offsets = r.event_offsets();
    hi = std::min(hi, static_cast<int64_t>(offsets.size()));
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        int64_t j = mid;
        while (j < hi) {
            const int64_t off = offsets[static_cast<size_t>(j)];
            if (off >= 0 && off <= last_start) break;
            ++j;
        }
        if (j == hi) {  // nothing readable from mid on
            hi = mid;
            continue;
        }
        const uint64_t ts = rd_u64(buf + offsets[static_cast<size_t>(j)] + pml_layout::event::DATE.offset);
        if (ts < t || (strictly && ts == t)) lo = j + 1;
        else hi = mid;
    }
    return lo;
}

}  // namespace

std::pair<int64_t, int64_t> narrowed_range(const PmlReader& r, const std::vector<PreprocessedLeaf>& leaves,
                                           int64_t n) {
    // The bounds stay in the tree as comparisons, so the narrowing only
    // skips events that fail them.
    int64_t lo = 0, hi = n;
    for (const PreprocessedLeaf& leaf : leaves) {
        if (!leaf.root_conjunct || lo >= hi) continue;
        const uint64_t v = static_cast<uint64_t>(leaf.int_value);
        const bool eq = leaf.op_id == pml_pre::OP_ID_EQ;
        const bool ge = eq || leaf.op_id == pml_pre::OP_ID_GE;
        const bool le = eq || leaf.op_id == pml_pre::OP_ID_LE;
        const bool gt = leaf.op_id == pml_pre::OP_ID_GT;
        const bool lt = leaf.op_id == pml_pre::OP_ID_LT;
        if (leaf.field_id == pml_pre::FID_TIMESTAMP) {
            if (ge || gt) lo = bisect_timestamp(r, lo, hi, v, gt);
            if (le || lt) hi = bisect_timestamp(r, lo, hi, v, le);
        } else if (leaf.field_id == pml_pre::FID_EVENT_INDEX) {
            if (leaf.int_value < 0) {  // below every index
                if (le || lt) hi = lo;
                continue;
            }
            // The first index that may match, and the one past the last.
            const uint64_t first = gt ? v + 1 : v;
            const uint64_t end = lt ? v : v + 1;
            if ((ge || gt) && lo < hi) lo = first >= static_cast<uint64_t>(hi) ? hi : std::max(lo, static_cast<int64_t>(first));
            if ((le || lt) && end < static_cast<uint64_t>(hi)) hi = std::min(hi, static_cast<int64_t>(end));
        }
    }
    return {lo, hi};
}
