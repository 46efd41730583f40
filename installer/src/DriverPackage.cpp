#include "velmora/installer/DriverPackage.h"

#include <archive.h>
#include <archive_entry.h>
#include <elf.h>
#include <fcntl.h>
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
#include <type_traits>
#include <vector>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

namespace velmora::installer {

namespace {

constexpr std::size_t kMaxInfoBytes = 1u << 20;
constexpr std::string_view kInfoPath = "Contents/Info.json";
constexpr std::string_view kExecutableDirectory = "Contents/Linux";

std::string bundlePath(std::string_view inside) {
    std::string path(kBundleDirectoryName);
    path += '/';
    path += inside;
    return path;
}

// ---------------------------------------------------------------------------
// Small helpers

std::string shown(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 15];
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string sha256Hex(std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32) {
        throw PackageError("cannot compute a SHA-256 digest");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

std::string systemMessage(int error) { return std::generic_category().message(error); }

// Splits at '/'.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

bool isPlainName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (c == '/' || u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

// A relative path of plain names. Control characters are refused too: they
// would break the line-based manifest and have no place in a bundle.
bool isSafeRelativePath(std::string_view path) {
    if (path.empty() || path.size() > kMaxPathBytes) return false;
    for (auto part : components(path)) {
        if (!isPlainName(part)) return false;
    }
    return true;
}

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
    if (static_cast<unsigned char>(data[EI_CLASS]) != hostClass || static_cast<unsigned char>(data[EI_DATA]) != hostData) {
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

// Copies a T from `offset`; false when it does not lie wholly inside `data`.
template <typename T>
bool readAt(std::string_view data, std::uint64_t offset, T* out) {
    if (offset > data.size() || data.size() - offset < sizeof(T)) return false;
    std::memcpy(out, data.data() + offset, sizeof(T));
    return true;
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
            case DT_SYMTAB: symtab = d.d_un.d_ptr; haveSymtab = true; break;
            case DT_STRTAB: strtab = d.d_un.d_ptr; haveStrtab = true; break;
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

struct Manifest {
    // path -> SHA-256 hex of a file, or empty for a directory
    std::map<std::string, std::string, std::less<>> entries;
};

Manifest parseManifest(std::string_view text) {
    Manifest manifest;
    bool first = true;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        if (end == std::string_view::npos) throw PackageError("the manifest does not end with a line break");
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (first) {
            if (line != kManifestHeader) throw PackageError("the manifest has an unknown format");
            first = false;
            continue;
        }
        std::string path;
        std::string digest;
        if (line.starts_with("dir ")) {
            path = line.substr(4);
        } else if (line.starts_with("file ") && line.size() > 5 + 64 + 1 && line[5 + 64] == ' ') {
            digest = line.substr(5, 64);
            if (!std::all_of(digest.begin(), digest.end(), [](char c) {
                    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                })) {
                throw PackageError("the manifest has a malformed digest");
            }
            path = line.substr(5 + 64 + 1);
        } else {
            throw PackageError("the manifest has a malformed line");
        }
        if (!manifest.entries.emplace(std::move(path), std::move(digest)).second) {
            throw PackageError("the manifest lists an entry twice");
        }
    }
    if (first) throw PackageError("the manifest is empty");
    return manifest;
}

struct ArchiveReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

std::string archiveMessage(archive* a) {
    const char* text = archive_error_string(a);
    return text && *text ? text : "unreadable archive";
}

std::string readFileLimited(const std::filesystem::path& path, std::uint64_t limit, bool& tooLarge) {
    tooLarge = false;
    // O_NONBLOCK so that a FIFO given as the package cannot stall the reader;
    // anything but a regular file is refused after the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) throw std::system_error(errno, std::generic_category());
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category());
    if (!S_ISREG(st.st_mode)) throw std::system_error(EINVAL, std::generic_category(), "not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > limit) {
        tooLarge = true;
        return {};
    }
    std::string data;
    data.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (true) {
        if (done == data.size()) {
            // The file may have grown since fstat; read on to the limit.
            if (data.size() >= limit) {
                char probe;
                ssize_t n = ::read(fd, &probe, 1);
                if (n > 0) {
                    tooLarge = true;
                    return {};
                }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) throw std::system_error(errno, std::generic_category());
                break;
            }
            data.resize(std::min<std::uint64_t>(limit, data.size() + 65536));
        }
        ssize_t n = ::read(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category());
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    data.resize(done);
    return data;
}

// The most a package's tar stream may hold: the content plus a header block
// and padding per entry.
constexpr std::uint64_t kMaxTarBytes = kMaxContentBytes + kMaxEntries * 1024ull + (1u << 20);

// Inflates a gzip stream completely, so that its CRC and length are checked
// (an archive reader stops at the end-of-archive blocks and would never look
// at them), into a small scratch buffer: nothing is kept, so a stream that
// inflates without end costs no memory and is refused at the limit. Exactly
// one gzip member, nothing after it.
void checkGzip(std::string_view bytes) {
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) throw PackageError("out of memory");
    struct End {
        z_stream* s;
        ~End() { inflateEnd(s); }
    } end{&stream};
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    std::array<unsigned char, 65536> scratch;
    std::uint64_t total = 0;
    while (true) {
        stream.next_out = scratch.data();
        stream.avail_out = static_cast<uInt>(scratch.size());
        int status = inflate(&stream, Z_NO_FLUSH);
        total += scratch.size() - stream.avail_out;
        if (total > kMaxTarBytes) throw PackageError("the package content is too large");
        if (status == Z_STREAM_END) break;
        if (status == Z_BUF_ERROR && stream.avail_in == 0) throw PackageError("damaged archive (truncated)");
        if (status != Z_OK && status != Z_BUF_ERROR) throw PackageError("damaged archive (bad compressed data)");
    }
    if (stream.avail_in != 0) throw PackageError("damaged archive (data after the end)");
}

}  // namespace

// ---------------------------------------------------------------------------
// Versions

bool isIntegerVersion(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return false;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    // from_chars takes a leading '-' but not a '+'.
    std::string_view number = text.front() == '+' ? text.substr(1) : text;
    std::int64_t value = 0;
    auto result = std::from_chars(number.data(), number.data() + number.size(), value);
    return result.ec == std::errc() && result.ptr == number.data() + number.size();
}

std::int64_t bundleVersionNumber(std::string_view text) {
    if (!isIntegerVersion(text)) return 0;
    std::string_view number = text.front() == '+' ? text.substr(1) : text;
    std::int64_t value = 0;
    std::from_chars(number.data(), number.data() + number.size(), value);
    return value;
}

std::optional<std::string> readBundleVersion(const std::filesystem::path& bundleDirectory) {
    std::string text;
    try {
        bool tooLarge = false;
        text = readFileLimited(bundleDirectory / std::string(kInfoPath), kMaxInfoBytes, tooLarge);
        if (tooLarge) return std::nullopt;
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    auto info = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!info.is_object()) return std::nullopt;
    auto it = info.find("CFBundleVersion");
    if (it == info.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// ---------------------------------------------------------------------------
// Reading and verifying

DriverPackage readPackage(std::string_view bytes) {
    const bool gzip = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
                      static_cast<unsigned char>(bytes[1]) == 0x8b;
    // Checked whole first, then inflated again as the archive is read: only
    // the entries' content (bounded by kMaxContentBytes) is ever held.
    if (gzip) checkGzip(bytes);
    std::unique_ptr<archive, ArchiveReadDeleter> reader(archive_read_new());
    if (!reader) throw PackageError("out of memory");
    archive_read_support_format_tar(reader.get());
    if (gzip && archive_read_support_filter_gzip(reader.get()) != ARCHIVE_OK)
        throw PackageError("cannot read compressed packages (" + archiveMessage(reader.get()) + ")");
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        throw PackageError("not a package archive (" + archiveMessage(reader.get()) + ")");
    }

    std::map<std::string, PackageEntry, std::less<>> entries;
    std::optional<std::string> manifestText;
    std::uint64_t contentBytes = 0;
    std::size_t count = 0;

    while (true) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK) throw PackageError("damaged archive (" + archiveMessage(reader.get()) + ")");
        if (++count > kMaxEntries) throw PackageError("the archive has too many entries");

        const char* rawPath = archive_entry_pathname(entry);
        if (!rawPath) throw PackageError("an archive entry has no name");
        std::string path = rawPath;
        const auto type = archive_entry_filetype(entry);
        if (archive_entry_hardlink(entry) || type == AE_IFLNK) {
            throw PackageError("the archive holds a link (" + shown(path) + ")");
        }
        if (type != AE_IFREG && type != AE_IFDIR) {
            throw PackageError("the archive holds a special file (" + shown(path) + ")");
        }
        if (type == AE_IFDIR && path.size() > 1 && path.back() == '/') path.pop_back();
        if (!isSafeRelativePath(path)) throw PackageError("the archive holds an unsafe path (" + shown(path) + ")");

        PackageEntry item;
        item.path = path;
        item.directory = type == AE_IFDIR;
        if (!item.directory) {
            item.executable = (archive_entry_perm(entry) & 0111) != 0;
            la_int64_t declared = archive_entry_size(entry);
            if (declared < 0 || static_cast<std::uint64_t>(declared) > kMaxContentBytes - contentBytes) {
                throw PackageError("the package content is too large");
            }
            std::array<char, 65536> block;
            while (true) {
                la_ssize_t n = archive_read_data(reader.get(), block.data(), block.size());
                if (n < 0) throw PackageError("damaged archive (" + archiveMessage(reader.get()) + ")");
                if (n == 0) break;
                contentBytes += static_cast<std::uint64_t>(n);
                if (contentBytes > kMaxContentBytes) throw PackageError("the package content is too large");
                item.data.append(block.data(), static_cast<std::size_t>(n));
            }
        } else if (archive_read_data_skip(reader.get()) != ARCHIVE_OK) {
            throw PackageError("damaged archive (" + archiveMessage(reader.get()) + ")");
        }

        if (path == kManifestName) {
            if (item.directory) throw PackageError("the manifest is not a file");
            if (manifestText) throw PackageError("the archive holds the manifest twice");
            manifestText = std::move(item.data);
            continue;
        }
        if (components(path).front() != kBundleDirectoryName) {
            throw PackageError("the archive holds " + shown(path) + " outside " + std::string(kBundleDirectoryName));
        }
        if (path == kBundleDirectoryName && !item.directory) {
            throw PackageError(std::string(kBundleDirectoryName) + " is not a directory");
        }
        if (!entries.emplace(path, std::move(item)).second) {
            throw PackageError("the archive holds " + shown(path) + " twice");
        }
    }

