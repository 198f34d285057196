// The packet record of a run: one line for each thing that happens to a
// packet (created, copied, a field or its size written, sent, taken from a
// stream, put into or taken out of a list, destroyed), with the event and the
// simulated time. Written only when the host asks for it (RunConfig::packets);
// the line format is documented there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>

struct PrimPacket;

namespace cpchsim::detail {

// Where something happens: the event being served, its time and the process
// (empty outside a process).
struct RecordPlace {
    std::uint64_t event = 0;
    double time = 0.0;
    std::string_view process;
};

class PacketRecord {
public:
    explicit PacketRecord(std::ostream& out);

    void created(const RecordPlace& at, const PrimPacket* pk, std::string_view format);
    void copied(const RecordPlace& at, const PrimPacket* copy, const PrimPacket* original);
    void field_written(const RecordPlace& at, const PrimPacket* pk, std::string_view field,
                       std::string_view value);
    void size_written(const RecordPlace& at, const PrimPacket* pk, double size);
    void sent(const RecordPlace& at, const PrimPacket* pk, int out_stream, std::string_view to_process);
    void arrived(const RecordPlace& at, const PrimPacket* pk, int in_stream);
    void listed(const RecordPlace& at, const void* list, const PrimPacket* pk, std::size_t index,
                bool inserted);
    void destroyed(const RecordPlace& at, const PrimPacket* pk);

private:
    // Packets are numbered 1, 2, ... as they are made; storage is reused, so
    // a number is kept from creation to destruction only. Lists are numbered
    // as they first hold a packet.
    std::uint64_t number_of(const PrimPacket* pk) const;
    std::uint64_t list_number(const void* list);
    void line(const RecordPlace& at, std::uint64_t packet, std::string_view action, std::string_view subject,
              std::string_view value);

    std::ostream& out_;
    std::unordered_map<const PrimPacket*, std::uint64_t> packets_;
    std::unordered_map<const void*, std::uint64_t> lists_;
    std::uint64_t last_packet_ = 0;
};

// A name as the record writes it: a backslash, tab, line feed and carriage
// return become \\, \t, \n and \r, so that every line has its seven columns.
std::string record_text(std::string_view text);

}  // namespace cpchsim::detail
