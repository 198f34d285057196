// Packets of a run: creation from a format, typed fields, copies, streams and
// the pool that recycles their storage.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "run.hpp"

namespace cpchsim::detail {

namespace {

// Stops at the first difference, so it does not read past the end of a shorter text: "si" against
// "size" fails where its closing null meets the z. The last test rejects longer texts such as
// "sized".
bool same_name(const char* text, const std::string& name) {
    for (const char c : name) {
        if (*text++ != c) return false;
    }
    return *text == '\0';
}

}  // namespace

const PacketFormat::FieldLookup* PacketFormat::remembered(const char* field) const {
    if (field == nullptr) return nullptr;
    const std::size_t home = lookup_slot(field);
    for (std::size_t i = 0; i < literal_lookups.size(); ++i) {
        // Starts at the name's home slot and wraps around. Literals are not removed one by one, so
        // an empty slot proves that the name is not further on.
        const FieldLookup& known = literal_lookups[(home + i) % literal_lookups.size()];
        if (known.name == field) return &known;
        if (known.name == no_field_name) break;
    }
    const FieldLookup& known = text_lookups[home];
    // A buffer at the same address may hold another name by now, so the text is compared too. The
    // address test comes first, so that the index of an unused entry is not followed.
    if (known.name == field && std::strcmp(field, fields[known.index].name.c_str()) == 0) return &known;
    return nullptr;
}

namespace {

// The multipliers a format's look-up tries, in order: odd, with bits spread
// over the whole word.
std::uint64_t candidate_multiplier(std::uint64_t attempt) {
    // The + 1 matters for attempt 0: without it z would be 0 through all the steps and the
    // multiplier just 1. The final | 1 keeps the result odd, so multiplying by it maps different
    // addresses to different products.
    std::uint64_t z = 0x9E3779B97F4A7C15ull * (attempt + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return (z ^ (z >> 31)) | 1u;
}

}  // namespace

// Tries to keep every literal in its own home slot, so that one look finds it. If the slot is
// taken, it searches for a multiplier that separates all the names, and settles for the next free
// slot only if none is found.
void PacketFormat::remember_literal(const FieldLookup& found) const {
    if (literal_lookups[lookup_slot(found.name)].name == no_field_name) {
        literal_lookups[lookup_slot(found.name)] = found;
        return;
    }
    std::vector<FieldLookup> known;
    for (const FieldLookup& entry : literal_lookups)
        if (entry.name != no_field_name) known.push_back(entry);
    // The name cannot be in the list already, because field_index comes here only after
    // remembered() missed it. A duplicate would share its slot under any multiplier and make the
    // search fail.
    known.push_back(found);
    constexpr std::uint64_t attempts = 256;
    // With more names than slots two must collide, so the search is skipped altogether.
    for (std::uint64_t attempt = 0; known.size() <= literal_lookups.size() && attempt < attempts; ++attempt) {
        const std::uint64_t multiplier = candidate_multiplier(attempt);
        std::array<bool, std::size_t{1} << lookup_bits> taken{};
        bool apart = true;
        for (const FieldLookup& entry : known) {
            // Has to give the same slot as lookup_slot does once this multiplier is in force. The
            // shift keeps the top lookup_bits bits of the product, so the slot is always inside
            // the table.
            const std::size_t slot = static_cast<std::size_t>(
                (reinterpret_cast<std::uintptr_t>(entry.name) * multiplier) >> (64 - lookup_bits));
            if (taken[slot]) {
                apart = false;
                break;
            }
            taken[slot] = true;
        }
        if (!apart) continue;
        // Set before the names are put back, because lookup_slot works with the multiplier stored
        // here.
        lookup_multiplier = multiplier;
        literal_lookups = {};
        text_lookups = {};  // kept under the old multiplier's slots
        for (const FieldLookup& entry : known) literal_lookups[lookup_slot(entry.name)] = entry;
        return;
    }
    // A full table (far more literals than any model names) keeps nothing
    // more: the name is then looked up again each time.
    const std::size_t home = lookup_slot(found.name);
    // The old multiplier is still in force, so the entries already stored stay where they can be
    // found. The probe wraps: in a table of 16 with home 14 it tries 14, 15, 0, 1 and so on.
    for (std::size_t probe = 0; probe < literal_lookups.size(); ++probe) {
        FieldLookup& slot = literal_lookups[(home + probe) % literal_lookups.size()];
        if (slot.name != no_field_name) continue;
        slot = found;
        return;
    }
}

// Gives -1 for a null or unknown name. A miss in the tables costs a scan over the fields, and if
// two fields had the same name the first would win.
int PacketFormat::field_index(const char* field) const {
    if (field == nullptr) return -1;
    if (const FieldLookup* known = remembered(field)) return static_cast<int>(known->index);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!same_name(field, fields[i].name)) continue;
        // With remembering off the tables stay empty, which sends each field operation through the
        // run's full path.
        if (!remember_names) return static_cast<int>(i);
        const FieldLookup found{field, static_cast<std::uint32_t>(i), fields[i].type};
        // The + 1 covers the closing null: "size" needs 5 bytes. Names elsewhere go to the text
        // table, where the newcomer simply replaces the slot's previous entry.
        if (!in_permanent_read_only_memory(field, fields[i].name.size() + 1)) {
            text_lookups[lookup_slot(field)] = found;
        } else {
            remember_literal(found);
        }
        return static_cast<int>(i);
    }
    return -1;
}

