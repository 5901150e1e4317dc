#include "platform/vdso_getrandom.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstdint>
#include <new>
#include <span>

#include <elf.h>
#include <link.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

namespace veilmark {
namespace {

// ---- Finding the function in the vDSO's dynamic symbol table --------------

constexpr unsigned char NATIVE_CLASS = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
// A version index without its "hidden" bit.
constexpr ElfW(Versym) VERSION_INDEX = 0x7FFF;
// Header words of a GNU hash table: buckets, first hashed symbol, bloom words, bloom shift.
constexpr std::size_t GNU_HEADER_WORDS = 4;
// SysV hash: buckets and chain length come first.
constexpr std::size_t SYSV_HEADER_WORDS = 2;

// An ELF image's bytes. Every read of the lookup goes through here: a table
// or an entry that does not lie wholly inside the image, or that is not
// aligned for its type, is refused, so a malformed image can only make a
// lookup fail.
class ElfImage {
public:
    explicit ElfImage(std::span<const std::byte> bytes) noexcept : bytes_(bytes) {}

    [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }

    // `count` objects of type T from `offset`, or null.
    template <typename T>
    [[nodiscard]] const T* table(std::size_t offset, std::size_t count = 1) const noexcept {
        if (offset > bytes_.size() || count > (bytes_.size() - offset) / sizeof(T)) {
            return nullptr;
        }
        const std::byte* start = bytes_.data() + offset;
        if (reinterpret_cast<std::uintptr_t>(start) % alignof(T) != 0) {
            return nullptr;
        }
        return reinterpret_cast<const T*>(start);
    }

    // Entry `index` of the table of T at `offset`, or null.
    template <typename T>
    [[nodiscard]] const T* entry(std::size_t offset, std::size_t index) const noexcept {
        if (offset > bytes_.size() || index >= (bytes_.size() - offset) / sizeof(T)) {
            return nullptr;
        }
        return table<T>(offset + index * sizeof(T));
    }

    // True when the NUL-terminated string at `offset` of the string table
    // [strings, strings + string_bytes) is `expected`.
    [[nodiscard]] bool string_is(std::size_t strings, std::size_t string_bytes, std::size_t offset,
                                 std::string_view expected) const noexcept {
        if (offset >= string_bytes || expected.size() >= string_bytes - offset) {
            return false;
        }
        const auto* text = table<char>(strings + offset, expected.size() + 1);
        return text != nullptr && std::string_view(text, expected.size()) == expected &&
               text[expected.size()] == '\0';
    }

    // From here on, link-time addresses are read through the first loadable
    // segment: the image is mapped as one piece from it.
    void set_load_segment(ElfW(Addr) address, std::size_t offset) noexcept {
        load_address_ = address;
        load_offset_ = offset;
    }

    // The offset in the image of link-time address `address`, or NOT_IN_IMAGE.
    [[nodiscard]] std::size_t offset_of(ElfW(Addr) address) const noexcept {
        if (address < load_address_ || load_offset_ > bytes_.size() ||
            address - load_address_ >= bytes_.size() - load_offset_) {
            return NOT_IN_IMAGE;
        }
        return load_offset_ + static_cast<std::size_t>(address - load_address_);
    }

    [[nodiscard]] const void* address_at(std::size_t offset) const noexcept { return bytes_.data() + offset; }

    static constexpr std::size_t NOT_IN_IMAGE = SIZE_MAX;

private:
    std::span<const std::byte> bytes_;
    ElfW(Addr) load_address_ = 0;
    std::size_t load_offset_ = 0;
};

constexpr std::size_t ABSENT = ElfImage::NOT_IN_IMAGE;

// The dynamic section's tables, as offsets in the image (ABSENT when the
// image has none or names one outside itself).
struct DynamicTables {
    explicit DynamicTables(std::span<const std::byte> bytes) noexcept : image(bytes) {}

