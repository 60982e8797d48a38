#include "project/pml_columns.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>

#include <sys/mman.h>

#include "common/pml_errors.h"
#include "common/pml_threads.h"
#include "event/pml_event_values.h"
#include "event/pml_event_view.h"
#include "query/pml_filter_engine.h"
#include "query/pml_vocabulary.h"
#include "render/pml_detail_render.h"
#include "render/pml_display.h"

namespace {

template <typename T>
OwnedBytes own(std::vector<T>&& v) {
    auto holder = std::make_shared<std::vector<T>>(std::move(v));
    OwnedBytes b;
    b.data = reinterpret_cast<const uint8_t*>(holder->data());
    b.size = holder->size() * sizeof(T);
    b.owner = std::move(holder);
    return b;
}

OwnedBytes own(std::string&& s) {
    auto holder = std::make_shared<std::string>(std::move(s));
    OwnedBytes b;
    b.data = reinterpret_cast<const uint8_t*>(holder->data());
    b.size = holder->size();
    b.owner = std::move(holder);
    return b;
}

// Mappings of column buffers that Python has let go, kept for the next
// fills: a fresh mapping costs the zeroing of every page on first touch,
// which is as much as filling the column. Up to kHold bytes are kept, their
// pages marked free, so that the kernel may still take them back.
class MappingPool {
public:
    static MappingPool& instance() {
        static MappingPool* pool = new MappingPool();  // never destroyed: buffers may outlive static objects
        return *pool;
    }
    // A kept mapping of at least `need` bytes (the smallest), or null.
    void* take(size_t need, size_t& size) {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t best = kept_.size();
        for (size_t k = 0; k < kept_.size(); ++k) {
            if (kept_[k].second >= need && (best == kept_.size() || kept_[k].second < kept_[best].second)) best = k;
        }
        if (best == kept_.size()) return nullptr;
        void* p = kept_[best].first;
        size = kept_[best].second;
        held_ -= size;
        kept_[best] = kept_.back();
        kept_.pop_back();
        return p;
    }
    void give(void* p, size_t size) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (held_ + size <= kHold) {
#ifdef MADV_FREE
                madvise(p, size, MADV_FREE);
#endif
                kept_.emplace_back(p, size);
                held_ += size;
                return;
            }
        }
        munmap(p, size);
    }

private:
    static constexpr size_t kHold = size_t{512} << 20;
    std::mutex mutex_;
    std::vector<std::pair<void*, size_t>> kept_;
    size_t held_ = 0;
};

// The bytes of a column, written in place and handed over as they are. A
// large buffer is a mapping of its own, taken from the pool when one is
// kept, grown by remapping rather than copying, and given back to the pool
// once Python lets it go.
class ColumnBytes final : public TextStore {
public:
    ColumnBytes() = default;
    ColumnBytes(const ColumnBytes&) = delete;
    ColumnBytes& operator=(const ColumnBytes&) = delete;
    ColumnBytes(ColumnBytes&& o) noexcept { swap(o); }
    ColumnBytes& operator=(ColumnBytes&& o) noexcept {
        swap(o);
        return *this;
    }
    ~ColumnBytes() { release(); }

    size_t size() const { return size_; }
    char* data() { return data_; }
    const char* data() const { return data_; }
    void reserve(size_t n) {
        if (n > cap_) grow(n);
    }
    void append(const char* p, size_t n) {
        if (cap_ - size_ < n) grow(size_ + n);
        if (n != 0) std::memcpy(data_ + size_, p, n);
        size_ += n;
    }
    // One value of a fixed size: a store, once there is room.
    template <typename T>
    void append_value(T v) {
        if (cap_ - size_ < sizeof v) grow(size_ + sizeof v);
        std::memcpy(data_ + size_, &v, sizeof v);
        size_ += sizeof v;
    }
    void append_zeros(size_t n) {
        if (cap_ - size_ < n) grow(size_ + n);
        if (n != 0) std::memset(data_ + size_, 0, n);
        size_ += n;
    }
    // A renderer writes in place (see TextStore).
    char* room(size_t used, size_t total, size_t& capacity) override {
        size_ = used;  // what grow keeps
        if (total > cap_) grow(total);
        capacity = cap_;
        return data_;
    }
    void commit(size_t used) override { size_ = used; }

private:
    static constexpr size_t kMapAt = 64 << 10;  // from this size on, a mapping
    static constexpr size_t kPage = 4096;

