#include "query/pml_multiscan.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "format/pml_bytes.h"
#include "format/pml_layout.h"
#include "query/pml_filter_tree.h"
#include "query/pml_literal_index.h"
#include "query/pml_multipattern.h"
#include "render/pml_display.h"

namespace {

using pml_literal::LiteralAutomaton;

// The text fields a condition can search, by rule kind; -1 for the others.
constexpr int kFieldCount = 6;
int text_field(int32_t rule_type) {
    switch (rule_type) {
        case RT_OP_REGEX: return 0;
        case RT_RESULT_REGEX: return 1;
        case RT_PATH_REGEX: return 2;
        case RT_CATEGORY_REGEX: return 3;
        case RT_DETAIL_REGEX: return 4;
        case RT_DETAIL_TEXT_REGEX: return 5;
        default: return -1;
    }
}

// What building a field's text costs: names come from tables, the path is
// decoded, the detail is decoded and written as JSON or as its display text.
constexpr int kFieldCost[kFieldCount] = {0, 0, 1, 0, 2, 2};

// A list of trees, those of them without required literal groups (the
// others are evaluated only when each of their groups has a literal that
// occurs), and the fields the scan searches for those literals before
// evaluating any tree.
struct TreeList {
    // Trees that share a gate: a condition of the root's AND that several
    // trees have (the category's class, operations and result); when it
    // fails for an event, none of them is evaluated. gate_node -1: no gate.
    struct Run {
        int32_t gate_tree = 0;
        int32_t gate_node = -1;
        std::vector<int32_t> trees;
    };
    std::vector<int32_t> trees;
    std::vector<int32_t> unrequired;
    std::vector<Run> unrequired_runs;  // `unrequired` by gate
    int32_t id = 0;  // 0: the list of trees of any event
    uint8_t fields = 0;
    bool detail_always = false;  // a tree needs detail literals only
};

// An event class and operation a tree can match (-1: any).
struct Scope {
    int64_t event_class = -1;
    int64_t operation = -1;
};

// Most scopes kept for one tree; a tree with more is scanned with every event.
constexpr size_t kMaxScopes = 64;

// What a node says of the events it can hold on, as facts of type T made by
// `leaf` from its conditions: an AND holds where all its children that say
// anything hold (`both` narrows the first fact by the next), an OR where any
// child holds (`either` widens it), and says nothing when one child says
// nothing. `both` and `either` return false when the fact grows past what is
// worth keeping; nullopt: nothing is said.
template <typename T, typename Leaf, typename Both, typename Either>
std::optional<T> node_fact(const MultiTree& tree, int node_idx, int depth, const Leaf& leaf, const Both& both,
                           const Either& either) {
    if (node_idx < 0 || static_cast<size_t>(node_idx) >= tree.nodes.size() || depth > 64) return std::nullopt;
    const TreeNode& node = tree.nodes[static_cast<size_t>(node_idx)];
    switch (node.type) {
        case NT_LEAF:
            if (node.rule_idx < 0 || static_cast<size_t>(node.rule_idx) >= tree.rules.size()) return std::nullopt;
            return leaf(tree.rules[static_cast<size_t>(node.rule_idx)]);
        case NT_AND: {
            std::optional<T> all;
            for (int32_t child : node.children) {
                std::optional<T> fact = node_fact<T>(tree, child, depth + 1, leaf, both, either);
                if (!fact) continue;
                if (!all) {
                    all = std::move(fact);
                    continue;
                }
                if (!both(*all, *fact)) return std::nullopt;
            }
            return all;
        }
        case NT_OR: {
            if (node.children.empty()) return std::nullopt;
            T any{};
            for (int32_t child : node.children) {
                std::optional<T> fact = node_fact<T>(tree, child, depth + 1, leaf, both, either);
                if (!fact || !either(any, *fact)) return std::nullopt;
            }
            return any;
        }
        default: return std::nullopt;
    }
}

// The class and operation pairs a node can hold on, from its header
// comparisons of the class and the operation (an OR of operations is a list
// of them); nullopt when it says nothing of them.
std::optional<std::vector<Scope>> node_scopes(const MultiTree& tree, int node_idx) {
    namespace ev = pml_layout::event;
    using Scopes = std::vector<Scope>;
    const auto leaf = [](const TreeRule& rule) -> std::optional<Scopes> {
        if (rule.type != RT_HEADER_CMP || rule.op_id != pml_pre::OP_ID_EQ) return std::nullopt;
        if (rule.field_offset == static_cast<int32_t>(ev::EVENT_CLASS.offset) &&
            rule.field_size == static_cast<int32_t>(ev::EVENT_CLASS.size))
            return Scopes{{static_cast<int64_t>(std::min<uint64_t>(rule.int_value, 0x100000000ull)), -1}};
        if (rule.field_offset == static_cast<int32_t>(ev::OPERATION.offset) &&
            rule.field_size == static_cast<int32_t>(ev::OPERATION.size))
            return Scopes{{-1, static_cast<int64_t>(std::min<uint64_t>(rule.int_value, 0x10000ull))}};
        return std::nullopt;
    };
    const auto both = [](Scopes& acc, const Scopes& next) {
        Scopes pairs;
        for (const Scope& a : acc) {
            for (const Scope& b : next) {
                if (a.event_class >= 0 && b.event_class >= 0 && a.event_class != b.event_class) continue;
                if (a.operation >= 0 && b.operation >= 0 && a.operation != b.operation) continue;
                pairs.push_back({std::max(a.event_class, b.event_class), std::max(a.operation, b.operation)});
            }
        }
        if (pairs.size() > kMaxScopes) return false;
        acc = std::move(pairs);
        return true;
    };
    const auto either = [](Scopes& acc, const Scopes& next) {
        acc.insert(acc.end(), next.begin(), next.end());
        return acc.size() <= kMaxScopes;
    };
    return node_fact<Scopes>(tree, node_idx, 0, leaf, both, either);
}

// The scopes of a tree: those its nodes give, else the class and operation
// the caller found; empty for a tree that can match any event.
std::vector<Scope> tree_scopes(const MultiTree& tree) {
    std::optional<std::vector<Scope>> found = node_scopes(tree, 0);
    std::vector<Scope> out;
    if (found) {
        for (const Scope& s : *found) {
            if (s.event_class < 0) return {};  // some event of any class
            out.push_back(s);
        }
        if (!out.empty()) return out;
        // No pair survives: the tree matches no event; scanning it with its class keeps it cheap.
    }
    if (tree.event_class < 0) return {};
    return {{tree.event_class, tree.event_class > 0xFFFFFFFFll ? -1 : tree.operation}};
}

// Tree indices by what they require of an event: class and operation
// (keyed class << 16 | operation), class alone, or nothing; a tree that
// matches several operations is listed under each. Per tree, its scopes.
struct TreeGroups {
    std::unordered_map<uint64_t, TreeList> by_operation;
    std::unordered_map<uint32_t, TreeList> by_class;
    TreeList any;
    std::vector<std::vector<Scope>> scopes;
};

TreeGroups group_trees(const std::vector<MultiTree>& trees) {
    TreeGroups g;
    g.scopes.resize(trees.size());
    for (size_t t = 0; t < trees.size(); ++t) {
        const int32_t id = static_cast<int32_t>(t);
        std::vector<Scope> scopes = tree_scopes(trees[t]);
        if (scopes.empty()) {
            g.any.trees.push_back(id);
            continue;
        }
        // A class taken whole covers its operations; a class beyond 32 bits or
        // an operation beyond 16 match no event.
        std::vector<Scope> kept;
        for (const Scope& s : scopes) {
            if (s.event_class > 0xFFFFFFFFll || s.operation > 0xFFFF) continue;
            const bool covered = std::any_of(scopes.begin(), scopes.end(), [&](const Scope& o) {
                return o.event_class == s.event_class && o.operation < 0 && s.operation >= 0;
            });
            const bool repeated = std::any_of(kept.begin(), kept.end(), [&](const Scope& o) {
                return o.event_class == s.event_class && o.operation == s.operation;
            });
            if (!covered && !repeated) kept.push_back(s);
        }
        for (const Scope& s : kept) {
            const uint64_t c = static_cast<uint64_t>(s.event_class);
            if (s.operation >= 0) g.by_operation[(c << 16) | static_cast<uint64_t>(s.operation)].trees.push_back(id);
            else g.by_class[static_cast<uint32_t>(c)].trees.push_back(id);
        }
        g.scopes[t] = std::move(kept);
        if (g.scopes[t].empty()) g.scopes[t].push_back({INT64_MAX, -1});  // matches no event
    }
    return g;
}

// Whether an event of this class and operation is in a tree's scopes.
bool in_scope(const std::vector<Scope>& scopes, uint32_t event_class, uint16_t operation) {
    if (scopes.empty()) return true;
    for (const Scope& s : scopes) {
        if (s.event_class == static_cast<int64_t>(event_class) && (s.operation < 0 || s.operation == operation))
            return true;
    }
    return false;
}

// Text conditions decode or search the event; those are worth sharing.
bool shared_kind(const TreeRule& rule) { return text_field(rule.type) >= 0; }

// Per tree, per rule: the slot of its result among the shared conditions, or -1.
std::vector<std::vector<int32_t>> shared_slots(const std::vector<MultiTree>& trees, size_t& slot_count) {
    std::unordered_map<std::string, int32_t> slots;
    std::vector<std::vector<int32_t>> out(trees.size());
    for (size_t t = 0; t < trees.size(); ++t) {
        out[t].assign(trees[t].rules.size(), -1);
        for (size_t r = 0; r < trees[t].rules.size(); ++r) {
            const TreeRule& rule = trees[t].rules[r];
            if (!shared_kind(rule)) continue;
            std::string key = std::to_string(rule.type);
            if (rule.has_literal) key += "l" + std::to_string(static_cast<int>(rule.relation)) + ":" + rule.literal;
            key += rule.has_regex && rule.regex ? "r:" + rule.regex->pattern() : "";
            out[t][r] = slots.emplace(std::move(key), static_cast<int32_t>(slots.size())).first->second;
        }
    }
    slot_count = slots.size();
    return out;
}

// Per tree, per node: the slot of its result when the same subtree (the
// same conditions in the same shape) occurs in another tree too, else -1;
// slots are numbered from `slot_count` on, which grows by their number. The
// trees of one category share its conditions (class, operations, result, a
// detail test), so those are evaluated once per event, not once per tree.
std::vector<std::vector<int32_t>> shared_nodes(const std::vector<MultiTree>& trees, size_t& slot_count) {
    std::unordered_map<std::string, int32_t> ids;  // a node's shape and its children's ids -> its id
    std::vector<std::vector<int32_t>> id_of(trees.size());
    std::vector<int32_t> last_tree, trees_with;  // per id: the last tree counted, the trees it occurs in
    // Process masks numbered by their content, so that a key holds a number: a mask is as long as the process
    // table, and a hunt's trees hold thousands of process conditions. A mask without indices past it is seen
    // in place (its bytes are 0 and 1); one with them is written out once, after a 0xFF byte.
    std::unordered_map<std::string_view, int32_t> mask_ids;
    std::deque<std::string> written_masks;
    auto mask_id = [&](const TreeRule& rule) {
        std::string_view content(reinterpret_cast<const char*>(rule.proc_mask_data.data()),
                                 rule.proc_mask_data.size());
        if (!rule.proc_mask_high.empty()) {
            std::string& written = written_masks.emplace_back(content);
            written.push_back('\xFF');
            for (uint32_t h : rule.proc_mask_high) written += std::to_string(h) + ":";
            content = written;
        }
        const auto [it, added] = mask_ids.emplace(content, static_cast<int32_t>(mask_ids.size()));
        if (!added && !rule.proc_mask_high.empty()) written_masks.pop_back();
        return it->second;
    };
    auto rule_key = [&](const TreeRule& rule) {
        std::string key = "r" + std::to_string(rule.type) + ":" + std::to_string(rule.field_offset) + ":" +
                          std::to_string(rule.field_size) + ":" + std::to_string(rule.op_id) + ":" +
                          std::to_string(rule.int_value);
        if (rule.has_literal) key += "l" + std::to_string(static_cast<int>(rule.relation)) + ":" + rule.literal;
        if (rule.has_regex && rule.regex) key += "x:" + rule.regex->pattern();
        if (rule.type == RT_PROCESS_MASK) key += "m" + std::to_string(mask_id(rule));
        return key;
    };
    for (size_t t = 0; t < trees.size(); ++t) {
        const MultiTree& tree = trees[t];
        const size_t n = tree.nodes.size();
        id_of[t].assign(n, -1);
        // Children come after their parent in the node vector, so a reverse
        // walk meets every child first; a child out of that order leaves its
        // parent unshared.
        for (size_t k = n; k-- > 0;) {
            const TreeNode& node = tree.nodes[k];
            std::string key;
            if (node.type == NT_LEAF) {
                if (node.rule_idx < 0 || static_cast<size_t>(node.rule_idx) >= tree.rules.size()) continue;
                key = rule_key(tree.rules[static_cast<size_t>(node.rule_idx)]);
            } else {
                key = "n" + std::to_string(node.type);
                bool known = true;
                for (int32_t c : node.children) {
                    if (c <= static_cast<int32_t>(k) || static_cast<size_t>(c) >= n || id_of[t][static_cast<size_t>(c)] < 0) {
                        known = false;
                        break;
                    }
                    key += "," + std::to_string(id_of[t][static_cast<size_t>(c)]);
                }
                if (!known) continue;
            }
            const auto [it, added] = ids.emplace(std::move(key), static_cast<int32_t>(ids.size()));
            if (added) {
                last_tree.push_back(-1);
                trees_with.push_back(0);
            }
            const size_t id = static_cast<size_t>(it->second);
            id_of[t][k] = it->second;
            if (last_tree[id] != static_cast<int32_t>(t)) {
                last_tree[id] = static_cast<int32_t>(t);
                ++trees_with[id];
            }
        }
    }
    std::vector<int32_t> slot_of(ids.size(), -1);
    std::vector<std::vector<int32_t>> out(trees.size());
    for (size_t t = 0; t < trees.size(); ++t) {
        out[t].assign(trees[t].nodes.size(), -1);
        for (size_t k = 0; k < trees[t].nodes.size(); ++k) {
            const int32_t id = id_of[t][k];
            if (id < 0 || trees[t].nodes[k].type == NT_LEAF || trees_with[static_cast<size_t>(id)] < 2) continue;
            int32_t& slot = slot_of[static_cast<size_t>(id)];
            if (slot < 0) slot = static_cast<int32_t>(slot_count++);
            out[t][k] = slot;
        }
    }
    return out;
}

// A text condition answered from the literal index: the text is, begins
// with, ends with or contains the literal.
struct LiteralLeaf {
    int field = 0;
    int32_t literal = 0;
    bool at_start = false;
    bool at_end = false;
};

// A literal of a required group, a pattern (one that may match: see
// LiteralPlan::patterns), or (field kProcessField) a process condition, whose
// mask says which processes' events meet it.
struct Required {
    int field;
    int32_t literal;  // of kProcessField: the index of its mask in LiteralPlan::process_masks
    bool pattern = false;  // `literal` is the id of a pattern in the field's set
};
using Group = std::vector<Required>;  // at least one of these must occur

constexpr int kProcessField = kFieldCount;

// The literal index of one scan: an automaton per text field, the literal
// conditions, and per tree its required groups: sets of literals of each of
// which at least one must occur for the tree to hold. Patterns take part as
// literals do, through a set per field that tells, on an ASCII text, which of
// them may match (the others cannot); on any other text each of them may.
struct LiteralPlan {
    LiteralAutomaton automata[kFieldCount];
    std::vector<LiteralLeaf> leaves;
    std::vector<std::vector<int32_t>> leaf_of;  // per tree, per rule: index in `leaves` or -1
    pml_multipattern::PatternSet patterns[kFieldCount];
    std::vector<std::vector<int32_t>> pattern_of;  // per tree, per rule: id in its field's set or -1
    std::vector<int32_t> group_count;           // per tree: its required groups (0: always evaluated)
    std::vector<int32_t> detail_groups;         // per tree: those of them that hold a literal of a detail text
    std::vector<int32_t> tree_of_group;         // per group: its tree
    // Per field, per literal: the groups that hold it, by tree list (see
    // TreeList::id), so an event meets only the groups of trees that apply to it.
    struct Use {
        int32_t list;
        std::vector<int32_t> groups;
    };
    std::vector<std::vector<Use>> groups_of_literal[kFieldCount];
    std::vector<std::vector<Use>> groups_of_pattern[kFieldCount];
    // The masks of the process conditions of required groups, and per
    // process index the groups its events meet by them, by tree list.
    std::vector<const std::vector<uint8_t>*> process_masks;
    std::vector<std::vector<Use>> groups_of_process;
};

// The detail's texts (its JSON and its display text), which are made for
// the search: searched last, and only when a tree may need them.
constexpr int kDetailField = 4;
constexpr int kDetailTextField = 5;
constexpr uint8_t kDetailFields = (1u << kDetailField) | (1u << kDetailTextField);
bool is_detail_field(int field) { return field == kDetailField || field == kDetailTextField; }

// Cells of one automaton's transition table at most (4 bytes each).
constexpr size_t kMaxAutomatonCells = size_t{1} << 23;

int group_cost(const Group& g) {
    int cost = 0;
    for (const Required& r : g) cost = std::max(cost, r.field == kProcessField ? 0 : kFieldCost[r.field]);
    return cost;
}

// The groups a node cannot hold without (empty: none known). An AND needs
// the groups of all its children; an OR needs one group made of one group
// of each child (the cheapest, then the smallest), so every child must have one.
std::vector<Group> required_groups(const MultiTree& tree, size_t t, LiteralPlan& lp, int node_idx, int depth) {
    if (node_idx < 0 || static_cast<size_t>(node_idx) >= tree.nodes.size() || depth > 256) return {};
    const TreeNode& node = tree.nodes[static_cast<size_t>(node_idx)];
    switch (node.type) {
        case NT_LEAF: {
            const size_t r = static_cast<size_t>(node.rule_idx);
            if (node.rule_idx < 0 || r >= tree.rules.size()) return {};
            const TreeRule& rule = tree.rules[r];
            // A process condition whose mask holds every process it names (an
            // empty mask holds for every event).
            if (rule.type == RT_PROCESS_MASK && !rule.proc_mask_data.empty() && rule.proc_mask_high.empty()) {
                lp.process_masks.push_back(&rule.proc_mask_data);
                return {Group{{kProcessField, static_cast<int32_t>(lp.process_masks.size() - 1)}}};
            }
            const int32_t li = lp.leaf_of[t][r];
            if (li >= 0) {
                const LiteralLeaf& leaf = lp.leaves[static_cast<size_t>(li)];
                return {Group{{leaf.field, leaf.literal}}};
            }
            const int32_t pi = lp.pattern_of[t][r];
            if (pi >= 0) return {Group{{text_field(rule.type), pi, true}}};
            return {};
        }
        case NT_AND: {
            std::vector<Group> out;
            for (int32_t child : node.children) {
                std::vector<Group> groups = required_groups(tree, t, lp, child, depth + 1);
                for (Group& g : groups) out.push_back(std::move(g));
            }
            return out;
        }
        case NT_OR: {
            Group merged;
            for (int32_t child : node.children) {
                std::vector<Group> groups = required_groups(tree, t, lp, child, depth + 1);
                if (groups.empty()) return {};
                const Group* best = &groups[0];
                for (const Group& g : groups) {
                    const int c = group_cost(g), bc = group_cost(*best);
                    if (c < bc || (c == bc && g.size() < best->size())) best = &g;
                }
                merged.insert(merged.end(), best->begin(), best->end());
            }
            if (merged.empty()) return {};
            return {std::move(merged)};
        }
        default: return {};
    }
}

std::unique_ptr<LiteralPlan> plan_literals(const std::vector<MultiTree>& trees, TreeGroups& groups) {
    auto plan = std::make_unique<LiteralPlan>();
    plan->leaf_of.resize(trees.size());
    plan->pattern_of.resize(trees.size());
    for (size_t t = 0; t < trees.size(); ++t) {
        plan->leaf_of[t].assign(trees[t].rules.size(), -1);
        plan->pattern_of[t].assign(trees[t].rules.size(), -1);
        for (size_t r = 0; r < trees[t].rules.size(); ++r) {
            const TreeRule& rule = trees[t].rules[r];
            const int field = text_field(rule.type);
            if (field < 0) continue;
            // An empty literal has nothing to search for; the rule answers it.
            if (!rule.has_literal || rule.literal.empty()) continue;
            LiteralLeaf leaf;
            leaf.field = field;
            leaf.literal = plan->automata[field].add(rule.literal);
            leaf.at_start = rule.relation == pml_fold::Relation::Is || rule.relation == pml_fold::Relation::BeginsWith;
            leaf.at_end = rule.relation == pml_fold::Relation::Is || rule.relation == pml_fold::Relation::EndsWith;
            plan->leaf_of[t][r] = static_cast<int32_t>(plan->leaves.size());
            plan->leaves.push_back(std::move(leaf));
        }
    }
    // A field whose automaton would be too large keeps its conditions as they are.
    bool usable[kFieldCount];
    for (int f = 0; f < kFieldCount; ++f) {
        usable[f] = plan->automata[f].size() > 0 && plan->automata[f].build(kMaxAutomatonCells);
        plan->groups_of_literal[f].resize(plan->automata[f].size());
    }
    for (std::vector<int32_t>& of_tree : plan->leaf_of) {
        for (int32_t& li : of_tree) {
            if (li >= 0 && !usable[plan->leaves[static_cast<size_t>(li)].field]) li = -1;
        }
    }
    // Required groups of literals first. A tree without any would be
    // evaluated for every event of its kind: its patterns join the fields'
    // sets, to become its groups. (The patterns of other trees are searched
    // only for their candidates, and compiling a set takes time.)
    std::vector<std::vector<Group>> required(trees.size());
    std::vector<size_t> patterned;
    for (size_t t = 0; t < trees.size(); ++t) {
        if (trees[t].rules.empty()) continue;  // an empty tree matches every event
        const size_t masks_before = plan->process_masks.size();
        required[t] = required_groups(trees[t], t, *plan, 0, 0);
        if (!required[t].empty()) continue;
        // No group holds the masks this made; the second pass below makes its own.
        plan->process_masks.resize(masks_before);
        for (size_t r = 0; r < trees[t].rules.size(); ++r) {
            const TreeRule& rule = trees[t].rules[r];
            const int field = text_field(rule.type);
            if (field >= 0 && !rule.has_literal && rule.has_regex && rule.regex)
                plan->pattern_of[t][r] = plan->patterns[field].add(rule.regex->pattern());
        }
        patterned.push_back(t);
    }
    for (int f = 0; f < kFieldCount; ++f) {
        if (plan->patterns[f].size() > 0) plan->patterns[f].build();
        plan->groups_of_pattern[f].resize(plan->patterns[f].size());
    }
    for (const size_t t : patterned) {
        bool any = false;
        for (size_t r = 0; r < trees[t].rules.size(); ++r) {
            int32_t& pi = plan->pattern_of[t][r];
            // A pattern the set does not hold is searched for itself.
            if (pi >= 0 && !plan->patterns[text_field(trees[t].rules[r].type)].covers(pi)) pi = -1;
            any = any || pi >= 0;
        }
        if (any) required[t] = required_groups(trees[t], t, *plan, 0, 0);
    }

    // The lists each tree is in.
    std::vector<std::vector<int32_t>> lists_of(trees.size());
    int32_t next_id = 1;
    auto number = [&](TreeList& list, bool any) {
        list.id = any ? 0 : next_id++;
        for (int32_t t : list.trees) lists_of[static_cast<size_t>(t)].push_back(list.id);
    };
    number(groups.any, true);
    for (auto& entry : groups.by_class) number(entry.second, false);
    for (auto& entry : groups.by_operation) number(entry.second, false);

    std::vector<uint8_t> fields_of(trees.size(), 0);
    plan->group_count.assign(trees.size(), 0);
    plan->detail_groups.assign(trees.size(), 0);
    for (size_t t = 0; t < trees.size(); ++t) {
        for (const Group& g : required[t]) {
            const int32_t gid = static_cast<int32_t>(plan->tree_of_group.size());
            plan->tree_of_group.push_back(static_cast<int32_t>(t));
            ++plan->group_count[t];
            bool detail = false;
            auto add_use = [&](std::vector<LiteralPlan::Use>& uses) {
                for (const int32_t list : lists_of[t]) {
                    auto use = std::find_if(uses.begin(), uses.end(),
                                            [&](const LiteralPlan::Use& u) { return u.list == list; });
                    if (use == uses.end()) use = uses.insert(uses.end(), LiteralPlan::Use{list, {}});
                    if (use->groups.empty() || use->groups.back() != gid) use->groups.push_back(gid);
                }
            };
            for (const Required& r : g) {
                if (r.field == kProcessField) {
                    const std::vector<uint8_t>& mask = *plan->process_masks[static_cast<size_t>(r.literal)];
                    if (plan->groups_of_process.size() < mask.size()) plan->groups_of_process.resize(mask.size());
                    for (size_t proc = 0; proc < mask.size(); ++proc) {
                        if (mask[proc] != 0) add_use(plan->groups_of_process[proc]);
                    }
                    continue;
                }
                detail = detail || is_detail_field(r.field);
                fields_of[t] |= static_cast<uint8_t>(1u << r.field);
                add_use((r.pattern ? plan->groups_of_pattern : plan->groups_of_literal)[r.field]
                                                                                     [static_cast<size_t>(r.literal)]);
            }
            if (detail) ++plan->detail_groups[t];
        }
    }
    auto add_fields = [&](TreeList& list) {
        for (int32_t t : list.trees) {
            const size_t ti = static_cast<size_t>(t);
            list.fields |= fields_of[ti];
            if (plan->group_count[ti] == 0) list.unrequired.push_back(t);
            else if (plan->group_count[ti] == plan->detail_groups[ti]) list.detail_always = true;
        }
    };
    for (auto& entry : groups.by_operation) add_fields(entry.second);
    for (auto& entry : groups.by_class) add_fields(entry.second);
    add_fields(groups.any);
    return plan;
}

// The text of one field of the current event as filters see it, resolved
// (and kept until the next event) by the event's view.
const std::string& field_text(int field, const EventData& ed) {
    switch (field) {
        case 0: return ed.view.operation();
        case 1: return ed.view.result();
        case 2: return ed.view.path();
        case 3: return ed.view.category();
        case 4: return ed.view.detail();
        default: return ed.view.detail_text();
    }
}

// One worker's view of the current event: per field, whether its text was
// searched and what the search found; per group and tree, which groups met;
// the shared conditions' results. Everything is valid where its stamp equals
// the event's generation.
struct EventState {
    struct Field {
        uint32_t stamp = 0;
        size_t length = 0;  // of the text as folded
        std::vector<uint32_t> literal_stamp;
        std::vector<uint8_t> literal_flags;
        std::vector<int32_t> found;
        // Patterns of the field's set that may match (all of them when
        // `patterns_unknown`: a text the set cannot scan).
        std::vector<uint32_t> pattern_stamp;
        std::vector<int32_t> found_patterns;
        bool patterns_unknown = false;
    };
    Field fields[kFieldCount];
    pml_multipattern::Scratch pattern_scratch;
    std::string folded;  // a text that is not ASCII, folded for its search
    std::vector<uint32_t> group_stamp;  // per group: it was met
    std::vector<uint32_t> tree_stamp;   // per tree: `met` is current
    std::vector<int32_t> met;           // per tree: its groups met
    std::vector<int32_t> touched;       // the trees with a group met
    std::vector<uint32_t> shared_stamp;
    std::vector<uint8_t> shared_value;
    uint32_t generation = 0;

