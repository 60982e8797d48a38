// The reader facade: owns the parsed log and the display-name tables, answers
// metadata queries, projects events into field lists and filters events.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "pml_consts.h"
#include "pml_reader.h"

// One projected value: text, signed integer, flag or list of addresses.
using OutputValue = std::variant<std::string, int64_t, bool, std::vector<uint64_t>>;
// One projected event: (canonical field name, value) pairs in output order. The
// names point at static storage (the field registry), never at temporaries.
using EventOutput = std::vector<std::pair<std::string_view, OutputValue>>;

struct RawFilterNode;

class VeskoReader {
public:
    explicit VeskoReader(const std::string& file_path);
    VeskoReader(const VeskoReader&) = delete;
    VeskoReader& operator=(const VeskoReader&) = delete;

    // Releases the file. A filter scan running on another thread keeps its own
    // reference, so the mapping goes away when the last user is done.
    void close();

    std::unordered_map<std::string, std::string> system_details() const;
    uint32_t event_count() const;
    uint32_t process_count() const;
    bool is_64bit() const;
    int pvoid_size() const;
    const ProcessTable& process_table() const;
    uint64_t get_event_timestamp(int64_t index) const;

    std::vector<EventOutput> read_events_batch(const std::vector<int64_t>& indices,
                                               const std::vector<std::string>& select_fields,
                                               int32_t tz_offset_seconds) const;

    std::vector<int64_t> filter_events(const RawFilterNode* filter_tree, int32_t tz_offset_seconds,
                                       int num_threads) const;

    const NameLut& op_lut() const { return op_lut_; }
    const NameLut& sub_op_lut() const { return sub_op_lut_; }
    const NameLut& err_lut() const { return err_lut_; }
    const NameLut& cat_lut() const { return cat_lut_; }

private:
    // The open reader, or null once closed. Read and replaced atomically so a
    // scan without the interpreter lock can take its own reference safely.
    std::shared_ptr<const PmlReader> reader() const { return std::atomic_load(&reader_); }
    void ensure_reverse_maps() const;

    // Reverse name maps for filter rule building, built once on first need.
    mutable std::once_flag reverse_maps_once_;
    mutable std::unordered_map<std::string, std::pair<uint32_t, uint32_t>> op_name_to_value_;
    mutable std::unordered_map<std::string, uint32_t> result_name_to_code_;

    std::shared_ptr<const PmlReader> reader_;
    NameLut op_lut_;
    NameLut sub_op_lut_;
    NameLut err_lut_;
    NameLut cat_lut_;
};
