// Packets in the kernel: a packet's storage (a header, then one slot per
// field of its format), the packet formats with their look-up caches and
// pools, and the inline field helpers the C entry points share. The run that
// owns packets (run.hpp) makes, copies and destroys them (packets.cpp).
#pragma once

#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cpchsim/host.hpp"
#include "cpchsim_kernel.h"
#include "internal.hpp"

namespace cpchsim::detail {

class Run;

union FieldSlot {
    std::int32_t i;
    double d;
};

// The name of an empty look-up slot: an address no caller's name has, so
// that a null name finds no slot.
inline constexpr char no_field_name[1] = {};

struct PacketFormat {
    std::string name;
    std::vector<FieldSpec> fields;

    // Models name fields with the same literals over and over, so the field
    // found for each name pointer is kept. Names in memory that never changes
    // (literals) are kept apart and trusted by their address alone; any other
    // name is checked against the text on every use, since a caller's buffer
    // may hold another name later.
    struct FieldLookup {
        const char* name = no_field_name;  // an empty slot
        std::uint32_t index = 0;
        ValueType type = ValueType::Int;
    };

    // Index of the field, or -1; remembers what it finds.
    int field_index(const char* field) const;

    // The look-up remembered for a literal name in the slot its address
    // hashes to; null for any other name (remembered() then decides). It
    // calls nothing, so a caller's fast path needs no stack frame, and no
    // slot is named by null (see no_field_name).
    const FieldLookup* remembered_literal(const char* field) const {
        const FieldLookup& known = literal_lookups[lookup_slot(field)];
        return known.name == field ? &known : nullptr;
    }
    // The look-up remembered for a name, wherever it is kept: a literal's in
    // its own slot or further on, another name's if the text still names that
    // field. Null for a name not found before.
    const FieldLookup* remembered(const char* field) const;

    static constexpr unsigned lookup_bits = 6;
    // Multiplicative hashing: literals lie a few bytes apart, so every low
    // bit of the pointer has to count.
    std::size_t lookup_slot(const char* field) const {
        return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(field) * lookup_multiplier) >>
                                        (64 - lookup_bits));
    }
    // Literals are few and keep their slots. One whose slot is taken makes
    // the table pick another multiplier under which every literal has a slot
    // of its own, so that each is found at the first probe; only when none
    // of the multipliers tried separates them does it go to the next free
    // slot. Other names replace whatever their slot holds.
    void remember_literal(const FieldLookup& found) const;
    mutable std::uint64_t lookup_multiplier = 0x9E3779B97F4A7C15ull;
    mutable std::array<FieldLookup, std::size_t{1} << lookup_bits> literal_lookups{};
    mutable std::array<FieldLookup, std::size_t{1} << lookup_bits> text_lookups{};

    // Storage of destroyed packets of this format, for the next ones; the
    // last destroyed is reused first. Grown out of line, so that giving a
    // packet back is a few instructions that need no stack frame.
    struct Pool {
        std::vector<PrimPacket*> slots;
        std::size_t count = 0;

        bool empty() const { return count == 0; }
        PrimPacket* take() { return slots[--count]; }
        void give(PrimPacket* pk) {
            if (count == slots.size()) [[unlikely]]
                grow();
            slots[count++] = pk;
        }
        [[gnu::noinline]] void grow() { slots.resize(2 * slots.size() + 16); }
    };
    mutable Pool pool{};

    // False while the run keeps a packet record: no look-up is remembered,
    // so every field write takes the full path, which records it, and the
    // fast path costs nothing more when there is no record.
    bool remember_names = true;
};

}  // namespace cpchsim::detail

// A kernel packet: this header, then one FieldSlot per field of its format.
struct PrimPacket {
    const cpchsim::detail::PacketFormat* format;  // null while pooled
    cpchsim::detail::Run* run;
    std::uint32_t field_count;
    std::uint32_t listings;  // places in lists that hold this storage (see packet_listings())
    double total_size;
};

namespace cpchsim::detail {

inline FieldSlot* packet_fields(PrimPacket* pk) { return reinterpret_cast<FieldSlot*>(pk + 1); }

// Called before any change to a packet: lists holding it forget their order.
inline void note_packet_change(const PrimPacket* pk) {
    if (pk->listings != 0) ++g_listed_packet_changes;
}

// A field's value in or out, as an int32 or a double by the field's type.
inline void write_field(FieldSlot& slot, ValueType type, std::va_list* value) {
    if (type == ValueType::Int) {
        slot.i = va_arg(*value, int);
    } else {
        slot.d = va_arg(*value, double);
    }
}

inline void read_field(const FieldSlot& slot, ValueType type, void* value) {
    if (type == ValueType::Int) {
        std::memcpy(value, &slot.i, sizeof slot.i);
    } else {
        std::memcpy(value, &slot.d, sizeof slot.d);
    }
}

// The fast path of the field operations: a live packet (its format is null
// while its storage is pooled; the caller has checked it is not null) and a
// field name from memory that never changes, looked up before. Null for
// anything else; the caller then takes the path that checks the text, looks
// the name up or reports the fault.
inline const PacketFormat::FieldLookup* remembered_literal_field(const PrimPacket* pk, const char* field) {
    const PacketFormat* format = pk->format;
    return format != nullptr ? format->remembered_literal(field) : nullptr;
}

}  // namespace cpchsim::detail
