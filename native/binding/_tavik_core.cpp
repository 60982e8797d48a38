// Python binding: the module `_tavik_core` and its class `VeskoReaderCore`.
// Converts Python arguments to native types, forwards to the facade, and turns
// the results into Python objects. No parsing rules or name tables live here.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/pml_errors.h"
#include "facade/vesko_reader.h"
#include "format/pml_layout.h"
#include "project/pml_view_order.h"
#include "query/pml_cancel.h"
#include "query/pml_filter_tree.h"
#include "query/pml_name_maps.h"
#include "query/pml_pattern.h"
#include "query/pml_vocabulary.h"
#include "render/pml_detail_render.h"
#include "render/pml_display.h"

namespace py = pybind11;

namespace {

// Texts are UTF-8, except that a lone UTF-16 surrogate from the file is kept in
// its 3-byte form; 'surrogatepass' returns such a unit losslessly.
py::str to_py_str(std::string_view s) {
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

// The value of a "detail" entry: an int for a number, else a str.
py::object detail_value_to_py(const DetailEntries& d, const DetailEntries::Entry& e) {
    if (!e.number) return to_py_str(d.value(e));
    const std::string digits(d.value(e));
    PyObject* o = PyLong_FromString(digits.c_str(), nullptr, 10);
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// The "detail" dict; `key_of` and `value_of` make the str of a key and of a text value.
template <typename KeyOf, typename ValueOf>
py::dict detail_to_dict(const DetailEntries& d, KeyOf&& key_of, ValueOf&& value_of) {
    py::dict out;
    for (const DetailEntries::Entry& e : d.entries) {
        const py::object key = key_of(d.key(e));
        const py::object value = e.number ? detail_value_to_py(d, e) : value_of(d.value(e));
        if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
    }
    return out;
}

py::object output_to_py(const OutputValue& v) {
    switch (v.index()) {
        case 0: return to_py_str(std::get<std::string>(v));
        case 1: return py::int_(std::get<int64_t>(v));
        case 2: return py::bool_(std::get<bool>(v));
        case 4: {
            const auto to_str = [](std::string_view text) -> py::object { return to_py_str(text); };
            return detail_to_dict(std::get<DetailEntries>(v), to_str, to_str);
        }
        default: {
            const auto& frames = std::get<std::vector<uint64_t>>(v);
            py::list out(frames.size());
            for (size_t i = 0; i < frames.size(); ++i) {
                PyObject* frame = PyLong_FromUnsignedLongLong(frames[i]);
                if (frame == nullptr) throw py::error_already_set();
                PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), frame);  // steals the reference
            }
            return std::move(out);
        }
    }
}

// The garbage collector paused while a batch becomes dicts, the state it had
// restored after. The dicts hold no cycles, and the collections that every few
// hundred new dicts would start traverse the list growing under them again
// and again (a third of a batch's time).
class CollectorPause {
public:
    CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    bool was_enabled_;
};

// The str objects of one batch call, shared between equal texts. Process
// attributes and operation and result names repeat from event to event, and
// one more reference to an existing str costs far less than decoding (and
// later freeing) a new one. A fixed table of slots indexed by a hash of the
// text; a collision replaces the slot. A column whose texts seldom repeat
// (event times) soon stops looking here.
class TextCache {
public:
    explicit TextCache(size_t columns) : columns_(columns), slots_(kSlots) {}

    py::object get(size_t column, std::string_view text) {
        Column& c = columns_[column];
        if (!c.enabled || text.size() > kMaxTextSize) return to_py_str(text);
        Slot& slot = slots_[hash(text) & (kSlots - 1)];
        ++c.lookups;
        if (slot.object && slot.text == text) return slot.object;
        ++c.misses;
        if (c.lookups >= kProbation && 2 * c.misses > c.lookups) c.enabled = false;
        py::str s = to_py_str(text);
        slot.text.assign(text);
        slot.object = s;
        return std::move(s);
    }

private:
    struct Column {
        uint32_t lookups = 0;
        uint32_t misses = 0;
        bool enabled = true;
    };
    struct Slot {
        std::string text;
        py::object object;
    };
    static constexpr size_t kSlots = 1024;  // a power of two
    static constexpr size_t kMaxTextSize = 256;
    static constexpr uint32_t kProbation = 64;

    static size_t hash(std::string_view text) {  // FNV-1a
        uint64_t h = 14695981039346656037ULL;
        for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
        return static_cast<size_t>(h ^ (h >> 32));
    }

