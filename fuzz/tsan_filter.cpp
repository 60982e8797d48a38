// Thread check, built with ThreadSanitizer (fuzz/build.sh tsan). It does what
// Python threads can do to one reader, since filter_events runs without the
// interpreter lock while every other call holds it:
//   1. several filter_events and filter_events_multi calls at once, each
//      scanning with worker threads;
//   2. close() while scans and multi-tree scans run (and a projection, which
//      holds the lock, beside them);
//   3. two first filter calls on a fresh reader building the reverse name maps at once.
// Exits non-zero on a wrong result; ThreadSanitizer exits non-zero on a race.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "facade/vesko_reader.h"
#include "fuzz_exercise.h"
#include "fuzz_support.h"
#include "query/pml_filter_tree.h"

namespace {

using N = RawFilterNode;

N leaf(std::string field, std::string op, std::string value) {
    N n;
    n.type = N::LEAF;
    n.field_name = std::move(field);
    n.op = std::move(op);
    n.value_str = std::move(value);
    return n;
}

N node(N::Type type, std::vector<N> children) {
    N n;
    n.type = type;
    n.children = std::move(children);
    return n;
}

int g_failures = 0;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "tsan_filter: FAILED: %s\n", what);
        ++g_failures;
    }
}

// A file-system event with a path, a registry event with a path and an extra
// block, and a network event, in turn; timestamps rise with the index.
std::vector<uint8_t> make_log(size_t n) {
    fuzz::LogBuilder b(true);
    for (size_t i = 0; i < n; ++i) {
        fuzz::EventSpec e;
        e.tid = static_cast<uint32_t>(100 + i % 7);
        e.timestamp = 132000000000000000ULL + i * 10000;
        e.result = (i % 5 == 0) ? 0xC0000034u : 0u;
        const std::string path = (i % 2) ? "C:\\Windows\\System32\\k" + std::to_string(i % 100) + ".dll"
                                          : "C:\\Temp\\f" + std::to_string(i % 100) + ".txt";
        switch (i % 3) {
            case 0: {  // CreateFile: I/O area, path-information word, path
                e.event_class = 3;
                e.operation = 20;
                e.detail.assign(5 * 8 + 24, 0);
                e.detail.push_back(static_cast<uint8_t>(path.size()));
                e.detail.push_back(0);
                e.detail.resize(e.detail.size() + 2, 0);
                for (char c : path) {
                    e.detail.push_back(static_cast<uint8_t>(c));
                    e.detail.push_back(0);
                }
                break;
            }
            case 1: {  // RegOpenKey: path-information word, 6 bytes, key path; open result
                e.event_class = 2;
                e.operation = 0;
                const std::string key = "HKLM\\Software\\K" + std::to_string(i % 50);
                e.detail = {static_cast<uint8_t>(key.size()), 0, 0x19, 0, 2, 0, 0, 0};
                for (char c : key) {
                    e.detail.push_back(static_cast<uint8_t>(c));
                    e.detail.push_back(0);
                }
                e.extra = {0x19, 0, 2, 0, static_cast<uint8_t>(1 + i % 2), 0, 0, 0};
                break;
            }
            default: {  // TCP send from 10.0.0.1:49152 to 10.0.0.9:80
                e.event_class = 5;
                e.operation = 2;
                e.detail.assign(44, 0);
                e.detail[0] = 0x7;
                const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 9};
                std::copy(src, src + 4, e.detail.begin() + 8);
                std::copy(dst, dst + 4, e.detail.begin() + 24);
                e.detail[40] = 0x00;
                e.detail[41] = 0xC0;
                e.detail[42] = 80;
                break;
            }
        }
        b.add_event(std::move(e));
    }
    return b.build();
}

std::vector<N> trees() {
    std::vector<N> t;
    t.push_back(leaf("tid", "==", "103"));
    t.push_back(node(N::AND, {leaf("timestamp", ">=", "2019-04-13T10:40:00"), leaf("event_class", "==", "3")}));
    t.push_back(leaf("path", "regex", "system32"));
    t.push_back(leaf("path", "regex", "k[0-9]+\\.dll$"));
    t.push_back(leaf("detail", "regex", "Desired Access"));
    t.push_back(node(N::OR, {leaf("category", "regex", "^Write$"), leaf("result", "regex", "NOT FOUND")}));
    t.push_back(node(N::NOT, {leaf("operation", "regex", "^RegOpenKey$")}));
    // Literal patterns, which the multi-tree scan answers from its index.
    t.push_back(node(N::AND, {leaf("event_class", "==", "3"),
                              leaf("path", "regex", "(?:\\\\temp\\\\)|(?:k1[\\s\\S]*\\.dll$)")}));
    t.push_back(node(N::AND, {leaf("event_class", "==", "2"), leaf("path", "regex", "^hklm\\\\software\\\\k4")}));
    return t;
}

std::vector<const N*> roots(const std::vector<N>& ts) {
    std::vector<const N*> out;
    for (const N& t : ts) out.push_back(&t);
    return out;
}

