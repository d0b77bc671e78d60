// The FIFO with fuzzed operation sequences against a plain model (a deque of
// bytes, or of records): element FIFOs of several element sizes and record
// FIFOs with 1- and 2-byte prefixes, their counters started anywhere (also
// just before they wrap), storage exactly as large as the FIFO may use, so
// that a copy past it is caught. Every count and every byte taken out is
// checked against the model.
//
// Input: a byte of set-up (mode, element size), a byte of capacity, four bytes
// of counter start, then operations of three bytes each (what, a length).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "zel_fifo.h"

namespace {

void Check(bool ok, const char *what, uint64_t got, uint64_t want) {
    if (ok) return;
    std::fprintf(stderr, "fifo fuzz: %s: got %llu, want %llu\n", what, static_cast<unsigned long long>(got),
                 static_cast<unsigned long long>(want));
    std::abort();
}

// Bytes to put in: a counter's worth, so that a misplaced byte shows.
std::vector<uint8_t> Payload(size_t n, uint8_t *next) {
    std::vector<uint8_t> v(n);
    for (uint8_t &b : v) b = (*next)++;
    return v;
}

void Elements(__kfifo *f, uint32_t cap, uint32_t esize, const uint8_t *ops, size_t n) {
    std::deque<uint8_t> model;  // esize bytes an element
    uint8_t next = 0;
    for (size_t k = 0; k + 3 <= n; k += 3) {
        const uint32_t len =
            (static_cast<uint32_t>(ops[k + 1]) | static_cast<uint32_t>(ops[k + 2]) << 8) % (2 * cap + 3);
        const uint32_t used = static_cast<uint32_t>(model.size() / esize);
        switch (ops[k] % 4) {
        case 0: {
            std::vector<uint8_t> in = Payload(static_cast<size_t>(len) * esize, &next);
            uint32_t want = len < cap - used ? len : cap - used;
            uint32_t got = __kfifo_in(f, in.data(), len);
            Check(got == want, "elements in", got, want);
            model.insert(model.end(), in.begin(), in.begin() + static_cast<long>(got * esize));
            break;
        }
        case 1:
        case 2: {
            const bool peek = ops[k] % 4 == 2;
            std::vector<uint8_t> out(static_cast<size_t>(len) * esize + 1, 0xEE);
            uint32_t want = len < used ? len : used;
            uint32_t got = peek ? __kfifo_out_peek(f, out.data(), len) : __kfifo_out(f, out.data(), len);
            Check(got == want, peek ? "elements peeked" : "elements out", got, want);
            for (size_t b = 0; b < static_cast<size_t>(got) * esize; b++)
                Check(out[b] == model[b], "byte out", out[b], model[b]);
            Check(out[static_cast<size_t>(got) * esize] == 0xEE, "a byte past the elements taken", out[got * esize],
                  0xEE);
            if (!peek) model.erase(model.begin(), model.begin() + static_cast<long>(got * esize));
            break;
        }
        case 3: {
            uint32_t want = len < used ? len : used;
            uint32_t got = __kfifo_out(f, nullptr, len);
            Check(got == want, "elements dropped", got, want);
            model.erase(model.begin(), model.begin() + static_cast<long>(got * esize));
            break;
        }
        }
        Check(f->in - f->out == model.size() / esize, "elements held", f->in - f->out, model.size() / esize);
    }
}

void Records(__kfifo *f, uint32_t cap, uint32_t recsize, const uint8_t *ops, size_t n) {
    std::deque<std::vector<uint8_t>> model;
    uint32_t bytes = 0;  // the prefixes too
    const uint32_t limit = recsize == 1 ? 0xFF : 0xFFFF;
    uint8_t next = 0;
    for (size_t k = 0; k + 3 <= n; k += 3) {
        uint32_t len = static_cast<uint32_t>(ops[k + 1]) | static_cast<uint32_t>(ops[k + 2]) << 8;
        if (ops[k] & 0x80) len %= cap + 2;  // mostly lengths near the capacity
        switch (ops[k] % 5) {
        case 0: {
            std::vector<uint8_t> rec = Payload(len, &next);
            bool fits = len <= limit && len + recsize <= cap - bytes;
            uint32_t got = __kfifo_in_r(f, rec.data(), len, recsize);
            Check(got == (fits ? len : 0), "record in", got, fits ? len : 0);
            if (fits) {
                model.push_back(rec);
                bytes += len + recsize;
            }
            break;
        }
        case 1:
        case 2: {
            const bool peek = ops[k] % 5 == 2;
            std::vector<uint8_t> out(len + 1, 0xEE);
            uint32_t got =
                peek ? __kfifo_out_peek_r(f, out.data(), len, recsize) : __kfifo_out_r(f, out.data(), len, recsize);
            if (model.empty()) {
                Check(got == 0, "record out of an empty FIFO", got, 0);
                break;
            }
            const std::vector<uint8_t> &first = model.front();
            uint32_t want = len < first.size() ? len : static_cast<uint32_t>(first.size());
            Check(got == want, peek ? "record peeked" : "record out", got, want);
            for (uint32_t b = 0; b < got; b++) Check(out[b] == first[b], "record byte", out[b], first[b]);
            Check(out[got] == 0xEE, "a byte past the record taken", out[got], 0xEE);
            if (!peek) {
                bytes -= static_cast<uint32_t>(first.size()) + recsize;
                model.pop_front();
            }
            break;
        }
        case 3:
            if (model.empty()) break;  // only on a FIFO that holds one
            Check(__kfifo_len_r(f, recsize) == model.front().size(), "record length", __kfifo_len_r(f, recsize),
                  model.front().size());
            break;
        case 4:
            if (model.empty()) break;
            __kfifo_skip_r(f, recsize);
            bytes -= static_cast<uint32_t>(model.front().size()) + recsize;
            model.pop_front();
            break;
        }
        Check(f->in - f->out == bytes, "record bytes held", f->in - f->out, bytes);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 6) return 0;
    static const uint32_t kElementSizes[] = {1, 2, 3, 4, 8, 1, 16, 5};
    const bool records = data[0] & 1;
    const uint32_t recsize = (data[0] & 2) ? 2 : 1;
    const uint32_t esize = records ? 1 : kElementSizes[(data[0] >> 2) & 7];
    // Storage of any size from 2 elements up: the FIFO rounds its count down.
    const uint32_t storage = (2 + data[1] % 300u) * esize + (data[0] >> 5) % esize;
    uint32_t start;
    std::memcpy(&start, data + 2, sizeof(start));

    Check(roundup_pow_of_two(start) == (start == 0 ? 1 : start >= 0x80000000u ? 0 : [&] {
              uint32_t p = 1;
              while (p <= start) p <<= 1;
              return p;
          }()),
          "roundup_pow_of_two", roundup_pow_of_two(start), start);
    Check(__kfifo_max_r(start, recsize) ==
              (start < (recsize == 1 ? 0xFFu : 0xFFFFu) ? start : (recsize == 1 ? 0xFFu : 0xFFFFu)),
          "__kfifo_max_r", __kfifo_max_r(start, recsize), start);

    auto *buffer = static_cast<uint8_t *>(std::malloc(storage));
    __kfifo f;
    int rc = __kfifo_init(&f, buffer, storage, esize);
    Check(rc == 0, "__kfifo_init", static_cast<uint64_t>(rc), 0);
    uint32_t cap = f.mask + 1;
    Check((cap & (cap - 1)) == 0 && cap * esize <= storage && 2 * cap * esize > storage, "capacity", cap,
          storage / esize);
    // The counters run free: starting them anywhere is a FIFO with a history.
    f.in = f.out = start;
    if (records) {
        Records(&f, cap, recsize, data + 6, size - 6);
    } else {
        Elements(&f, cap, esize, data + 6, size - 6);
    }
    uv_mutex_destroy(&f.lock);  // __kfifo_free is for storage of __kfifo_alloc
    std::free(buffer);
    return 0;
}