const PacketFormat* Run::find_format(std::string_view name) const {
    for (const auto& format : formats_) {
        // Packets keep this pointer as their format, so the elements of formats_ must not move
        // while packets exist.
        if (format.name == name) return &format;
    }
    return nullptr;
}

// If values is given it must hold as many slots as the format has fields; copy_packet passes the
// slots of another packet of the same format.
PrimPacket* Run::new_packet(const PacketFormat& format, const FieldSlot* values) {
    PrimPacket* pk = nullptr;
    if (!format.pool.empty()) [[likely]] {
        pk = format.pool.take();
        // Lists that still hold this storage can no longer trust their order.
        note_packet_change(pk);
    } else {
        pk = allocate_packet(format);
        if (pk == nullptr) return nullptr;
    }
    pk->format = &format;
    pk->total_size = 0.0;
    // The count was fixed when the storage was allocated. It also fits a recycled packet, because
    // each format has its own pool.
    const std::size_t bytes = pk->field_count * sizeof(FieldSlot);
    if (values != nullptr) {
        std::memcpy(static_cast<void*>(packet_fields(pk)), values, bytes);
    } else {
        // All-zero bits: int 0 and double 0.0.
        std::memset(static_cast<void*>(packet_fields(pk)), 0, bytes);
    }
    ++packets_created_;
    return pk;
}

// Storage for one more packet of the format, known to the run until its end.
PrimPacket* Run::allocate_packet(const PacketFormat& format) {
    const auto count = static_cast<std::uint32_t>(format.fields.size());
    // The fields lie in the same block, behind the packet itself: three fields take
    // sizeof(PrimPacket) + 3 * sizeof(FieldSlot) bytes.
    void* storage = allocate_block(sizeof(PrimPacket) + count * sizeof(FieldSlot), BlockKind::Packet);
    if (storage == nullptr) {
        model_error({fmt::format("Model error: no memory for a packet of format '{}' (in {})", format.name,
                                 process_label())});
        return nullptr;
    }
    auto* pk = new (storage) PrimPacket{nullptr, this, count, 0, 0.0};
    packet_blocks_.push_back(pk);
    packet_storage_.insert(storage);
    return pk;
}

PrimPacket* Run::create_packet(const char* format) {
    // A null or unknown format name gives null without a message; only a lack of memory is
    // reported, by allocate_packet.
    const PacketFormat* found = format ? find_format(format) : nullptr;
    PrimPacket* pk = found ? new_packet(*found) : nullptr;
    if (packet_record_ && pk) [[unlikely]]
        packet_record_->created(record_place(), pk, found->name);
    return pk;
}

