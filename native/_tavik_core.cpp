// Python binding: the module `_tavik_core` and its class `VeskoReaderCore`.
// Converts Python arguments to native types, forwards to the facade, and turns
// the results into Python objects. No parsing rules or name tables live here.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "pml_format.h"
#include "vesko_reader.h"

namespace py = pybind11;

namespace {

// Texts are UTF-8, except that a lone UTF-16 surrogate from the file is kept in
// its 3-byte form; 'surrogatepass' returns such a unit losslessly.
py::str to_py_str(const std::string& s) {
    // Returns a new reference, or null with a Python exception already set; error_already_set
    // below carries that exception into C++ so pybind11 can re-raise it.
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

// Picks the Python type by the variant's alternative index: 0 is text, 1 is a signed integer, 2 is
// a boolean, and any other index is read as the stack-frame vector, so these numbers must follow
// OutputValue's order of alternatives.
py::object output_to_py(const OutputValue& v) {
    switch (v.index()) {
        case 0: return to_py_str(std::get<std::string>(v));
        case 1: return py::int_(std::get<int64_t>(v));
        case 2: return py::bool_(std::get<bool>(v));
        default: {
            const auto& frames = std::get<std::vector<uint64_t>>(v);
            py::list out(frames.size());
            // Each frame address becomes its own Python int; the list is pre-sized and filled by
            // position rather than appended to.
            for (size_t i = 0; i < frames.size(); ++i) out[i] = py::int_(frames[i]);
            return std::move(out);
        }
    }
}

// The "detail" text as a dict; the raw text when it does not parse as an object.
py::object detail_to_py(const std::string& text, const py::object& loads) {
    py::str s = to_py_str(text);
    // A cheap shape test before calling json.loads: "{}" passes and becomes an empty dict, while
    // "x" or "" is returned as a str without any call into Python.
    if (text.size() < 2 || text.front() != '{' || text.back() != '}') return std::move(s);
    // Returns a new reference or null; any decode error is cleared and the plain text is returned
    // instead, so a malformed detail never raises out of a batch read.
    PyObject* parsed = PyObject_CallOneArg(loads.ptr(), s.ptr());
    if (!parsed) {
        PyErr_Clear();
        return std::move(s);
    }
    return py::reinterpret_steal<py::object>(parsed);
}

}  // namespace

// Owns one facade reader for the life of the Python object; every method reads from it and copies
// the results into fresh Python objects, so nothing returned to Python points back into the
// reader.
class PyVeskoReader {
public:
    explicit PyVeskoReader(const std::string& file_path)
        : reader_(std::make_unique<VeskoReader>(file_path)) {}

    void close() { reader_->close(); }

    py::dict system_details() const {
        py::dict out;
        for (const auto& [key, value] : reader_->system_details()) out[to_py_str(key)] = to_py_str(value);
        return out;
    }

    py::list processes(int32_t tz_offset_seconds) const {
        // Pointers into the table stay valid only while the table is unchanged, which holds for
        // the length of this call.
        const ProcessTable& table = reader_->process_table();
        std::vector<const PmlProcessInfo*> sorted;
        sorted.reserve(table.size());
        for (const auto& entry : table) sorted.push_back(&entry.second);
        // Sorting by process_index makes the Python list order independent of the table's own
        // iteration order.
        std::sort(sorted.begin(), sorted.end(), [](const PmlProcessInfo* a, const PmlProcessInfo* b) {
            return a->process_index < b->process_index;
        });
        py::list out;
        for (const PmlProcessInfo* p : sorted) {
            py::dict d;
            d["process_index"] = p->process_index;
            d["pid"] = p->process_id;
            d["parent_pid"] = p->parent_process_id;
            d["parent_process_index"] = p->parent_process_index;
            d["authentication_id"] = p->authentication_id;
            d["session"] = p->session_number;
            // Both times use the caller's offset, so processes(3600) shows a start one hour later
            // than processes(0).
            d["start_time"] = to_py_str(pml_fmt::format_timestamp(p->start_time, tz_offset_seconds));
            d["end_time"] = to_py_str(pml_fmt::format_timestamp(p->end_time, tz_offset_seconds));
            d["virtualized"] = p->is_virtualized;
            // Only this flag is wrapped as py::bool_; the other numeric fields go in as Python
            // ints.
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
        const ProcessTable& table = reader_->process_table();
        auto it = table.find(process_index);
        if (it == table.end())
            throw std::out_of_range("process_index " + std::to_string(process_index) + " not found");
        py::list out;
        for (const PmlModuleInfo& m : it->second.modules) {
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

    uint32_t event_count() const { return reader_->event_count(); }

    py::list read_events_batch(const py::list& indices, const py::list& select_fields,
                               int32_t tz_offset_seconds) const {
        std::vector<int64_t> idx;
        idx.reserve(indices.size());
        // Every argument is converted before the facade is called, so one non-integer element
        // raises a cast error and nothing is read.
        for (py::handle h : indices) idx.push_back(h.cast<int64_t>());
        std::vector<std::string> fields;
        fields.reserve(select_fields.size());
        for (py::handle h : select_fields) fields.push_back(h.cast<std::string>());

        const std::vector<EventOutput> records = reader_->read_events_batch(idx, fields, tz_offset_seconds);
        // json.loads is looked up once per batch and shared by every detail field in it.
        py::object loads = py::module_::import("json").attr("loads");

        // One key object per distinct field name, shared by every dict.
        std::unordered_map<const char*, py::str> keys;
        auto key_for = [&](std::string_view name) -> const py::str& {
            auto it = keys.find(name.data());
            if (it == keys.end())
                it = keys.emplace(name.data(), py::str(name.data(), name.size())).first;
            return it->second;
        };

        py::list out(records.size());
        size_t i = 0;
        for (const EventOutput& rec : records) {
            py::dict d;
            for (const auto& [name, value] : rec) {
                // Only a detail held as text goes through json.loads; every other field, and a
                // detail of another type, is converted as it stands.
                py::object v = (name == "detail" && value.index() == 0)
                                   ? detail_to_py(std::get<std::string>(value), loads)
                                   : output_to_py(value);
                // PyDict_SetItem does not take ownership of the key or the value; if a record
                // repeats a field name, the later value replaces the earlier one.
                if (PyDict_SetItem(d.ptr(), key_for(name).ptr(), v.ptr()) != 0) throw py::error_already_set();
            }
            out[i++] = std::move(d);
        }
        return out;
    }

private:
    std::unique_ptr<VeskoReader> reader_;
};

PYBIND11_MODULE(_tavik_core, m) {
    m.doc() =
        "VeskoReader Python binding (pybind11)\n"
        "Provides PML file reading, filtering, and formatted event output.\n";

    // event_count is exposed as a read-only property, not a method; every other member is a method
    // taking the keyword arguments named here.
    py::class_<PyVeskoReader>(m, "VeskoReaderCore")
        .def(py::init<const std::string&>(), py::arg("file_path"))
        .def("close", &PyVeskoReader::close)
        .def("system_details", &PyVeskoReader::system_details)
        .def("processes", &PyVeskoReader::processes, py::arg("tz_offset_seconds"))
        .def("process_modules", &PyVeskoReader::process_modules, py::arg("process_index"))
        .def_property_readonly("event_count", &PyVeskoReader::event_count)
        .def("read_events_batch", &PyVeskoReader::read_events_batch, py::arg("indices"),
             py::arg("select_fields"), py::arg("tz_offset_seconds"));
}