    EventState(const LiteralPlan& plan, size_t trees, size_t slots)
        : group_stamp(plan.tree_of_group.size(), 0), tree_stamp(trees, 0), met(trees, 0),
          shared_stamp(slots, 0), shared_value(slots, 0) {
        for (int f = 0; f < kFieldCount; ++f) {
            fields[f].literal_stamp.assign(plan.automata[f].size(), 0);
            fields[f].literal_flags.assign(plan.automata[f].size(), 0);
            fields[f].pattern_stamp.assign(plan.patterns[f].size(), 0);
            // A set the state cannot serve fails its scans, and then any of its patterns may match.
            if (plan.patterns[f].built()) pattern_scratch.serve(plan.patterns[f]);
        }
    }

    void next_event() {
        if (++generation != 0) return;
        // Wrapped: forget every stamp.
        for (Field& f : fields) {
            f.stamp = 0;
            std::fill(f.literal_stamp.begin(), f.literal_stamp.end(), 0);
            std::fill(f.pattern_stamp.begin(), f.pattern_stamp.end(), 0);
        }
        std::fill(group_stamp.begin(), group_stamp.end(), 0);
        std::fill(tree_stamp.begin(), tree_stamp.end(), 0);
        std::fill(shared_stamp.begin(), shared_stamp.end(), 0);
        generation = 1;
    }
};

// The processes (by index) whose events a node can hold on, from its
// process conditions (the masks the compiler made from the process table):
// 1 where it can. nullopt when it says nothing of them, or names processes
// beyond the masks.
std::optional<std::vector<uint8_t>> node_processes(const MultiTree& tree, int node_idx) {
    using Mask = std::vector<uint8_t>;
    const auto leaf = [](const TreeRule& rule) -> std::optional<Mask> {
        // An empty mask holds for every event.
        if (rule.type != RT_PROCESS_MASK || rule.proc_mask_data.empty() || !rule.proc_mask_high.empty())
            return std::nullopt;
        return rule.proc_mask_data;
    };
    const auto both = [](Mask& acc, const Mask& next) {
        acc.resize(std::min(acc.size(), next.size()));
        for (size_t k = 0; k < acc.size(); ++k) acc[k] &= next[k];
        return true;
    };
    const auto either = [](Mask& acc, const Mask& next) {
        acc.resize(std::max(acc.size(), next.size()), 0);
        for (size_t k = 0; k < next.size(); ++k) acc[k] |= next[k];
        return true;
    };
    return node_fact<Mask>(tree, node_idx, 0, leaf, both, either);
}

struct MultiPlan {
    const std::vector<MultiTree>& trees;
    TreeGroups groups;
    std::vector<std::vector<int32_t>> slots;
    std::vector<std::vector<int32_t>> node_slots;
    size_t slot_count = 0;
    std::unique_ptr<LiteralPlan> literals;
    // Per tree, the processes whose events it can match (node_processes of
    // its root); empty: any process.
    std::vector<std::vector<uint8_t>> processes;
};

// Whether a tree can match an event of process `proc` (see MultiPlan::processes).
bool process_allowed(const std::vector<uint8_t>& processes, uint32_t proc) {
    return processes.empty() || (proc < processes.size() && processes[proc] != 0);
}

// Searches a field's text of the current event with its automaton, once per event.
EventState::Field& search_field(int field, const LiteralPlan& lp, const EventData& ed, EventState& st) {
    EventState::Field& fs = st.fields[field];
    if (fs.stamp == st.generation) return fs;
    fs.stamp = st.generation;
    fs.found.clear();
    const uint32_t gen = st.generation;
    const std::string& text = field_text(field, ed);
    const pml_multipattern::PatternSet& patterns = lp.patterns[field];
    if (patterns.built()) {
        fs.found_patterns.clear();
        auto found = [&](int32_t id) {
            const size_t k = static_cast<size_t>(id);
            if (fs.pattern_stamp[k] == gen) return;
            fs.pattern_stamp[k] = gen;
            fs.found_patterns.push_back(id);
        };
        fs.patterns_unknown = !pml_fold::is_ascii(text) || !patterns.scan(text, st.pattern_scratch, found);
    }
    fs.length = lp.automata[field].search(text, st.folded, [&](int32_t id, uint8_t flags) {
        const size_t k = static_cast<size_t>(id);
        if (fs.literal_stamp[k] != gen) {
            fs.literal_stamp[k] = gen;
            fs.literal_flags[k] = flags;
            fs.found.push_back(id);
        } else {
            fs.literal_flags[k] |= flags;
        }
    });
    return fs;
}

bool literal_leaf_holds(const LiteralLeaf& leaf, const LiteralAutomaton& automaton, const EventState::Field& fs,
                        uint32_t gen) {
    const size_t k = static_cast<size_t>(leaf.literal);
    if (fs.literal_stamp[k] != gen) return false;
    const uint8_t flags = fs.literal_flags[k];
    if (leaf.at_start && !(flags & pml_literal::HIT_START)) return false;
    if (leaf.at_end && !(flags & pml_literal::HIT_END)) return false;
    return !(leaf.at_start && leaf.at_end) || fs.length == automaton.literal_length(leaf.literal);
}

bool eval_node(const MultiPlan& plan, size_t t, int node_idx, const EventData& ed, EventState& st);

bool eval_multi(const MultiPlan& plan, size_t t, int node_idx, const EventData& ed, EventState& st) {
    const MultiTree& tree = plan.trees[t];
    if (node_idx < 0 || static_cast<size_t>(node_idx) >= tree.nodes.size()) return true;
    const int32_t slot = plan.node_slots[t][static_cast<size_t>(node_idx)];
    if (slot < 0) return eval_node(plan, t, node_idx, ed, st);
    const size_t s = static_cast<size_t>(slot);
    if (st.shared_stamp[s] != st.generation) {
        st.shared_value[s] = eval_node(plan, t, node_idx, ed, st) ? 1 : 0;
        st.shared_stamp[s] = st.generation;
    }
    return st.shared_value[s] != 0;
}

bool eval_node(const MultiPlan& plan, size_t t, int node_idx, const EventData& ed, EventState& st) {
    const MultiTree& tree = plan.trees[t];
    const TreeNode& node = tree.nodes[static_cast<size_t>(node_idx)];
    switch (node.type) {
        case NT_AND:
            for (int32_t child : node.children) {
                if (!eval_multi(plan, t, child, ed, st)) return false;
            }
            return true;
        case NT_OR:
            for (int32_t child : node.children) {
                if (eval_multi(plan, t, child, ed, st)) return true;
            }
            return false;
        case NT_NOT: return node.children.empty() || !eval_multi(plan, t, node.children[0], ed, st);
        case NT_LEAF: {
            if (node.rule_idx < 0 || static_cast<size_t>(node.rule_idx) >= tree.rules.size()) return true;
            const size_t r = static_cast<size_t>(node.rule_idx);
            const LiteralPlan& lp = *plan.literals;
            const int32_t li = lp.leaf_of[t][r];
            if (li >= 0) {
                const LiteralLeaf& leaf = lp.leaves[static_cast<size_t>(li)];
                const EventState::Field& fs = search_field(leaf.field, lp, ed, st);
                return literal_leaf_holds(leaf, lp.automata[leaf.field], fs, st.generation);
            }
            // A pattern its field's set rules out cannot match; one it may is searched for itself.
            const int32_t pi = lp.pattern_of[t][r];
            if (pi >= 0) {
                const EventState::Field& fs = search_field(text_field(tree.rules[r].type), lp, ed, st);
                if (!fs.patterns_unknown && fs.pattern_stamp[static_cast<size_t>(pi)] != st.generation) return false;
            }
            const int32_t slot = plan.slots[t][r];
            if (slot < 0) return eval_tree_rule(tree.rules[r], ed);
            const size_t s = static_cast<size_t>(slot);
            if (st.shared_stamp[s] != st.generation) {
                st.shared_value[s] = eval_tree_rule(tree.rules[r], ed) ? 1 : 0;
                st.shared_stamp[s] = st.generation;
            }
            return st.shared_value[s] != 0;
        }
        default: return true;
    }
}

// The first child of a tree's root AND that other trees share (see
// shared_nodes), or -1.
int32_t gate_of(const MultiTree& tree, const std::vector<int32_t>& node_slots) {
    if (tree.nodes.empty() || tree.nodes[0].type != NT_AND) return -1;
    for (int32_t c : tree.nodes[0].children) {
        if (c > 0 && static_cast<size_t>(c) < node_slots.size() && node_slots[static_cast<size_t>(c)] >= 0) return c;
    }
    return -1;
}

void gate_runs(TreeList& list, const MultiPlan& plan, std::vector<int32_t>& gates) {
    std::unordered_map<int32_t, size_t> run_of_slot;
    for (int32_t t : list.unrequired) {
        const size_t ti = static_cast<size_t>(t);
        const int32_t gate = gates[ti];
        const int32_t slot = gate < 0 ? -1 : plan.node_slots[ti][static_cast<size_t>(gate)];
        const auto [it, added] = run_of_slot.emplace(slot, list.unrequired_runs.size());
        if (added) list.unrequired_runs.push_back({t, gate, {}});
        list.unrequired_runs[it->second].trees.push_back(t);
    }
}

struct MultiWorker {
    int64_t lo = 0;
    int64_t hi = 0;
    std::vector<std::vector<int64_t>> matches;
    std::exception_ptr error;
    bool cancelled = false;
    std::vector<std::pair<const FilterRegex*, uint64_t>> limit_hits;
};

void multi_worker(const ScanContext& ctx, const MultiPlan& plan, MultiWorker& w) {
    try {
        const std::vector<MultiTree>& trees = plan.trees;
        const TreeGroups& groups = plan.groups;
        const LiteralPlan& lp = *plan.literals;
        std::vector<std::vector<int64_t>> matches(trees.size());
        EventState st(lp, trees.size(), plan.slot_count);
        const int64_t last_start = ctx.buf_len - pml_layout::event::HEADER_SIZE;
        const MatchScratch scratch;
        EventData ed(ctx, scratch);
        const TreeList none;
        for (int64_t i = w.lo; i < w.hi; ++i) {
            if (cancel_requested(ctx.cancel)) {
                w.cancelled = true;
                break;
            }
            const int64_t off = ctx.offsets[i];
            if (off < 0 || off > last_start) continue;
            const uint8_t* evt = ctx.buf + off;
            const uint32_t event_class = rd_u32(evt + pml_layout::event::EVENT_CLASS.offset);
            const uint16_t operation = rd_u16(evt + pml_layout::event::OPERATION.offset);
            const auto by_op = groups.by_operation.find((static_cast<uint64_t>(event_class) << 16) | operation);
            const auto by_class = groups.by_class.find(event_class);
            const TreeList& of_op = by_op == groups.by_operation.end() ? none : by_op->second;
            const TreeList& of_class = by_class == groups.by_class.end() ? none : by_class->second;
            if (of_op.trees.empty() && of_class.trees.empty() && groups.any.trees.empty()) continue;
            ed.view.load(i, off);
            st.next_event();
            const uint32_t gen = st.generation;

            // Trees with required groups are candidates only when each group
            // has a literal that occurs. The detail's texts, the costliest, are
            // searched only when some tree can still become a candidate by them.
            const uint8_t fields = of_op.fields | of_class.fields | groups.any.fields;
            const int32_t op_list = of_op.trees.empty() ? -1 : of_op.id;
            const int32_t class_list = of_class.trees.empty() ? -1 : of_class.id;
            st.touched.clear();
            auto meet = [&](int32_t gid) {
                uint32_t& gs = st.group_stamp[static_cast<size_t>(gid)];
                if (gs == gen) return;
                gs = gen;
                const int32_t t = lp.tree_of_group[static_cast<size_t>(gid)];
                const size_t ti = static_cast<size_t>(t);
                if (st.tree_stamp[ti] != gen) {
                    st.tree_stamp[ti] = gen;
                    st.met[ti] = 0;
                    st.touched.push_back(t);
                }
                ++st.met[ti];
            };
            auto meet_uses = [&](const std::vector<LiteralPlan::Use>& uses) {
                for (const LiteralPlan::Use& use : uses) {
                    if (use.list != 0 && use.list != op_list && use.list != class_list) continue;
                    for (const int32_t gid : use.groups) meet(gid);
                }
            };
            auto search = [&](int f) {
                const EventState::Field& fs = search_field(f, lp, ed, st);
                for (const int32_t id : fs.found) meet_uses(lp.groups_of_literal[f][static_cast<size_t>(id)]);
                if (!lp.patterns[f].built()) return;
                if (fs.patterns_unknown) {
                    for (const std::vector<LiteralPlan::Use>& uses : lp.groups_of_pattern[f]) meet_uses(uses);
                } else {
                    for (const int32_t id : fs.found_patterns) meet_uses(lp.groups_of_pattern[f][static_cast<size_t>(id)]);
                }
            };
            const uint32_t proc = rd_u32(evt + pml_layout::event::PROCESS_INDEX.offset);
            if (proc < lp.groups_of_process.size()) meet_uses(lp.groups_of_process[proc]);
            for (int f = 0; f < kFieldCount; ++f) {
                if (!is_detail_field(f) && (fields & (1u << f))) search(f);
            }
            if (fields & kDetailFields) {
                bool wanted = of_op.detail_always || of_class.detail_always || groups.any.detail_always;
                for (size_t k = 0; k < st.touched.size() && !wanted; ++k) {
                    const size_t ti = static_cast<size_t>(st.touched[k]);
                    wanted = st.met[ti] < lp.group_count[ti] && st.met[ti] + lp.detail_groups[ti] >= lp.group_count[ti];
                }
                if (wanted) {
                    if (fields & (1u << kDetailField)) search(kDetailField);
                    if (fields & (1u << kDetailTextField)) search(kDetailTextField);
                }
            }
            auto evaluate = [&](size_t ti) {
                if (!process_allowed(plan.processes[ti], proc)) return;
                if (trees[ti].rules.empty() || eval_multi(plan, ti, 0, ed, st)) matches[ti].push_back(i);
            };
            for (const TreeList* list : {&of_op, &of_class, &groups.any}) {
                for (const TreeList::Run& run : list->unrequired_runs) {
                    if (run.gate_node >= 0 &&
                        !eval_multi(plan, static_cast<size_t>(run.gate_tree), run.gate_node, ed, st))
                        continue;
                    for (const int32_t t : run.trees) evaluate(static_cast<size_t>(t));
                }
            }
            // A candidate counts only for events of its class and operation
            // (a literal may serve trees of other kinds).
            for (const int32_t t : st.touched) {
                if (st.met[static_cast<size_t>(t)] < lp.group_count[static_cast<size_t>(t)]) continue;
                if (!in_scope(groups.scopes[static_cast<size_t>(t)], event_class, operation)) continue;
                evaluate(static_cast<size_t>(t));
            }
        }
        w.matches = std::move(matches);
        w.limit_hits = scratch.limit_hits();
    } catch (...) {
        // Only memory exhaustion can get here; the caller rethrows it.
        w.matches.clear();
        w.error = std::current_exception();
    }
}

}  // namespace

