/*
 * Turns what happens to packets into tab-separated lines on a stream it does not own, with small
 * numbers in place of addresses. The constructor writes the header; each public method then looks
 * up or assigns the numbers it needs and passes its columns to one shared line writer. The map
 * from packet address to number ties the calls together: creating and copying add an entry,
 * destroying removes it. Calls must therefore follow the order of the events themselves, and a
 * packet's destruction must be recorded before its storage is used again.
 */
#include "packet_record.hpp"

#include <fmt/format.h>

#include "run.hpp"

namespace cpchsim::detail {

// The backslash is escaped as well so that the text can be turned back without doubt: a tab and a
// name that really holds a backslash followed by a t stay different.
std::string record_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

PacketRecord::PacketRecord(std::ostream& out) : out_(out) { out_ << packet_record_header << '\n'; }

std::uint64_t PacketRecord::number_of(const PrimPacket* pk) const {
    const auto found = packets_.find(pk);
    // 0 stands for a packet the record has no number for; real numbers start at 1.
    return found == packets_.end() ? 0 : found->second;
}

std::uint64_t PacketRecord::list_number(const void* list) {
    // The size is taken before the insertion, so the first list gets 1 and the second 2; a known
    // list keeps its number. Entries are not removed, so no number is given twice.
    const auto [found, added] = lists_.try_emplace(list, lists_.size() + 1);
    return found->second;
}

void PacketRecord::line(const RecordPlace& at, std::uint64_t packet, std::string_view action,
                        std::string_view subject, std::string_view value) {
    // Only the process name is escaped here. Callers must pass other free text through record_text
    // first, or a tab in it would add a column.
    out_ << fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", at.event, format_time(at.time),
                        record_text(at.process), packet, action, subject, value);
}

void PacketRecord::created(const RecordPlace& at, const PrimPacket* pk, std::string_view format) {
    packets_[pk] = ++last_packet_;
    line(at, last_packet_, "create", record_text(format), "");
}

void PacketRecord::copied(const RecordPlace& at, const PrimPacket* copy, const PrimPacket* original) {
    const std::uint64_t of = number_of(original);
    packets_[copy] = ++last_packet_;
    // The packet column holds the copy and the subject its original: copying packet 3 when 7
    // packets have been made gives packet 8, subject 3.
    line(at, last_packet_, "copy", fmt::format("{}", of), "");
}

void PacketRecord::field_written(const RecordPlace& at, const PrimPacket* pk, std::string_view field,
                                 std::string_view value) {
    line(at, number_of(pk), "set", record_text(field), value);
}

void PacketRecord::size_written(const RecordPlace& at, const PrimPacket* pk, double size) {
    line(at, number_of(pk), "size", "", fmt::format("{}", size));
}

void PacketRecord::sent(const RecordPlace& at, const PrimPacket* pk, int out_stream,
                        std::string_view to_process) {
    line(at, number_of(pk), "send", fmt::format("{}", out_stream), record_text(to_process));
}

void PacketRecord::arrived(const RecordPlace& at, const PrimPacket* pk, int in_stream) {
    line(at, number_of(pk), "arrive", fmt::format("{}", in_stream), "");
}

void PacketRecord::listed(const RecordPlace& at, const void* list, const PrimPacket* pk, std::size_t index,
                          bool inserted) {
    const std::uint64_t number = list_number(list);
    line(at, number_of(pk), inserted ? "insert" : "remove", fmt::format("{}", number),
         fmt::format("{}", index));
}

void PacketRecord::destroyed(const RecordPlace& at, const PrimPacket* pk) {
    // Written before the entry is erased; afterwards number_of would give 0.
    line(at, number_of(pk), "destroy", "", "");
    packets_.erase(pk);
}

}  // namespace cpchsim::detail