    std::vector<Column> columns_;
    std::vector<Slot> slots_;
};

std::string ascii_upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

// The UTF-8 bytes of a str, a lone surrogate (which UTF-8 cannot hold) written
// as its escape, "\udc80".
std::string escaped_utf8(py::handle text) {
    PyObject* bytes = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace");
    if (bytes == nullptr) throw py::error_already_set();
    const auto owned = py::reinterpret_steal<py::bytes>(bytes);
    return std::string(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
}

// An object of a filter tree as its error messages show it: its repr (which
// escapes lone surrogates), cut to one short line.
std::string shown(py::handle obj) {
    constexpr Py_ssize_t kMaxShown = 80;
    py::str text = py::repr(obj);
    if (PyUnicode_GetLength(text.ptr()) <= kMaxShown) return escaped_utf8(text);
    const auto head = py::reinterpret_steal<py::str>(PyUnicode_Substring(text.ptr(), 0, kMaxShown - 1));
    if (!head) throw py::error_already_set();
    return escaped_utf8(head) + "\u2026";
}

// A name of a filter tree (a key, a field, an operator) as text: a lone
// surrogate is kept as its escape, so that the name is reported as unknown
// like any other. `what` names it in the error for an object that is no text.
std::string filter_name(py::handle obj, const char* what) {
    if (PyBytes_Check(obj.ptr())) return obj.cast<std::string>();
    if (!PyUnicode_Check(obj.ptr()))
        throw FilterError(std::string("Invalid filter ") + what + ": " + shown(obj) + " (not a text)");
    return escaped_utf8(obj);
}

// Converts one element of a Python filter tree, recursively; `depth` counts
// the levels from the root (1). What cannot be converted is a FilterError,
// as what cannot be compiled is.
RawFilterNode parse_filter_tree(py::handle obj, int depth = 1) {
    if (depth > pml_pre::MAX_FILTER_DEPTH) throw FilterError(std::string(pml_pre::FILTER_TOO_DEEP));
    if (obj.is_none()) throw FilterError("Unexpected None in filter tree node");

    RawFilterNode node;
    if (PyDict_Check(obj.ptr())) {
        const auto dict = py::reinterpret_borrow<py::dict>(obj);
        if (dict.size() != 1) throw FilterError("Filter dict must have exactly one key: 'AND', 'OR', or 'NOT'");
        const auto item = *dict.begin();
        const std::string given = filter_name(py::str(item.first), "key");
        const std::string key = ascii_upper(given);
        if (key == "AND" || key == "OR") {
            if (!PyList_Check(item.second.ptr())) throw FilterError("'" + key + "' value must be a list");
            const auto children = py::reinterpret_borrow<py::list>(item.second);
            if (children.size() < 2) throw FilterError("'" + key + "' requires at least 2 children");
            node.type = key == "AND" ? RawFilterNode::AND : RawFilterNode::OR;
            node.children.reserve(children.size());
            for (py::handle child : children) node.children.push_back(parse_filter_tree(child, depth + 1));
            return node;
        }
        if (key == "NOT") {
            node.type = RawFilterNode::NOT;
            node.children.push_back(parse_filter_tree(item.second, depth + 1));
            return node;
        }
        throw FilterError("Unknown filter key: '" + given + "'. Expected 'AND', 'OR', or 'NOT'");
    }
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
        const auto items = py::reinterpret_borrow<py::sequence>(obj);
        const size_t n = items.size();
        if (n != 3) throw FilterError("Leaf rule must be [field, op, value] (3 elements), got " + std::to_string(n));
        node.type = RawFilterNode::LEAF;
        node.field_name = filter_name(items[0], "field");
        node.op = filter_name(items[1], "operator");
        const py::object value = items[2];
        if (PyBool_Check(value.ptr())) {
            node.value_is_bool = true;
            node.value_bool = value.ptr() == Py_True;
            node.value_str = node.value_bool ? "True" : "False";
        } else if (PyLong_Check(value.ptr())) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (overflow != 0)
                throw FilterError("Invalid integer for '" + node.field_name + "': " + shown(value) +
                                  " (outside the signed 64-bit range)");
            node.value_is_num = true;
            node.value_num = static_cast<double>(v);
            node.value_str = std::to_string(v);
        } else if (PyFloat_Check(value.ptr())) {
            node.value_is_num = true;
            node.value_num = PyFloat_AS_DOUBLE(value.ptr());
            char buf[512];  // "%f" of the largest double needs 316 characters
            std::snprintf(buf, sizeof buf, "%f", node.value_num);
            node.value_str = buf;
        } else if (PyUnicode_Check(value.ptr())) {
            // A lone surrogate (as texts of the log may hold) keeps the
            // 3-byte form the module's own texts give it, so such a text can
            // be filtered on as shown.
            const auto bytes = py::reinterpret_steal<py::bytes>(
                PyUnicode_AsEncodedString(value.ptr(), "utf-8", "surrogatepass"));
            if (!bytes) throw py::error_already_set();
            node.value_str = bytes.cast<std::string>();
        } else if (PyBytes_Check(value.ptr())) {
            node.value_str = value.cast<std::string>();
        } else {
            throw FilterError("Invalid value for '" + node.field_name + "': " + shown(value) +
                              " (a value is a text, a number or a flag)");
        }
        return node;
    }
    throw FilterError("Filter element must be a dict, list, or tuple");
}

// The module's RegexLimitWarning class, set once at import.
// The UTF-8 bytes of a str for a pattern search; a lone surrogate (which
// texts from a log may hold) in its 3-byte form, as the module keeps it.
// `keep` owns the bytes when the str had to be encoded anew.
std::string_view utf8_of(py::handle text, py::object& keep) {
    if (!PyUnicode_Check(text.ptr())) throw py::type_error("Pattern.search() takes a str");
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size)) return {data, static_cast<size_t>(size)};
    PyErr_Clear();
    keep = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    if (!keep) throw py::error_already_set();
    return {PyBytes_AS_STRING(keep.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(keep.ptr()))};
}

PyObject*& regex_limit_warning() {
    static PyObject* warning = nullptr;
    return warning;
}

// The module's exception classes, made once at import (the module keeps them
// alive). Each subclasses TavikError and the builtin class the failure was
// raised as before these classes existed, so both kinds of handler catch it.
struct ErrorClasses {
    PyObject* base = nullptr;
    PyObject* open = nullptr;
    PyObject* invalid_log = nullptr;
    PyObject* file_changed = nullptr;
    PyObject* unreadable_event = nullptr;
    PyObject* event_index = nullptr;
    PyObject* field = nullptr;
    PyObject* filter = nullptr;
    PyObject* pattern = nullptr;
    PyObject* reader_closed = nullptr;
    PyObject* thread_start = nullptr;
    PyObject* limit = nullptr;
};

ErrorClasses& error_classes() {
    static ErrorClasses classes;
    return classes;
}

// A text of the system as str, undecodable bytes (a raw path) kept as
// surrogate escapes, as the operating system's own errors keep them.
py::object os_text(const char* text, size_t size) {
    PyObject* o = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(size), "surrogateescape");
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// Sets `cls`(message) with `attributes` as the pending Python exception. The
// message is the C text of what(), as the standard translation takes it.
void set_error(PyObject* cls, const std::exception& e,
               std::initializer_list<std::pair<const char*, py::object>> attributes = {}) {
    const py::object message = os_text(e.what(), std::strlen(e.what()));
    const auto error = py::reinterpret_steal<py::object>(PyObject_CallOneArg(cls, message.ptr()));
    if (!error) throw py::error_already_set();
    for (const auto& [name, value] : attributes) error.attr(name) = value;
    PyErr_SetObject(cls, error.ptr());
}

// The one place where the core's failures become Python exceptions. Anything
// else passes on to pybind11's standard translation.
void translate_error(std::exception_ptr p) {
    const ErrorClasses& c = error_classes();
    try {
        std::rethrow_exception(p);
    } catch (const OpenError& e) {
        const int number = e.error_number();
        set_error(c.open, e,
                  {{"errno", number != 0 ? py::object(py::int_(number)) : py::none()},
                   {"strerror", number != 0 ? os_text(std::strerror(number), std::strlen(std::strerror(number)))
                                            : py::none()},
                   {"filename", os_text(e.path().data(), e.path().size())}});
    } catch (const InvalidLogError& e) {
        set_error(c.invalid_log, e);
    } catch (const FileChangedError& e) {
        set_error(c.file_changed, e, {{"filename", os_text(e.path().data(), e.path().size())}});
    } catch (const UnreadableEventError& e) {
        set_error(c.unreadable_event, e, {{"index", py::int_(e.index())}});
    } catch (const EventIndexError& e) {
        set_error(c.event_index, e, {{"index", py::int_(e.index())}});
    } catch (const FieldError& e) {
        set_error(c.field, e);
    } catch (const FilterError& e) {
        set_error(c.filter, e);
    } catch (const PatternError& e) {
        set_error(c.pattern, e);
    } catch (const ReaderClosedError& e) {
        set_error(c.reader_closed, e);
    } catch (const ThreadStartError& e) {
        set_error(c.thread_start, e);
    } catch (const LimitError& e) {
        set_error(c.limit, e);
    }
}

