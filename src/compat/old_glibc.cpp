// What the static C++ runtime asks of glibc 2.32 and 2.35, given here for
// the manylinux module, which is built against an older glibc's headers and
// libraries (ZEDOZUZEV_GLIBC_SYSROOT) and must load where those two are
// missing. Linked into the module only; the version script keeps both
// definitions local to it, so the C library's own, where it has them, are
// neither replaced nor seen.
//
// GCC 12's static runtime was built on a newer glibc than the one we link
// against: libstdc++.a reads __libc_single_threaded (glibc 2.32) and the
// unwinder in libgcc_eh.a calls _dl_find_object (glibc 2.35) with no
// fallback. Nothing else the module needs is newer than the sysroot's glibc,
// which tests/install/test_wheel.py checks from the symbol versions.
#include <cstddef>
#include <cstdint>

#include <elf.h>
#include <link.h>

namespace {

// glibc's struct dl_find_object on x86-64 and aarch64 (<dlfcn.h> of glibc
// 2.35; neither architecture has dlfo_eh_dbase or dlfo_eh_count).
struct FoundObject {
    unsigned long long flags;
    void* map_start;
    void* map_end;
    struct link_map* link_map;
    void* eh_frame;
    unsigned long long reserved[7];
};
#if !defined(__x86_64__) && !defined(__aarch64__)
#error "struct dl_find_object is laid out here for x86-64 and aarch64"
#endif

struct Search {
    std::uintptr_t pc;
    FoundObject* result;
};

// dl_iterate_phdr callback: fills the result for the object whose loaded
// segments hold the address, and stops the walk (1); 0 goes on to the next.
int find_containing_object(struct dl_phdr_info* info, std::size_t, void* data) {
    auto* search = static_cast<Search*>(data);
    std::uintptr_t start = UINTPTR_MAX;
    std::uintptr_t end = 0;
    bool holds_pc = false;
    const ElfW(Phdr)* eh_frame_header = nullptr;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type == PT_GNU_EH_FRAME) {
            eh_frame_header = &segment;
        }
        if (segment.p_type != PT_LOAD) {
            continue;
        }
        const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
        const std::uintptr_t finish = begin + segment.p_memsz;
        start = begin < start ? begin : start;
        end = finish > end ? finish : end;
        holds_pc = holds_pc || (search->pc >= begin && search->pc < finish);
    }
    if (!holds_pc) {
        return 0;
    }
    *search->result = FoundObject{};
    search->result->map_start = reinterpret_cast<void*>(start);
    search->result->map_end = reinterpret_cast<void*>(end);
    if (eh_frame_header != nullptr) {
        search->result->eh_frame = reinterpret_cast<void*>(info->dlpi_addr + eh_frame_header->p_vaddr);
    }
    return 1;
}

}  // namespace

extern "C" {

// 0: libstdc++ then takes the process to be multi-threaded, always, and keeps
// every reference count atomic, which is what a free-threaded interpreter is.
char __libc_single_threaded = 0;

// The lookup the unwinder makes for each frame of a thrown exception: the
// loaded object holding `pc` and its PT_GNU_EH_FRAME (exception table
// index), found by walking the loaded objects under the loader's lock, as
// the unwinder did itself before GCC 12. Returns 0 with `result` filled
// (dlfo_link_map left null: the unwinder does not read it), or -1 with
// `result` untouched when no object holds the address. Safe to call
// concurrently: dl_iterate_phdr serialises the walks.
int _dl_find_object(void* pc, FoundObject* result) {
    Search search{reinterpret_cast<std::uintptr_t>(pc), result};
    return dl_iterate_phdr(&find_containing_object, &search) == 1 ? 0 : -1;
}

}  // extern "C"
