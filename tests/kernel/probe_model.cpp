/*
 * Supplies a process model that records what the kernel does to it and then hands control to code
 * the test chose. Initialisation places a Block in categorised memory, each invocation logs itself
 * and runs the hook kept for its object id, and termination logs and releases the block. The log
 * and the hooks sit in one program-wide recorder, so entries stay there from run to run until it
 * is reset.
 */
#include "probe_model.hpp"

#include <cstring>
#include <new>

namespace probe {

namespace {

VosCatmemHandle g_category = nullptr;

void probe_model() {
    auto& block = *static_cast<Block*>(SimI_Mod_State_Ptr);
    ++block.invocations;
    block.state = 1;
    const PrimObjid id = prim_id_self();
    recorder().log.push_back(Invocation{"invoke", id, prim_intrpt_type(), prim_intrpt_code(),
                                        prim_intrpt_strm(), prim_sim_time()});
    // Runs after the log entry is pushed, so a hook finds its own invocation last in the log. An
    // id without a hook is just logged.
    if (auto hook = recorder().hooks.find(id); hook != recorder().hooks.end()) hook->second(block);
}

int probe_init(void** block) {
    // The handle is kept for the whole program, so registration happens at the first block and
    // later ones reuse it. Failure here or in the allocation returns 0, success -1.
    if (g_category == nullptr &&
        Vos_Catmem_Register("proc state vars (probe)", sizeof(Block), Vos_Vnop, &g_category) == -1) {
        return 0;
    }
    void* storage = Vos_Catmem_Alloc(g_category, 1);
    *block = storage;
    if (storage == nullptr) return 0;
    // The memory comes without a constructed object; this gives the fields their defaults, such as
    // null packet pointers.
    new (storage) Block{};
    return -1;
}

void probe_diag() {}

void probe_terminate() {
    recorder().log.push_back(Invocation{"terminate", prim_id_self(), 0, 0, -1, prim_sim_time()});
    Vos_Catmem_Dealloc(SimI_Mod_State_Ptr);
}

void probe_svar(void* gen, const char* name, void** address) {
    auto* block = static_cast<Block*>(gen);
    *address = nullptr;
    if (name == nullptr) return;
    if (std::strcmp(name, "invocations") == 0) *address = &block->invocations;
    if (std::strcmp(name, "scratch") == 0) *address = &block->scratch;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Invocation& i) {
    return out << i.what << "(id " << i.id << ", type " << i.type << ", code " << i.code << ", stream "
               << i.stream << ", t " << i.time << ")";
}

Recorder& recorder() {
    static Recorder r;
    return r;
}

cpchsim::Catalog catalog() {
    cpchsim::Catalog c;
    cpchsim::ModelSpec model;
    model.name = "probe";
    model.entry_points =
        cpchsim::ModelEntryPoints{probe_model, probe_init, probe_diag, probe_terminate, probe_svar};
    model.attributes = {
        {"count", cpchsim::ValueType::Int, std::int32_t{3}, 0.0, 10.0, "how many", {}},
        {"rate", cpchsim::ValueType::Double, 0.5, std::nullopt, std::nullopt, "how often", {}},
    };
    c.models.push_back(model);
    c.formats.push_back(cpchsim::PacketFormatSpec{
        "probe_packet", {}, {{"id", cpchsim::ValueType::Int}, {"time", cpchsim::ValueType::Double}}});
    return c;
}

std::vector<Invocation> of_type(int type) {
    std::vector<Invocation> out;
    for (const auto& i : recorder().log) {
        // Terminate entries carry type 0 as a filler, so the type alone could pick them up.
        if (i.what == "invoke" && i.type == type) out.push_back(i);
    }
    return out;
}

}  // namespace probe