// Makes the exception classes, adds them to `m` and registers the translation.
void register_errors(py::module_& m) {
    const py::object builtins = py::module_::import("builtins");
    auto make = [&](const char* name, const char* doc, std::initializer_list<PyObject*> bases) {
        const py::tuple base_tuple(bases.size());
        size_t i = 0;
        for (PyObject* b : bases) PyTuple_SET_ITEM(base_tuple.ptr(), i++, py::handle(b).inc_ref().ptr());
        const std::string qualified = std::string("_tavik_core.") + name;
        PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base_tuple.ptr(), nullptr);
        if (cls == nullptr) throw py::error_already_set();
        m.add_object(name, py::reinterpret_steal<py::object>(cls));
        return cls;
    };
    ErrorClasses& c = error_classes();
    c.base = make("TavikError", "Base class of the errors the module raises.", {PyExc_Exception});
    c.open = make("OpenError",
                  "The file cannot be opened or mapped. Also an OSError: errno and strerror of the failed system "
                  "call (None when no call failed, as for an empty file) and filename; str() is the message.",
                  {c.base, PyExc_RuntimeError, PyExc_OSError});
    c.invalid_log = make("InvalidLogError", "The file holds no readable log (signature, version, header, tables).",
                         {c.base, PyExc_RuntimeError});
    c.file_changed = make("FileChangedError", "The log file shrank since it was opened; filename is its path.",
                          {c.base, PyExc_RuntimeError});
    c.unreadable_event = make("UnreadableEventError",
                              "One event of a batch cannot be read (a damaged offset, a text that does not "
                              "decode); index is the event's index.",
                              {c.base, PyExc_RuntimeError});
    c.event_index = make("EventIndexError", "An event index outside the log; index is the index asked for.",
                         {c.base, PyExc_IndexError});
    c.field = make("FieldError", "A selected field name names no field.", {c.base, PyExc_ValueError});
    c.filter = make("FilterError", "A filter tree that cannot be compiled: a field, an operator or a value.",
                    {c.base, PyExc_ValueError});
    c.pattern = make("PatternError", "A regular expression of a filter that the pattern engine rejects.",
                     {c.base, PyExc_RuntimeError});
    c.reader_closed = make("ReaderClosedError", "The call needs an open reader.", {c.base, PyExc_RuntimeError});
    c.thread_start = make("ThreadStartError", "A worker thread could not be started.", {c.base, PyExc_RuntimeError});
    c.limit = make("LimitError", "A result would exceed a fixed limit (the texts of one column chunk beyond 2 GiB).",
                   {c.base, PyExc_ValueError});

    // OSError's own str() and pickling speak of errno and filename; the
    // message is what callers read, and what a copy must carry.
    const py::handle open(c.open);
    open.attr("__str__") = builtins.attr("BaseException").attr("__str__");
    open.attr("__reduce__") = py::cpp_function(
        [](py::handle self) {
            py::dict state;
            for (const char* name : {"errno", "strerror", "filename"}) state[name] = self.attr(name);
            if (py::hasattr(self, "__dict__")) state.attr("update")(self.attr("__dict__"));
            return py::make_tuple(py::type::handle_of(self), self.attr("args"), state);
        },
        py::is_method(open), py::name("__reduce__"));

    py::register_local_exception_translator(translate_error);
}

// Identity of the interpreter's main thread, the only one that runs signal
// handlers; set once at import.
unsigned long& main_thread_ident() {
    static unsigned long ident = 0;
    return ident;
}

// Runs `work` (given a CancelFlag*) with the interpreter lock released, while
// the calling thread stays able to honour signals: on the main thread the
// work runs on a thread of its own and the caller wakes every few
// milliseconds, takes the lock and runs the pending signal handlers. When a
// handler raises (KeyboardInterrupt), the work is cancelled through its flag,
// waited for, and the handler's exception is raised. Elsewhere (signal
// handlers only ever run on the main thread), and for work the caller knows
// to be short (`short_work`: starting a thread would cost more than the work),
// the work runs in place. A caller's own flag (`external`, may be null) also
// stops the work anywhere; on the main thread a signal requests it too.
template <typename Work>
auto run_interruptibly(bool short_work, Work&& work, CancelFlag* external = nullptr)
    -> decltype(work(static_cast<const CancelFlag*>(nullptr))) {
    using Result = decltype(work(static_cast<const CancelFlag*>(nullptr)));
    if (short_work || PyThread_get_thread_ident() != main_thread_ident()) {
        py::gil_scoped_release release;
        return work(external);
    }

    struct Shared {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        CancelFlag cancel;
        Result result{};
        std::exception_ptr error;
    };
    auto shared = std::make_shared<Shared>();
    std::thread runner;
    {
        py::gil_scoped_release release;
        try {
            runner = std::thread([shared, &work, external] {
                try {
                    shared->result = work(external != nullptr ? external : &shared->cancel);
                } catch (...) {
                    shared->error = std::current_exception();
                }
                std::lock_guard<std::mutex> lock(shared->mutex);
                shared->done = true;
                shared->done_cv.notify_all();
            });
        } catch (const std::system_error&) {
            // No thread to spare: run in place, without interruption.
        }
    }
    if (!runner.joinable()) {
        py::gil_scoped_release release;
        return work(external);
    }

    constexpr auto kSignalPoll = std::chrono::milliseconds(20);
    bool interrupted = false;
    for (;;) {
        bool done;
        {
            py::gil_scoped_release release;
            std::unique_lock<std::mutex> lock(shared->mutex);
            done = shared->done_cv.wait_for(lock, kSignalPoll, [&] { return shared->done; });
        }
        if (done) break;
        if (PyErr_CheckSignals() != 0) {
            interrupted = true;
            (external != nullptr ? external : &shared->cancel)->request();
            break;
        }
    }
    {
        // The runner finishes soon once cancelled; the handler's exception
        // stays set meanwhile, and the lock is released around the wait.
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        {
            py::gil_scoped_release release;
            runner.join();
        }
        PyErr_Restore(type, value, trace);
    }
    if (interrupted) throw py::error_already_set();
    if (shared->error) std::rethrow_exception(shared->error);
    return std::move(shared->result);
}

// One buffer of a column, exposed through the buffer protocol so that Arrow
// wraps its memory without a copy; it keeps the native storage alive.
struct ColumnBuffer {
    OwnedBytes bytes;
};

py::object column_buffer(OwnedBytes&& bytes) {
    if (!bytes.owner) return py::none();
    return py::cast(ColumnBuffer{std::move(bytes)});
}

const char* column_type_name(ColumnType type) {
    switch (type) {
        case ColumnType::Int64: return "int64";
        case ColumnType::UInt32: return "uint32";
        case ColumnType::Bool: return "bool";
        case ColumnType::Dictionary: return "dictionary";
        case ColumnType::LargeString: return "large_string";
        case ColumnType::Timestamp: return "timestamp";
        case ColumnType::Duration: return "duration";
        case ColumnType::Frames: return "frames";
        case ColumnType::StringMap: return "map";
    }
    return "";
}

