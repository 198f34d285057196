// record_from_bytes (job.hpp): a run record read straight from its bytes
// (MessagePack of the record's JSON document, as to_bytes() writes it)
// without building the document first: the coordinator reads one record
// per run, and the document cost it most of its time per run. Keys may come
// in any order and unknown keys are skipped; a missing key, a value of the
// wrong type or bytes cut short throw std::runtime_error.
#include <cpchsim/study/job.hpp>

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace cpchsim::study {

namespace {

// The MessagePack values a record holds: maps, arrays, strings, integers
// and floats (and anything else, skipped whole).
class Cursor {
public:
    explicit Cursor(std::string_view bytes) : bytes_(bytes) {}

    // Returns the number of entries; the caller then has to read a key and a value for each. Small
    // counts sit in the low four bits of the type byte, 0x83 being a map of three; 0xDE and 0xDF
    // are followed by a count of two or four bytes.
    std::size_t map() {
        const std::uint8_t b = byte();
        if ((b & 0xF0) == 0x80) return b & 0x0F;
        if (b == 0xDE) return big_endian(2);
        if (b == 0xDF) return big_endian(4);
        fail("a map");
    }
    // Returns the number of elements, which the caller has to read or skip one by one before
    // anything else.
    std::size_t array() {
        const std::uint8_t b = byte();
        if ((b & 0xF0) == 0x90) return b & 0x0F;
        if (b == 0xDC) return big_endian(2);
        if (b == 0xDD) return big_endian(4);
        fail("an array");
    }
    // The result is a view into the record's bytes, without a copy, and is valid only as long as
    // they are. Short lengths are in the low five bits, so 0xA5 announces five bytes; longer texts
    // have a length field of one, two or four bytes.
    std::string_view text() {
        const std::uint8_t b = byte();
        std::size_t size = 0;
        if ((b & 0xE0) == 0xA0)
            size = b & 0x1F;
        else if (b == 0xD9)
            size = big_endian(1);
        else if (b == 0xDA)
            size = big_endian(2);
        else if (b == 0xDB)
            size = big_endian(4);
        else
            fail("a text");
        return take(size);
    }
    std::string string() { return std::string(text()); }
    // A value stored in a signed format is accepted as long as it is not below zero.
    std::uint64_t unsigned_integer() {
        std::uint64_t value = 0;
        std::int64_t negative = 0;
        if (!read_integer(value, negative) || negative < 0) fail("a whole number of zero or more");
        return value;
    }
    std::int64_t integer() {
        std::uint64_t value = 0;
        std::int64_t negative = 0;
        if (!read_integer(value, negative)) fail("a whole number");
        if (negative < 0) return negative;
        // A stored unsigned value may exceed the signed range; it is refused here instead of
        // wrapping to a negative number.
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            fail("a whole number in range");
        return static_cast<std::int64_t>(value);
    }
    // Accepts integers as well as both float widths, so a whole number stored as an integer still
    // reads as a double.
    double number() {
        const std::uint8_t b = peek();
        if (b == 0xCA) {
            ++at_;
            return std::bit_cast<float>(static_cast<std::uint32_t>(big_endian(4)));
        }
        if (b == 0xCB) {
            ++at_;
            return std::bit_cast<double>(big_endian(8));
        }
        std::uint64_t value = 0;
        std::int64_t negative = 0;
        if (!read_integer(value, negative)) fail("a number");
        return negative < 0 ? static_cast<double>(negative) : static_cast<double>(value);
    }
    // Skips one whole value, nested ones included.
    void skip() {
        // Every type byte except 0xC1, which MessagePack leaves unused, falls into one of the
        // branches below. Small integers, nil, false and true are complete in this one byte.
        const std::uint8_t b = peek();
        if (b <= 0x7F || b >= 0xE0 || b == 0xC0 || b == 0xC2 || b == 0xC3) {
            ++at_;
        } else if ((b & 0xF0) == 0x80 || b == 0xDE || b == 0xDF) {
            // Each entry is a key and a value, hence twice the count. The header is consumed by
            // map() before the first nested skip().
            for (std::size_t n = map() * 2; n > 0; --n) skip();
        } else if ((b & 0xF0) == 0x90 || b == 0xDC || b == 0xDD) {
            for (std::size_t n = array(); n > 0; --n) skip();
        } else if ((b & 0xE0) == 0xA0 || (b >= 0xD9 && b <= 0xDB)) {
            text();
        } else if (b >= 0xC4 && b <= 0xC6) {
            ++at_;
            // Binary data: the type byte selects a length field of one, two or four bytes, so 0xC5
            // gives 1 << 1 = 2.
            take(big_endian(std::size_t{1} << (b - 0xC4)));
        } else if (b >= 0xC7 && b <= 0xC9) {
            ++at_;
            // An extension value carries a type byte besides the data its length counts, hence the
            // extra one.
            take(big_endian(std::size_t{1} << (b - 0xC7)) + 1);
        } else if (b >= 0xCA && b <= 0xD3) {
            // Payload sizes of the fixed-width numbers in order of their type bytes: the two
            // floats, then the unsigned and the signed integers of 1, 2, 4 and 8 bytes.
            constexpr std::size_t sizes[] = {4, 8, 1, 2, 4, 8, 1, 2, 4, 8};
            ++at_;
            take(sizes[b - 0xCA]);
        } else if (b >= 0xD4 && b <= 0xD8) {
            ++at_;
            // Extensions of fixed size hold 1, 2, 4, 8 or 16 bytes after their type byte: 0xD6
            // skips 4 + 1 = 5.
            take((std::size_t{1} << (b - 0xD4)) + 1);
        } else {
            fail("a MessagePack value");
        }
    }
    bool done() const { return at_ == bytes_.size(); }

private:
    // Looks without advancing, which lets number(), skip() and read_integer() decide on the type
    // before they consume it.
    std::uint8_t peek() const {
        if (at_ >= bytes_.size()) fail("more bytes");
        return static_cast<std::uint8_t>(bytes_[at_]);
    }
    std::uint8_t byte() {
        const std::uint8_t b = peek();
        ++at_;
        return b;
    }
    std::string_view take(std::size_t size) {
        // Compares with what is left instead of adding to `at_`, since a huge size from the bytes
        // could overflow the sum.
        if (size > bytes_.size() - at_) fail("more bytes");
        const std::string_view part = bytes_.substr(at_, size);
        at_ += size;
        return part;
    }
    // The first byte is the most significant: 0x01 0x02 gives 1 * 256 + 2 = 258. At most eight
    // bytes fit the result.
    std::uint64_t big_endian(std::size_t size) {
        std::uint64_t value = 0;
        for (const char c : take(size)) value = value << 8 | static_cast<std::uint8_t>(c);
        return value;
    }
    // An integer of any width: `negative` is set for a value below zero,
    // `value` otherwise. False (nothing read) when the next value is none.
    bool read_integer(std::uint64_t& value, std::int64_t& negative) {
        // Only one of the two outputs is written, so callers must pass both as zero and can then
        // tell a negative value by `negative < 0`.
        const std::uint8_t b = peek();
        if (b <= 0x7F) {
            ++at_;
            value = b;
        } else if (b >= 0xE0) {
            ++at_;
            // The type byte is itself the value in two's complement: 0xFF is -1 and 0xE0 is -32.
            negative = static_cast<std::int8_t>(b);
        } else if (b >= 0xCC && b <= 0xCF) {
            ++at_;
            value = big_endian(std::size_t{1} << (b - 0xCC));
        } else if (b >= 0xD0 && b <= 0xD3) {
            ++at_;
            const std::size_t size = std::size_t{1} << (b - 0xD0);
            const std::uint64_t raw = big_endian(size);
            // Moves the stored sign bit to the top, so that the arithmetic shift back fills with
            // it. For the two bytes 0xFFFE the shift is 48 and the result is -2.
            const unsigned shift = static_cast<unsigned>(64 - 8 * size);
            const auto wide = static_cast<std::int64_t>(raw << shift) >> shift;  // sign-extended
            if (wide < 0)
                negative = wide;
            else
                value = static_cast<std::uint64_t>(wide);
        } else {
            return false;
        }
        return true;
    }
    [[noreturn]] void fail(const char* wanted) const {
        throw std::runtime_error(fmt::format("byte {} is not {}", at_, wanted));
    }

    std::string_view bytes_;
    // Never passes the end: it grows only after peek() or take() has checked the remaining bytes.
    // The subtraction in take() depends on this.
    std::size_t at_ = 0;
};

// An array of at least `fields` values: the count, whose extra values the
// caller skips.
std::size_t tuple(Cursor& in, std::size_t fields) {
    // The returned surplus makes longer entries readable: six values where four fields are known
    // return 2, which the caller skips after reading the four. Shorter entries throw.
    const std::size_t size = in.array();
    if (size < fields) throw std::runtime_error(fmt::format("an entry has {} values, not {}", size, fields));
    return size - fields;
}

void skip(Cursor& in, std::size_t values) {
    for (; values > 0; --values) in.skip();
}

std::vector<std::string> strings(Cursor& in) {
    std::vector<std::string> list(in.array());
    for (auto& s : list) s = in.string();
    return list;
}

// Entries are positional, without field names, so the order of the reads below is the format. The
// surplus must be skipped last, or the next entry would start in the middle of this one.
void read_scalars(Cursor& in, RunRecord& r) {
    for (std::size_t n = in.array(); n > 0; --n) {
        const std::size_t extra = tuple(in, 4);
        StoredScalar s;
        s.process = in.string();
        s.model = in.string();
        s.name = in.string();
        s.value = in.number();
        skip(in, extra);
        r.scalars.push_back(std::move(s));
    }
}

// Eight positional values; `count` must be a whole number of zero or more, while the other figures
// may be stored as floats or integers.
void read_statistics(Cursor& in, RunRecord& r) {
    for (std::size_t n = in.array(); n > 0; --n) {
        const std::size_t extra = tuple(in, 8);
        StoredStatistic s;
        s.process = in.string();
        s.model = in.string();
        s.name = in.string();
        s.count = in.unsigned_integer();
        s.sum = in.number();
        s.min = in.number();
        s.max = in.number();
        s.rate = in.number();
        skip(in, extra);
        r.statistics.push_back(std::move(s));
    }
}

void read_messages(Cursor& in, RunRecord& r) {
    for (std::size_t n = in.array(); n > 0; --n) {
        const std::size_t extra = tuple(in, 5);
        StoredMessage m;
        m.time = in.number();
        m.event = in.unsigned_integer();
        m.process = in.string();
        m.kind = in.string();
        m.text = in.string();
        skip(in, extra);
        r.messages.push_back(std::move(m));
    }
}

void read_measures(Cursor& in, RunRecord& r) {
    for (std::size_t n = in.array(); n > 0; --n) {
        const std::size_t extra = tuple(in, 2);
        Measure m;
        m.name = in.string();
        m.value = in.number();
        skip(in, extra);
        r.measures.push_back(std::move(m));
    }
}

RunStatus status(Cursor& in) {
    try {
        return run_status_from_string(in.text());
    } catch (const std::invalid_argument& error) {
        // std::invalid_argument does not derive from std::runtime_error. Unconverted, an unknown
        // status would get past the handler in record_from_bytes() and reach the caller as another
        // type.
        throw std::runtime_error(error.what());
    }
}

// A map whose every key is one of `names` (the fields read by `read`, by
// index); unknown keys are skipped and a missing one throws.
template <std::size_t N, typename Read>
void read_map(Cursor& in, const std::string_view (&names)[N], const char* what, Read read) {
    // One bit per field, so N may be at most 64. `read` has to consume exactly one value, or the
    // loop would take a value for the next key.
    std::uint64_t seen = 0;
    for (std::size_t n = in.map(); n > 0; --n) {
        const std::string_view key = in.text();
        std::size_t field = 0;
        while (field < N && names[field] != key) ++field;
        if (field == N) {
            in.skip();
            continue;
        }
        read(field);
        seen |= std::uint64_t{1} << field;
    }
    // Runs after the whole map is read, since keys may come in any order; the first missing field
    // in the order of `names` is reported.
    for (std::size_t field = 0; field < N; ++field)
        if ((seen & (std::uint64_t{1} << field)) == 0)
            throw std::runtime_error(fmt::format("{} has no \"{}\"", what, names[field]));
}

// The position of a name here is the case number in read_provenance(): both must change together,
// and the last name is handled by `default`.
constexpr std::string_view provenance_fields[] = {"cpchsim_version", "git_commit", "compiler", "module_paths",
                                                  "module_hashes",   "host",       "started",  "finished"};

void read_provenance(Cursor& in, Provenance& p) {
    read_map(in, provenance_fields, "the provenance", [&](std::size_t field) {
        switch (field) {
        case 0: p.cpchsim_version = in.string(); break;
        case 1: p.git_commit = in.string(); break;
        case 2: p.compiler = in.string(); break;
        case 3: p.module_paths = strings(in); break;
        case 4: p.module_hashes = strings(in); break;
        case 5: p.host = in.string(); break;
        case 6: p.started = in.string(); break;
        default: p.finished = in.string(); break;
        }
    });
}

// Indexes into this list are the case numbers of read_field(), 0 for point_id up to 21 for
// provenance. A name inserted in the middle shifts the cases after it.
constexpr std::string_view record_fields[] = {
    "point_id", "point_key",    "replication", "seed",      "command_line", "status",
    "ended",    "end_reason",   "sim_time",    "duration",  "events",       "wall_seconds",
    "warnings", "model_errors", "fingerprint", "scalars",   "statistics",   "messages",
    "measures", "audit_ok",     "audit_note",  "provenance"};

void read_field(Cursor& in, RunRecord& r, std::size_t field) {
    switch (field) {
    case 0: r.point_id = in.integer(); break;
    case 1: r.point_key = in.string(); break;
    case 2: r.replication = in.integer(); break;
    case 3: r.seed = in.unsigned_integer(); break;
    case 4: r.command_line = in.string(); break;
    case 5: r.status = status(in); break;
    case 6: r.ended = in.string(); break;
    case 7: r.end_reason = strings(in); break;
    case 8: r.sim_time = in.number(); break;
    case 9: r.duration = in.number(); break;
    case 10: r.events = in.unsigned_integer(); break;
    case 11: r.wall_seconds = in.number(); break;
    case 12: r.warnings = in.unsigned_integer(); break;
    case 13: r.model_errors = in.unsigned_integer(); break;
    case 14: r.fingerprint = in.unsigned_integer(); break;
    case 15: read_scalars(in, r); break;
    case 16: read_statistics(in, r); break;
    case 17: read_messages(in, r); break;
    case 18: read_measures(in, r); break;
    case 19: r.audit_ok = static_cast<int>(in.integer()); break;
    case 20: r.audit_note = in.string(); break;
    default: read_provenance(in, r.provenance); break;
    }
}

}  // namespace

// Anything wrong below ends in one std::runtime_error that names the cause, and no partly filled
// record is returned. The map must end exactly where the bytes end: trailing bytes are an error
// too.
RunRecord record_from_bytes(std::string_view bytes) {
    Cursor in(bytes);
    RunRecord record;
    try {
        read_map(in, record_fields, "the record", [&](std::size_t field) { read_field(in, record, field); });
        if (!in.done()) throw std::runtime_error("bytes follow the record");
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(fmt::format("a run record could not be read: {}", error.what()));
    }
    return record;
}

}  // namespace cpchsim::study