    if (entries.empty()) throw PackageError("the archive holds no driver bundle");
    // No entry may sit below a file.
    for (const auto& [path, item] : entries) {
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            auto parent = entries.find(std::string_view(path).substr(0, slash));
            if (parent != entries.end() && !parent->second.directory) {
                throw PackageError("the archive holds " + shown(path) + " below a file");
            }
        }
    }

    // Every entry is listed in the manifest with its kind and digest, and the
    // manifest lists nothing else: a damaged or altered file fails here.
    if (!manifestText) throw PackageError("the package has no manifest");
    Manifest manifest = parseManifest(*manifestText);
    for (const auto& [path, item] : entries) {
        auto listed = manifest.entries.find(path);
        if (listed == manifest.entries.end()) throw PackageError(shown(path) + " is not in the manifest");
        if (item.directory != listed->second.empty()) {
            throw PackageError(shown(path) + " is of another kind than the manifest says");
        }
        if (!item.directory && sha256Hex(item.data) != listed->second) {
            throw PackageError(shown(path) + " does not match its manifest digest");
        }
    }
    if (manifest.entries.size() != entries.size()) {
        for (const auto& [path, digest] : manifest.entries) {
            if (!entries.count(path)) throw PackageError(shown(path) + " is in the manifest but not in the archive");
        }
    }