py::dict column_to_py(ColumnData& c) {
    py::dict d;
    d["name"] = py::str(c.name.data(), c.name.size());
    d["type"] = column_type_name(c.type);
    d["length"] = c.length;
    d["null_count"] = c.null_count;
    d["validity"] = column_buffer(std::move(c.validity));
    d["values"] = column_buffer(std::move(c.values));
    d["offsets"] = column_buffer(std::move(c.offsets));
    d["dict_offsets"] = column_buffer(std::move(c.dict_offsets));
    d["dict_data"] = column_buffer(std::move(c.dict_data));
    d["dict_length"] = c.dict_length;
    d["item_offsets"] = column_buffer(std::move(c.item_offsets));
    d["item_data"] = column_buffer(std::move(c.item_data));
    return d;
}

// A flag Python code holds to stop a call running on another thread.
struct CancelToken {
    std::shared_ptr<CancelFlag> flag = std::make_shared<CancelFlag>();
};

CancelFlag* flag_of(const py::object& cancel) {
    if (cancel.is_none()) return nullptr;
    return cancel.cast<CancelToken&>().flag.get();
}

// Event indices handed to Python through the buffer protocol (int64).
struct IndexArray {
    std::vector<int64_t> values;
};

// Event indices from any object with the buffer protocol holding 64-bit
// integers (array('q'), an IndexArray, a NumPy or Arrow buffer), or a sequence.
std::vector<int64_t> int64_values(const py::object& obj, const char* what) {
    std::vector<int64_t> out;
    if (PyObject_CheckBuffer(obj.ptr())) {
        const py::buffer_info info = py::reinterpret_borrow<py::buffer>(obj).request();
        if (info.ndim != 1 || info.itemsize != 8 || (info.format != "q" && info.format != "l"))
            throw py::type_error(std::string(what) + " must be a buffer of signed 64-bit integers");
        const auto* p = static_cast<const int64_t*>(info.ptr);
        out.assign(p, p + info.shape[0]);
    } else {
        for (py::handle i : obj) out.push_back(i.cast<int64_t>());
    }
    return out;
}

PyObject*& call_cancelled_error() {
    static PyObject* cls = nullptr;
    return cls;
}

}  // namespace

// What one call of a method uses: the facade and its open reader (null when
// closed or never opened), taken when the call begins and kept until it
// returns. Building Python objects can run a finalizer or a signal handler,
// which lets another thread run, and that thread may call close() on the same
// object; the call reads only through these.
struct CallHold {
    std::shared_ptr<const VeskoReader> facade;
    std::shared_ptr<const PmlReader> reader;
};

// The wrapper behind each Python object. Every method begins with hold() and
// touches neither the wrapper nor the facade's state otherwise.
class PyVeskoReader {
public:
    explicit PyVeskoReader(const std::string& file_path)
        : facade_(std::make_shared<VeskoReader>(file_path)) {}

    // The wrapper of a VeskoReaderCore object. An object made without
    // running __init__ (VeskoReaderCore.__new__) holds no wrapper, only
    // uninitialised storage; it answers as a closed reader.
    static const PyVeskoReader& of(py::handle self) {
        static const PyVeskoReader unopened;
        if (!py::isinstance<PyVeskoReader>(self)) throw py::type_error("expected a VeskoReaderCore object");
        auto* inst = reinterpret_cast<py::detail::instance*>(self.ptr());
        const auto vh = inst->get_value_and_holder(py::detail::get_type_info(typeid(PyVeskoReader)));
        return vh.holder_constructed() ? *vh.value_ptr<PyVeskoReader>() : unopened;
    }

    void close() const {
        if (facade_) facade_->close();
    }

    // The locale of detail display texts; a closed reader keeps its setting.
    std::string locale() const { return facade_ ? std::string(facade_->locale().name) : "en-US"; }
    void set_locale(const std::string& name) const {
        const DisplayLocale* locale = find_locale(name);
        if (locale == nullptr) {
            std::string names;
            for (std::string_view known : locale_names()) {
                if (!names.empty()) names += ", ";
                names += known;
            }
            throw py::value_error("Unknown locale: '" + name + "' (valid: " + names + ")");
        }
        if (facade_) facade_->set_locale(*locale);
    }

    bool closed() const { return !facade_ || !facade_->reader(); }

    py::dict system_details() const {
        const CallHold h = hold();
        py::dict out;
        if (!h.reader) return out;
        for (const auto& [key, value] : h.facade->system_details()) out[to_py_str(key)] = to_py_str(value);
        return out;
    }

    py::list processes(int32_t tz_offset_seconds) const {
        const CallHold h = hold();
        const PmlReader* r = h.reader.get();
        py::list out;
        if (r == nullptr) return out;
        const ProcessTable& table = r->process_table();
        std::vector<const PmlProcessInfo*> sorted;
        sorted.reserve(table.size());
        for (const auto& entry : table) sorted.push_back(&entry.second);
        std::sort(sorted.begin(), sorted.end(), [](const PmlProcessInfo* a, const PmlProcessInfo* b) {
            return a->process_index < b->process_index;
        });
        for (const PmlProcessInfo* p : sorted) {
            py::dict d;
            d["process_index"] = p->process_index;
            d["pid"] = p->process_id;
            d["parent_pid"] = p->parent_process_id;
            d["parent_process_index"] = p->parent_process_index;
            d["authentication_id"] = p->authentication_id;
            d["session"] = p->session_number;
            d["start_time"] = to_py_str(pml_fmt::format_timestamp(p->start_time, tz_offset_seconds));
            d["end_time"] = to_py_str(pml_fmt::format_timestamp(p->end_time, tz_offset_seconds));
            d["virtualized"] = p->is_virtualized;
            d["is_64_bit"] = py::bool_(p->is_64bit);
            d["integrity"] = to_py_str(p->integrity);
            d["user"] = to_py_str(p->user);
            d["process_name"] = to_py_str(p->process_name);
            d["image_path"] = to_py_str(p->image_path);
            d["command_line"] = to_py_str(p->command_line);
            d["company"] = to_py_str(p->company);
            d["version"] = to_py_str(p->version);
            d["description"] = to_py_str(p->description);
            out.append(std::move(d));
        }
        return out;
    }

    py::list process_modules(uint32_t process_index) const {
        const CallHold h = hold();
        const PmlProcessInfo* process = h.reader ? h.reader->get_process(process_index) : nullptr;
        if (process == nullptr)
            throw std::out_of_range("process_index " + std::to_string(process_index) + " not found");
        py::list out;
        for (const PmlModuleInfo& m : process->modules) {
            py::dict d;
            d["base_address"] = m.base_address;
            d["size"] = m.size;
            d["path"] = to_py_str(m.path);
            d["version"] = to_py_str(m.version);
            d["company"] = to_py_str(m.company);
            d["description"] = to_py_str(m.description);
            d["timestamp"] = m.timestamp;
            out.append(std::move(d));
        }
        return out;
    }

    uint32_t event_count() const { return facade_ ? facade_->event_count() : 0; }