RecordPlace Run::record_place() const {
    // The name is a view into the process, not a copy, so the place is meant to be used at once
    // and not kept.
    return RecordPlace{event_number_, now_, current_ ? std::string_view(current_->name) : std::string_view()};
}

void Run::record_listing(const void* list, const void* element, std::size_t index, bool inserted) {
    const auto* pk = static_cast<const PrimPacket*>(element);
    // A list may still hold a packet that was destroyed. Its number left the record at that
    // moment, so no line is written for it.
    if (packet_record_ && pk->format != nullptr)
        packet_record_->listed(record_place(), list, pk, index, inserted);
}

void record_packet_listing(const void* list, const void* element, std::size_t index, bool inserted) {
    if (Run* run = current_run()) run->record_listing(list, element, index, inserted);
}

// A packet of this run that has not been destroyed; a model error otherwise.
bool Run::check_packet(PrimPacket* pk, const char* operation) {
    // A null format marks a destroyed packet. The storage itself stays with the run until its end,
    // so the mark can still be read after the destruction.
    if (pk != nullptr && pk->run == this && pk->format != nullptr) [[likely]]
        return true;
    report_bad_packet(pk, operation);
    return false;
}

void Run::report_bad_packet(PrimPacket* pk, const char* operation) {
    if (pk == nullptr) {
        model_error({fmt::format("Model error: {} given a null packet (in {})", operation, process_label())});
        return;
    }
    model_error(
        {fmt::format("Model error: {} given a packet that was already destroyed or "
                     "belongs to no live packet of this run (in {})",
                     operation, process_label())});
}

void Run::set_field(PrimPacket* pk, const char* field, std::va_list* value) {
    if (!check_packet(pk, "prim_pk_nfd_set")) return;
    const int index = pk->format->field_index(field);
    if (index < 0) [[unlikely]] {
        report_unknown_field(pk, field, "prim_pk_nfd_set");
        return;
    }
    note_packet_change(pk);
    const FieldSpec& spec = pk->format->fields[static_cast<std::size_t>(index)];
    FieldSlot& slot = packet_fields(pk)[index];
    write_field(slot, spec.type, value);
    // The value is read back from the slot, so the record shows what was stored, in the field's
    // own type.
    if (packet_record_) [[unlikely]]
        packet_record_->field_written(
            record_place(), pk, spec.name,
            spec.type == ValueType::Int ? fmt::format("{}", slot.i) : fmt::format("{}", slot.d));
}

void Run::get_field(PrimPacket* pk, const char* field, void* value) {
    if (!check_packet(pk, "prim_pk_nfd_get")) return;
    const int index = pk->format->field_index(field);
    if (index < 0 || value == nullptr) [[unlikely]] {
        report_unknown_field(pk, field, "prim_pk_nfd_get");
        return;
    }
    read_field(packet_fields(pk)[index], pk->format->fields[static_cast<std::size_t>(index)].type, value);
}

void Run::report_unknown_field(PrimPacket* pk, const char* field, const char* operation) {
    model_error(
        {fmt::format("Model error: packet format '{}' has no field '{}' ({} in {}); nothing "
                     "is written",
                     pk->format->name, field ? field : "(null)", operation, process_label())});
}

void Run::set_total_size(PrimPacket* pk, double size) {
    if (!check_packet(pk, "prim_pk_total_size_dbl_set")) return;
    note_packet_change(pk);
    pk->total_size = size;
    if (packet_record_) [[unlikely]]
        packet_record_->size_written(record_place(), pk, size);
}

PrimPacket* Run::copy_packet(PrimPacket* pk) {
    if (!check_packet(pk, "prim_pk_copy")) return nullptr;
    PrimPacket* copy = new_packet(*pk->format, packet_fields(pk));
    // new_packet copies only the fields and sets the size to 0.0, so the size has to follow
    // separately.
    if (copy != nullptr) copy->total_size = pk->total_size;
    if (packet_record_ && copy) [[unlikely]]
        record_copied(copy, pk);
    return copy;
}

// The record's lines out of line, so that the paths without a record stay
// leaves that save no registers.
void Run::record_copied(const PrimPacket* copy, const PrimPacket* original) {
    packet_record_->copied(record_place(), copy, original);
}