    ElfImage image;
    std::size_t symbols = ABSENT;
    std::size_t strings = ABSENT;
    std::size_t string_bytes = 0;  // DT_STRSZ, or up to the image's end without one
    std::size_t sysv_hash = ABSENT;
    std::size_t gnu_hash = ABSENT;
    std::size_t versions = ABSENT;
    std::size_t definitions = ABSENT;
};

// The ELF header when `image` starts with one of this process's class whose
// program headers are of this process's size.
[[nodiscard]] const ElfW(Ehdr) * native_header(const ElfImage& image) noexcept {
    const auto* header = image.table<ElfW(Ehdr)>(0);
    if (header == nullptr || header->e_ident[EI_MAG0] != ELFMAG0 || header->e_ident[EI_MAG1] != ELFMAG1 ||
        header->e_ident[EI_MAG2] != ELFMAG2 || header->e_ident[EI_MAG3] != ELFMAG3 ||
        header->e_ident[EI_CLASS] != NATIVE_CLASS || header->e_phentsize != sizeof(ElfW(Phdr))) {
        return nullptr;
    }
    return header;
}

// False when the image is not an ELF image of this process's class or
// carries no dynamic symbol and string tables inside itself.
[[nodiscard]] bool read_tables(DynamicTables& out) noexcept {
    const ElfImage& image = out.image;
    const ElfW(Ehdr)* header = native_header(image);
    if (header == nullptr) {
        return false;
    }
    const auto* segments = image.table<ElfW(Phdr)>(header->e_phoff, header->e_phnum);
    if (segments == nullptr) {
        return false;
    }
    const ElfW(Phdr)* dynamic_segment = nullptr;
    bool loaded = false;
    for (std::size_t i = 0; i < header->e_phnum; ++i) {
        const ElfW(Phdr)& segment = segments[i];
        if (segment.p_type == PT_LOAD && !loaded) {
            out.image.set_load_segment(segment.p_vaddr, segment.p_offset);
            loaded = true;
        } else if (segment.p_type == PT_DYNAMIC) {
            dynamic_segment = &segment;
        }
    }
    if (!loaded || dynamic_segment == nullptr) {
        return false;
    }
    const std::size_t entries = dynamic_segment->p_filesz / sizeof(ElfW(Dyn));
    const auto* dynamic = image.table<ElfW(Dyn)>(dynamic_segment->p_offset, entries);
    if (dynamic == nullptr) {
        return false;
    }
    bool string_bytes_given = false;
    for (std::size_t i = 0; i < entries && dynamic[i].d_tag != DT_NULL; ++i) {
        const ElfW(Dyn)& entry = dynamic[i];
        const std::size_t offset = image.offset_of(entry.d_un.d_ptr);
        switch (entry.d_tag) {
            case DT_SYMTAB:
                out.symbols = offset;
                break;
            case DT_STRTAB:
                out.strings = offset;
                break;
            case DT_STRSZ:
                out.string_bytes = entry.d_un.d_val;
                string_bytes_given = true;
                break;
            case DT_HASH:
                out.sysv_hash = offset;
                break;
            case DT_GNU_HASH:
                out.gnu_hash = offset;
                break;
            case DT_VERSYM:
                out.versions = offset;
                break;
            case DT_VERDEF:
                out.definitions = offset;
                break;
            default:
                break;
        }
    }
    if (out.symbols == ABSENT || out.strings == ABSENT) {
        return false;
    }
    const std::size_t rest = image.size() - out.strings;
    if (!string_bytes_given) {
        out.string_bytes = rest;
    }
    return out.string_bytes <= rest;
}

// True when the version definition that `index` names is `version`. An image
// without version tables accepts any version; a malformed one none.
[[nodiscard]] bool has_version(const DynamicTables& tables, std::size_t index,
                               std::string_view version) noexcept {
    if (tables.versions == ABSENT || tables.definitions == ABSENT) {
        return true;
    }
    const ElfImage& image = tables.image;
    const auto* versym = image.entry<ElfW(Versym)>(tables.versions, index);
    if (versym == nullptr) {
        return false;
    }
    const ElfW(Versym) wanted = *versym & VERSION_INDEX;
    // Each step moves forward by at least the alignment of a definition, so
    // the walk ends at the image's end at the latest.
    std::size_t offset = tables.definitions;
    while (const auto* definition = image.table<ElfW(Verdef)>(offset)) {
        if ((definition->vd_flags & VER_FLG_BASE) == 0 && (definition->vd_ndx & VERSION_INDEX) == wanted) {
            const auto* names = image.table<ElfW(Verdaux)>(offset + definition->vd_aux);
            return names != nullptr &&
                   image.string_is(tables.strings, tables.string_bytes, names->vda_name, version);
        }
        if (definition->vd_next == 0) {
            return false;
        }
        offset += definition->vd_next;
    }
    return false;
}

// The address of symbol `index` if it is a defined function called `name`
// with `version` that lies inside the image, else null.
[[nodiscard]] const void* defined_function(const DynamicTables& tables, std::size_t index,
                                           std::string_view name, std::string_view version) noexcept {
    const ElfImage& image = tables.image;
    const auto* symbol = image.entry<ElfW(Sym)>(tables.symbols, index);
    if (symbol == nullptr) {
        return nullptr;
    }
    // Binding and type are encoded alike in both ELF classes.
    const auto binding = ELF64_ST_BIND(symbol->st_info);
    if (ELF64_ST_TYPE(symbol->st_info) != STT_FUNC || symbol->st_shndx == SHN_UNDEF ||
        (binding != STB_GLOBAL && binding != STB_WEAK)) {
        return nullptr;
    }
    if (!image.string_is(tables.strings, tables.string_bytes, symbol->st_name, name) ||
        !has_version(tables, index, version)) {
        return nullptr;
    }
    const std::size_t offset = image.offset_of(symbol->st_value);
    return offset == ABSENT ? nullptr : image.address_at(offset);
}

[[nodiscard]] std::uint32_t gnu_hash(std::string_view name) noexcept {
    std::uint32_t h = 5381;
    for (const char c : name) {
        h = h * 33 + static_cast<unsigned char>(c);
    }
    return h;
}

[[nodiscard]] std::uint32_t sysv_hash(std::string_view name) noexcept {
    std::uint32_t h = 0;
    for (const char c : name) {
        h = (h << 4) + static_cast<unsigned char>(c);
        const std::uint32_t high = h & 0xF0000000U;
        h ^= high >> 24;
        h &= ~high;
    }
    return h;
}

[[nodiscard]] const void* find_through_gnu(const DynamicTables& tables, std::string_view name,
                                           std::string_view version) noexcept {
    const ElfImage& image = tables.image;
    const auto* header = image.table<ElfW(Word)>(tables.gnu_hash, GNU_HEADER_WORDS);
    if (header == nullptr || header[0] == 0) {
        return nullptr;
    }
    const std::uint32_t buckets = header[0];
    const std::uint32_t first_hashed = header[1];
    const std::uint32_t bloom_words = header[2];
    // The bloom filter is skipped, not read.
    const std::size_t bucket_offset = tables.gnu_hash + GNU_HEADER_WORDS * sizeof(ElfW(Word)) +
                                      std::size_t{bloom_words} * sizeof(ElfW(Addr));
    const auto* bucket = image.table<ElfW(Word)>(bucket_offset, buckets);
    if (bucket == nullptr) {
        return nullptr;
    }
    const std::size_t chain_offset = bucket_offset + std::size_t{buckets} * sizeof(ElfW(Word));
    const std::uint32_t h = gnu_hash(name);
    std::size_t index = bucket[h % buckets];
    if (index < first_hashed) {
        return nullptr;  // an empty bucket
    }
    // A chain holds each symbol's hash with the low bit marking its last
    // entry; one that runs off the image ends the search.
    while (const auto* entry = image.entry<ElfW(Word)>(chain_offset, index - first_hashed)) {
        if ((*entry | 1U) == (h | 1U)) {
            if (const void* found = defined_function(tables, index, name, version)) {
                return found;
            }
        }
        if ((*entry & 1U) != 0) {
            return nullptr;
        }
        ++index;
    }
    return nullptr;
}

[[nodiscard]] const void* find_through_sysv(const DynamicTables& tables, std::string_view name,
                                            std::string_view version) noexcept {
    const ElfImage& image = tables.image;
    const auto* header = image.table<ElfW(Word)>(tables.sysv_hash, SYSV_HEADER_WORDS);
    if (header == nullptr || header[0] == 0) {
        return nullptr;
    }
    const std::uint32_t buckets = header[0];
    const std::uint32_t symbols = header[1];
    const std::size_t bucket_offset = tables.sysv_hash + SYSV_HEADER_WORDS * sizeof(ElfW(Word));
    const auto* bucket = image.table<ElfW(Word)>(bucket_offset, buckets);
    const auto* chain =
        image.table<ElfW(Word)>(bucket_offset + std::size_t{buckets} * sizeof(ElfW(Word)), symbols);
    if (bucket == nullptr || chain == nullptr) {
        return nullptr;
    }
    // A chain never visits more entries than there are symbols.
    std::uint32_t steps = 0;
    for (std::uint32_t index = bucket[sysv_hash(name) % buckets];
         index != STN_UNDEF && index < symbols && steps < symbols; index = chain[index], ++steps) {
        if (const void* found = defined_function(tables, index, name, version)) {
            return found;
        }
    }
    return nullptr;
}

// ---- The function and its parameters ---------------------------------------

// ssize_t getrandom(void* buffer, size_t length, unsigned int flags,
//                   void* state, size_t state_length)
// Errors come back as negative errno values.
using GetrandomCall = ssize_t (*)(void*, std::size_t, unsigned int, void*, std::size_t);

// What the parameter query writes. Debian 12's kernel headers do not declare it.
struct StateParameters {
    std::uint32_t state_bytes;
    std::uint32_t mmap_prot;
    std::uint32_t mmap_flags;
    std::array<std::uint32_t, 13> reserved;
};

// The state length that turns a call into the parameter query.
constexpr std::size_t PARAMETER_QUERY = ~std::size_t{0};
// Nonces are drawn with flags 0: block until the generator is seeded.
constexpr unsigned int FLAGS = 0;
// States start on cache-line boundaries, so two threads never share a line.
constexpr std::size_t STATE_ALIGNMENT = 64;

// Everything the set-up finds, written once before the first publication of
// READY and only read afterwards.
struct Setup {
    GetrandomCall call = nullptr;
    std::size_t state_bytes = 0;
    std::size_t state_stride = 0;
    std::size_t states_per_page = 0;
    std::size_t page_bytes = 0;
    int mmap_prot = 0;
    int mmap_flags = 0;
    pthread_key_t owner_key{};  // its destructor hands an exiting thread's state back
};

enum class Stage : std::uint8_t { Unknown, Ready, Absent };

// Published with release ordering under setup_lock and read with acquire
// ordering, so a caller that sees READY also sees `setup` complete.
std::atomic<Stage> stage{Stage::Unknown};
Setup setup;
// Whether `setup` has been written; touched only under setup_lock.
bool setup_written = false;
// The tests' switch (hide_vdso); touched only under setup_lock.
bool vdso_hidden = false;
// A plain pthread mutex with a static initialiser: no constructor, and
// locking it cannot throw, which this noexcept path requires.
pthread_mutex_t setup_lock = PTHREAD_MUTEX_INITIALIZER;

// ---- The pool of opaque states ----------------------------------------------
//
// States live in pages mapped with exactly the protection and flags the
// kernel asked for (anonymous and droppable: the kernel may zero them at any
// time, and does in a forked child, and the vDSO notices). Nothing of the
// pool's own bookkeeping is kept in them. Pages are never unmapped: a state
// goes back on the free list when its thread exits. The free list is a
// lock-free stack of slot numbers with a tag against reuse races, so no lock
// can be left held by a thread that vanished in fork().

constexpr std::size_t MAX_STATES_PER_PAGE = 64;
constexpr std::size_t MAX_PAGES = 4096;
constexpr std::uint32_t NO_SLOT = 0xFFFFFFFFU;
constexpr unsigned TAG_SHIFT = 32;

struct Page {
    std::uint8_t* base;
    // Free-list links of this page's slots.
    std::array<std::atomic<std::uint32_t>, MAX_STATES_PER_PAGE> next;
};

// Page records, filled in order and never released (they stay reachable from
// here); a slot number is page * MAX_STATES_PER_PAGE + index in the page.
std::array<std::atomic<Page*>, MAX_PAGES> pages{};
std::atomic<std::size_t> pages_mapped{0};
std::atomic<std::size_t> states_mapped{0};
// Top slot of the free list in the low half, a change count in the high half.
std::atomic<std::uint64_t> free_top{NO_SLOT};

// This thread's state, or null before its first draw. Trivial, so reading it
// costs no initialisation check; owner_key's destructor clears it.
constinit thread_local void* thread_state = nullptr;
// Set by owner_key's destructor: the thread is exiting. A state taken after
// it would be recorded in a key whose destructor may never run again (glibc
// drops values set during its last destructor round), so the thread's later
// draws go to the system call instead.
constinit thread_local bool thread_exiting = false;

[[nodiscard]] std::uint32_t slot_of(std::uint64_t top) noexcept {
    return static_cast<std::uint32_t>(top);
}

[[nodiscard]] std::uint64_t next_top(std::uint64_t top, std::uint32_t slot) noexcept {
    return (((top >> TAG_SHIFT) + 1) << TAG_SHIFT) | slot;
}

[[nodiscard]] Page& page_of(std::uint32_t slot) noexcept {
    return *pages[slot / MAX_STATES_PER_PAGE].load(std::memory_order_acquire);
}

[[nodiscard]] std::atomic<std::uint32_t>& link_of(std::uint32_t slot) noexcept {
    return page_of(slot).next[slot % MAX_STATES_PER_PAGE];
}

[[nodiscard]] void* state_of(std::uint32_t slot) noexcept {
    return page_of(slot).base + (slot % MAX_STATES_PER_PAGE) * setup.state_stride;
}

void push_free(std::uint32_t slot) noexcept {
    std::atomic<std::uint32_t>& link = link_of(slot);
    std::uint64_t top = free_top.load(std::memory_order_relaxed);
    do {
        link.store(slot_of(top), std::memory_order_relaxed);
    } while (!free_top.compare_exchange_weak(top, next_top(top, slot), std::memory_order_release,
                                             std::memory_order_relaxed));
}

[[nodiscard]] std::uint32_t pop_free() noexcept {
    std::uint64_t top = free_top.load(std::memory_order_acquire);
    while (slot_of(top) != NO_SLOT) {
        const std::uint32_t next = link_of(slot_of(top)).load(std::memory_order_relaxed);
        if (free_top.compare_exchange_weak(top, next_top(top, next), std::memory_order_acquire,
                                           std::memory_order_acquire)) {
            return slot_of(top);
        }
    }
    return NO_SLOT;
}

// Maps one more page of states, keeps its first slot for the caller and puts
// the others on the free list. NO_SLOT when the kernel refuses the mapping or
// the pool is full (the caller then uses the system call).
[[nodiscard]] std::uint32_t map_page() noexcept {
    void* base = ::mmap(nullptr, setup.page_bytes, setup.mmap_prot, setup.mmap_flags, -1, 0);
    if (base == MAP_FAILED) {
        return NO_SLOT;
    }
    // From malloc rather than operator new: a thread's first nonce must not
    // show up as an allocation of the seal that happened to draw it.
    void* record = std::malloc(sizeof(Page));
    Page* page = record == nullptr ? nullptr : new (record) Page{static_cast<std::uint8_t*>(base), {}};
    std::size_t number = pages_mapped.load(std::memory_order_relaxed);
    do {
        if (page == nullptr || number == MAX_PAGES) {
            // This page never held a state, so it can go.
            std::free(record);
            ::munmap(base, setup.page_bytes);
            return NO_SLOT;
        }
    } while (!pages_mapped.compare_exchange_weak(number, number + 1, std::memory_order_relaxed));
    pages[number].store(page, std::memory_order_release);
    states_mapped.fetch_add(setup.states_per_page, std::memory_order_relaxed);
    const auto first = static_cast<std::uint32_t>(number * MAX_STATES_PER_PAGE);
    for (std::size_t i = 1; i < setup.states_per_page; ++i) {
        push_free(first + static_cast<std::uint32_t>(i));
    }
    return first;
}

// owner_key's destructor: the exiting thread's slot, stored as slot + 1 so
// that it is never null, goes back on the free list.
void hand_back(void* owned) noexcept {
    thread_state = nullptr;
    thread_exiting = true;
    push_free(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(owned) - 1));
}

// Gives the calling thread a state of its own, or null when none can be had
// (the thread is exiting, or no state can be mapped).
[[nodiscard]] void* adopt_state() noexcept {
    if (thread_exiting) {
        return nullptr;
    }
    std::uint32_t slot = pop_free();
    if (slot == NO_SLOT) {
        slot = map_page();
        if (slot == NO_SLOT) {
            return nullptr;
        }
    }
    const auto owned = reinterpret_cast<void*>(static_cast<std::uintptr_t>(slot) + 1);
    if (::pthread_setspecific(setup.owner_key, owned) != 0) {
        push_free(slot);
        return nullptr;
    }
    thread_state = state_of(slot);
    return thread_state;
}

// ---- Set-up ---------------------------------------------------------------------

[[nodiscard]] const void* vdso_image() noexcept {
    return reinterpret_cast<const void*>(::getauxval(AT_SYSINFO_EHDR));
}

// Fills `setup` on the first success; any missing piece means Absent.
// Called under setup_lock.
[[nodiscard]] Stage resolve() noexcept {
    if (vdso_hidden) {
        return Stage::Absent;
    }
    if (setup_written) {
        return Stage::Ready;
    }
    const long page_bytes = ::sysconf(_SC_PAGESIZE);
    if (page_bytes <= 0) {
        return Stage::Absent;
    }
    // The kernel maps the image from a page boundary, so its first page, which
    // holds the headers, is there to read.
    const std::span<const std::byte> image =
        detail::elf_image(vdso_image(), static_cast<std::size_t>(page_bytes));
    if (image.empty()) {
        return Stage::Absent;
    }
    const void* symbol = detail::find_symbol(image, detail::NATIVE_GETRANDOM.name,
                                             detail::NATIVE_GETRANDOM.version, detail::SymbolHash::Gnu);
    if (symbol == nullptr) {
        symbol = detail::find_symbol(image, detail::NATIVE_GETRANDOM.name, detail::NATIVE_GETRANDOM.version,
                                     detail::SymbolHash::Sysv);
    }
    if (symbol == nullptr) {
        return Stage::Absent;
    }
    const auto call = reinterpret_cast<GetrandomCall>(const_cast<void*>(symbol));
    StateParameters parameters{};
    if (call(nullptr, 0, FLAGS, &parameters, PARAMETER_QUERY) != 0 || parameters.state_bytes == 0) {
        return Stage::Absent;
    }
    const std::size_t stride =
        (parameters.state_bytes + STATE_ALIGNMENT - 1) / STATE_ALIGNMENT * STATE_ALIGNMENT;
    if (stride > static_cast<std::size_t>(page_bytes)) {
        return Stage::Absent;
    }
    pthread_key_t key{};
    if (::pthread_key_create(&key, &hand_back) != 0) {
        return Stage::Absent;
    }
    setup.call = call;
    setup.state_bytes = parameters.state_bytes;
    setup.state_stride = stride;
    setup.page_bytes = static_cast<std::size_t>(page_bytes);
    setup.states_per_page = std::min(setup.page_bytes / stride, MAX_STATES_PER_PAGE);
    setup.mmap_prot = static_cast<int>(parameters.mmap_prot);
    setup.mmap_flags = static_cast<int>(parameters.mmap_flags);
    setup.owner_key = key;
    setup_written = true;
    return Stage::Ready;
}

// The stage after the one-time set-up, which the first caller runs.
[[nodiscard]] Stage set_up() noexcept {
    Stage current = stage.load(std::memory_order_acquire);
    if (current != Stage::Unknown) {
        return current;
    }
    if (::pthread_mutex_lock(&setup_lock) != 0) {
        return Stage::Absent;
    }
    current = stage.load(std::memory_order_relaxed);
    if (current == Stage::Unknown) {
        current = resolve();
        stage.store(current, std::memory_order_release);
    }
    ::pthread_mutex_unlock(&setup_lock);
    return current;
}

}  // namespace