    py::list filter_events(const py::object& filter_tree, int32_t tz_offset_seconds, int num_threads) const {
        const CallHold h = hold();
        std::unique_ptr<RawFilterNode> root;
        if (!filter_tree.is_none()) root = std::make_unique<RawFilterNode>(parse_filter_tree(filter_tree));
        if (!h.facade) return py::list(0);
        // A scan of a few thousand events ends within a fraction of a second
        // even when every search runs into the pattern engine's limits.
        constexpr uint32_t kShortScanEvents = 10000;
        const bool short_scan = !h.reader || h.reader->event_count() < kShortScanEvents;
        FilterReport report;
        const std::vector<int64_t> matches = run_interruptibly(short_scan, [&](const CancelFlag* cancel) {
            return h.facade->filter_events(root.get(), tz_offset_seconds, num_threads, cancel, &report);
        });
        warn_limit_hits(report);
        py::list out(matches.size());
        for (size_t i = 0; i < matches.size(); ++i) {
            PyObject* v = PyLong_FromLongLong(matches[i]);
            if (v == nullptr) throw py::error_already_set();
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), v);
        }
        return out;
    }

    void check_filter(const py::object& filter_tree, int32_t tz_offset_seconds) const {
        const CallHold h = hold();
        const RawFilterNode root = parse_filter_tree(filter_tree);
        if (!h.facade) return;
        // Compilation reads no events; it runs in place like a short scan.
        run_interruptibly(true, [&](const CancelFlag*) {
            h.facade->check_filter(root, tz_offset_seconds);
            return 0;
        });
    }

    py::list filter_events_multi(const py::list& filter_trees, int32_t tz_offset_seconds, int num_threads) const {
        const CallHold h = hold();
        std::vector<std::unique_ptr<RawFilterNode>> roots;
        roots.reserve(filter_trees.size());
        for (py::handle tree : filter_trees) {
            roots.push_back(tree.is_none() ? nullptr : std::make_unique<RawFilterNode>(parse_filter_tree(tree)));
        }
        py::list out(filter_trees.size());
        for (size_t t = 0; t < roots.size(); ++t) out[t] = py::list(0);
        if (!h.facade || roots.empty()) return out;
        std::vector<const RawFilterNode*> trees;
        trees.reserve(roots.size());
        for (const auto& root : roots) trees.push_back(root.get());
        constexpr uint32_t kShortScanEvents = 10000;
        const bool short_scan = !h.reader || h.reader->event_count() < kShortScanEvents;
        FilterReport report;
        const std::vector<std::vector<int64_t>> matches = run_interruptibly(short_scan, [&](const CancelFlag* cancel) {
            return h.facade->filter_events_multi(trees, tz_offset_seconds, num_threads, cancel, &report);
        });
        warn_limit_hits(report);
        for (size_t t = 0; t < matches.size(); ++t) {
            py::list hits(matches[t].size());
            for (size_t i = 0; i < matches[t].size(); ++i) {
                PyObject* v = PyLong_FromLongLong(matches[t][i]);
                if (v == nullptr) throw py::error_already_set();
                PyList_SET_ITEM(hits.ptr(), static_cast<Py_ssize_t>(i), v);
            }
            out[t] = std::move(hits);
        }
        return out;
    }

    py::list filter_paths(const py::list& indices) const {
        const CallHold h = hold();
        std::vector<int64_t> idx;
        idx.reserve(indices.size());
        for (py::handle i : indices) idx.push_back(i.cast<int64_t>());
        const std::vector<std::string> paths =
            h.facade ? run_interruptibly(idx.size() < 10000,
                                         [&](const CancelFlag* cancel) { return h.facade->filter_paths(idx, cancel); })
                     : std::vector<std::string>(idx.size());
        py::list out(paths.size());
        for (size_t k = 0; k < paths.size(); ++k) out[k] = to_py_str(paths[k]);
        return out;
    }

    py::list read_events_batch(const py::list& indices, const py::list& select_fields,
                               int32_t tz_offset_seconds) const {
        const CallHold h = hold();
        std::vector<int64_t> idx;
        idx.reserve(indices.size());
        for (py::handle h : indices) idx.push_back(h.cast<int64_t>());
        std::vector<std::string> names;
        names.reserve(select_fields.size());
        for (py::handle h : select_fields) names.push_back(h.cast<std::string>());

        py::list out(0);
        if (!h.reader || idx.empty()) return out;  // a closed reader looks at no field name
        const FieldSelection fields = VeskoReader::resolve_fields(names);

        // The facade projects the indices a slice at a time and each slice is
        // converted at once, so its records are still in the cache and a large
        // batch never holds all its native records besides the Python ones.
        // Between slices the pending signal handlers run, so that a long
        // batch can be interrupted.
        constexpr size_t kSlice = 512;
        std::vector<int64_t> slice;
        std::vector<EventOutput> records;
        std::vector<std::string_view> names_native;
        std::vector<py::str> keys;
        py::dict templ;
        std::unique_ptr<TextCache> texts;
        const CollectorPause paused;
        for (size_t start = 0; start < idx.size(); start += kSlice) {
            if (start != 0 && PyErr_CheckSignals() != 0) throw py::error_already_set();
            const size_t n = std::min(kSlice, idx.size() - start);
            slice.assign(idx.begin() + static_cast<std::ptrdiff_t>(start),
                         idx.begin() + static_cast<std::ptrdiff_t>(start + n));
            h.facade->read_events_batch(*h.reader, slice, fields, tz_offset_seconds, records);
            if (records.size() != n) throw std::logic_error("batch slice lost records");
            if (start == 0) {
                // Every record holds the same names in the same order. Each
                // dict is a copy of a template holding those keys (a copy
                // clones the key table in one step) whose values are then
                // replaced in record order.
                out = py::list(idx.size());
                for (const auto& pair : records.front()) {
                    names_native.push_back(pair.first);
                    keys.emplace_back(pair.first.data(), pair.first.size());
                    if (PyDict_SetItem(templ.ptr(), keys.back().ptr(), Py_None) != 0)
                        throw py::error_already_set();
                }
                // Two more columns of the cache: the detail's keys and its text values.
                texts = std::make_unique<TextCache>(names_native.size() + 2);
            }
            for (size_t k = 0; k < n; ++k) {
                const EventOutput& rec = records[k];
                if (rec.size() != names_native.size()) throw std::logic_error("batch records differ in their fields");
                auto d = py::reinterpret_steal<py::dict>(PyDict_Copy(templ.ptr()));
                if (!d) throw py::error_already_set();
                try {
                    for (size_t j = 0; j < rec.size(); ++j) {
                        const auto& [name, value] = rec[j];
                        if (name.data() != names_native[j].data())
                            throw std::logic_error("batch records differ in their fields");
                        py::object v;
                        if (const auto* detail = std::get_if<DetailEntries>(&value)) {
                            const size_t keys_at = names_native.size();
                            v = detail_to_dict(
                                *detail, [&](std::string_view key) { return texts->get(keys_at, key); },
                                [&](std::string_view text) { return texts->get(keys_at + 1, text); });
                        } else if (value.index() != 0) {
                            v = output_to_py(value);
                        } else {
                            v = texts->get(j, std::get<std::string>(value));
                        }
                        if (PyDict_SetItem(d.ptr(), keys[j].ptr(), v.ptr()) != 0) throw py::error_already_set();
                    }
                } catch (py::error_already_set& e) {
                    // A text that does not decode makes its event unreadable,
                    // as a damaged offset does; the decoder's message stays.
                    if (!e.matches(PyExc_UnicodeDecodeError)) throw;
                    throw UnreadableEventError(py::str(e.value()).cast<std::string>(), slice[k]);
                }
                PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(start + k), d.release().ptr());
            }
        }
        return out;
    }

    py::tuple read_columns(const py::list& select_fields, int32_t tz_offset_seconds, const py::object& filter_tree,
                           const py::object& indices, int64_t start, int64_t stop, int64_t chunk_rows,
                           int num_threads, const std::string& detail, bool times_as_text, bool time_of_day,
                           const py::object& cancel, const py::object& max_bytes,
                           const py::object& chunk_bytes, const py::object& detail_members) const {
        const CallHold h = hold();
        if (!max_bytes.is_none() && !chunk_bytes.is_none())
            throw py::value_error("give max_bytes or chunk_bytes, not both");
        const bool split = !chunk_bytes.is_none();
        const py::object& bound = split ? chunk_bytes : max_bytes;
        const int64_t byte_limit = bound.is_none() ? 0 : bound.cast<int64_t>();
        if (!bound.is_none() && byte_limit <= 0)
            throw py::value_error(std::string(split ? "chunk_bytes" : "max_bytes") + " must be positive");
        DetailStyle style;
        if (detail == "json") style = DetailStyle::Json;
        else if (detail == "map") style = DetailStyle::Map;
        else if (detail == "compact") style = DetailStyle::Compact;
        else if (detail == "pairs") style = DetailStyle::Pairs;
        else if (detail == "python") style = DetailStyle::Python;
        else if (detail == "typed") style = DetailStyle::Typed;
        else if (detail == "text") style = DetailStyle::Text;
        else if (detail == "text_map") style = DetailStyle::TextMap;
        else
            throw py::value_error("detail must be 'json', 'map', 'compact', 'pairs', 'python', 'typed', 'text' or "
                                  "'text_map', not '" + detail + "'");
        std::vector<std::string> fields;
        fields.reserve(select_fields.size());
        for (py::handle f : select_fields) fields.push_back(f.cast<std::string>());
        // Member keys, or {key: operations or None}.
        std::vector<MemberRequest> members;
        if (py::isinstance<py::dict>(detail_members)) {
            for (auto item : py::reinterpret_borrow<py::dict>(detail_members)) {
                MemberRequest& m = members.emplace_back();
                m.key = item.first.cast<std::string>();
                if (item.second.is_none()) continue;
                m.every_operation = false;
                for (py::handle op : item.second) m.operations.push_back(op.cast<std::string>());
            }
        } else if (!detail_members.is_none()) {
            for (py::handle key : detail_members) members.emplace_back().key = key.cast<std::string>();
        }
        std::unique_ptr<RawFilterNode> root;
        if (!filter_tree.is_none()) root = std::make_unique<RawFilterNode>(parse_filter_tree(filter_tree));
        std::vector<int64_t> idx;
        const bool have_indices = !indices.is_none();
        if (have_indices) {
            // Any object with the buffer protocol holding 64-bit integers
            // (array('q'), a NumPy or Arrow int64 buffer), or a sequence.
            if (PyObject_CheckBuffer(indices.ptr())) {
                const py::buffer_info info = py::reinterpret_borrow<py::buffer>(indices).request();
                if (info.ndim != 1 || info.itemsize != 8 || (info.format != "q" && info.format != "l"))
                    throw py::type_error("indices must be a buffer of signed 64-bit integers");
                const auto* p = static_cast<const int64_t*>(info.ptr);
                idx.assign(p, p + info.shape[0]);
            } else {
                for (py::handle i : indices) idx.push_back(i.cast<int64_t>());
            }
        }
        if (!h.facade) throw ReaderClosedError("reader is closed");
        // A few thousand events take a fraction of a second.
        constexpr int64_t kShortFill = 10000;
        const int64_t n = h.reader ? static_cast<int64_t>(h.reader->event_count()) : 0;
        const int64_t selected = have_indices ? static_cast<int64_t>(idx.size()) : std::min(n, stop) - start;
        const bool short_fill = root == nullptr && selected < kShortFill;
        std::vector<SkippedEvent> skipped;
        FilterReport report;
        int64_t next = -1;
        std::vector<ColumnChunk> chunks = run_interruptibly(short_fill, [&](const CancelFlag* cancel) {
            skipped.clear();
            report = FilterReport();
            return h.facade->read_columns(fields, tz_offset_seconds, root.get(), have_indices ? &idx : nullptr,
                                          start, stop, chunk_rows, num_threads, style, times_as_text, cancel,
                                          skipped, time_of_day, &report, byte_limit, split, &next,
                                          members.empty() ? nullptr : &members);
        }, flag_of(cancel));
        warn_limit_hits(report);  // as filter_events does for the same tree
        py::list out_chunks;
        for (ColumnChunk& chunk : chunks) {
            py::list columns;
            for (ColumnData& c : chunk.columns) columns.append(column_to_py(c));
            // The member columns come last; each is named "detail.KEY".
            const size_t first_member = chunk.columns.size() - members.size();
            for (size_t k = 0; k < members.size(); ++k)
                columns[first_member + k]["name"] = py::str("detail." + members[k].key);
            out_chunks.append(py::make_tuple(chunk.rows, std::move(columns), chunk.replaced_surrogates));
        }
        py::list out_skipped;
        for (const SkippedEvent& e : skipped) out_skipped.append(py::make_tuple(e.index, to_py_str(e.message)));
        if (max_bytes.is_none()) return py::make_tuple(std::move(out_chunks), std::move(out_skipped));
        return py::make_tuple(std::move(out_chunks), std::move(out_skipped),
                              next < 0 ? py::object(py::none()) : py::object(py::int_(next)));
    }

    py::tuple select_events(const py::object& filter_tree, int32_t tz_offset_seconds, int num_threads,
                            const py::object& cancel) const {
        const CallHold h = hold();
        std::unique_ptr<RawFilterNode> root;
        if (!filter_tree.is_none()) root = std::make_unique<RawFilterNode>(parse_filter_tree(filter_tree));
        CancelFlag* flag = flag_of(cancel);
        IndexArray out;
        FilterReport report;
        if (h.facade) {
            constexpr uint32_t kShortScanEvents = 10000;
            const bool short_scan = !h.reader || h.reader->event_count() < kShortScanEvents;
            out.values = run_interruptibly(short_scan, [&](const CancelFlag* c) {
                return h.facade->filter_events(root.get(), tz_offset_seconds, num_threads, c, &report);
            }, flag);
        }
        py::list hits;
        for (const FilterReport::LimitHit& hit : report.limit_hits)
            hits.append(py::make_tuple(to_py_str(hit.pattern), hit.count, hit.on_processes));
        return py::make_tuple(py::cast(std::move(out)), std::move(hits));
    }

    IndexArray sort_events(const py::object& indices, const std::string& field, int32_t tz_offset_seconds,
                           bool descending, int num_threads, const py::object& cancel) const {
        const CallHold h = hold();
        const std::vector<int64_t> idx = int64_values(indices, "indices");
        CancelFlag* flag = flag_of(cancel);
        if (!h.facade) throw ReaderClosedError("reader is closed");
        IndexArray out;
        out.values = run_interruptibly(idx.size() < 10000, [&](const CancelFlag* c) {
            return sort_events_by_field(*h.facade, idx, field, descending, tz_offset_seconds, num_threads, c);
        }, flag);
        return out;
    }

