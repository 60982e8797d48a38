/*
 * Sorts a selection of events by one field's projected values, and finds the positions that given
 * events hold in such an order. sort_events_by_field reads the field through the facade's column
 * projection in slices of kSliceEvents. It turns each position's value into an unsigned key
 * (64-bit for numbers and times, 32-bit for text ranks, small numbers and flags) plus a Kind. It
 * then radix-sorts the keys stably and emits the positions group by group. Text ids from TextIds
 * become ranks only after every slice is read, since a text's rank depends on all the texts seen.
 */
#include "project/pml_view_order.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <string_view>
#include <unordered_map>

#include "query/pml_cancel.h"
#include "common/pml_errors.h"
#include "facade/vesko_reader.h"

namespace {

// Events projected per read_columns call: bounds the columns held at once.
constexpr size_t kSliceEvents = size_t{1} << 20;
constexpr int64_t kChunkRows = 65536;

// What a position of the selection holds, in the order groups are placed
// (ascending: absent values first; unreadable events always last).
enum Kind : uint8_t { kAbsent = 0, kValue = 1, kUnreadable = 2 };

// The validity bitmap holds row's bit at bit row & 7 of byte row >> 3, least significant bit
// first; for example, row 10 is bit 2 of byte 1. A column without a bitmap holds a value in every
// row.
bool valid_at(const ColumnData& c, int64_t row) {
    if (c.validity.data == nullptr) return true;
    return (c.validity.data[row >> 3] >> (row & 7)) & 1;
}

// Reads the row-th T through memcpy, so the buffer needs no alignment for T.
template <typename T>
T load_at(const OwnedBytes& b, int64_t row) {
    T v;
    std::memcpy(&v, b.data + row * static_cast<int64_t>(sizeof(T)), sizeof(T));
    return v;
}

// Offsets i and i + 1 bound the i-th text in `data`: with offsets {0, 3, 7}, i = 1 gives bytes [3,
// 7). `wide_offsets` picks 64-bit offsets (LargeString values) over 32-bit ones (dictionary
// entries).
std::string_view text_at(const OwnedBytes& offsets, const OwnedBytes& data, int64_t i, bool wide_offsets) {
    int64_t lo, hi;
    if (wide_offsets) {
        lo = load_at<int64_t>(offsets, i);
        hi = load_at<int64_t>(offsets, i + 1);
    } else {
        lo = load_at<int32_t>(offsets, i);
        hi = load_at<int32_t>(offsets, i + 1);
    }
    return {reinterpret_cast<const char*>(data.data) + lo, static_cast<size_t>(hi - lo)};
}

// Texts by their ASCII case-folded form, then byte by byte: "a" < "B" < "b".
bool text_less(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return x < y;
    }
    // With an equal folded prefix, the shorter text comes first: "ab" before "ABC".
    if (a.size() != b.size()) return a.size() < b.size();
    // Texts that differ only in case fall back to raw bytes, so 'B' (0x42) precedes 'b' (0x62).
    // Distinct texts therefore never tie, and every rank is distinct.
    return a < b;
}

// Each distinct text once, with the number it is known by until ranks are given.
class TextIds {
public:
    uint32_t id(std::string_view text) {
        auto it = ids_.find(text);
        if (it != ids_.end()) return it->second;
        texts_.emplace_back(text);
        const auto id = static_cast<uint32_t>(texts_.size() - 1);
        // The key views the deque's own copy, not `text`, which may point into a column freed
        // after its slice.
        ids_.emplace(texts_.back(), id);
        return id;
    }
    // rank[id]: the place of each text in text_less order.
    std::vector<uint32_t> ranks() const {
        // Sorts the ids by text_less, then inverts that permutation. For example, texts {0: "b",
        // 1: "A"} give by_rank {1, 0} and rank {1, 0}.
        std::vector<uint32_t> by_rank(texts_.size());
        for (size_t i = 0; i < by_rank.size(); ++i) by_rank[i] = static_cast<uint32_t>(i);
        std::sort(by_rank.begin(), by_rank.end(),
                  [&](uint32_t a, uint32_t b) { return text_less(texts_[a], texts_[b]); });
        std::vector<uint32_t> rank(texts_.size());
        for (size_t r = 0; r < by_rank.size(); ++r) rank[by_rank[r]] = static_cast<uint32_t>(r);
        return rank;
    }

private:
    std::deque<std::string> texts_;  // never moved: the map's keys view them
    std::unordered_map<std::string_view, uint32_t> ids_;
};

