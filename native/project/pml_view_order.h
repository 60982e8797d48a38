// The order of a table of events: the selected events sorted by the values
// of one field, and the positions that given events hold in such an order.
// The viewer's sorted table, its find and its bookmarks are built on these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CancelFlag;
class VeskoReader;

// `indices` (events of the log) reordered by the values of `field` as the
// column projection gives them: texts by their case-folded (ASCII) form,
// then byte by byte; numbers, times and flags by value; an absent value
// first. Events with equal values keep their order in `indices`, also when
// `descending`. Events the projection cannot read (and indices outside the
// log) come last, in their order. The detail is sorted by its "Key: value"
// text. Throws FieldError for an unknown field or one without an order (the
// stack), Cancelled once `cancel` (may be null) is requested, and the
// projection's errors (ReaderClosedError, FileChangedError).
std::vector<int64_t> sort_events_by_field(const VeskoReader& facade, const std::vector<int64_t>& indices,
                                          const std::string& field, bool descending, int32_t tz_offset_seconds,
                                          int num_threads, const CancelFlag* cancel);

// The ascending positions p at which order[p] is one of `members`; negative
// values (in either) match nothing.
std::vector<int64_t> positions_of_members(const int64_t* order, size_t order_size, const int64_t* members,
                                          size_t member_count);