private:
    PyVeskoReader() = default;  // the unopened stand-in of of()

    CallHold hold() const { return {facade_, facade_ ? facade_->reader() : nullptr}; }

    // One RegexLimitWarning per pattern that could not decide some events.
    static void warn_limit_hits(const FilterReport& report) {
        for (const FilterReport::LimitHit& hit : report.limit_hits) {
            const std::string text = "Regular expression '" + hit.pattern + "' reached the matching limit on " +
                                     std::to_string(hit.count) + (hit.on_processes ? " processes" : " events") +
                                     "; they were treated as not matching";
            if (PyErr_WarnEx(regex_limit_warning(), text.c_str(), 1) != 0) throw py::error_already_set();
        }
    }

    std::shared_ptr<VeskoReader> facade_;  // null only in the unopened stand-in
};

PYBIND11_MODULE(_tavik_core, m) {
    m.doc() =
        "VeskoReader Python binding (pybind11)\n"
        "Provides PML file reading, filtering, and formatted event output.\n";

    PyObject* warning = PyErr_NewExceptionWithDoc(
        "_tavik_core.RegexLimitWarning",
        "A filter pattern reached the matching engine's limits on some events; those counted as not matching.",
        PyExc_RuntimeWarning, nullptr);
    if (warning == nullptr) throw py::error_already_set();
    regex_limit_warning() = warning;  // the module keeps it alive
    m.add_object("RegexLimitWarning", py::reinterpret_borrow<py::object>(warning));
    register_errors(m);
    main_thread_ident() =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();

    m.def(
        "fields",
        [] {
            py::list out;
            for (const pml_pre::FieldVocabulary& f : pml_pre::field_vocabulary()) {
                py::dict d;
                d["name"] = py::str(f.name.data(), f.name.size());
                py::list aliases;
                for (std::string_view a : f.aliases) aliases.append(py::str(a.data(), a.size()));
                d["aliases"] = aliases;
                d["filterable"] = f.filterable;
                py::list ops;
                for (std::string_view o : f.operators) ops.append(py::str(o.data(), o.size()));
                d["operators"] = ops;
                d["source"] = py::str(f.source.data(), f.source.size());
                d["kind"] = py::str(f.kind.data(), f.kind.size());
                out.append(d);
            }
            return out;
        },
        "Every field in canonical order: name, aliases, filterable, operators, source, kind.");
    m.def(
        "locales",
        [] {
            py::list out;
            for (std::string_view name : locale_names()) out.append(py::str(name.data(), name.size()));
            return out;
        },
        "The names of the locales of detail display texts, the default (en-US) first.");
    m.def(
        "operators",
        [] {
            py::list out;
            for (const auto& row : pml_pre::detail::operator_rows) {
                if (pml_pre::operator_name(row.value) != row.name) continue;
                py::list spellings;
                for (const auto& other : pml_pre::detail::operator_rows)
                    if (other.value == row.value) spellings.append(py::str(other.name.data(), other.name.size()));
                py::dict d;
                d["name"] = py::str(row.name.data(), row.name.size());
                d["spellings"] = spellings;
                d["texts"] = pml_pre::is_text_operator(row.value);
                d["values"] = pml_pre::is_value_operator(row.value);
                out.append(d);
            }
            return out;
        },
        "Every operator of filter leaves: its canonical name, every spelling it takes (any letter case,\n"
        "'_' for a blank), and whether text fields and fields of values take it.");
    m.def(
        "event_classes",
        [] {
            py::list out;
            for (const EventClassName& c : EVENT_CLASS_NAMES) out.append(py::make_tuple(c.value, c.name));
            return out;
        },
        "(number, name) of every event class, in class order.");
    m.def(
        "layout",
        [](int pointer_size) {
            if (pointer_size != 4 && pointer_size != 8) throw py::value_error("pointer_size must be 4 or 8");
            py::dict out;
            for (const pml_layout::Row& row : pml_layout::ROWS)
                out[row.name] = py::make_tuple(row.field.at(pointer_size), row.field.bytes(pointer_size));
            return out;
        },
        py::arg("pointer_size") = 8,
        "Where everything lies in a log file: name -> (offset, size) of every field of the header, the\n"
        "tables and the event record, for pointers of `pointer_size` bytes (8 in a 64-bit log, 4 in a\n"
        "32-bit one). Offsets count from the start of their structure; size 0 marks text or data whose\n"
        "length a field before it gives.");

    py::class_<pml_pattern::Pattern>(
        m, "Pattern",
        "A regular expression compiled by the pattern engine of filter trees, with the same options and "
        "match limit, for searches outside a scan.")
        .def(py::init<const std::string&>(), py::arg("pattern"))
        .def_property_readonly("pattern", [](const pml_pattern::Pattern& p) { return to_py_str(p.pattern()); })
        .def(
            "search",
            [](const pml_pattern::Pattern& p, py::handle text) -> py::object {
                py::object keep;
                switch (p.search(utf8_of(text, keep))) {
                    case pml_pattern::Outcome::Match: return py::bool_(true);
                    case pml_pattern::Outcome::NoMatch: return py::bool_(false);
                    default: return py::none();
                }
            },
            py::arg("text"),
            "True when the pattern matches somewhere in text, False when not, None when the search reached "
            "the match limit (undecided).")
        .def("__repr__", [](const pml_pattern::Pattern& p) {
            return py::str("Pattern({!r})").format(to_py_str(p.pattern()));
        });

    // Methods find their wrapper through of(), which also covers an object
    // made without __init__.
    using Self = py::handle;
    py::class_<ColumnBuffer>(m, "ColumnBuffer", py::buffer_protocol(),
                             "Memory of one column buffer, exposed through the buffer protocol.")
        .def_buffer([](ColumnBuffer& b) -> py::buffer_info {
            // An empty buffer may have no storage; consumers still need an address.
            static uint8_t empty = 0;
            uint8_t* data = b.bytes.data != nullptr ? const_cast<uint8_t*>(b.bytes.data) : &empty;
            return py::buffer_info(data, 1, py::format_descriptor<uint8_t>::format(),
                                   1, {static_cast<py::ssize_t>(b.bytes.size)}, {1}, true);
        })
        .def("__len__", [](const ColumnBuffer& b) { return b.bytes.size; });

    py::class_<CancelToken>(m, "CancelToken", "A flag that stops the calls given it, from any thread.")
        .def(py::init<>())
        .def("cancel", [](const CancelToken& t) { t.flag->request(); }, "Stop the calls given this token.")
        .def_property_readonly("cancelled", [](const CancelToken& t) { return t.flag->requested(); });
    py::class_<IndexArray>(m, "IndexArray", py::buffer_protocol(), "Event indices (int64), through the buffer protocol.")
        .def_buffer([](IndexArray& a) -> py::buffer_info {
            static int64_t empty = 0;
            int64_t* data = a.values.empty() ? &empty : a.values.data();
            return py::buffer_info(data, sizeof(int64_t), py::format_descriptor<int64_t>::format(), 1,
                                   {static_cast<py::ssize_t>(a.values.size())}, {sizeof(int64_t)}, true);
        })
        .def("__len__", [](const IndexArray& a) { return a.values.size(); });
    m.def(
        "positions_of",
        [](const py::object& order, const py::object& members) {
            const std::vector<int64_t> o = int64_values(order, "order");
            const std::vector<int64_t> ms = int64_values(members, "members");
            IndexArray out;
            {
                py::gil_scoped_release release;
                out.values = positions_of_members(o.data(), o.size(), ms.data(), ms.size());
            }
            return out;
        },
        py::arg("order"), py::arg("members"),
        "Ascending positions p at which order[p] is one of members (int64 buffers or sequences).");
    {
        PyObject* cls = PyErr_NewExceptionWithDoc("_tavik_core.CallCancelled",
                                                  "The call stopped because its CancelToken was cancelled.",
                                                  m.attr("TavikError").ptr(), nullptr);
        if (cls == nullptr) throw py::error_already_set();
        call_cancelled_error() = cls;
        m.add_object("CallCancelled", py::reinterpret_steal<py::object>(cls));
        py::register_local_exception_translator([](std::exception_ptr p) {
            try {
                std::rethrow_exception(p);
            } catch (const Cancelled& e) {
                PyErr_SetString(call_cancelled_error(), e.what());
            }
        });
    }

    py::class_<PyVeskoReader>(m, "VeskoReaderCore")
        .def(py::init<const std::string&>(), py::arg("file_path"))
        .def("close", [](Self self) { PyVeskoReader::of(self).close(); })
        .def("system_details", [](Self self) { return PyVeskoReader::of(self).system_details(); })
        .def(
            "processes", [](Self self, int32_t tz) { return PyVeskoReader::of(self).processes(tz); },
            py::arg("tz_offset_seconds"))
        .def(
            "process_modules",
            [](Self self, uint32_t index) { return PyVeskoReader::of(self).process_modules(index); },
            py::arg("process_index"))
        .def_property_readonly("event_count",
                               [](Self self) { return PyVeskoReader::of(self).event_count(); })
        .def_property_readonly("closed", [](Self self) { return PyVeskoReader::of(self).closed(); })
        .def(
            "filter_events",
            [](Self self, const py::object& tree, int32_t tz, int threads) {
                return PyVeskoReader::of(self).filter_events(tree, tz, threads);
            },
            py::arg("filter_tree"), py::arg("tz_offset_seconds"), py::arg("num_threads") = 0)
        .def(
            "check_filter",
            [](Self self, const py::object& tree, int32_t tz) { PyVeskoReader::of(self).check_filter(tree, tz); },
            py::arg("filter_tree"), py::arg("tz_offset_seconds"))
        .def(
            "filter_events_multi",
            [](Self self, const py::list& trees, int32_t tz, int threads) {
                return PyVeskoReader::of(self).filter_events_multi(trees, tz, threads);
            },
            py::arg("filter_trees"), py::arg("tz_offset_seconds"), py::arg("num_threads") = 0)
        .def(
            "filter_paths",
            [](Self self, const py::list& indices) { return PyVeskoReader::of(self).filter_paths(indices); },
            py::arg("indices"))
        .def(
            "read_events_batch",
            [](Self self, const py::list& indices, const py::list& fields, int32_t tz) {
                return PyVeskoReader::of(self).read_events_batch(indices, fields, tz);
            },
            py::arg("indices"), py::arg("select_fields"), py::arg("tz_offset_seconds"))
        .def(
            "read_columns",
            [](Self self, const py::list& fields, int32_t tz, const py::object& tree, const py::object& indices,
               int64_t start, int64_t stop, int64_t chunk_rows, int threads, const std::string& detail,
               bool times_as_text, bool time_of_day, const py::object& cancel, const py::object& max_bytes,
               const py::object& chunk_bytes, const py::object& detail_members) {
                return PyVeskoReader::of(self).read_columns(fields, tz, tree, indices, start, stop, chunk_rows,
                                                            threads, detail, times_as_text, time_of_day, cancel,
                                                            max_bytes, chunk_bytes, detail_members);
            },
            py::arg("select_fields"), py::arg("tz_offset_seconds"), py::kw_only(),
            py::arg("filter_tree") = py::none(), py::arg("indices") = py::none(), py::arg("start") = 0,
            py::arg("stop") = std::numeric_limits<int64_t>::max(), py::arg("chunk_rows") = 65536,
            py::arg("num_threads") = 0, py::arg("detail") = "json", py::arg("times_as_text") = false,
            py::arg("time_of_day") = false, py::arg("cancel") = py::none(), py::arg("max_bytes") = py::none(),
            py::arg("chunk_bytes") = py::none(), py::arg("detail_members") = py::none())
        .def_property(
            "locale", [](Self self) { return PyVeskoReader::of(self).locale(); },
            [](Self self, const std::string& name) { PyVeskoReader::of(self).set_locale(name); })
        .def(
            "select_events",
            [](Self self, const py::object& tree, int32_t tz, int threads, const py::object& cancel) {
                return PyVeskoReader::of(self).select_events(tree, tz, threads, cancel);
            },
            py::arg("filter_tree"), py::arg("tz_offset_seconds"), py::arg("num_threads") = 0, py::kw_only(),
            py::arg("cancel") = py::none())
        .def(
            "sort_events",
            [](Self self, const py::object& indices, const std::string& field, int32_t tz, bool descending,
               int threads, const py::object& cancel) {
                return PyVeskoReader::of(self).sort_events(indices, field, tz, descending, threads, cancel);
            },
            py::arg("indices"), py::arg("field"), py::arg("tz_offset_seconds"), py::kw_only(),
            py::arg("descending") = false, py::arg("num_threads") = 0, py::arg("cancel") = py::none());
}
