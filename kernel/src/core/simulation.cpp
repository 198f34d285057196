// The host's Simulation, the program-end handler, what happens outside any
// run, and the core's side of the kernel's internal contract.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "run.hpp"

namespace cpchsim {

// Forwards the host's calls to the one Run held in State, and routes the kernel's free functions
// by context. Reports, random draws, data directories and program end go to current_run() while a
// run is being served, and otherwise to process-wide fallbacks kept in function-local statics.
// Packet destruction instead follows the run recorded in the packet itself.
struct Simulation::State {
    State(const Catalog& catalog, RunConfig config) : run(catalog, std::move(config)) {}
    detail::Run run;
};

Simulation::Simulation(const Catalog& catalog, RunConfig config)
    : state_(std::make_unique<State>(catalog, std::move(config))) {}

// Defined here because destroying the unique_ptr needs State to be a complete type.
Simulation::~Simulation() = default;

std::size_t Simulation::add_process(ProcessConfig process) {
    return state_->run.add_process(std::move(process));
}

void Simulation::connect(const Connection& connection) { state_->run.connect(connection); }

const RunResults& Simulation::run() { return state_->run.run(); }

// Only stores an atomic flag, so another thread may call it while run() is busy, as long as this
// object outlives the call.
void Simulation::request_stop() noexcept { state_->run.request_stop(); }

const RunResults& Simulation::results() const { return state_->run.results(); }

void* Simulation::state_variable(std::size_t process, const char* name) const {
    // Makes this run current for the look-up; on return the scope puts back whichever run was
    // current before, with its interrupt.
    detail::CurrentRunScope scope(&state_->run);
    return state_->run.state_variable(process, name);
}

namespace {

void default_end_program(const RunResults& results) {
    std::fprintf(stderr,
                 "cpchsim: the program was ended by a model (Vos_End_Program) at simulated time "
                 "%.9f after %llu events; exiting with status 2\n",
                 results.end_time, static_cast<unsigned long long>(results.events));
    // std::exit does not unwind the stack, so a Simulation held in a local variable is not
    // destroyed.
    std::exit(2);
}

EndProgramHandler& end_program_handler() {
    static EndProgramHandler handler = default_end_program;
    return handler;
}

testing::DetachedSink& detached_sink() {
    static testing::DetachedSink sink;
    return sink;
}

std::vector<std::filesystem::path>& detached_data_dirs() {
    static std::vector<std::filesystem::path> dirs;
    return dirs;
}

std::string_view operation_of(MessageKind kind) {
    switch (kind) {
    case MessageKind::Message: return "prim_sim_message";
    case MessageKind::Major: return "prim_prg_odb_print_major";
    case MessageKind::Minor: return "prim_prg_odb_print_minor";
    case MessageKind::Kernel: return "kernel";
    case MessageKind::ModelError: return "model error";
    case MessageKind::StackError: return "Vos_Error_Print";
    }
    return "kernel";
}

}  // namespace

// An empty handler restores the default, so the stored one can be called without a check.
void set_end_program_handler(EndProgramHandler handler) {
    end_program_handler() = handler ? std::move(handler) : EndProgramHandler(default_end_program);
}

namespace testing {
void set_detached_sink(DetachedSink sink) { detached_sink() = std::move(sink); }
void set_detached_data_dirs(std::vector<std::filesystem::path> dirs) {
    detached_data_dirs() = std::move(dirs);
}
}  // namespace testing

namespace detail {

void call_end_program_handler(const RunResults& results) { end_program_handler()(results); }

void report_detached(std::string_view operation, const std::vector<std::string>& lines) {
    if (detached_sink()) {
        detached_sink()(operation, lines);
        return;
    }
    // With operation "kernel" and lines "a" and "b", the text is "cpchsim (kernel, outside a
    // run):" followed by "a" and "b", each on its own line, indented by four spaces.
    std::string text = fmt::format("cpchsim ({}, outside a run):", operation);
    for (const auto& line : lines) text += "\n    " + line;
    std::cerr << text << '\n';
}

void report(MessageKind kind, std::vector<std::string> lines) {
    report(kind, std::move(lines), operation_of(kind));
}

// The operation matters only outside a run; a current run is given just the kind.
void report(MessageKind kind, std::vector<std::string> lines, std::string_view operation) {
    if (Run* run = current_run()) {
        run->report(kind, std::move(lines));
    } else {
        report_detached(operation, lines);
    }
}

void end_program() {
    if (Run* run = current_run()) {
        run->end_program();
    } else {
        // No run exists to describe, so the handler gets default-constructed results.
        call_end_program_handler(RunResults{});
    }
}

void destroy_packet(void* packet) {
    auto* pk = static_cast<PrimPacket*>(packet);
    // A null packet, or one without a run, is ignored.
    if (pk != nullptr && pk->run != nullptr) pk->run->destroy_packet(pk, "prg_mem_free");
}

// Outside a run the key is ignored, so draws for different keys share the fallback engine.
RandomEngine* current_random_engine(std::uint64_t key) {
    if (Run* run = current_run()) return &run->stream(key);
    return fallback_random_engine();
}

// The reference points into the run's configuration or the static list, so it must not outlive the
// run.
const std::vector<std::filesystem::path>& current_data_dirs() {
    if (Run* run = current_run()) return run->data_dirs();
    return detached_data_dirs();
}

}  // namespace detail
}  // namespace cpchsim