void Run::record_destroyed(const PrimPacket* pk) { packet_record_->destroyed(record_place(), pk); }

// The order counts: the record needs the packet's number, and the pool is reached through the
// format, so the format is cleared last. From then on check_packet refuses the packet, which also
// stops a second destroy.
void Run::destroy_packet(PrimPacket* pk, const char* operation) {
    if (!check_packet(pk, operation)) return;
    if (packet_record_) [[unlikely]]
        record_destroyed(pk);
    note_packet_change(pk);
    pk->format->pool.give(pk);
    pk->format = nullptr;
    ++packets_destroyed_;
}

// Once the packet passes the check the sender gives it up: it ends in the receiver's queue or is
// destroyed, and must not be used by the sender again.
void Run::send_packet(PrimPacket* pk, int out_stream) {
    if (!check_packet(pk, "prim_pk_send")) return;
    if (current_ == nullptr) {
        model_error(
            {"Model error: prim_pk_send called outside a process invocation; the packet is "
             "destroyed"});
        destroy_packet(pk, "prim_pk_send");
        return;
    }
    Process& from = *current_;
    const auto out = static_cast<std::size_t>(out_stream);
    // The tests run from left to right, so outputs[out] is read only for a valid index: with 3
    // outputs, streams -1 and 3 are both caught before it.
    if (out_stream < 0 || out >= from.outputs.size() || !from.outputs[out].connected) {
        // The list belongs to the sending process, so another process using the same stream number
        // gets its own warning.
        if (std::find(from.dropped_outputs.begin(), from.dropped_outputs.end(), out_stream) ==
            from.dropped_outputs.end()) {
            from.dropped_outputs.push_back(out_stream);
            report(MessageKind::Kernel,
                   {fmt::format("Warning: process '{}' sent a packet on output stream {}, which is "
                                "not connected; the packet is destroyed (reported once per stream)",
                                from.name, out_stream)});
        }
        // An empty receiver marks the packet as dropped. This line must come before the destroy,
        // which removes the packet's number.
        if (packet_record_) [[unlikely]]
            packet_record_->sent(record_place(), pk, out_stream, "");
        destroy_packet(pk, "prim_pk_send");
        return;
    }
    const OutputStream& link = from.outputs[out];
    if (packet_record_) [[unlikely]]
        packet_record_->sent(record_place(), pk, out_stream, processes_[link.to_process].name);
    // The packet is queued before its interrupt is scheduled, so the receiver finds it when the
    // interrupt is served. Each packet brings one event at the current time, which means a stream
    // adds no delay.
    processes_[link.to_process].inputs[static_cast<std::size_t>(link.in_stream)].push_back(pk);
    events_.schedule(now_, EventPayload{link.to_process, PRIM_INTRPT_STRM, link.in_stream, link.in_stream});
}

PrimPacket* Run::get_packet(int in_stream) {
    if (current_ == nullptr || in_stream < 0 ||
        static_cast<std::size_t>(in_stream) >= current_->inputs.size()) {
        return nullptr;
    }
    auto& queue = current_->inputs[static_cast<std::size_t>(in_stream)];
    if (queue.empty()) return nullptr;
    // Packets leave in the order they were sent. The queue forgets the packet here, so the
    // receiver now has to destroy it or send it on.
    PrimPacket* pk = queue.front();
    queue.pop_front();
    if (packet_record_) [[unlikely]]
        packet_record_->arrived(record_place(), pk, in_stream);
    return pk;
}

std::uint64_t g_listed_packet_changes = 0;

std::uint32_t* packet_listings(const void* element) {
    const Run* run = current_run();
    // List elements can be of other types, so the address must be known as this run's packet
    // storage before it is treated as a packet. The result points into the packet itself, so the
    // caller can change the count in place.
    if (run == nullptr || element == nullptr || !run->owns_packet_storage(element)) return nullptr;
    return &static_cast<PrimPacket*>(const_cast<void*>(element))->listings;
}

}  // namespace cpchsim::detail
