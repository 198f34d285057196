// The C entry points of the simulation core: a thin skin over the current
// Run. Outside a run they answer as for "no process" and send anything a user
// should see to the detached sink.
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "run.hpp"

using cpchsim::MessageKind;
using cpchsim::detail::current_run;
using cpchsim::detail::packet_fields;
using cpchsim::detail::read_field;
using cpchsim::detail::remembered_literal_field;
using cpchsim::detail::Run;
using cpchsim::detail::write_field;

namespace {

// Null entries are skipped, because building a std::string from a null pointer is undefined. A
// call with ("a", nullptr) gives one line, and one with only nulls gives an empty list.
std::vector<std::string> present_lines(std::initializer_list<const char*> lines) {
    std::vector<std::string> out;
    for (const char* line : lines) {
        if (line != nullptr) out.emplace_back(line);
    }
    return out;
}

// Only sends the message and returns, so each caller still has to supply its own answer for "no
// run".
void outside_run(const char* operation) {
    cpchsim::detail::report_detached(
        operation, {std::string("Model error: ") + operation + " called outside a run; ignored"});
}

// The message is built here, out of line, so that prim_intrpt_schedule_self keeps a small fast
// path. The caller gets handle 0.
[[gnu::cold, gnu::noinline]] PrimEventHandle schedule_outside_run() {
    outside_run("prim_intrpt_schedule_self");
    return PrimEventHandle{0};
}

// A packet's own run serves it, also when that run is not current.
Run* run_of(PrimPacket* pk, const char* operation) {
    // Only a null packet, or one without a run, falls through to the current run; there
    // check_packet turns it into a model error. Null comes back only when neither run exists, and
    // by then the message has been sent.
    if (pk != nullptr && pk->run != nullptr) return pk->run;
    if (Run* run = current_run()) return run;
    outside_run(operation);
    return nullptr;
}

// The field operations' full paths: the first look-up of a name, and every
// fault, reported by the packet's run. Out of line, so the fast paths stay
// small.
[[gnu::cold, gnu::noinline]] void set_field_in_full(PrimPacket* pk, const char* field, std::va_list* value) {
    // Run::set_field is the one path that writes the packet record's "set" line; the shorter paths
    // store the value without it. They depend on a remembered name, and field_index remembers none
    // while remember_names is off, so each write then comes through here.
    if (Run* run = run_of(pk, "prim_pk_nfd_set")) run->set_field(pk, field, value);
}

// On a first look-up Run::get_field goes through field_index, which may remember the name so that
// later calls stop at a shorter path.
[[gnu::cold, gnu::noinline]] void get_field_in_full(PrimPacket* pk, const char* field, void* value) {
    if (Run* run = run_of(pk, "prim_pk_nfd_get")) run->get_field(pk, field, value);
}

// A name the fast paths did not take: remembered further on, or with its
// text checked, or else the full path.
const cpchsim::detail::PacketFormat::FieldLookup* remembered_field(const PrimPacket* pk, const char* field) {
    // destroy_packet sets the format to null, so a destroyed packet finds no field here and goes
    // on to the full path, which reports it.
    if (pk == nullptr || pk->format == nullptr) return nullptr;
    return pk->format->remembered(field);
}

[[gnu::noinline]] void set_field_by_text(PrimPacket* pk, const char* field, std::va_list* value) {
    if (const auto* known = remembered_field(pk, field)) {
        // Tells the lists that may hold this packet that its contents change, since they may be
        // keeping an order based on a field. Every path that writes a field has to do this.
        cpchsim::detail::note_packet_change(pk);
        write_field(packet_fields(pk)[known->index], known->type, value);
    } else {
        // The value list has not been read yet at this point, so the full path still finds the
        // argument in place.
        set_field_in_full(pk, field, value);
    }
}

[[gnu::noinline]] void get_field_by_text(PrimPacket* pk, const char* field, void* value) {
    // A null destination is kept away from read_field and sent to the full path, which reports it.
    if (const auto* known = remembered_field(pk, field); known != nullptr && value != nullptr) {
        read_field(packet_fields(pk)[known->index], known->type, value);
        return;
    }
    get_field_in_full(pk, field, value);
}

}  // namespace