// Stable least-significant-digit radix sort of positions [0, keys.size()) by
// key, 16 bits a pass; a digit that is the same for every key is skipped.
template <typename Key>
std::vector<uint32_t> stable_order(std::vector<Key>& keys, const CancelFlag* cancel) {
    // There is one 16-bit digit per two bytes of Key: 4 for uint64_t, 2 for uint32_t.
    constexpr int kDigits = sizeof(Key) / 2;
    const size_t n = keys.size();
    // One pass over the keys counts every digit's buckets at once. Counts are uint32_t, which the
    // caller's n <= UINT32_MAX check keeps from overflowing.
    std::vector<std::array<uint32_t, 65536>> counts(kDigits);
    for (auto& c : counts) c.fill(0);
    for (size_t i = 0; i < n; ++i) {
        for (int d = 0; d < kDigits; ++d) ++counts[d][(keys[i] >> (16 * d)) & 0xFFFF];
    }
    std::vector<uint32_t> order(n), next_order(n);
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
    std::vector<Key> next_keys(n);
    for (int d = 0; d < kDigits; ++d) {
        if (cancel_requested(cancel)) throw Cancelled();
        std::array<uint32_t, 65536>& count = counts[d];
        // A bucket holding all n keys means the pass would not change the order. With n == 0 every
        // digit is skipped and the order is empty.
        if (std::any_of(count.begin(), count.end(), [n](uint32_t c) { return c == n; })) continue;
        // An exclusive prefix sum turns counts into first slots: counts {2, 0, 3} become {0, 2,
        // 2}.
        uint32_t sum = 0;
        for (uint32_t& c : count) {
            const uint32_t here = c;
            c = sum;
            sum += here;
        }
        // Scanning in the current order and taking slots in increasing order keeps equal digits in
        // their previous order. LSD sorting needs this stability for the earlier, lower digits to
        // stay decided.
        for (size_t i = 0; i < n; ++i) {
            const uint32_t slot = count[(keys[i] >> (16 * d)) & 0xFFFF]++;
            next_keys[slot] = keys[i];
            next_order[slot] = order[i];
        }
        // The keys move along with the order, so the next digit reads them in the new order. The
        // caller's key vector ends up permuted.
        keys.swap(next_keys);
        order.swap(next_order);
    }
    return order;
}

// The sort key of every position and what the position holds.
struct Keys {
    // Only one of wide and narrow is filled, chosen from the first chunk's column type.
    std::vector<uint64_t> wide;    // numbers and times
    std::vector<uint32_t> narrow;  // text ranks, small numbers, flags
    std::vector<uint8_t> kind;
    bool use_wide = false;
};

}  // namespace

