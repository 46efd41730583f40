// Checks a shared object without loading it: built for this machine, and
// exporting exactly the factory function.
#include "PackageSupport.h"

#include <archive.h>
#include <archive_entry.h>
#include <elf.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <type_traits>
#include <vector>

namespace velmora::installer::detail {

namespace {

unsigned hostElfMachine() {
#if defined(__x86_64__)
    return EM_X86_64;
#elif defined(__aarch64__)
    return EM_AARCH64;
#elif defined(__i386__)
    return EM_386;
#elif defined(__arm__)
    return EM_ARM;
#elif defined(__riscv)
    return EM_RISCV;
#elif defined(__powerpc64__)
    return EM_PPC64;
#elif defined(__s390x__)
    return EM_S390;
#else
    return EM_NONE;  // unknown host: the machine is not checked
#endif
}

// Copies a T from `offset`; false when it does not lie wholly inside `data`.
template <typename T>
bool readAt(std::string_view data, std::uint64_t offset, T* out) {
    if (offset > data.size() || data.size() - offset < sizeof(T)) return false;
    std::memcpy(out, data.data() + offset, sizeof(T));
    return true;
}

}  // namespace

// An ELF shared object built for this machine's class, byte order and
// architecture.
std::string elfProblem(std::string_view data) {
    if (data.size() < EI_NIDENT || std::memcmp(data.data(), ELFMAG, SELFMAG) != 0) return "is not an ELF file";
    constexpr unsigned char hostClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    constexpr unsigned char hostData = ELFDATA2LSB;
#else
    constexpr unsigned char hostData = ELFDATA2MSB;
#endif
    if (static_cast<unsigned char>(data[EI_CLASS]) != hostClass ||
        static_cast<unsigned char>(data[EI_DATA]) != hostData) {
        return "is an ELF file for another kind of machine";
    }
    using Header = std::conditional_t<sizeof(void*) == 8, Elf64_Ehdr, Elf32_Ehdr>;
    if (data.size() < sizeof(Header)) return "is a truncated ELF file";
    Header header;
    std::memcpy(&header, data.data(), sizeof header);
    if (header.e_type != ET_DYN) return "is not an ELF shared object";
    unsigned machine = hostElfMachine();
    if (machine != EM_NONE && header.e_machine != machine) return "is an ELF shared object for another architecture";
    return {};
}

// Checks the names a shared object exports: exactly the factory, nothing
// else. They are read the way the dynamic loader finds them - the dynamic
// segment's symbol table, sized by its hash table - rather than from section
// headers, which the loader ignores and a package could make say anything.
// Nothing is loaded: the helper runs as root and never runs a package's code.
std::string exportProblem(std::string_view data) {
    constexpr bool k64 = sizeof(void*) == 8;
    using Ehdr = std::conditional_t<k64, Elf64_Ehdr, Elf32_Ehdr>;
    using Phdr = std::conditional_t<k64, Elf64_Phdr, Elf32_Phdr>;
    using Dyn = std::conditional_t<k64, Elf64_Dyn, Elf32_Dyn>;
    using Sym = std::conditional_t<k64, Elf64_Sym, Elf32_Sym>;
    using Addr = std::conditional_t<k64, Elf64_Addr, Elf32_Addr>;
    constexpr std::uint64_t kMaxSymbols = 1u << 20;
    const std::string damaged = "has a damaged dynamic symbol table";

    Ehdr header;
    if (!readAt(data, 0, &header)) return "is a truncated ELF file";
    if (header.e_phentsize != sizeof(Phdr) || header.e_phnum == 0 || header.e_phnum >= PN_XNUM)
        return "has a damaged program header table";
    std::vector<Phdr> loads;
    std::optional<Phdr> dynamic;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Phdr ph;
        if (!readAt(data, std::uint64_t(header.e_phoff) + std::uint64_t(i) * sizeof(Phdr), &ph))
            return "has a damaged program header table";
        if (ph.p_type == PT_LOAD) loads.push_back(ph);
        if (ph.p_type == PT_DYNAMIC) dynamic = ph;
    }
    if (!dynamic) return "has no dynamic section";

    // A loaded address and length -> where they lie in the file.
    auto fileOffset = [&](std::uint64_t address, std::uint64_t length, std::uint64_t* out) {
        for (const Phdr& ph : loads) {
            if (address < ph.p_vaddr) continue;
            std::uint64_t into = address - ph.p_vaddr;
            if (into > ph.p_filesz || length > ph.p_filesz - into) continue;
            *out = std::uint64_t(ph.p_offset) + into;
            return *out <= data.size() && length <= data.size() - *out;
        }
        return false;
    };