extern "C" {

void* SimI_Mod_State_Ptr = nullptr;
int SimE_Debug = 0;
int SimI_Debug_Global_Trace = 0;
int SimI_Event_Mod_Trace = 0;
int SimI_Debug_Pro_Trace = 0;
int SimI_Fsm_Transit_Counter = 0;
int SimS_Anim_Active = 0;

PrimObjid prim_id_self(void) {
    const Run* run = current_run();
    return run ? run->id_self() : PRIM_NOT_A_PROCESS;
}

// This and the next two calls read the global interrupt record directly, without asking whether a
// run is current. Their answer is whatever was last stored there.
int prim_intrpt_type(void) { return cpchsim::detail::g_interrupt.type; }

int prim_intrpt_code(void) { return cpchsim::detail::g_interrupt.code; }

int prim_intrpt_strm(void) { return cpchsim::detail::g_interrupt.stream; }

PrimEventHandle prim_intrpt_schedule_self(double time, int code) {
    if (Run* run = current_run()) [[likely]]
        return run->schedule_self(time, code);
    return schedule_outside_run();
}

int prim_ev_valid(PrimEventHandle event) {
    const Run* run = current_run();
    // The && binds before the ?:, so this reads as (run and pending) ? 1 : 0, and without a run
    // each handle is invalid.
    return run && run->event_pending(event) ? 1 : 0;
}

void prim_ev_cancel(PrimEventHandle event) {
    // Without a run there is nothing to cancel, and unlike scheduling this passes without a
    // message.
    if (Run* run = current_run()) run->cancel_event(event);
}

double prim_sim_time(void) {
    const Run* run = current_run();
    return run ? run->now() : 0.0;
}

double prim_sim_duration(void) {
    const Run* run = current_run();
    return run ? run->duration() : 0.0;
}

// The result is null without a run, for a null or unknown format name, and when storage runs out.
// Only the last of these raises a message, so the caller has to test the result.
PrimPacket* prim_pk_create_fmt(const char* format) {
    Run* run = current_run();
    return run ? run->create_packet(format) : nullptr;
}

// The field operations take names from literals by their address alone, in
// a path that calls nothing (no stack frame to build); any other name goes to
// set_field_by_text or get_field_by_text.
void prim_pk_nfd_set(PrimPacket* pk, const char* field, ...) {
    // Each path has a value list of its own: the fast path's goes nowhere
    // else, so the compiler reads the value straight from where it came in.
    std::va_list value;
    // Matching by address alone holds because field_index puts a name in the literal table only if
    // it lies in permanent read-only memory, where the text behind an address cannot change.
    if (const auto* known = pk != nullptr ? remembered_literal_field(pk, field) : nullptr) [[likely]] {
        cpchsim::detail::note_packet_change(pk);
        va_start(value, field);
        // The argument is read according to the field's type, not the type the caller passed. A
        // double field therefore needs a double: 5.0 and not 5, since variable arguments are not
        // converted to match.
        write_field(packet_fields(pk)[known->index], known->type, &value);
        va_end(value);
        return;
    }
    std::va_list other;
    va_start(other, field);
    set_field_by_text(pk, field, &other);
    va_end(other);
}

void prim_pk_nfd_get(PrimPacket* pk, const char* field, void* value) {
    if (pk != nullptr && value != nullptr) [[likely]] {
        if (const auto* known = remembered_literal_field(pk, field)) [[likely]] {
            read_field(packet_fields(pk)[known->index], known->type, value);
            return;
        }
    }
    // If the look-up fails here too, get_field reports it and leaves the caller's variable as it
    // was, so callers should not rely on it being set.
    get_field_by_text(pk, field, value);
}

void prim_pk_total_size_dbl_set(PrimPacket* pk, double size) {
    if (Run* run = run_of(pk, "prim_pk_total_size_dbl_set")) run->set_total_size(pk, size);
}

PrimPacket* prim_pk_copy(PrimPacket* pk) {
    // The copy is made by the original's run, from that run's storage, even when another run is
    // current.
    Run* run = run_of(pk, "prim_pk_copy");
    return run ? run->copy_packet(pk) : nullptr;
}

void prim_pk_destroy(PrimPacket* pk) {
    // Null is accepted quietly, as free() does; without this test check_packet would raise a model
    // error for it.
    if (pk == nullptr) return;
    if (Run* run = run_of(pk, "prim_pk_destroy")) run->destroy_packet(pk, "prim_pk_destroy");
}

void prim_pk_send(PrimPacket* pk, int out_stream) {
    // Sending uses the current run and not the packet's own, because the sender is that run's
    // current process. A packet of another run is then refused by check_packet.
    if (Run* run = current_run()) {
        run->send_packet(pk, out_stream);
    } else {
        outside_run("prim_pk_send");
    }
}

PrimPacket* prim_pk_get(int in_stream) {
    Run* run = current_run();
    // Null can mean an empty stream, a stream number out of range, no current process or no run;
    // none of them is reported.
    return run ? run->get_packet(in_stream) : nullptr;
}

// Index and type are ignored: registering the same name with index 0 and then 1 makes the same
// request to the run twice.
PrimStatHandle prim_stat_reg(const char* name, int /*index*/, int /*type*/) {
    if (Run* run = current_run()) return run->register_statistic(name);
    outside_run("prim_stat_reg");
    return PrimStatHandle{0, 0};
}

void prim_stat_write(PrimStatHandle stat, double value) {
    if (Run* run = current_run()) {
        run->write_statistic(stat, value);
    } else {
        outside_run("prim_stat_write");
    }
}

void prim_stat_scalar_write(const char* name, double value) {
    if (Run* run = current_run()) {
        run->write_scalar(name, value);
    } else {
        outside_run("prim_stat_scalar_write");
    }
}

int prim_ima_obj_attr_get(PrimObjid object, const char* attribute, void* value) {
    if (Run* run = current_run()) return run->attribute(object, attribute, value);
    outside_run("prim_ima_obj_attr_get");
    // The caller's value is left untouched here, so the -1 has to be checked before it is used.
    return -1;
}

void prim_sim_message(const char* line1, const char* line2) {
    cpchsim::detail::report(MessageKind::Message, present_lines({line1, line2}), "prim_sim_message");
}

void prim_sim_end(const char* line1, const char* line2, const char* line3, const char* line4) {
    // Built before the run is looked up because both branches need it: the run takes it over by
    // move, while outside a run it is only shown.
    std::vector<std::string> lines = present_lines({line1, line2, line3, line4});
    if (Run* run = current_run()) {
        run->end_by_model(std::move(lines));
    } else {
        cpchsim::detail::report_detached("prim_sim_end", lines);
    }
}

void sim_trace_section(const char* text) {
    if (Run* run = current_run(); run && text) run->trace_section(text);
}

// The arguments must end with a null pointer, since lines_until_null has no count to stop at.
void sim_trace_print(const char* line, ...) {
    Run* run = current_run();
    if (run == nullptr) return;
    std::va_list lines;
    va_start(lines, line);
    const std::vector<std::string> all = cpchsim::detail::lines_until_null(line, lines);
    // The lines are already copied into strings, so the argument list can be closed before the run
    // uses them.
    va_end(lines);
    run->trace_lines(all);
}

int sim_ev_trace_inhibited(void) {
    const Run* run = current_run();
    // Without a run the answer is 0, "not inhibited"; a model that then goes on to trace does no
    // harm, as the trace calls above return at once without a run.
    return run && run->trace_inhibited() ? 1 : 0;
}

void sim_obj_aapb_pr_state_update(const char* state, int forced, int entering) {
    if (Run* run = current_run()) run->animation_record(state, forced, entering);
}

void sim_pro_err_transit(const char* state, int count) {
    if (Run* run = current_run()) {
        run->transit_error(state, count);
    } else {
        // A null state is shown as "?", since it cannot be joined to a string. For state "idle"
        // and count 0 the text reads "transition error in state (idle): 0 transition conditions
        // hold, not exactly one".
        cpchsim::detail::report_detached(
            "sim_pro_err_transit",
            {"Model error: transition error in state (" + std::string(state ? state : "?") +
             "): " + std::to_string(count) + " transition conditions hold, not exactly one"});
    }
}

void sim_pro_err_livelock(void) {
    if (Run* run = current_run()) {
        run->livelock();
    } else {
        cpchsim::detail::report_detached("sim_pro_err_livelock", {"Model error: livelock (outside a run)"});
    }
}

}  // extern "C"
