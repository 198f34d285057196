// Model modules: each shared library is opened once per program and kept open
// for the program's life (modules keep statics across runs), and a model's
// five entry points are found in it by name.
#include <dlfcn.h>
#include <fmt/format.h>

#include <map>
#include <string>

#include "run.hpp"

namespace cpchsim::detail {

namespace {

void* open_module(const ModelSpec& model) {
    // The key is the path as spelled, so two spellings of one file make two entries.
    static std::map<std::string, void*> opened;
    const std::string path = model.module.string();
    if (auto it = opened.find(path); it != opened.end()) return it->second;
    // RTLD_NOW resolves the module's functions at once, so a missing one fails here as a
    // SetupError and not in the middle of a run. RTLD_LOCAL keeps a module's symbols from being
    // used to resolve those of modules loaded later.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        throw SetupError(fmt::format("model '{}': cannot load its module {}: {}", model.name, path,
                                     why ? why : "unknown reason"));
    }
    // Only a successful load is stored, so a failed one is tried again on the next request.
    opened.emplace(path, handle);
    return handle;
}

// For a model named "queue" the suffix "_init" looks up "queue_init", and an empty suffix "queue"
// itself. Proc only sets the type of the cast: nothing checks the function's real signature.
template <class Proc>
Proc find_entry(void* module, const ModelSpec& model, std::string_view suffix) {
    const std::string name = model.name + std::string(suffix);
    void* symbol = dlsym(module, name.c_str());
    if (symbol == nullptr) {
        throw SetupError(fmt::format("model '{}': its module {} has no entry point '{}'", model.name,
                                     model.module.string(), name));
    }
    return reinterpret_cast<Proc>(symbol);
}

}  // namespace

ModelEntryPoints load_entry_points(const ModelSpec& model) {
    if (model.entry_points) {
        const ModelEntryPoints& given = *model.entry_points;
        // Entry points given directly win over a module. Only these two are required then, so the
        // other three may be null in the result, whereas loading from a module demands all five.
        if (given.model == nullptr || given.init == nullptr) {
            throw SetupError(
                fmt::format("model '{}': its model and init entry points are required", model.name));
        }
        return given;
    }
    if (model.module.empty()) {
        throw SetupError(
            fmt::format("model '{}' names no module (in {})", model.name, model.description_file.string()));
    }
    void* module = open_module(model);
    return ModelEntryPoints{
        find_entry<PrimModelProc>(module, model, ""),
        find_entry<PrimModelInitProc>(module, model, "_init"),
        find_entry<PrimModelDiagProc>(module, model, "_diag"),
        find_entry<PrimModelTerminateProc>(module, model, "_terminate"),
        find_entry<PrimModelSvarProc>(module, model, "_svar"),
    };
}

}  // namespace cpchsim::detail
