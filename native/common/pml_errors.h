// The failures the core reports, one class per kind a caller may want to tell
// apart. Each class derives from the standard exception of its family, so
// code that catches std::runtime_error (or std::invalid_argument,
// std::out_of_range) still catches it, and carries its message and the facts
// of the failure (errno, path, event index). The binding maps each class to a
// Python exception class in one place.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

// The file could not be opened or mapped. `error_number` is the errno of the
// failed system call, 0 when no call failed (an empty file, a path with an
// inner zero byte).
class OpenError : public std::runtime_error {
public:
    OpenError(const std::string& message, int error_number, std::string path)
        : std::runtime_error(message), error_number_(error_number), path_(std::move(path)) {}
    int error_number() const { return error_number_; }
    const std::string& path() const { return path_; }

private:
    int error_number_;
    std::string path_;
};

// The file opened but is no readable log: a wrong signature or version, a
// header or table region that does not fit.
class InvalidLogError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The file behind an open reader shrank (or a read faulted past its end).
class FileChangedError : public std::runtime_error {
public:
    explicit FileChangedError(std::string path)
        : std::runtime_error("Log file changed size since it was opened: " + path), path_(std::move(path)) {}
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// One event cannot be read (its offset lies outside the file).
class UnreadableEventError : public std::runtime_error {
public:
    UnreadableEventError(const std::string& message, int64_t index)
        : std::runtime_error(message), index_(index) {}
    int64_t index() const { return index_; }

private:
    int64_t index_;
};

// An event index outside the log.
class EventIndexError : public std::out_of_range {
public:
    EventIndexError(const std::string& message, int64_t index) : std::out_of_range(message), index_(index) {}
    int64_t index() const { return index_; }

private:
    int64_t index_;
};

// A field name of a selection that names no field.
class FieldError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A filter tree that cannot be compiled: a field, an operator or a value it
// holds, a tree nested too deeply.
class FilterError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A regular expression of a filter that the pattern engine rejects.
class PatternError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A call that needs an open reader was made after close().
class ReaderClosedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A worker thread could not be started.
class ThreadStartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A result would exceed a fixed limit of its format (the texts of one column
// chunk beyond 2 GiB).
class LimitError : public std::length_error {
public:
    using std::length_error::length_error;
};
