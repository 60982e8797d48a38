#include "query/pml_multiscan.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "format/pml_bytes.h"
#include "format/pml_layout.h"
#include "query/pml_literal_index.h"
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
    std::vector<int32_t> trees;
    std::vector<int32_t> unrequired;
    uint8_t fields = 0;
    bool detail_always = false;  // a tree needs detail literals only
};

// Tree indices by what they require of an event: class and operation
// (keyed class << 16 | operation), class alone, or nothing.
struct TreeGroups {
    std::unordered_map<uint64_t, TreeList> by_operation;
    std::unordered_map<uint32_t, TreeList> by_class;
    TreeList any;
};

TreeGroups group_trees(const std::vector<MultiTree>& trees) {
    TreeGroups g;
    for (size_t t = 0; t < trees.size(); ++t) {
        const int64_t c = trees[t].event_class;
        const int64_t op = trees[t].operation;
        const int32_t id = static_cast<int32_t>(t);
        if (c < 0) g.any.trees.push_back(id);
        else if (c > 0xFFFFFFFFll) continue;  // a class beyond 32 bits matches no event
        else if (op >= 0 && op <= 0xFFFF) g.by_operation[(static_cast<uint64_t>(c) << 16) | static_cast<uint64_t>(op)].trees.push_back(id);
        else if (op < 0) g.by_class[static_cast<uint32_t>(c)].trees.push_back(id);
    }
    return g;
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

// A text condition answered from the literal index: the text is, begins
// with, ends with or contains the literal.
struct LiteralLeaf {
    int field = 0;
    int32_t literal = 0;
    bool at_start = false;
    bool at_end = false;
};

// A literal of a required group.
struct Required {
    int field;
    int32_t literal;
};
using Group = std::vector<Required>;  // at least one of these must occur

// The literal index of one scan: an automaton per text field, the literal
// conditions, and per tree its required groups: sets of literals of each of
// which at least one must occur for the tree to hold.
struct LiteralPlan {
    LiteralAutomaton automata[kFieldCount];
    std::vector<LiteralLeaf> leaves;
    std::vector<std::vector<int32_t>> leaf_of;  // per tree, per rule: index in `leaves` or -1
    std::vector<int32_t> group_count;           // per tree: its required groups (0: always evaluated)
    std::vector<int32_t> detail_groups;         // per tree: those of them that hold a detail literal
    std::vector<int32_t> tree_of_group;         // per group: its tree
    // Per field, per literal: the groups that hold it.
    std::vector<std::vector<int32_t>> groups_of_literal[kFieldCount];
};

constexpr int kDetailField = 4;

// Cells of one automaton's transition table at most (4 bytes each).
constexpr size_t kMaxAutomatonCells = size_t{1} << 23;

int group_cost(const Group& g) {
    int cost = 0;
    for (const Required& r : g) cost = std::max(cost, kFieldCost[r.field]);
    return cost;
}

// The groups a node cannot hold without (empty: none known). An AND needs
// the groups of all its children; an OR needs one group made of one group
// of each child (the cheapest, then the smallest), so every child must have one.
std::vector<Group> required_groups(const MultiTree& tree, const std::vector<int32_t>& leaf_of,
                                   const std::vector<LiteralLeaf>& leaves, int node_idx, int depth) {
    if (node_idx < 0 || static_cast<size_t>(node_idx) >= tree.nodes.size() || depth > 256) return {};
    const TreeNode& node = tree.nodes[static_cast<size_t>(node_idx)];
    switch (node.type) {
        case NT_LEAF: {
            if (node.rule_idx < 0 || static_cast<size_t>(node.rule_idx) >= leaf_of.size()) return {};
            const int32_t li = leaf_of[static_cast<size_t>(node.rule_idx)];
            if (li < 0) return {};
            const LiteralLeaf& leaf = leaves[static_cast<size_t>(li)];
            return {Group{{leaf.field, leaf.literal}}};
        }
        case NT_AND: {
            std::vector<Group> out;
            for (int32_t child : node.children) {
                std::vector<Group> groups = required_groups(tree, leaf_of, leaves, child, depth + 1);
                for (Group& g : groups) out.push_back(std::move(g));
            }
            return out;
        }
        case NT_OR: {
            Group merged;
            for (int32_t child : node.children) {
                std::vector<Group> groups = required_groups(tree, leaf_of, leaves, child, depth + 1);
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
    for (size_t t = 0; t < trees.size(); ++t) {
        plan->leaf_of[t].assign(trees[t].rules.size(), -1);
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

    std::vector<uint8_t> fields_of(trees.size(), 0);
    plan->group_count.assign(trees.size(), 0);
    plan->detail_groups.assign(trees.size(), 0);
    for (size_t t = 0; t < trees.size(); ++t) {
        if (trees[t].rules.empty()) continue;  // an empty tree matches every event
        for (const Group& g : required_groups(trees[t], plan->leaf_of[t], plan->leaves, 0, 0)) {
            const int32_t gid = static_cast<int32_t>(plan->tree_of_group.size());
            plan->tree_of_group.push_back(static_cast<int32_t>(t));
            ++plan->group_count[t];
            bool detail = false;
            for (const Required& r : g) {
                detail = detail || r.field == kDetailField;
                fields_of[t] |= static_cast<uint8_t>(1u << r.field);
                std::vector<int32_t>& list = plan->groups_of_literal[r.field][static_cast<size_t>(r.literal)];
                if (list.empty() || list.back() != gid) list.push_back(gid);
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
    };
    Field fields[kFieldCount];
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
        }
    }

    void next_event() {
        if (++generation != 0) return;
        // Wrapped: forget every stamp.
        for (Field& f : fields) {
            f.stamp = 0;
            std::fill(f.literal_stamp.begin(), f.literal_stamp.end(), 0);
        }
        std::fill(group_stamp.begin(), group_stamp.end(), 0);
        std::fill(tree_stamp.begin(), tree_stamp.end(), 0);
        std::fill(shared_stamp.begin(), shared_stamp.end(), 0);
        generation = 1;
    }
};

struct MultiPlan {
    const std::vector<MultiTree>& trees;
    TreeGroups groups;
    std::vector<std::vector<int32_t>> slots;
    size_t slot_count = 0;
    std::unique_ptr<LiteralPlan> literals;
};

// Searches a field's text of the current event with its automaton, once per event.
EventState::Field& search_field(int field, const LiteralPlan& lp, const EventData& ed, EventState& st) {
    EventState::Field& fs = st.fields[field];
    if (fs.stamp == st.generation) return fs;
    fs.stamp = st.generation;
    fs.found.clear();
    const uint32_t gen = st.generation;
    fs.length = lp.automata[field].search(field_text(field, ed), st.folded, [&](int32_t id, uint8_t flags) {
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

bool eval_multi(const MultiPlan& plan, size_t t, int node_idx, const EventData& ed, EventState& st) {
    const MultiTree& tree = plan.trees[t];
    if (node_idx < 0 || static_cast<size_t>(node_idx) >= tree.nodes.size()) return true;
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
            // has a literal that occurs. The detail, the costliest text, is
            // searched only when some tree can still become a candidate by it.
            const uint8_t fields = of_op.fields | of_class.fields | groups.any.fields;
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
            auto search = [&](int f) {
                const EventState::Field& fs = search_field(f, lp, ed, st);
                for (const int32_t id : fs.found) {
                    for (const int32_t gid : lp.groups_of_literal[f][static_cast<size_t>(id)]) meet(gid);
                }
            };
            for (int f = 0; f < kFieldCount; ++f) {
                if (f != kDetailField && (fields & (1u << f))) search(f);
            }
            if (fields & (1u << kDetailField)) {
                bool wanted = of_op.detail_always || of_class.detail_always || groups.any.detail_always;
                for (size_t k = 0; k < st.touched.size() && !wanted; ++k) {
                    const size_t ti = static_cast<size_t>(st.touched[k]);
                    wanted = st.met[ti] < lp.group_count[ti] && st.met[ti] + lp.detail_groups[ti] >= lp.group_count[ti];
                }
                if (wanted) search(kDetailField);
            }
            auto evaluate = [&](size_t ti) {
                if (trees[ti].rules.empty() || eval_multi(plan, ti, 0, ed, st)) matches[ti].push_back(i);
            };
            for (const TreeList* list : {&of_op, &of_class, &groups.any}) {
                for (const int32_t t : list->unrequired) evaluate(static_cast<size_t>(t));
            }
            // A candidate counts only for events of its class and operation
            // (a literal may serve trees of other kinds).
            for (const int32_t t : st.touched) {
                if (st.met[static_cast<size_t>(t)] < lp.group_count[static_cast<size_t>(t)]) continue;
                const MultiTree& tree = trees[static_cast<size_t>(t)];
                if (tree.event_class >= 0 && (tree.event_class != static_cast<int64_t>(event_class) ||
                                              (tree.operation >= 0 && tree.operation != operation)))
                    continue;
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
    MultiPlan plan{trees, group_trees(trees), {}, 0, nullptr};
    plan.slots = shared_slots(trees, plan.slot_count);
    plan.literals = plan_literals(trees, plan.groups);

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