    std::uint64_t symtab = 0, strtab = 0, strsz = 0, syment = sizeof(Sym), hash = 0, gnuHash = 0;
    bool haveSymtab = false, haveStrtab = false;
    for (std::uint64_t off = dynamic->p_offset, end = off + dynamic->p_filesz; off + sizeof(Dyn) <= end;
         off += sizeof(Dyn)) {
        Dyn d;
        if (!readAt(data, off, &d)) return "has a damaged dynamic section";
        if (d.d_tag == DT_NULL) break;
        switch (d.d_tag) {
            case DT_SYMTAB:
                symtab = d.d_un.d_ptr;
                haveSymtab = true;
                break;
            case DT_STRTAB:
                strtab = d.d_un.d_ptr;
                haveStrtab = true;
                break;
            case DT_STRSZ: strsz = d.d_un.d_val; break;
            case DT_SYMENT: syment = d.d_un.d_val; break;
            case DT_HASH: hash = d.d_un.d_ptr; break;
            case DT_GNU_HASH: gnuHash = d.d_un.d_ptr; break;
            default: break;
        }
    }
    if (!haveSymtab || !haveStrtab) return "has no dynamic symbol table";
    if (syment != sizeof(Sym)) return damaged;

    // The number of symbols is only known from the hash tables.
    std::uint64_t count = 0;
    if (!hash && !gnuHash) return "has no symbol hash table";
    if (hash) {
        std::uint64_t off = 0;
        std::uint32_t words[2];
        if (!fileOffset(hash, sizeof words, &off) || !readAt(data, off, &words)) return damaged;
        count = std::max<std::uint64_t>(count, words[1]);
    }
    if (gnuHash) {
        std::uint64_t off = 0;
        std::uint32_t head[4];  // buckets, first hashed symbol, bloom words, bloom shift
        if (!fileOffset(gnuHash, sizeof head, &off) || !readAt(data, off, &head)) return damaged;
        if (head[0] > kMaxSymbols || head[2] > kMaxSymbols) return damaged;
        const std::uint64_t buckets = gnuHash + sizeof head + std::uint64_t(head[2]) * sizeof(Addr);
        const std::uint64_t chains = buckets + std::uint64_t(head[0]) * 4;
        std::uint64_t last = 0;
        for (std::uint32_t b = 0; b < head[0]; ++b) {
            std::uint32_t value = 0;
            if (!fileOffset(buckets + std::uint64_t(b) * 4, 4, &off) || !readAt(data, off, &value)) return damaged;
            last = std::max<std::uint64_t>(last, value);
        }
        std::uint64_t total = head[1];
        if (last >= head[1]) {
            // Walk the last bucket's chain to its end marker.
            for (std::uint64_t index = last;; ++index) {
                if (index - head[1] > kMaxSymbols) return damaged;
                std::uint32_t value = 0;
                if (!fileOffset(chains + (index - head[1]) * 4, 4, &off) || !readAt(data, off, &value)) return damaged;
                if (value & 1) {
                    total = index + 1;
                    break;
                }
            }
        }
        count = std::max(count, total);
    }
    if (count > kMaxSymbols) return damaged;

    std::uint64_t strings = 0;
    if (!fileOffset(strtab, strsz, &strings)) return damaged;
    const std::string_view names = data.substr(strings, strsz);
    bool factory = false;
    for (std::uint64_t i = 1; i < count; ++i) {
        std::uint64_t off = 0;
        Sym sym;
        if (!fileOffset(symtab + i * sizeof(Sym), sizeof(Sym), &off) || !readAt(data, off, &sym)) return damaged;
        const unsigned bind = sym.st_info >> 4;
        const unsigned type = sym.st_info & 0xf;
        const unsigned visibility = sym.st_other & 0x3;
        if (sym.st_shndx == SHN_UNDEF || bind == STB_LOCAL || type == STT_SECTION || type == STT_FILE ||
            visibility == STV_HIDDEN || visibility == STV_INTERNAL)
            continue;  // imported, or not visible to anyone loading the object
        if (sym.st_name >= names.size()) return damaged;
        std::string_view name = names.substr(sym.st_name);
        std::size_t nul = name.find('\0');
        if (nul == std::string_view::npos) return damaged;
        name = name.substr(0, nul);
        if (name != kFactoryFunction) return "exports " + shown(name) + " besides " + std::string(kFactoryFunction);
        factory = true;
    }
    if (!factory) return "does not export " + std::string(kFactoryFunction);
    return {};
}

}  // namespace velmora::installer::detail
