// The typed detail of one event: the members a decoder reads from the detail
// blocks, each once, with its type, in display order. Renderers
// (render/pml_detail_render.h) make every text form from them: the display
// text, typed JSON and the dict's JSON text. A DetailMembers is reused from
// event to event (clear keeps its storage); not shared between threads.
//
// A reader that needs a few members only says so (want): a decoder may then
// skip the work of the members it does not want (the texts of access masks,
// directory listings, value data...). It must still add every member under
// a wanted key, with the value a whole decoding gives it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class MemberType : uint8_t {
    Unsigned,  // u
    Signed,    // u holds an int64_t
    Hex,       // u, shown as 0x...
    Flags,     // text: names of the named bits, ", "-joined; u: the bits without a name
    Enum,      // text: the value's name (empty: none); u: the value
    Text,      // text
    Bytes,     // text: the raw bytes
    Time,      // u: a FILETIME, shown as a local date and time
    Duration,  // u: 100 ns ticks, shown as seconds
    List,      // text: the items, each ended by a NUL
    Bool,      // u: 0 or 1
    Missing,   // no value ("n/a")
};

// How the dict (the JSON text of read_events_batch's "detail") holds a member.
enum class DictForm : uint8_t {
    Default,   // the type's plain text (numbers, times, names... as texts)
    Number,    // the number u
    Number32,  // the low 32 bits of u, unsigned
    Own,       // a text of its own (dict_off, dict_len)
    Absent,    // not in the dict (a member the display shows and the dict never had)
};

// Options of a member, by type.
enum MemberOption : uint8_t {
    kGrouped = 1,     // Unsigned, Signed: digits grouped by the locale (sizes, lengths, byte counts)
    kAllowEpoch = 2,  // Time: 0 is a date, not "n/a"
    kSeconds = 4,     // Duration: followed by " seconds"
};

struct DetailMember {
    const char* key_ptr = nullptr;  // static storage; null: key_off/key_len in the arena
    uint32_t key_off = 0;
    uint32_t key_len = 0;
    MemberType type = MemberType::Text;
    DictForm dict = DictForm::Default;
    uint8_t options = 0;
    uint64_t u = 0;
    uint32_t text_off = 0;
    uint32_t text_len = 0;
    uint32_t dict_off = 0;
    uint32_t dict_len = 0;

    bool has(MemberOption o) const { return (options & o) != 0; }
    int64_t i() const { return static_cast<int64_t>(u); }
};

class DetailMembers {
public:
    void clear() {
        count_ = 0;
        arena_.clear();
    }
    // Decodings into this buffer are for the members under the keys asked
    // for (want); none asked: every member. The keys are kept by clear().
    void want(std::string_view key) {
        if (!asked_for(key)) only_.emplace_back(key);
    }
    bool asked_for(std::string_view key) const {
        for (const std::string& k : only_) {
            if (k == key) return true;
        }
        return false;
    }
    bool wants(std::string_view key) const { return only_.empty() || asked_for(key); }
    // Whether members keyed by their number (the items of a listing) may be wanted.
    bool wants_numbered() const {
        for (const std::string& k : only_) {
            if (k.find_first_not_of("0123456789") == std::string::npos) return true;
        }
        return only_.empty();
    }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    const DetailMember& operator[](size_t k) const { return members_[k]; }
    const DetailMember* begin() const { return members_.data(); }
    const DetailMember* end() const { return members_.data() + count_; }

    std::string_view key(const DetailMember& m) const {
        return m.key_ptr ? std::string_view(m.key_ptr, m.key_len) : view(m.key_off, m.key_len);
    }
    std::string_view text(const DetailMember& m) const { return view(m.text_off, m.text_len); }
    std::string_view dict_text(const DetailMember& m) const { return view(m.dict_off, m.dict_len); }