    void swap(ColumnBytes& o) noexcept {
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
        std::swap(cap_, o.cap_);
        std::swap(mapped_, o.mapped_);
    }
    void release() {
        if (mapped_) MappingPool::instance().give(data_, cap_);
        else std::free(data_);
    }
    void grow(size_t need) {
        size_t cap = std::max({need, cap_ + cap_ / 2, size_t{256}});
        if (cap < kMapAt) {
            void* p = std::realloc(data_, cap);
            if (p == nullptr) throw std::bad_alloc();
            data_ = static_cast<char*>(p);
            cap_ = cap;
            return;
        }
        cap = (cap + kPage - 1) / kPage * kPage;
        void* p = nullptr;
        if (mapped_) {
            p = mremap(data_, cap_, cap, MREMAP_MAYMOVE);
        } else {
            p = MappingPool::instance().take(cap, cap);
            if (p == nullptr) p = mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        }
        if (p == MAP_FAILED) throw std::bad_alloc();
        if (!mapped_ && size_ != 0) std::memcpy(p, data_, size_);
        if (!mapped_) std::free(data_);
        data_ = static_cast<char*>(p);
        cap_ = cap;
        mapped_ = true;
    }

    char* data_ = nullptr;
    size_t size_ = 0;
    size_t cap_ = 0;
    bool mapped_ = false;
};

OwnedBytes own(ColumnBytes&& t) {
    t.reserve(1);  // a buffer even when empty
    auto holder = std::make_shared<ColumnBytes>(std::move(t));
    OwnedBytes b;
    b.data = reinterpret_cast<const uint8_t*>(holder->data());
    b.size = holder->size();
    b.owner = std::move(holder);
    return b;
}

// Fixed-size values of a column in a ColumnBytes buffer.
template <typename T>
class ColumnValues {
public:
    ColumnValues() = default;
    explicit ColumnValues(T first) { push_back(first); }
    void push_back(T v) { bytes_.append_value(v); }
    void push_zeros(size_t n) { bytes_.append_zeros(n * sizeof(T)); }
    size_t size() const { return bytes_.size() / sizeof(T); }
    void reserve(size_t n) { bytes_.reserve(n * sizeof(T)); }
    ColumnBytes& bytes() { return bytes_; }

private:
    ColumnBytes bytes_;
};

template <typename T>
OwnedBytes own(ColumnValues<T>&& v) {
    return own(std::move(v.bytes()));
}

// Arrow bitmap, least significant bit first.
class Bits {
public:
    void push(bool bit) {
        if ((size_ & 7) == 0) bytes_.push_back(0);
        if (bit) bytes_.back() = static_cast<uint8_t>(bytes_.back() | (1u << (size_ & 7)));
        ++size_;
    }
    // n cleared bits at once (the bits past size_ are clear already).
    void push_zeros(size_t n) {
        size_ += static_cast<int64_t>(n);
        bytes_.resize(static_cast<size_t>((size_ + 7) / 8), 0);
    }
    std::vector<uint8_t>& bytes() { return bytes_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    int64_t size_ = 0;
};

// Texts with int32 offsets, as a dictionary or map side stores them.
struct SmallStrings {
    std::vector<int32_t> offsets{0};
    std::string data;

    void push(std::string_view text) {
        if (data.size() + text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
            throw LimitError("texts of one column chunk exceed 2 GiB");
        data.append(text.data(), text.size());
        offsets.push_back(static_cast<int32_t>(data.size()));
    }
    int64_t count() const { return static_cast<int64_t>(offsets.size()) - 1; }
};

// The builder of one column; which members are used depends on the type.
struct Builder {
    ColumnField field;
    const pml_pre::FieldMeta* meta = nullptr;  // the field's registry row
    ColumnType type;
    int64_t nulls = 0;
    int64_t replaced = 0;  // lone surrogates replaced in this column
    size_t text_checked = 0;  // bytes of `text` whose lone surrogates are replaced
    Bits validity;
    Bits bits;
    ColumnValues<int64_t> i64;
    ColumnValues<uint32_t> u32;
    ColumnValues<int64_t> offsets{0};  // large_string and large_list
    ColumnBytes text;
    std::string rendered;  // a text value made by a renderer, before it joins `text`
    std::vector<uint64_t> frames;
    // Dictionary: codes, distinct texts, and codes already found by key or text.
    ColumnValues<int32_t> codes;
    SmallStrings dict;
    std::unordered_map<uint64_t, int32_t> code_by_key;
    struct RecentKey {
        uint64_t key = 0;
        int32_t code = -1;
    };
    std::vector<RecentKey> recent_keys;  // 256 slots for dictionary columns (member columns: operations)
    std::unordered_map<std::string, int32_t> code_by_text;
    // Member column: whether each operation (by key) is wanted.
    std::unordered_map<uint64_t, bool> op_wanted;
    // Map: entry offsets, keys and items.
    std::vector<int32_t> entry_offsets{0};
    SmallStrings keys, items;

    void push_valid(bool valid) {
        validity.push(valid);
        if (!valid) ++nulls;
    }
    // n null dictionary codes.
    void push_null_codes(size_t n) {
        codes.push_zeros(n);
        validity.push_zeros(n);
        nulls += static_cast<int64_t>(n);
    }