MultiScanResult run_multiscan(const ScanContext& ctx, const std::vector<MultiTree>& trees, int64_t lo, int64_t hi,
                              int num_threads) {
    MultiScanResult out;
    out.matches.resize(trees.size());
    if (lo >= hi || trees.empty()) return out;
    MultiPlan plan{trees, group_trees(trees), {}, {}, 0, nullptr, {}};
    plan.slots = shared_slots(trees, plan.slot_count);
    plan.node_slots = shared_nodes(trees, plan.slot_count);
    plan.literals = plan_literals(trees, plan.groups);
    plan.processes.resize(trees.size());
    for (size_t t = 0; t < trees.size(); ++t) {
        std::optional<std::vector<uint8_t>> p = node_processes(trees[t], 0);
        // A tree of no process keeps a mask of none (an empty one would allow all).
        if (p) plan.processes[t] = p->empty() ? std::vector<uint8_t>(1, 0) : std::move(*p);
    }
    std::vector<int32_t> gates(trees.size());
    for (size_t t = 0; t < trees.size(); ++t) gates[t] = gate_of(trees[t], plan.node_slots[t]);
    for (auto& entry : plan.groups.by_operation) gate_runs(entry.second, plan, gates);
    for (auto& entry : plan.groups.by_class) gate_runs(entry.second, plan, gates);
    gate_runs(plan.groups.any, plan, gates);

    const std::vector<MultiWorker> workers =
        scan_in_chunks<MultiWorker>(lo, hi, num_threads, [&](MultiWorker& w) { multi_worker(ctx, plan, w); });
    // Workers cover consecutive ranges, so appending keeps each list ascending.
    for (size_t t = 0; t < trees.size(); ++t) {
        size_t total = 0;
        for (const MultiWorker& w : workers) total += w.matches[t].size();
        out.matches[t].reserve(total);
        for (const MultiWorker& w : workers)
            out.matches[t].insert(out.matches[t].end(), w.matches[t].begin(), w.matches[t].end());
    }
    out.limit_hits = summed_limit_hits(workers);
    return out;
}