    // Adders. `key` must be in static storage (a literal); copy_key() gives
    // the last member a key of its own. Each returns the new member.
    DetailMember& add_text(std::string_view key, std::string_view value) {
        DetailMember& m = push(key, MemberType::Text);
        set_text(m, value);
        return m;
    }
    DetailMember& add_unsigned(std::string_view key, uint64_t value, uint8_t options = 0,
                               DictForm dict = DictForm::Default) {
        DetailMember& m = push(key, MemberType::Unsigned);
        m.u = value;
        m.options = options;
        m.dict = dict;
        return m;
    }
    DetailMember& add_signed(std::string_view key, int64_t value, uint8_t options = 0,
                             DictForm dict = DictForm::Default) {
        DetailMember& m = push(key, MemberType::Signed);
        m.u = static_cast<uint64_t>(value);
        m.options = options;
        m.dict = dict;
        return m;
    }
    DetailMember& add_hex(std::string_view key, uint64_t value) {
        DetailMember& m = push(key, MemberType::Hex);
        m.u = value;
        return m;
    }
    // `names` of the named bits and the bits without a name; set_dict_text()
    // gives the dict's text when it is not `names`.
    DetailMember& add_flags(std::string_view key, std::string_view names, uint64_t unnamed) {
        DetailMember& m = push(key, MemberType::Flags);
        set_text(m, names);
        m.u = unnamed;
        return m;
    }
    DetailMember& add_enum(std::string_view key, std::string_view name, uint64_t value,
                           DictForm dict = DictForm::Default) {
        DetailMember& m = push(key, MemberType::Enum);
        set_text(m, name);
        m.u = value;
        m.dict = dict;
        return m;
    }
    DetailMember& add_bytes(std::string_view key, const uint8_t* data, size_t n) {
        DetailMember& m = push(key, MemberType::Bytes);
        set_text(m, std::string_view(reinterpret_cast<const char*>(data), n));
        return m;
    }
    DetailMember& add_time(std::string_view key, uint64_t filetime, bool allow_epoch) {
        DetailMember& m = push(key, MemberType::Time);
        m.u = filetime;
        m.options = allow_epoch ? kAllowEpoch : 0;
        return m;
    }
    DetailMember& add_duration(std::string_view key, uint64_t ticks, bool seconds_suffix) {
        DetailMember& m = push(key, MemberType::Duration);
        m.u = ticks;
        m.options = seconds_suffix ? kSeconds : 0;
        return m;
    }
    DetailMember& add_bool(std::string_view key, bool value) {
        DetailMember& m = push(key, MemberType::Bool);
        m.u = value ? 1 : 0;
        return m;
    }
    DetailMember& add_missing(std::string_view key) { return push(key, MemberType::Missing); }
    // A list: begin_list, then one list_item per item.
    DetailMember& begin_list(std::string_view key) {
        DetailMember& m = push(key, MemberType::List);
        m.text_off = static_cast<uint32_t>(arena_.size());
        return m;
    }
    void list_item(std::string_view item) {
        DetailMember& m = members_[count_ - 1];
        arena_.append(item.data(), item.size());
        arena_.push_back('\0');
        m.text_len = static_cast<uint32_t>(arena_.size() - m.text_off);
    }

    // The last member's key, copied (for keys read from the log).
    void copy_key(std::string_view key) {
        DetailMember& m = members_[count_ - 1];
        m.key_ptr = nullptr;
        m.key_off = static_cast<uint32_t>(arena_.size());
        m.key_len = static_cast<uint32_t>(key.size());
        arena_.append(key.data(), key.size());
    }
    // The dict's own text for the last member.
    void set_dict_text(std::string_view text) {
        DetailMember& m = members_[count_ - 1];
        m.dict = DictForm::Own;
        m.dict_off = static_cast<uint32_t>(arena_.size());
        m.dict_len = static_cast<uint32_t>(text.size());
        arena_.append(text.data(), text.size());
    }
    // The last member's dict form.
    void set_dict_form(DictForm form) { members_[count_ - 1].dict = form; }

    // Calls f(item) for each item of a List member.
    template <typename F>
    void for_each_item(const DetailMember& m, F&& f) const {
        std::string_view items = text(m);
        size_t start = 0;
        for (size_t k = 0; k < items.size(); ++k) {
            if (items[k] != '\0') continue;
            f(items.substr(start, k - start));
            start = k + 1;
        }
    }

    // A buffer a decoder may make a member's text in before adding it (what
    // it holds is not kept); its storage stays from event to event.
    std::string& scratch() { return scratch_; }

private:
    DetailMember& push(std::string_view key, MemberType type) {
        if (count_ == members_.size()) members_.emplace_back();
        DetailMember& m = members_[count_++];
        m = DetailMember();
        m.key_ptr = key.data();
        m.key_len = static_cast<uint32_t>(key.size());
        m.type = type;
        return m;
    }
    void set_text(DetailMember& m, std::string_view value) {
        m.text_off = static_cast<uint32_t>(arena_.size());
        m.text_len = static_cast<uint32_t>(value.size());
        arena_.append(value.data(), value.size());
    }
    std::string_view view(uint32_t off, uint32_t len) const { return std::string_view(arena_).substr(off, len); }

    std::vector<DetailMember> members_;
    size_t count_ = 0;
    std::string arena_;
    std::vector<std::string> only_;
    std::string scratch_;
};