    // The bundle is Velmora's driver.
    auto info = entries.find(bundlePath(kInfoPath));
    if (info == entries.end() || info->second.directory) {
        throw PackageError("the bundle has no " + std::string(kInfoPath));
    }
    if (info->second.data.size() > kMaxInfoBytes) throw PackageError(std::string(kInfoPath) + " is too large");
    auto dictionary = nlohmann::json::parse(info->second.data, nullptr, /*allow_exceptions=*/false);
    if (!dictionary.is_object()) throw PackageError(std::string(kInfoPath) + " is not a JSON dictionary");
    auto stringValue = [&](const char* key) -> std::optional<std::string> {
        auto it = dictionary.find(key);
        if (it == dictionary.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto identifier = stringValue("CFBundleIdentifier");
    if (identifier != kBundleIdentifier) {
        throw PackageError("the bundle is not Velmora's driver (identifier " +
                           (identifier ? shown(*identifier) : std::string("missing")) + ")");
    }
    // Plain decimal digits, as the plug-in host reads them; a version that the
    // application would read as 0 would ask for this update forever.
    auto version = stringValue("CFBundleVersion");
    if (!version || version->empty() || version->size() > 18 ||
        !std::all_of(version->begin(), version->end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw PackageError("the bundle version is missing or not a decimal integer");
    }
    for (const char* table : {"CFPlugInFactories", "CFPlugInTypes"}) {
        auto it = dictionary.find(table);
        if (it == dictionary.end() || !it->is_object()) {
            throw PackageError(std::string("the bundle has no ") + table + " table");
        }
    }
    auto executable = stringValue("CFBundleExecutable");
    if (!executable || !isPlainName(*executable) || executable->size() > 252) {
        throw PackageError("the bundle names no valid executable");
    }
    auto binary = entries.find(bundlePath(std::string(kExecutableDirectory) + "/" + *executable + ".so"));
    if (binary == entries.end() || binary->second.directory) {
        throw PackageError("the bundle's executable " + shown(*executable + ".so") + " is missing");
    }
    if (std::string problem = elfProblem(binary->second.data); !problem.empty()) {
        throw PackageError("the bundle's executable " + problem);
    }
    if (std::string problem = exportProblem(binary->second.data); !problem.empty()) {
        throw PackageError("the bundle's executable " + problem);
    }

    DriverPackage package;
    package.bundleVersion = *version;
    package.entries.reserve(entries.size());
    // std::map orders a directory before everything below it.
    for (auto& [path, item] : entries) package.entries.push_back(std::move(item));
    return package;
}

DriverPackage readPackageFile(const std::filesystem::path& path) {
    std::string bytes;
    try {
        bool tooLarge = false;
        bytes = readFileLimited(path, kMaxPackageBytes, tooLarge);
        if (tooLarge) throw PackageError("the package file is too large");
    } catch (const std::system_error& error) {
        throw PackageError("cannot read the package: " +
                           (error.code().value() == EINVAL ? std::string("not a regular file")
                                                           : systemMessage(error.code().value())));
    }
    return readPackage(bytes);
}

// ---------------------------------------------------------------------------
// Writing

std::string manifestFor(const std::vector<ArchiveMember>& members) {
    std::string text(kManifestHeader);
    text += '\n';
    for (const auto& member : members) {
        if (member.kind == ArchiveMember::Kind::directory) {
            text += "dir " + member.path + "\n";
        } else if (member.kind == ArchiveMember::Kind::file) {
            text += "file " + sha256Hex(member.data) + " " + member.path + "\n";
        }
    }
    return text;
}

std::string writeArchive(const std::vector<ArchiveMember>& members, bool gzip) {
    struct Writer {
        archive* a = archive_write_new();
        ~Writer() { archive_write_free(a); }
    } writer;
    if (!writer.a) throw PackageError("out of memory");
    std::string out;
    auto fail = [&](const char* what) {
        const char* text = archive_error_string(writer.a);
        return PackageError(std::string(what) + (text ? std::string(": ") + text : std::string()));
    };
    if (archive_write_set_format_pax_restricted(writer.a) != ARCHIVE_OK) throw fail("cannot make a tar archive");
    if (gzip) {
        if (archive_write_add_filter_gzip(writer.a) != ARCHIVE_OK) throw fail("cannot compress");
        // No timestamp in the gzip header, so equal contents give equal bytes.
        if (archive_write_set_options(writer.a, "gzip:!timestamp") != ARCHIVE_OK) throw fail("cannot compress");
    }
    auto append = [](archive*, void* context, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(context)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
    };
    // No padding after the end of the (compressed) archive: the package ends
    // where its data ends, so a truncated copy is always noticed.
    archive_write_set_bytes_in_last_block(writer.a, 1);
    if (archive_write_open(writer.a, &out, nullptr, append, nullptr) != ARCHIVE_OK) throw fail("cannot write");

    for (const auto& member : members) {
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(entry.get(), member.path.c_str());
        archive_entry_set_perm(entry.get(), member.mode);
        archive_entry_set_mtime(entry.get(), 0, 0);
        archive_entry_set_uid(entry.get(), 0);
        archive_entry_set_gid(entry.get(), 0);
        bool withData = false;
        switch (member.kind) {
            case ArchiveMember::Kind::file:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_size(entry.get(), static_cast<la_int64_t>(member.data.size()));
                withData = true;
                break;
            case ArchiveMember::Kind::directory:
                archive_entry_set_filetype(entry.get(), AE_IFDIR);
                break;
            case ArchiveMember::Kind::symlink:
                archive_entry_set_filetype(entry.get(), AE_IFLNK);
                archive_entry_set_symlink(entry.get(), member.data.c_str());
                break;
            case ArchiveMember::Kind::hardlink:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_hardlink(entry.get(), member.data.c_str());
                break;
            case ArchiveMember::Kind::fifo:
                archive_entry_set_filetype(entry.get(), AE_IFIFO);
                break;
        }
        if (archive_write_header(writer.a, entry.get()) != ARCHIVE_OK) throw fail("cannot write an entry");
        if (withData && !member.data.empty() &&
            archive_write_data(writer.a, member.data.data(), member.data.size()) !=
                static_cast<la_ssize_t>(member.data.size())) {
            throw fail("cannot write an entry");
        }
    }
    if (archive_write_close(writer.a) != ARCHIVE_OK) throw fail("cannot finish the archive");
    return out;
}

std::string makePackage(const std::filesystem::path& bundleDirectory) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(bundleDirectory, ec))) {
        throw PackageError(bundleDirectory.string() + " is not a bundle directory");
    }
    std::vector<ArchiveMember> members;
    members.push_back({std::string(kBundleDirectoryName), ArchiveMember::Kind::directory, {}, 0755});
    for (fs::recursive_directory_iterator it(bundleDirectory, ec), end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path relative = it->path().lexically_relative(bundleDirectory);
        std::string path = std::string(kBundleDirectoryName) + "/" + relative.generic_string();
        auto status = it->symlink_status(ec);
        if (ec) break;
        if (fs::is_directory(status)) {
            members.push_back({path, ArchiveMember::Kind::directory, {}, 0755});
        } else if (fs::is_regular_file(status)) {
            bool tooLarge = false;
            std::string data;
            try {
                data = readFileLimited(it->path(), kMaxContentBytes, tooLarge);
            } catch (const std::system_error& error) {
                throw PackageError("cannot read " + it->path().string() + ": " + systemMessage(error.code().value()));
            }
            if (tooLarge) throw PackageError(it->path().string() + " is too large");
            bool executable = (static_cast<unsigned>(status.permissions()) & 0100) != 0;
            members.push_back({path, ArchiveMember::Kind::file, std::move(data), executable ? 0755u : 0644u});
        } else {
            throw PackageError(it->path().string() + " is neither a file nor a directory");
        }
    }
    if (ec) throw PackageError("cannot read the bundle directory: " + ec.message());
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.path < b.path; });

    std::vector<ArchiveMember> archiveMembers;
    archiveMembers.reserve(members.size() + 1);
    archiveMembers.push_back({std::string(kManifestName), ArchiveMember::Kind::file, manifestFor(members), 0644});
    for (auto& member : members) archiveMembers.push_back(std::move(member));
    std::string bytes = writeArchive(archiveMembers);
    readPackage(bytes);  // what the installer would refuse is not worth shipping
    return bytes;
}

}  // namespace velmora::installer
