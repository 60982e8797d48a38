// The filters run by the fuzz targets: header comparisons (with the time and
// index window), process masks, and path, category, detail, operation and
// result patterns, alone and under AND, OR and NOT; then the same trees and
// trees of literal patterns together in one multi-tree scan, each of whose
// results must equal its tree's own scan, and the filter paths of the matches.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "facade/vesko_reader.h"
#include "fuzz_exercise.h"
#include "query/pml_filter_tree.h"

namespace fuzz {

namespace {

RawFilterNode leaf(std::string field, std::string op, std::string value) {
    RawFilterNode n;
    n.type = RawFilterNode::LEAF;
    n.field_name = std::move(field);
    n.op = std::move(op);
    n.value_str = std::move(value);
    return n;
}

RawFilterNode num_leaf(std::string field, std::string op, double value) {
    RawFilterNode n = leaf(std::move(field), std::move(op), std::to_string(static_cast<long long>(value)));
    n.value_num = value;
    n.value_is_num = true;
    return n;
}

RawFilterNode node(RawFilterNode::Type type, std::vector<RawFilterNode> children) {
    RawFilterNode n;
    n.type = type;
    n.children = std::move(children);
    return n;
}

std::vector<RawFilterNode> filters() {
    using N = RawFilterNode;
    std::vector<N> f;
    // Header comparisons; the timestamp and index leaves narrow the range.
    f.push_back(node(N::AND, {num_leaf("tid", ">=", 0), leaf("event_class", "!=", "Profiling")}));
    f.push_back(node(N::AND, {leaf("timestamp", ">=", "2019-01-01T00:00:00"),
                              leaf("timestamp", "<=", "2030-01-01T00:00:00.5"),
                              num_leaf("event_index", ">=", 1)}));
    f.push_back(leaf("timestamp", "==", "2019-04-13T10:40:00"));
    f.push_back(node(N::AND, {num_leaf("timestamp", "more than", 132000000000000000),
                              num_leaf("timestamp", "less than", 140000000000000000)}));
    f.push_back(num_leaf("event_index", "==", 0));
    f.push_back(node(N::OR, {num_leaf("event_index", "less than", 0), num_leaf("event_index", "more than", 3)}));
    f.push_back(leaf("duration", "<=", "0.5"));
    // Process masks.
    f.push_back(node(N::OR, {num_leaf("pid", "==", 1234), leaf("process_name", "regex", "^a\\.exe$"),
                             leaf("authentication_id", "==", "00000000:000003e7")}));
    f.push_back(node(N::OR, {leaf("process_name", "is", "A.EXE"), leaf("image_path", "excludes", "\\Windows\\"),
                             leaf("command_line", "begins with", "\"c:")}));
    // Resolved fields: paths, categories and details.
    f.push_back(leaf("path", "regex", "windows"));
    f.push_back(leaf("path", "regex", "\\\\system32\\\\.*\\.(dll|exe)$"));
    f.push_back(node(N::NOT, {leaf("category", "regex", "^Write$")}));
    f.push_back(leaf("detail", "regex", "\"[A-Za-z ]+\": \"?[0-9a-fx]+"));
    f.push_back(leaf("detail", "regex", "Desired Access"));
    f.push_back(node(N::AND, {leaf("path", "contains", "\u00c9"), leaf("path", "ends with", ".DLL"),
                              leaf("detail", "is not", "")}));
    // The display text: needles the members decide (inside one key or value, "Key: value") and others.
    f.push_back(node(N::OR, {leaf("detail_text", "contains", "read"), leaf("detail_text", "contains", "Access: R"),
                             leaf("detail_text", "regex", "4,0"), leaf("detail_text", "excludes", "0x")}));
    f.push_back(node(N::AND, {leaf("detail_text", "begins with", "Desired"), leaf("detail_text", "contains", "n/a, ")}));
    // Names turned into numbers, and patterns over names.
    f.push_back(node(N::OR, {leaf("operation", "is", "CreateFile"), leaf("result", "is", "SUCCESS"),
                             leaf("operation", "regex", "Reg.*Key"), leaf("operation", "is not", "ReadFile")}));
    return f;
}

// One tree that resolves the path, category and detail of every event: an OR
// of leaves that hardly ever match, so every leaf is evaluated, by plain
// substring and by regular expression.
RawFilterNode resolved_fields_tree() {
    using N = RawFilterNode;
    return node(N::OR, {leaf("detail", "regex", "\"Zz[0-9]\""), leaf("path", "regex", "qqqq"),
                        leaf("category", "regex", "^Qq$"), leaf("detail", "regex", "zzzz")});
}

// Trees the multi-tree scan answers from its literal index: literal
// relations of every kind, under AND, OR and NOT and beside patterns it
// leaves to the engine; scoped by class and operation as the hunt's trees are.
std::vector<RawFilterNode> literal_trees() {
    using N = RawFilterNode;
    std::vector<N> f;
    f.push_back(node(N::AND, {leaf("event_class", "==", "File System"),
                              node(N::OR, {leaf("path", "contains", "\\windows\\"), leaf("path", "ends with", ".dll"),
                                           leaf("path", "begins with", "c:"), leaf("path", "is", "a")})}));
    f.push_back(node(N::AND, {leaf("event_class", "==", "Registry"), leaf("operation", "is", "RegOpenKey"),
                              node(N::OR, {leaf("path", "contains", "software"), leaf("path", "ends with", "\\run")}),
                              node(N::NOT, {leaf("path", "is", "hklm\\system")})}));
    f.push_back(node(N::OR, {leaf("path", "contains", "\u212a"), leaf("detail", "excludes", "\u03a3")}));
    f.push_back(node(N::AND, {leaf("path", "regex", "e"), leaf("detail", "regex", "\"Access\":[\\s\\S]*read")}));
    f.push_back(node(N::OR, {leaf("detail", "regex", "(?:\"Data\":[\\s\\S]*\\.exe)|(?:^\\{\"a)"),
                             leaf("category", "regex", "^read$"), leaf("result", "regex", "success|denied")}));
    f.push_back(node(N::AND, {leaf("path", "regex", "k"), leaf("path", "regex", "[0-9]{2}")}));
    return f;
}

// Whether a leaf of the tree satisfies `pred`.
template <typename Pred>
bool any_leaf(const RawFilterNode& n, Pred pred) {
    if (n.type == RawFilterNode::LEAF) return pred(n);
    for (const RawFilterNode& c : n.children) {
        if (any_leaf(c, pred)) return true;
    }
    return false;
}

// A literal sequence ("[\s\S]*") the engine may give up on in a long text
// (counted as no match), where the index finds it.
bool has_sequence(const RawFilterNode& n) {
    return any_leaf(n, [](const RawFilterNode& l) { return l.value_str.find("[\\s\\S]*") != std::string::npos; });
}

// A time bound: a tree's own scan narrows the range by bisecting the
// timestamps, which a damaged log need not hold in order, while the
// multi-tree scan tests every event.
bool has_time_bound(const RawFilterNode& n) {
    return any_leaf(n, [](const RawFilterNode& l) { return l.field_name == "timestamp"; });
}

void run_multiscan(const VeskoReader& reader, int32_t tz, const std::vector<RawFilterNode>& trees) {
    std::vector<const RawFilterNode*> roots;
    for (const RawFilterNode& t : trees) roots.push_back(&t);
    const int64_t n = reader.event_count();
    for (int threads : {1, 3}) {
        const std::vector<std::vector<int64_t>> multi =
            reader.filter_events_multi(roots, tz, threads, nullptr, nullptr);
        if (multi.size() != trees.size()) fail("multi-tree scan lost trees", "");
        for (size_t t = 0; t < trees.size(); ++t) {
            const std::vector<int64_t> single = reader.filter_events(&trees[t], tz, threads, nullptr, nullptr);
            const bool superset = std::includes(multi[t].begin(), multi[t].end(), single.begin(), single.end());
            int64_t last = -1;
            for (int64_t i : multi[t]) {
                if (i <= last || i >= n) fail("multi-tree result not ascending within the log", std::to_string(i));
                last = i;
            }
            if (has_time_bound(trees[t])) continue;
            if (multi[t] != single && !(has_sequence(trees[t]) && superset))
                fail("multi-tree scan differs from the tree's own scan", std::to_string(t));
        }
    }
    // The paths of some matches and of indices outside the log.
    std::vector<int64_t> indices = {-1, n, n + 1000, INT64_MAX};
    for (const RawFilterNode* root : {roots.front(), roots.back()}) {
        const std::vector<int64_t> hits = reader.filter_events(root, tz, 1, nullptr, nullptr);
        indices.insert(indices.end(), hits.begin(), hits.begin() + std::min<size_t>(hits.size(), 64));
    }
    const std::vector<std::string> paths = reader.filter_paths(indices, nullptr);
    if (paths.size() != indices.size()) fail("filter_paths lost indices", "");
    for (size_t k = 0; k < paths.size(); ++k) {
        if (!valid_text(paths[k])) fail("filter path is not decodable", paths[k]);
        if (k < 4 && !paths[k].empty()) fail("filter path of an index outside the log", paths[k]);
    }
}

}  // namespace

void run_filters(const VeskoReader& reader, int32_t tz, bool all_filters) {
    static const std::vector<RawFilterNode> every = filters();
    static const std::vector<RawFilterNode> one = {resolved_fields_tree()};
    const std::vector<RawFilterNode>& trees = all_filters ? every : one;
    const int64_t n = reader.event_count();
    for (const RawFilterNode& tree : trees) {
        for (int threads : {1, 3}) {
            if (threads > 1 && !all_filters) break;
            std::vector<int64_t> hits = reader.filter_events(&tree, tz, threads, nullptr, nullptr);
            int64_t last = -1;
            for (int64_t i : hits) {
                if (i <= last || i >= n) fail("filter result not ascending within the log", std::to_string(i));
                last = i;
            }
        }
    }
    std::vector<int64_t> all = reader.filter_events(nullptr, tz, 0, nullptr, nullptr);
    if (static_cast<int64_t>(all.size()) != n) fail("null filter did not return every event", "");
    if (all_filters) {
        static const std::vector<RawFilterNode> together = [] {
            std::vector<RawFilterNode> t = filters();
            for (RawFilterNode& l : literal_trees()) t.push_back(std::move(l));
            return t;
        }();
        run_multiscan(reader, tz, together);
    }
}

}  // namespace fuzz
