// Whether some bytes lie in memory that can never change: a read-only
// segment of an object loaded into the program that can no longer be
// unloaded. Text there (string literals of the program and its modules)
// keeps its content for the program's life, so a look-up by its address
// needs no second look at the text.
#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal.hpp"

namespace cpchsim::detail {

namespace {

struct Segment {
    std::uintptr_t begin;
    std::uintptr_t end;
};

struct LoadedObject {
    std::string name;  // empty for the program itself
    std::vector<Segment> read_only;
};

struct KnownObjects {
    unsigned long long loads = ~0ull;  // the loader's count when last gathered
    std::vector<Segment> permanent;    // read-only segments of pinned objects
};

int count_loads(dl_phdr_info* info, std::size_t, void* data) {
    *static_cast<unsigned long long*>(data) = info->dlpi_adds;
    return 1;  // the first object tells
}

int gather(dl_phdr_info* info, std::size_t, void* data) {
    auto& objects = *static_cast<std::vector<LoadedObject>*>(data);
    LoadedObject object{info->dlpi_name ? info->dlpi_name : "", {}};
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD || (header.p_flags & PF_W) != 0) continue;
        const std::uintptr_t begin = info->dlpi_addr + header.p_vaddr;
        object.read_only.push_back({begin, begin + header.p_memsz});
    }
    objects.push_back(std::move(object));
    return 0;
}

// Marks an object as never to be unloaded; false when it cannot be (the
// virtual system-call object, one being unloaded).
bool pin(const std::string& name) {
    if (name.empty()) return true;  // the program
    void* handle = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    if (handle == nullptr) return false;
    dlclose(handle);  // the object stays: it is marked not to be deleted
    return true;
}

unsigned long long loader_loads() {
    unsigned long long loads = 0;
    dl_iterate_phdr(count_loads, &loads);
    return loads;
}

// Never destroyed: look-ups may come while the program exits.
KnownObjects& known_objects() {
    static auto& known = *new KnownObjects;
    return known;
}

void regather(KnownObjects& known) {
    std::vector<LoadedObject> objects;
    dl_iterate_phdr(gather, &objects);
    known.permanent.clear();
    for (const LoadedObject& object : objects) {
        if (!pin(object.name)) continue;
        known.permanent.insert(known.permanent.end(), object.read_only.begin(), object.read_only.end());
    }
}

bool within(const std::vector<Segment>& segments, std::uintptr_t begin, std::uintptr_t end) {
    for (const Segment& s : segments) {
        if (begin >= s.begin && end <= s.end) return true;
    }
    return false;
}

}  // namespace

bool in_permanent_read_only_memory(const void* p, std::size_t bytes) {
    if (p == nullptr) return false;
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t end = begin + bytes;
    KnownObjects& known = known_objects();
    if (within(known.permanent, begin, end)) return true;
    // Not found: gather again only if objects were loaded since.
    const unsigned long long loads = loader_loads();
    if (loads == known.loads) return false;
    known.loads = loads;
    regather(known);
    return within(known.permanent, begin, end);
}

}  // namespace cpchsim::detail