std::vector<int64_t> sort_events_by_field(const VeskoReader& facade, const std::vector<int64_t>& indices,
                                          const std::string& field, bool descending, int32_t tz_offset_seconds,
                                          int num_threads, const CancelFlag* cancel) {
    const std::vector<std::string> fields{field};
    const size_t n = indices.size();
    // Positions are held as uint32_t in the radix order.
    if (n > UINT32_MAX) throw std::length_error("too many events to sort");

    Keys keys;
    // Each position stays kUnreadable unless a returned row claims it.
    keys.kind.assign(n, kUnreadable);
    TextIds texts;
    // Holds each position's TextIds id until all slices are read and ranks can be given.
    std::vector<uint32_t> text_id(0);
    bool is_text = false;
    std::vector<int64_t> slice;
    std::vector<uint32_t> code_ids;
    // An empty selection still reads one (empty) chunk, whose column type is checked.
    for (size_t start = 0; start < n || start == 0; start += kSliceEvents) {
        if (cancel_requested(cancel)) throw Cancelled();
        const size_t stop = std::min(n, start + kSliceEvents);
        slice.assign(indices.begin() + static_cast<std::ptrdiff_t>(start),
                     indices.begin() + static_cast<std::ptrdiff_t>(stop));
        std::vector<SkippedEvent> skipped;
        std::vector<ColumnChunk> chunks = facade.read_columns(fields, tz_offset_seconds, nullptr, &slice, 0, 0,
                                                              kChunkRows, num_threads, DetailStyle::Pairs, false,
                                                              cancel, skipped);
        // Each row's event is matched to the next position of this slice that holds it, so
        // positions walked over keep kUnreadable. Duplicate indices need a row each.
        size_t k = start;  // the position the next readable row belongs to
        for (ColumnChunk& chunk : chunks) {
            // A chunk without columns means the projection did not know the field.
            if (chunk.columns.empty()) throw FieldError("Unknown field: '" + field + "'");
            const ColumnData& events = chunk.columns[0];
            // "event_index" is the first column only.
            const ColumnData& c = chunk.columns.size() > 1 ? chunk.columns[1] : chunk.columns[0];
            // The key vectors are sized once, from the first chunk of the first slice. Frames and
            // StringMap are refused. UInt32, Bool and the text types use narrow keys.
            if (start == 0 && &chunk == &chunks.front()) {
                switch (c.type) {
                    case ColumnType::Frames:
                    case ColumnType::StringMap:
                        throw FieldError("Events cannot be sorted by '" + field + "'");
                    case ColumnType::Int64:
                    case ColumnType::Timestamp:
                    case ColumnType::Duration:
                        keys.use_wide = true;
                        keys.wide.assign(n, 0);
                        break;
                    case ColumnType::Dictionary:
                    case ColumnType::LargeString:
                        is_text = true;
                        text_id.assign(n, 0);
                        [[fallthrough]];
                    default: keys.narrow.assign(n, 0); break;
                }
            }
            // Each chunk's dictionary is mapped to TextIds ids once, and rows then look up their
            // 32-bit code in code_ids.
            if (c.type == ColumnType::Dictionary) {
                code_ids.resize(static_cast<size_t>(c.dict_length));
                for (int64_t d = 0; d < c.dict_length; ++d)
                    code_ids[static_cast<size_t>(d)] = texts.id(text_at(c.dict_offsets, c.dict_data, d, false));
            }
            for (int64_t row = 0; row < chunk.rows; ++row) {
                const int64_t event = load_at<int64_t>(events.values, row);
                while (k < stop && indices[k] != event) ++k;  // skipped events stay kUnreadable
                // The row's event is not in the rest of the slice, so the remaining rows of this
                // chunk are left unmatched.
                if (k >= stop) break;
                const bool valid = valid_at(c, row);
                keys.kind[k] = valid ? kValue : kAbsent;
                if (valid) {
                    switch (c.type) {
                        case ColumnType::Int64:
                        case ColumnType::Timestamp:
                        case ColumnType::Duration:
                            // Signed order as unsigned: flip the sign bit.
                            keys.wide[k] = static_cast<uint64_t>(load_at<int64_t>(c.values, row)) ^ (uint64_t{1} << 63);
                            break;
                        case ColumnType::UInt32: keys.narrow[k] = load_at<uint32_t>(c.values, row); break;
                        // Bool values are bit-packed the same way as validity.
                        case ColumnType::Bool: keys.narrow[k] = (c.values.data[row >> 3] >> (row & 7)) & 1; break;
                        case ColumnType::Dictionary:
                            text_id[k] = code_ids[static_cast<size_t>(load_at<int32_t>(c.values, row))];
                            break;
                        case ColumnType::LargeString:
                            text_id[k] = texts.id(text_at(c.offsets, c.values, row, true));
                            break;
                        default: break;
                    }
                }
                ++k;
            }
        }
        if (n == 0) break;
    }
    if (is_text) {
        const std::vector<uint32_t> rank = texts.ranks();
        // Absent and unreadable positions get rank 0; the kind groups below keep them apart from
        // values anyway.
        for (size_t k = 0; k < n; ++k) keys.narrow[k] = keys.kind[k] == kValue ? rank[text_id[k]] : 0;
    }
    // The complement reverses unsigned order. Because the sort is stable, equal values still keep
    // their order in `indices` when descending.
    if (descending) {
        for (uint64_t& v : keys.wide) v = ~v;
        for (uint32_t& v : keys.narrow) v = ~v;
    }
    const std::vector<uint8_t> kind = keys.kind;
    std::vector<uint32_t> order;
    if (keys.use_wide) order = stable_order(keys.wide, cancel);
    else if (!keys.narrow.empty()) order = stable_order(keys.narrow, cancel);
    else {
        order.resize(n);
        for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
    }
    // Values, then the positions without one (first when ascending), and the
    // unreadable ones last; each group keeps the order of the sort.
    const std::array<uint8_t, 3> groups =
        descending ? std::array<uint8_t, 3>{kValue, kAbsent, kUnreadable} : std::array<uint8_t, 3>{kAbsent, kValue, kUnreadable};
    std::vector<int64_t> out;
    out.reserve(n);
    // Each group is one pass over the sorted order, so groups are laid out in the order given by
    // `groups` while each keeps the sorted order within it.
    for (uint8_t g : groups) {
        for (uint32_t p : order) {
            if (kind[p] == g) out.push_back(indices[p]);
        }
    }
    return out;
}

std::vector<int64_t> positions_of_members(const int64_t* order, size_t order_size, const int64_t* members,
                                          size_t member_count) {
    // Only non-negative members count. When there is none, top stays -1 and the result is empty.
    int64_t top = -1;
    for (size_t i = 0; i < member_count; ++i) top = std::max(top, members[i]);
    std::vector<int64_t> out;
    if (top < 0) return out;
    // The marks are sized by the largest member's value, not by member_count.
    std::vector<bool> is_member(static_cast<size_t>(top) + 1, false);
    for (size_t i = 0; i < member_count; ++i) {
        if (members[i] >= 0) is_member[static_cast<size_t>(members[i])] = true;
    }
    for (size_t p = 0; p < order_size; ++p) {
        const int64_t v = order[p];
        // Checking v <= top keeps the lookup inside is_member. Scanning p upward gives ascending
        // positions, and each repeat of a member in `order` is reported.
        if (v >= 0 && v <= top && is_member[static_cast<size_t>(v)]) out.push_back(static_cast<int64_t>(p));
    }
    return out;
}