    int32_t intern(std::string_view s) {
        auto it = code_by_text.find(std::string(s));
        if (it != code_by_text.end()) return it->second;
        const int32_t code = static_cast<int32_t>(dict.count());
        dict.push(s);
        code_by_text.emplace(std::string(s), code);
        return code;
    }

    // Appends the text that `key` stands for, made by `make` on its first use.
    // A direct-mapped table of recent keys answers most events without the
    // hash map: a log's operations, results and processes take few values.
    template <typename Make>
    void push_keyed(uint64_t key, Make&& make) {
        RecentKey& recent = recent_keys[(key * 0x9E3779B97F4A7C15ull) >> 56];
        if (recent.code >= 0 && recent.key == key) {
            codes.push_back(recent.code);
            return;
        }
        auto it = code_by_key.find(key);
        int32_t code;
        if (it != code_by_key.end()) {
            code = it->second;
        } else {
            code = intern(make());
            code_by_key.emplace(key, code);
        }
        recent.key = key;
        recent.code = code;
        codes.push_back(code);
    }

    void push_text(std::string_view s) {
        text.append(s.data(), s.size());
        offsets.push_back(static_cast<int64_t>(text.size()));
    }
    // Appends the text render(std::string&) makes.
    template <typename Render>
    void push_rendered(Render&& render) {
        rendered.clear();
        render(rendered);
        push_text(rendered);
    }

    // Whether a value may take any number of bytes (texts, stack frames,
    // detail maps); the other columns take a few bytes per event.
    bool variable() const {
        return type == ColumnType::LargeString || type == ColumnType::Frames || type == ColumnType::StringMap;
    }

    // Bytes of the buffers of a variable column so far.
    int64_t variable_bytes() const {
        const size_t n = text.size() + 8 * (offsets.size() + frames.size()) + 4 * entry_offsets.size() +
                         keys.data.size() + 4 * keys.offsets.size() + items.data.size() + 4 * items.offsets.size() +
                         validity.bytes().size();
        return static_cast<int64_t>(n);
    }

    // Replaces the lone surrogates of the texts added since the last call,
    // while their bytes are still in the cache (values end at the ends of
    // events, so no sequence is cut).
    void check_new_text() {
        if (type != ColumnType::LargeString) return;
        replaced += replace_lone_surrogates(text.data() + text_checked, text.size() - text_checked);
        text_checked = text.size();
    }