// 1. Concurrent calls; each must give what it gives alone.
void concurrent_filters(const std::string& path) {
    VeskoReader r(path);
    const std::vector<N> ts = trees();
    std::vector<std::vector<int64_t>> expected;
    for (const N& t : ts) expected.push_back(r.filter_events(&t, 0, 1, nullptr, nullptr));
    std::printf("tsan_filter: %zu events; matches per filter:", static_cast<size_t>(r.event_count()));
    for (const auto& e : expected) std::printf(" %zu", e.size());
    std::printf("\n");
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int k = 0; k < 4; ++k) {
        threads.emplace_back([&, k] {
            for (size_t j = 0; j < ts.size(); ++j) {
                const size_t t = (j + static_cast<size_t>(k)) % ts.size();
                if (r.filter_events(&ts[t], 0, 2 + k % 2, nullptr, nullptr) != expected[t]) ++mismatches;
            }
        });
    }
    for (auto& th : threads) th.join();
    check(mismatches == 0, "concurrent filter results differ from single calls");

    const std::vector<const N*> all = roots(ts);
    threads.clear();
    for (int k = 0; k < 3; ++k) {
        threads.emplace_back([&, k] {
            if (r.filter_events_multi(all, 0, 2 + k % 2, nullptr, nullptr) != expected) ++mismatches;
        });
    }
    for (auto& th : threads) th.join();
    check(mismatches == 0, "concurrent multi-tree scans differ from single calls");
}

// 2. close() during scans: each scan finishes with its full result (it keeps
// the file it started with) or, having started after close(), gives nothing.
// A projection runs beside them, as a Python thread holding the lock would;
// the lock is modelled by a mutex shared with close().
void close_during_scan(const std::string& path) {
    const std::vector<N> ts = trees();
    std::vector<std::vector<int64_t>> expected;
    {
        VeskoReader r(path);
        for (const N& t : ts) expected.push_back(r.filter_events(&t, 0, 2, nullptr, nullptr));
    }
    for (int round = 0; round < 6; ++round) {
        VeskoReader r(path);
        std::mutex interpreter_lock;
        std::atomic<int> bad{0}, finished_full{0};
        std::vector<std::thread> scans;
        for (size_t t = 2; t < ts.size(); ++t) {
            scans.emplace_back([&, t] {
                std::vector<int64_t> got = r.filter_events(&ts[t], 0, 2, nullptr, nullptr);
                if (!got.empty() && got != expected[t]) ++bad;
                if (!got.empty()) ++finished_full;
            });
        }
        scans.emplace_back([&] {
            std::vector<std::vector<int64_t>> got = r.filter_events_multi(roots(ts), 0, 2, nullptr, nullptr);
            bool empty = true;
            for (const auto& g : got) empty = empty && g.empty();
            if (!empty && got != expected) ++bad;
        });
        std::thread projection([&] {
            for (int64_t i = 0; i < 200; ++i) {
                std::lock_guard<std::mutex> held(interpreter_lock);
                try {
                    (void)fuzz::read_batch(r, {i}, {"path", "detail", "category", "process_name"}, 0);
                } catch (const std::exception&) {
                    ++bad;
                }
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * round));
        {
            std::lock_guard<std::mutex> held(interpreter_lock);
            r.close();
        }
        for (auto& th : scans) th.join();
        projection.join();
        check(bad == 0, "a scan or projection beside close() went wrong");
        std::printf("tsan_filter: close after %d ms: %d of %zu scans completed\n", 5 * round,
                    finished_full.load(), ts.size() - 2);
        check(r.event_count() == 0 && r.filter_events(&ts[0], 0, 2, nullptr, nullptr).empty(),
              "closed reader is not empty");
    }
}

// 3. Two first filter calls on fresh readers, both needing the reverse maps.
void reverse_maps_race(const std::string& path) {
    const N by_op = leaf("operation", "regex", "^CreateFile$");
    const N by_result = leaf("result", "regex", "^NAME NOT FOUND$");
    std::vector<int64_t> op_expected, result_expected;
    {
        VeskoReader r(path);
        op_expected = r.filter_events(&by_op, 0, 1, nullptr, nullptr);
        result_expected = r.filter_events(&by_result, 0, 1, nullptr, nullptr);
    }
    check(!op_expected.empty() && !result_expected.empty(), "name filters match nothing");
    for (int round = 0; round < 20; ++round) {
        VeskoReader r(path);
        std::atomic<int> ready{0};
        std::vector<int64_t> a, b;
        auto go = [&](const N& t, std::vector<int64_t>& out) {
            ++ready;
            while (ready < 2) std::this_thread::yield();
            out = r.filter_events(&t, 0, 1, nullptr, nullptr);
        };
        std::thread t1(go, std::cref(by_op), std::ref(a));
        std::thread t2(go, std::cref(by_result), std::ref(b));
        t1.join();
        t2.join();
        check(a == op_expected && b == result_expected, "name filters differ when run at once");
    }
}

}  // namespace

int main() {
    // Over 400,000 events, so that a scan with 2 or more threads uses workers.
    fuzz::InputFile big_file, small_file;
    const std::vector<uint8_t> big = make_log(420000);
    const std::vector<uint8_t> small = make_log(3000);
    const std::string big_path = big_file.write(big.data(), big.size());
    const std::string small_path = small_file.write(small.data(), small.size());

    const auto t0 = std::chrono::steady_clock::now();
    concurrent_filters(big_path);
    std::printf("tsan_filter: concurrent filter calls done\n");
    close_during_scan(big_path);
    std::printf("tsan_filter: close during scans done\n");
    reverse_maps_race(small_path);
    std::printf("tsan_filter: reverse name maps race done\n");
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("tsan_filter: %s in %.1f s\n", g_failures ? "FAILED" : "ok", secs);
    return g_failures ? 1 : 0;
}