namespace vdso {

bool fill(std::span<std::uint8_t> out) noexcept {
    const Stage current = stage.load(std::memory_order_acquire);
    if (current != Stage::Ready) [[unlikely]] {
        if (current == Stage::Absent || set_up() != Stage::Ready) {
            return false;
        }
    }
    void* state = thread_state;
    if (state == nullptr) [[unlikely]] {
        state = adopt_state();
        if (state == nullptr) {
            return false;
        }
    }
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = setup.call(out.data() + done, out.size() - done, FLAGS, state, setup.state_bytes);
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace vdso

namespace detail {

RandomPath random_path() noexcept {
    return set_up() == Stage::Ready ? RandomPath::Vdso : RandomPath::SystemCall;
}

void hide_vdso(bool hidden) noexcept {
    if (::pthread_mutex_lock(&setup_lock) != 0) {
        return;
    }
    vdso_hidden = hidden;
    // The next call runs the set-up again and sees the switch.
    stage.store(Stage::Unknown, std::memory_order_release);
    ::pthread_mutex_unlock(&setup_lock);
}

std::size_t vdso_states_mapped() noexcept {
    return states_mapped.load(std::memory_order_relaxed);
}

std::span<const std::byte> elf_image(const void* start, std::size_t readable) noexcept {
    if (start == nullptr) {
        return {};
    }
    const ElfImage head({static_cast<const std::byte*>(start), readable});
    const ElfW(Ehdr)* header = native_header(head);
    if (header == nullptr) {
        return {};
    }
    const auto* segments = head.table<ElfW(Phdr)>(header->e_phoff, header->e_phnum);
    if (segments == nullptr) {
        return {};
    }
    std::size_t extent = 0;
    for (std::size_t i = 0; i < header->e_phnum; ++i) {
        const ElfW(Phdr)& segment = segments[i];
        if (segment.p_type != PT_LOAD) {
            continue;
        }
        if (segment.p_filesz > SIZE_MAX - segment.p_offset) {
            return {};
        }
        extent = std::max<std::size_t>(extent, segment.p_offset + segment.p_filesz);
    }
    if (extent < sizeof(ElfW(Ehdr))) {
        return {};
    }
    return {static_cast<const std::byte*>(start), extent};
}

const void* find_symbol(std::span<const std::byte> image, std::string_view name, std::string_view version,
                        SymbolHash hash) noexcept {
    DynamicTables tables(image);
    if (image.data() == nullptr || !read_tables(tables)) {
        return nullptr;
    }
    if (hash == SymbolHash::Gnu) {
        return tables.gnu_hash == ABSENT ? nullptr : find_through_gnu(tables, name, version);
    }
    return tables.sysv_hash == ABSENT ? nullptr : find_through_sysv(tables, name, version);
}

}  // namespace detail

}  // namespace veilmark