    ColumnData finish(int64_t rows) {
        ColumnData c;
        c.name = field.name;
        c.type = type;
        c.length = rows;
        c.null_count = nulls;
        if (nulls != 0) c.validity = own(std::move(validity.bytes()));
        switch (type) {
            case ColumnType::Int64:
            case ColumnType::Timestamp:
            case ColumnType::Duration: c.values = own(std::move(i64)); break;
            case ColumnType::UInt32: c.values = own(std::move(u32)); break;
            case ColumnType::Bool: c.values = own(std::move(bits.bytes())); break;
            case ColumnType::Dictionary:
                replaced += replace_lone_surrogates(dict.data);
                c.values = own(std::move(codes));
                c.dict_length = dict.count();
                c.dict_offsets = own(std::move(dict.offsets));
                c.dict_data = own(std::move(dict.data));
                break;
            case ColumnType::LargeString:
                check_new_text();
                c.offsets = own(std::move(offsets));
                c.values = own(std::move(text));
                break;
            case ColumnType::Frames:
                c.offsets = own(std::move(offsets));
                c.values = own(std::move(frames));
                break;
            case ColumnType::StringMap:
                replaced += replace_lone_surrogates(keys.data);
                replaced += replace_lone_surrogates(items.data);
                c.offsets = own(std::move(entry_offsets));
                c.dict_length = keys.count();
                c.dict_offsets = own(std::move(keys.offsets));
                c.dict_data = own(std::move(keys.data));
                c.item_offsets = own(std::move(items.offsets));
                c.item_data = own(std::move(items.data));
                break;
        }
        return c;
    }
};

constexpr uint64_t kNoProcess = 1ull << 32;  // dictionary key of "no process in the table"

// 100-ns ticks since 1601 as nanoseconds since 1970; false when the time is
// outside the range of a 64-bit nanosecond count (before 1677 or after 2262).
bool filetime_to_unix_ns(uint64_t ft, int64_t& ns) {
    constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 100;
    if (ft > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    const int64_t ticks = static_cast<int64_t>(ft) - static_cast<int64_t>(pml_fmt::FILETIME_UNIX_EPOCH);
    if (ticks > kLimit || ticks < -kLimit) return false;
    ns = ticks * 100;
    return true;
}

using P = pml_pre::Producer;

// "timestamp" as nanoseconds since 1970, null outside that range.
void push_time(Builder& b, uint64_t filetime) {
    int64_t ns = 0;
    const bool valid = filetime_to_unix_ns(filetime, ns);
    b.i64.push_back(valid ? ns : 0);
    b.push_valid(valid);
}

// The fields whose value is a header or process number, a process text, the
// path or the display text: one loop per field without the general dispatch.
// False for other fields.
bool fill_simple(Builder& b, const std::vector<EventView>& views, size_t begin, size_t end, const ColumnSource& src) {
    if (b.field.member != nullptr) return false;
    const pml_pre::FieldMeta& field = *b.meta;
    auto each = [&](auto&& push) {
        for (size_t k = begin; k < end; ++k) push(views[k]);
    };
    switch (field.produce) {
        case P::EventIndex: each([&](const EventView& e) { b.i64.push_back(e.header().index); }); return true;
        case P::HeaderNumber:
            each([&](const EventView& e) { b.u32.push_back(e.header().*field.header_number); });
            return true;
        case P::ProcessNumber:
            each([&](const EventView& e) {
                const PmlProcessInfo* proc = e.process();
                b.u32.push_back(proc ? proc->*field.process_number : 0);
            });
            return true;
        case P::Is64Bit:
            each([&](const EventView& e) {
                const PmlProcessInfo* proc = e.process();
                b.bits.push(proc && proc->is_64bit);
            });
            return true;
        case P::Timestamp:
            if (src.times_as_text) return false;
            each([&](const EventView& e) { push_time(b, e.header().date); });
            return true;
        case P::ProcessText:
            each([&](const EventView& e) {
                const PmlProcessInfo* proc = e.process();
                b.push_keyed(proc ? e.header().process_index : kNoProcess,
                             [&] { return proc ? proc->*field.process_text : std::string(); });
            });
            return true;
        case P::Path: {
            // One writer for the block's texts, its room made once.
            TextOut out(b.text, b.text.size(), 64 * (end - begin));
            each([&](const EventView& e) {
                e.append_path(out);
                b.offsets.push_back(static_cast<int64_t>(out.size()));
            });
            return true;
        }
        case P::DetailText: {
            TextOut out(b.text, b.text.size(), 64 * (end - begin));
            const DisplayLocale& locale = src.locale ? *src.locale : default_locale();
            each([&](const EventView& e) {
                render_detail_text(e.detail_members(), locale, src.tz_offset_seconds, out);
                b.offsets.push_back(static_cast<int64_t>(out.size()));
            });
            return true;
        }
        default: return false;
    }
}

// Per-chunk state of the general fill: reused texts and the time formatter.
struct FillScratch {
    std::string text;
    TimestampFormatter timestamps;
    explicit FillScratch(int32_t tz_offset_seconds) : timestamps(tz_offset_seconds) {}
};

// The display text of the event's detail, written in place into the column.
void push_display_text(Builder& b, const EventView& e, const ColumnSource& src) {
    render_detail_text(e.detail_members(), src.locale ? *src.locale : default_locale(), src.tz_offset_seconds, b.text,
                       b.text.size());
    b.offsets.push_back(static_cast<int64_t>(b.text.size()));
}

// The "detail" value in the column's form.
void push_detail(Builder& b, const EventView& e, const ColumnSource& src) {
    const int32_t tz = src.tz_offset_seconds;
    switch (src.detail_style) {
        case DetailStyle::TextMap:
            for_each_shown_member(e.detail_members(), src.locale ? *src.locale : default_locale(), tz,
                                  [&](std::string_view key, std::string_view value) {
                                      b.keys.push(key);
                                      b.items.push(value);
                                  });
            b.entry_offsets.push_back(static_cast<int32_t>(b.keys.count()));
            b.push_valid(true);
            return;
        case DetailStyle::Map:
            for_each_dict_entry(e.detail_members(), tz, [&](std::string_view key, std::string_view value, bool) {
                b.keys.push(key);
                b.items.push(value);
            });
            b.entry_offsets.push_back(static_cast<int32_t>(b.keys.count()));
            b.push_valid(true);
            return;
        case DetailStyle::Text: push_display_text(b, e, src); return;
        default: break;
    }
    const DetailMembers& members = e.detail_members();
    b.push_rendered([&](std::string& out) {
        switch (src.detail_style) {
            case DetailStyle::Json: render_detail_dict_json(members, tz, out); break;
            case DetailStyle::Compact: render_detail_dict_object(members, tz, ",", ":", out); break;
            case DetailStyle::Python: render_detail_dict_object(members, tz, ", ", ": ", out); break;
            case DetailStyle::Pairs: render_detail_dict_pairs(members, tz, out); break;
            case DetailStyle::Typed: render_detail_typed_json(members, tz, out); break;
            case DetailStyle::Map:
            case DetailStyle::TextMap:
            case DetailStyle::Text: break;
        }
    });
}

// Whether a member column takes the event's operation, whose key is `key`
// (each operation tested once).
bool member_wanted(Builder& b, const EventView& e, uint64_t key) {
    const MemberRequest& request = *b.field.member;
    if (request.every_operation) return true;
    // The recent-key table answers most events (a log has few operations).
    Builder::RecentKey& recent = b.recent_keys[(key * 0x9E3779B97F4A7C15ull) >> 56];
    if (recent.code >= 0 && recent.key == key) return recent.code != 0;
    auto it = b.op_wanted.find(key);
    bool wanted;
    if (it != b.op_wanted.end()) {
        wanted = it->second;
    } else {
        const std::string& operation = e.operation();
        wanted = std::find(request.operations.begin(), request.operations.end(), operation) !=
                 request.operations.end();
        b.op_wanted.emplace(key, wanted);
    }
    recent.key = key;
    recent.code = wanted ? 1 : 0;
    return wanted;
}

// One detail member's dict value (the last value under its key, as the dict
// keeps it), or null when the dict lacks the member; for an event of an
// operation the column takes.
void push_wanted_member(Builder& b, const EventView& e, const ColumnSource& src, FillScratch& scratch) {
    const DetailMember* found = nullptr;
    const DetailMembers& members = e.detail_members_for(b.field.member->key);
    for (const DetailMember& m : members) {
        if (m.dict != DictForm::Absent && members.key(m) == b.field.member->key) found = &m;
    }
    if (found == nullptr) {
        b.push_null_codes(1);
        return;
    }
    bool is_number = false;
    scratch.text.clear();
    b.codes.push_back(
        b.intern(detail_render::dict_value(members, *found, src.tz_offset_seconds, scratch.text, is_number)));
    b.push_valid(true);
}

// A member column over events [begin, end), whose operation keys are
// `operation_keys`: the operation is checked before anything else, and a run
// of events of operations the column does not take becomes nulls at once.
void fill_member(Builder& b, const std::vector<EventView>& views, const std::vector<uint64_t>& operation_keys,
                 size_t begin, size_t end, const ColumnSource& src, FillScratch& scratch) {
    size_t k = begin;
    while (k < end) {
        size_t other = k;
        while (other < end && !member_wanted(b, views[other], operation_keys[other])) ++other;
        if (other > k) {
            b.push_null_codes(other - k);
            k = other;
            continue;
        }
        push_wanted_member(b, views[k], src, scratch);
        ++k;
    }
}

// "duration" as nanoseconds, null where the row projection shows no text.
void push_duration(Builder& b, const EventHeader& h, const NameLut& err_lut) {
    int64_t ns = 0;
    constexpr uint64_t kMaxTicks = std::numeric_limits<int64_t>::max() / 100;
    const bool valid = pml_fmt::duration_shown(h.result_code, err_lut) && h.duration <= kMaxTicks;
    if (valid) ns = static_cast<int64_t>(h.duration) * 100;
    b.i64.push_back(ns);
    b.push_valid(valid);
}

// One value of a column that fill_simple does not take.
void push_value(Builder& b, const EventView& e, const ColumnSource& src, FillScratch& scratch) {
    if (b.field.member != nullptr) {
        if (member_wanted(b, e, e.operation_key())) push_wanted_member(b, e, src, scratch);
        else b.push_null_codes(1);
        return;
    }
    const EventHeader& h = e.header();
    const pml_pre::FieldMeta& field = *b.meta;
    switch (field.produce) {
        case P::EventClass:
            b.push_keyed(h.event_class, [&] { return pml_fmt::format_event_class(h.event_class); });
            break;
        case P::Operation: b.push_keyed(e.operation_key(), [&] { return e.operation(); }); break;
        case P::Result: b.push_keyed(h.result_code, [&] { return e.result(); }); break;
        case P::Duration:
            if (src.times_as_text) b.push_text(pml_fmt::format_duration(h.duration, h.result_code, *src.err_lut));
            else push_duration(b, h, *src.err_lut);
            break;
        case P::Timestamp:
            if (!src.times_as_text) {
                push_time(b, h.date);
                break;
            }
            if (src.time_of_day) {
                b.push_rendered([&](std::string& out) {
                    render_time_of_day(h.date, src.tz_offset_seconds, src.locale ? *src.locale : default_locale(),
                                       out);
                });
                break;
            }
            scratch.timestamps.format(h.date, scratch.text);
            b.push_text(scratch.text);
            break;
        case P::AuthenticationId: {
            const PmlProcessInfo* proc = e.process();
            const uint64_t auth_id = proc ? proc->authentication_id : 0;
            b.push_keyed(proc ? h.process_index : kNoProcess, [&] { return pml_fmt::format_auth_id(auth_id); });
            break;
        }
        case P::Virtualized: {
            const int state = virtualized_state(e.process());
            b.bits.push(state == 1);
            b.push_valid(state >= 0);
            break;
        }
        case P::Path: {
            {
                TextOut out(b.text, b.text.size(), 256);
                e.append_path(out);
            }
            b.offsets.push_back(static_cast<int64_t>(b.text.size()));
            break;
        }
        case P::Category: b.codes.push_back(b.intern(e.category())); break;
        case P::Detail: push_detail(b, e, src); break;
        case P::DetailText:
            push_display_text(b, e, src);
            break;
        case P::Stacktrace:
            for (int64_t s = 0; s < h.depth; ++s)
                b.frames.push_back(stack_frame(src.buf, src.buf_len, h.off, s, src.pvoid_size));
            b.offsets.push_back(static_cast<int64_t>(b.frames.size()));
            break;
        default: b.push_text(std::string_view()); break;  // the rest are filled by fill_simple
    }
}

std::vector<Builder> make_builders(const std::vector<ColumnField>& fields, const ColumnSource& src, size_t expected) {
    std::vector<Builder> builders;
    builders.reserve(fields.size());
    for (const ColumnField& f : fields) {
        Builder b;
        b.field = f;
        b.meta = pml_pre::field_meta(f.field_id);
        if (b.meta == nullptr) throw std::invalid_argument("unknown field id " + std::to_string(f.field_id));
        b.type = f.member != nullptr ? ColumnType::Dictionary : column_type(f.field_id, src);
        switch (b.type) {
            case ColumnType::Int64:
            case ColumnType::Timestamp:
            case ColumnType::Duration: b.i64.reserve(expected); break;
            case ColumnType::UInt32: b.u32.reserve(expected); break;
            case ColumnType::Dictionary:
                b.codes.reserve(expected);
                b.recent_keys.resize(256);
                break;
            case ColumnType::LargeString:
                // Room for typical texts at once: growing a chunk's texts step by step
                // copies them again each time, on fresh pages.
                b.offsets.reserve(expected + 1);
                b.text.reserve(expected * 64);
                break;
            default: b.offsets.reserve(expected + 1); break;
        }
        builders.push_back(std::move(b));
    }
    return builders;
}

// The events of one block: a view of each readable one, with its position
// in the selection and the length `skipped` had once it was loaded.
struct Block {
    std::vector<EventView> views;
    std::vector<int64_t> positions;
    std::vector<size_t> skipped_until;
    std::vector<uint64_t> operation_keys;  // of the views, when member columns test them
};

// Loads the readable events of selection positions [from, to) into the
// block's views and lists the others in `skipped`, with the texts the row
// projection raises; returns how many views it loaded.
size_t load_block(const ColumnSource& src, const EventSelection& events, int64_t from, int64_t to, Block& block,
                  std::vector<SkippedEvent>& skipped) {
    const std::vector<int64_t>& offsets = src.reader->event_offsets();
    const int64_t count = static_cast<int64_t>(offsets.size());
    size_t n = 0;
    constexpr int64_t kAhead = 8;  // events whose records are fetched into the cache ahead of their turn
    for (int64_t k = from; k < to; ++k) {
        if (k + kAhead < to) {
            const int64_t ahead = events.at(k + kAhead);
            if (ahead >= 0 && ahead < count) {
                const int64_t off = offsets[static_cast<size_t>(ahead)];
                if (off >= 0 && off + 64 <= src.buf_len) {
                    __builtin_prefetch(src.buf + off);
                    __builtin_prefetch(src.buf + off + 64);
                }
            }
        }
        const int64_t index = events.at(k);
        if (index < 0 || index >= count) {
            skipped.push_back({index, "event index " + std::to_string(index) + " out of range [0, " +
                                          std::to_string(count) + ")"});
            continue;
        }
        const int64_t off = offsets[static_cast<size_t>(index)];
        if (!event_readable(off, src.buf_len)) {
            skipped.push_back({index, "event " + std::to_string(index) + " has invalid offset"});
            continue;
        }
        block.views[n].load(index, off);
        block.positions[n] = k;
        block.skipped_until[n] = skipped.size();
        ++n;
    }
    return n;
}

// The byte bound of one fill, shared by its threads: the bytes a chunk
// may hold, whether a full chunk ends the fill or only itself, and the
// first range whose chunk ended the fill (every later one is dropped).
struct ChunkBudget {
    static constexpr int64_t kNoCut = std::numeric_limits<int64_t>::max();
    int64_t max_bytes = 0;
    bool split = false;
    std::atomic<int64_t> cut{kNoCut};

    void cut_range(int64_t range) {
        int64_t first = cut.load();
        while (range < first && !cut.compare_exchange_weak(first, range)) {
        }
    }
    bool dropped(int64_t range) const { return cut.load() < range; }
};

// Bytes per event of the columns whose values have a fixed size (the
// dictionary codes, not their few texts), as an upper bound.
int64_t fixed_row_bytes(const std::vector<Builder>& builders) {
    int64_t bytes = 0;
    for (const Builder& b : builders) {
        if (b.variable()) continue;
        bytes += b.type == ColumnType::UInt32 || b.type == ColumnType::Dictionary ? 4 : 8;
        bytes += 1;  // validity or flag bits, rounded up
    }
    return bytes;
}

// Fills the events of selection positions [first, last) into `out`, a block
// of events at a time: first the readable events' headers, then column
// after column. The loop over the events of one field keeps its branches
// predictable, and a block's headers stay in the cache. With a budget, the
// variable columns are filled event by event first, so that a chunk ends
// at the event that brings it to the budget's bytes: the next events go to
// a new chunk (split), or the fill ends there. Gives at least one chunk
// (an empty one when no event is readable). Returns the selection position
// after the last event filled: `last`, unless the fill ended early (or the
// range was dropped: the fill ended in an earlier one).
int64_t fill_range(const ColumnSource& src, const std::vector<ColumnField>& fields, const EventSelection& events,
                   int64_t first, int64_t last, std::vector<ColumnChunk>& out, std::vector<SkippedEvent>& skipped,
                   ChunkBudget* budget, int64_t range_index) {
    constexpr int64_t kBlock = 512;
    std::vector<Builder> builders = make_builders(fields, src, static_cast<size_t>(last - first));
    std::vector<size_t> variable;  // positions in `builders`
    for (size_t i = 0; i < builders.size(); ++i) {
        if (builders[i].variable()) variable.push_back(i);
    }
    const int64_t row_bytes = fixed_row_bytes(builders);
    Block block;
    block.views.reserve(static_cast<size_t>(kBlock));
    for (int64_t k = 0; k < kBlock; ++k) block.views.emplace_back(src, EventUse::Display);
    block.positions.resize(static_cast<size_t>(kBlock));
    block.skipped_until.resize(static_cast<size_t>(kBlock));
    const bool members =
        std::any_of(fields.begin(), fields.end(), [](const ColumnField& f) { return f.member != nullptr; });
    if (members) block.operation_keys.resize(static_cast<size_t>(kBlock));
    FillScratch scratch(src.tz_offset_seconds);
    int64_t rows = 0;
    int64_t bytes = 0;  // what the chunk holds, counted when there is a budget
    auto finish_chunk = [&] {
        ColumnChunk& chunk = out.emplace_back();
        chunk.rows = rows;
        chunk.columns.reserve(builders.size());
        for (Builder& b : builders) {
            chunk.columns.push_back(b.finish(rows));
            chunk.replaced_surrogates += b.replaced;
        }
    };
    for (int64_t from = first; from < last; from += kBlock) {
        if (cancel_requested(src.cancel)) throw Cancelled();
        if (budget != nullptr && budget->dropped(range_index)) return from;
        const size_t n = load_block(src, events, from, std::min(last, from + kBlock), block, skipped);
        if (members) {  // one pass over the views for all member columns
            for (size_t k = 0; k < n; ++k) block.operation_keys[k] = block.views[k].operation_key();
        }
        for (size_t begin = 0; begin < n;) {
            size_t end = n;
            bool full = false;
            if (budget != nullptr) {
                for (size_t k = begin; k < n && !full; ++k) {
                    bytes += row_bytes;
                    for (size_t i : variable) {
                        Builder& b = builders[i];
                        const int64_t before = b.variable_bytes();
                        push_value(b, block.views[k], src, scratch);
                        bytes += b.variable_bytes() - before;
                    }
                    full = bytes >= budget->max_bytes;
                    end = k + 1;
                }
            }
            for (Builder& b : builders) {
                if (budget != nullptr && b.variable()) continue;
                if (fill_simple(b, block.views, begin, end, src)) continue;
                if (b.field.member != nullptr) {
                    fill_member(b, block.views, block.operation_keys, begin, end, src, scratch);
                    continue;
                }
                for (size_t k = begin; k < end; ++k) push_value(b, block.views[k], src, scratch);
            }
            for (Builder& b : builders) b.check_new_text();
            rows += static_cast<int64_t>(end - begin);
            begin = end;
            if (!full) continue;
            finish_chunk();
            if (!budget->split) {
                skipped.resize(block.skipped_until[end - 1]);
                budget->cut_range(range_index);
                return block.positions[end - 1] + 1;
            }
            builders = make_builders(fields, src, static_cast<size_t>(last - from));
            rows = 0;
            bytes = 0;
        }
    }
    if (rows > 0 || out.empty()) finish_chunk();
    return last;
}

}  // namespace

ColumnType column_type(int32_t field_id, const ColumnSource& src) {
    const pml_pre::FieldMeta* field = pml_pre::field_meta(field_id);
    switch (field ? field->produce : P::None) {
        case P::EventIndex: return ColumnType::Int64;
        case P::HeaderNumber:
        case P::ProcessNumber: return ColumnType::UInt32;
        case P::Timestamp: return src.times_as_text ? ColumnType::LargeString : ColumnType::Timestamp;
        case P::Duration: return src.times_as_text ? ColumnType::LargeString : ColumnType::Duration;
        case P::Virtualized:
        case P::Is64Bit: return ColumnType::Bool;
        case P::EventClass:
        case P::Operation:
        case P::Result:
        case P::ProcessText:
        case P::AuthenticationId:
        case P::Category: return ColumnType::Dictionary;
        case P::Detail:
            return src.detail_style == DetailStyle::Map || src.detail_style == DetailStyle::TextMap
                       ? ColumnType::StringMap
                       : ColumnType::LargeString;
        case P::Stacktrace: return ColumnType::Frames;
        default: return ColumnType::LargeString;
    }
}

std::vector<ColumnChunk> fill_columns(const ColumnSource& src, const std::vector<ColumnField>& fields,
                                      const EventSelection& events, int64_t chunk_rows, int num_threads,
                                      std::vector<SkippedEvent>& skipped, FillLimit* limit) {
    const int64_t n = events.size();
    chunk_rows = std::max<int64_t>(chunk_rows, 1);
    // The selection is cut into ranges of chunk_rows events, a chunk each
    // (more when a budget splits them). An empty selection still gives one
    // (empty) chunk, which carries the types.
    const int64_t range_count = n <= 0 ? 1 : (n + chunk_rows - 1) / chunk_rows;
    std::vector<std::vector<ColumnChunk>> range_chunks(static_cast<size_t>(range_count));
    std::vector<std::vector<SkippedEvent>> range_skipped(range_chunks.size());
    std::vector<int64_t> range_ends(range_chunks.size());
    std::unique_ptr<ChunkBudget> budget;
    if (limit != nullptr && limit->max_bytes > 0) {
        budget = std::make_unique<ChunkBudget>();
        budget->max_bytes = limit->max_bytes;
        budget->split = limit->split;
    }

    auto fill = [&](int64_t c) {
        const int64_t first = c * chunk_rows;
        const auto k = static_cast<size_t>(c);
        range_ends[k] = fill_range(src, fields, events, first, std::max(first, std::min(n, first + chunk_rows)),
                                   range_chunks[k], range_skipped[k], budget.get(), c);
    };
    // A range after the one that ended the fill is not started.
    auto wanted = [&](int64_t c) { return c < range_count && !(budget && budget->dropped(c)); };

    // Threads take the next unfilled range until none is left; each range
    // has its own builders, so nothing is shared but the read-only source.
    // Filling a column costs far more per event than a filter test, so a
    // range is worth a thread of its own however small the selection.
    int64_t requested = num_threads;
    if (requested <= 0) requested = std::max<int64_t>(std::thread::hardware_concurrency(), 1);
    const int threads = static_cast<int>(std::min<int64_t>({requested, range_count, MAX_THREADS}));
    if (threads <= 1) {
        for (int64_t c = 0; wanted(c); ++c) fill(c);
    } else {
        std::atomic<int64_t> next{0};
        std::vector<std::exception_ptr> errors(static_cast<size_t>(threads));
        auto work = [&](size_t t) {
            try {
                for (int64_t c = next++; wanted(c); c = next++) fill(c);
            } catch (...) {
                errors[t] = std::current_exception();
                next = range_count;  // the others stop after their current range
            }
        };
        pml_threads::run_workers(static_cast<size_t>(threads), "column worker", work);
        for (const std::exception_ptr& e : errors) {
            if (e) std::rethrow_exception(e);
        }
    }
    // Every range before the one that ended the fill is complete.
    int64_t ranges = range_count;
    if (limit != nullptr) limit->stopped_at = -1;
    if (budget && budget->cut.load() != ChunkBudget::kNoCut) {
        const int64_t cut = budget->cut.load();
        ranges = cut + 1;
        if (range_ends[static_cast<size_t>(cut)] < n) limit->stopped_at = range_ends[static_cast<size_t>(cut)];
    }
    std::vector<ColumnChunk> chunks;
    for (int64_t c = 0; c < ranges; ++c) {
        for (ColumnChunk& chunk : range_chunks[static_cast<size_t>(c)]) chunks.push_back(std::move(chunk));
        for (SkippedEvent& e : range_skipped[static_cast<size_t>(c)]) skipped.push_back(std::move(e));
    }
    return chunks;
}

int64_t replace_lone_surrogates(std::string& text) { return replace_lone_surrogates(text.data(), text.size()); }

int64_t replace_lone_surrogates(char* text, size_t size) {
    int64_t replaced = 0;
    char* p = text;
    char* const end = p + size;
    while (p < end) {
        p = static_cast<char*>(std::memchr(p, 0xED, static_cast<size_t>(end - p)));
        if (p == nullptr) break;
        // ED A0..BF is a surrogate; ED 80..9F starts an ordinary character.
        if (end - p >= 3 && (static_cast<unsigned char>(p[1]) & 0xE0) == 0xA0) {
            p[0] = static_cast<char>(0xEF);
            p[1] = static_cast<char>(0xBF);
            p[2] = static_cast<char>(0xBD);
            p += 3;
            ++replaced;
        } else {
            ++p;
        }
    }
    return replaced;
}
