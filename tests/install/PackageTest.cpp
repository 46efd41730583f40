// The installer package: what is accepted, what is refused, and how the
// bundle lands in the plug-in directory.
#include "velmora/installer/DriverPackage.h"
#include "BundleFixture.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>

namespace velmora::installer {
namespace {

using testing::TempDir;
using Kind = ArchiveMember::Kind;
using Members = std::vector<ArchiveMember>;

// Searches by exact path and returns a pointer into the vector, or null if no member matches. The
// pointer lasts only until the vector grows or shrinks. The cases below dereference it unchecked,
// so the good bundle must hold both kInfo and kSo.
ArchiveMember* find(Members& members, const std::string& path) {
    for (auto& m : members)
        if (m.path == path) return &m;
    return nullptr;
}

// Archive paths start with VelmoraDriver.driver whatever the source directory is called: the first
// test packs "built.driver" and still finds its files under this name.
const std::string kSo = "VelmoraDriver.driver/Contents/Linux/VelmoraDriver.so";
const std::string kInfo = "VelmoraDriver.driver/Contents/Info.json";

TEST(DriverPackage, MadeFromABundleReadsBackWithEveryFile) {
    TempDir dir;
    testing::makeBundle(dir / "built.driver", "12");
    testing::writeFile(dir / "built.driver/Contents/Resources/notes.txt", "hello");

    std::string bytes = makePackage(dir / "built.driver");
    // Whole packages are compared, so anything that differs from run to run, such as the current
    // time or the order in which a directory is listed, would show up here.
    EXPECT_EQ(bytes, makePackage(dir / "built.driver")) << "an unchanged bundle must give the same bytes";

    DriverPackage package = readPackage(bytes);
    EXPECT_EQ(package.bundleVersion, "12");
    std::map<std::string, std::string> files;
    // The map answers what each file holds, while this list keeps the order in which the package
    // delivers its entries, directories included.
    std::vector<std::string> order;
    for (const auto& e : package.entries) {
        order.push_back(e.path);
        if (!e.directory) files[e.path] = e.data;
    }
    // A file absent from the package makes operator[] insert an empty string, so it shows as a
    // mismatch here and not as a crash.
    EXPECT_EQ(files[kSo], testing::fakePlugInBytes());
    EXPECT_EQ(files["VelmoraDriver.driver/Contents/Resources/notes.txt"], "hello");
    EXPECT_EQ(files[kInfo], testing::readFile(dir / "built.driver/Contents/Info.json"));
    // Plain string order is enough for this: a path sorts before every longer path that starts
    // with it, so "a" precedes "a/b".
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "parents must come before their children";
}

TEST(DriverPackage, MakingRefusesABundleThatWouldNotInstall) {
    TempDir dir;
    testing::makeBundle(dir / "b.driver", "12");
    // The first test packs a bundle made by the same call with the same version, so the link is
    // the one thing left to cause the refusal.
    std::filesystem::create_symlink("/etc/passwd", dir / "b.driver/Contents/link");
    EXPECT_THROW(makePackage(dir / "b.driver"), PackageError);

    testing::makeBundleWithInfo(dir / "c.driver", testing::bundleInfo("7", "com.example.other").dump());
    EXPECT_THROW(makePackage(dir / "c.driver"), PackageError);
    // The exact exception type matters: a std::filesystem error escaping for a path that does not
    // exist would fail this line.
    EXPECT_THROW(makePackage(dir / "missing.driver"), PackageError);
}

// An ELF header variant of the fake plug-in.
std::string patchedElf(const std::function<void(Elf64_Ehdr&)>& patch) {
    std::string bytes = testing::fakePlugInBytes();
    Elf64_Ehdr header;
    // The header is copied out and back because a string's buffer need not be aligned for
    // Elf64_Ehdr, and a cast pointer would break the aliasing rules. The fake plug-in must be at
    // least as long as the header, which is 64 bytes.
    std::memcpy(&header, bytes.data(), sizeof header);
    // Only header fields can change here, so the bytes after the header stay those of the accepted
    // plug-in and the patched field alone explains a refusal.
    patch(header);
    std::memcpy(bytes.data(), &header, sizeof header);
    return bytes;
}

// Each case sets one hook and passes nullptr for the other. A std::function made from nullptr is
// empty and tests false, which is why the loop checks both before calling them.
struct RefusalCase {
    const char* name;
    // Changes the members before the manifest is made (the manifest agrees).
    std::function<void(Members&)> beforeManifest;
    // Changes them afterwards (the manifest no longer agrees).
    std::function<void(Members&)> afterManifest;
    // This ties a case to its own check. Without it a package refused for some unrelated reason
    // would still pass.
    const char* expected;  // part of the error message
};

TEST(DriverPackage, RefusesForeignOrUnsafePackages) {
    // The returned lambda holds its own copy of the dictionary, because the parameter is gone by
    // the time the case runs. It replaces the whole text of Info.json, and the manifest is made
    // afterwards, so only the dictionary checks can object.
    auto infoWith = [](nlohmann::json info) { return [info](Members& m) { find(m, kInfo)->data = info.dump(); }; };
    nlohmann::json noExecutable = testing::bundleInfo();
    // Each variant starts from the accepted dictionary and differs in one key, so a refusal can be
    // pinned on that key.
    noExecutable.erase("CFBundleExecutable");
    nlohmann::json pathExecutable = testing::bundleInfo();
    // Seen from VelmoraDriver.driver/Contents/Linux, three of the four ".." steps reach the
    // directory that holds the bundle, and the fourth leaves it.
    pathExecutable["CFBundleExecutable"] = "../../../../tmp/evil";
    nlohmann::json numericVersion = testing::bundleInfo();
    // This is the JSON number 7, not the text "7" that the good bundle carries, so the type alone
    // is wrong.
    numericVersion["CFBundleVersion"] = 7;
    nlohmann::json noTypes = testing::bundleInfo();
    noTypes.erase("CFPlugInTypes");

    // The cases up to "duplicate entry" change the layout of the archive, the next four make
    // archive and manifest disagree, and the rest spoil Info.json or the executable while the
    // manifest still agrees.
    const std::vector<RefusalCase> cases = {
        {"symbolic link",
         [](Members& m) {
             // The third field, which holds the contents of a file elsewhere in this table,
             // carries the target of the link here.
             m.push_back({"VelmoraDriver.driver/Contents/l", Kind::symlink, "/etc/shadow"});
         },
         nullptr, "link"},
        {"hard link",
         [](Members& m) {
             // The target is a member of the same archive, so the refusal is for the kind of entry
             // and not for a target that cannot be found.
             m.push_back({"VelmoraDriver.driver/Contents/h", Kind::hardlink, kInfo});
         },
         nullptr, "link"},
        {"device-like entry",
         [](Members& m) {
             m.push_back({"VelmoraDriver.driver/Contents/f", Kind::fifo, {}, 0644});
         },
         nullptr, "special file"},
        {"absolute path",
         [](Members& m) {
             // Without the leading slash this would be a path inside the bundle, so a reader that
             // quietly stripped the slash would fail this case.
             m.push_back({"/VelmoraDriver.driver/x", Kind::file, "x"});
         },
         nullptr, "unsafe path"},
        {"parent reference",
         [](Members& m) {
             // The path begins with the bundle's own name, so a prefix check alone would let it
             // through. It resolves to ../etc/cron.d/x, one level above the plug-in directory.
             m.push_back({"VelmoraDriver.driver/../../etc/cron.d/x", Kind::file, "x"});
         },
         nullptr, "unsafe path"},
        {"dot component",
         [](Members& m) {
             // This resolves to VelmoraDriver.driver/x, still inside the bundle, and is refused
             // for its spelling alone.
             m.push_back({"VelmoraDriver.driver/./x", Kind::file, "x"});
         },
         nullptr, "unsafe path"},
        {"line break in a name",
         [](Members& m) {
             // The manifest is text with one entry on a line. Written there unchecked, this name
             // would read as two entries, "VelmoraDriver.driver/a" and a forged "file 00 b".
             m.push_back({"VelmoraDriver.driver/a\nfile 00 b", Kind::file, "x"});
         },
         nullptr, "unsafe path"},
        {"second top-level entry",
         [](Members& m) {
             m.push_back({"Other.driver", Kind::directory, {}, 0755});
         },
         nullptr, "outside"},
        {"top-level file",
         [](Members& m) {
             m.push_back({"install.sh", Kind::file, "rm -rf /"});
         },
         nullptr, "outside"},
        {"bundle is a file",
         [](Members& m) {
             // Clearing first matters: otherwise the new entry would repeat the bundle's own
             // directory and also have members below it, and another check could answer first.
             m.clear();
             m.push_back({"VelmoraDriver.driver", Kind::file, "x"});
         },
         nullptr, "not a directory"},
        {"entry below a file",
         [](Members& m) {
             // kSo is a regular file in the good bundle, so this entry would need the same path to
             // be a directory as well.
             m.push_back({kSo + "/inner", Kind::file, "x"});
         },
         nullptr, "below a file"},
        {"duplicate entry",
         [](Members& m) {
             // The second copy is itself a valid dictionary, so the repeated path has to be what
             // gets refused.
             m.push_back({kInfo, Kind::file, testing::bundleInfo().dump()});
         },
         nullptr, "twice"},
        {"file altered after packing", nullptr, [](Members& m) { find(m, kSo)->data[100] ^= 1; }, "digest"},
        {"file added after packing", nullptr,
         [](Members& m) {
             // The member goes into the archive after the list for the manifest was copied. The
             // next case covers the opposite direction, a listed path that the archive lacks.
             m.push_back({"VelmoraDriver.driver/Contents/extra", Kind::file, "x"});
         },
         "not in the manifest"},
        {"file removed after packing", nullptr,
         [](Members& m) { std::erase_if(m, [](const ArchiveMember& a) { return a.path.ends_with("Linux"); }); },
         "not in the archive"},
        {"file turned into a directory", nullptr, [](Members& m) { find(m, kSo)->kind = Kind::directory; },
         "another kind"},
        {"foreign identifier", infoWith(testing::bundleInfo("7", "com.example.driver")), nullptr,
         "not Velmora's driver"},
        {"Info.json not JSON", [](Members& m) { find(m, kInfo)->data = "<plist/>"; }, nullptr, "not a JSON dictionary"},
        {"Info.json an array", [](Members& m) { find(m, kInfo)->data = "[]"; }, nullptr, "not a JSON dictionary"},
        {"no Info.json", [](Members& m) { std::erase_if(m, [](const ArchiveMember& a) { return a.path == kInfo; }); },
         nullptr, "no Contents/Info.json"},
        {"version not an integer", infoWith(testing::bundleInfo("1.2")), nullptr, "version"},
        {"version not text", infoWith(numericVersion), nullptr, "version"},
        {"version missing", infoWith(testing::bundleInfo(std::nullopt)), nullptr, "version"},
        {"no plug-in types", infoWith(noTypes), nullptr, "CFPlugInTypes"},
        {"no executable named", infoWith(noExecutable), nullptr, "executable"},
        {"executable named by path", infoWith(pathExecutable), nullptr, "executable"},
        {"executable missing",
         [](Members& m) { std::erase_if(m, [](const ArchiveMember& a) { return a.path == kSo; }); }, nullptr,
         "missing"},
        {"executable a script", [](Members& m) { find(m, kSo)->data = "#!/bin/sh\nrm -rf /\n"; }, nullptr,
         "not an ELF file"},
        {"executable a program, not a shared object",
         [](Members& m) { find(m, kSo)->data = patchedElf([](Elf64_Ehdr& h) { h.e_type = ET_EXEC; }); }, nullptr,
         "not an ELF shared object"},
        {"executable for another architecture",
         [](Members& m) {
             // The replacement must differ from the machine the plug-in was built for. It is S390
             // everywhere except on S390 itself, where SPARC is used, so the case holds on
             // whichever machine runs the tests.
             find(m, kSo)->data =
                 patchedElf([](Elf64_Ehdr& h) { h.e_machine = h.e_machine == EM_S390 ? EM_SPARC : EM_S390; });
         },
         nullptr, "another architecture"},
        {"executable for another word size",
         [](Members& m) { find(m, kSo)->data = patchedElf([](Elf64_Ehdr& h) { h.e_ident[EI_CLASS] = ELFCLASS32; }); },
         nullptr, "another kind of machine"},
        {"executable truncated", [](Members& m) { find(m, kSo)->data.resize(20); }, nullptr, "ELF"},
        {"executable exports more than the factory",
         [](Members& m) { find(m, kSo)->data = testing::readFile(VELMORA_TEST_EXTRA_EXPORT_PLUGIN); }, nullptr,
         "exports \"velmora_test_backdoor\" besides VelmoraDriverCreate"},
        {"executable without the factory",
         [](Members& m) { find(m, kSo)->data = testing::readFile(VELMORA_TEST_NO_FACTORY_PLUGIN); }, nullptr,
         "exports \"SomethingElseCreate\""},
        {"executable without program headers",
         [](Members& m) { find(m, kSo)->data = patchedElf([](Elf64_Ehdr& h) { h.e_phnum = 0; }); }, nullptr,
         "program header"},
        {"executable with program headers past its end",
         [](Members& m) { find(m, kSo)->data = patchedElf([](Elf64_Ehdr& h) { h.e_phoff = 1u << 30; }); }, nullptr,
         "program header"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets fresh members, so a change made by one cannot reach the next.
        Members members = testing::goodBundleMembers();
        if (c.beforeManifest) c.beforeManifest(members);
        // The copy is taken between the two hooks: it is what the manifest describes, while
        // members is what the archive contains. With no afterManifest hook the two are equal.
        Members listed = members;
        if (c.afterManifest) c.afterManifest(members);
        std::string bytes = testing::packageOf(members, listed);
        // EXPECT_THROW could check the type but not the message. An exception of another type
        // passes the handler below and fails the test through gtest.
        try {
            readPackage(bytes);
            // Reached only when readPackage returns normally. The failure is not fatal, so the
            // remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const PackageError& error) {
            EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << error.what();
        }
    }
}

TEST(DriverPackage, RefusesDamagedBytes) {
    const std::string good = testing::packageOf(testing::goodBundleMembers());
    // The untouched package has to be readable first, or the refusals below would prove nothing
    // about the damage. An assertion stops the test here if it is not.
    ASSERT_NO_THROW(readPackage(good));

    Members noManifest = testing::goodBundleMembers();
    std::string flipped = good;
    // XOR with 0x20 changes a single bit of the middle byte and keeps the length, unlike the
    // truncated case.
    flipped[flipped.size() / 2] ^= 0x20;
    // The archive is written directly because packageOf would supply a matching manifest. Here the
    // manifest comes first, as usual, but "xyz" stands where an entry has its digest.
    std::string badManifest = installer::writeArchive([] {
        Members m = testing::goodBundleMembers();
        m.insert(m.begin(), {"VelmoraPackage.manifest", Kind::file, "velmora-driver-package 1\nfile xyz a\n"});
        return m;
    }());
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"not an archive", "hello, this is not a package"},
        {"truncated", good.substr(0, good.size() / 2)},
        {"one bit flipped", flipped},
        {"no manifest", installer::writeArchive(noManifest)},
        {"malformed manifest", badManifest},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        // Only the type is checked, since damage can surface while unpacking as well as in the
        // manifest checks.
        EXPECT_THROW(readPackage(bytes), PackageError);
    }

    // Plain tar is a package too; the checks do not depend on compression.
    Members members = testing::goodBundleMembers();
    // The manifest is computed from the bundle members alone, before it joins them, so it does not
    // list itself.
    Members all{{"VelmoraPackage.manifest", Kind::file, manifestFor(members), 0644}};
    all.insert(all.end(), members.begin(), members.end());
    EXPECT_NO_THROW(readPackage(installer::writeArchive(all, /*gzip=*/false)));
}

TEST(DriverPackage, ReadsOnlyRegularPackageFiles) {
    TempDir dir;
    testing::writeFile(dir / "good.pkg", testing::packageOf(testing::goodBundleMembers()));
    // "7" is the version the good bundle has when no other dictionary is given.
    EXPECT_EQ(readPackageFile(dir / "good.pkg").bundleVersion, "7");

    // Opening a FIFO for reading normally blocks until a writer appears, and none does here. A
    // reader that opened it without precautions would hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo.pkg").c_str(), 0600), 0);
    // A huge file is refused by its size, without reading it.
    {
        // resize_file works only on a file that exists, so an empty one is created and closed
        // first.
        std::ofstream(dir / "huge.pkg").close();
        // One byte over the limit is the smallest size that has to be refused. The file is
        // extended without writing its contents.
        std::filesystem::resize_file(dir / "huge.pkg", kMaxPackageBytes + 1);
    }
    // "." names the temporary directory itself, so it stands for a path that exists but is a
    // directory.
    for (const char* name : {"fifo.pkg", "missing.pkg", "huge.pkg", "."}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(readPackageFile(dir / name), PackageError);
    }
}

TEST(InstallPackage, InstallsIntoAMissingDirectoryAndReplacesAnOlderBundle) {
    TempDir dir;
    // None of these three levels exists yet, so the installation has to create the parents too.
    const auto plugIns = dir / "lib/velmora/hal";

    // The older bundle carries an extra directory and file that the newer one lacks, which lets
    // the last check tell a replacement from a merge.
    Members first = testing::goodBundleMembers(testing::bundleInfo("3").dump());
    first.push_back({"VelmoraDriver.driver/Contents/Resources", Kind::directory, {}, 0755});
    first.push_back({"VelmoraDriver.driver/Contents/Resources/old.txt", Kind::file, "old", 0644});
    installPackage(readPackage(testing::packageOf(first)), plugIns);

    struct stat st {};
    ASSERT_EQ(::stat(plugIns.c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits along with the
    // permissions, so a stray special bit fails the comparison as well.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(readBundleVersion(plugIns / "VelmoraDriver.driver"), "3");
    ASSERT_EQ(::stat((plugIns / "VelmoraDriver.driver").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((plugIns / "VelmoraDriver.driver/Contents/Linux/VelmoraDriver.so").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((plugIns / "VelmoraDriver.driver/Contents/Info.json").c_str(), &st), 0);
    // The dictionary must not come out executable, while the plug-in just above must.
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    installPackage(readPackage(testing::packageOf(testing::goodBundleMembers(testing::bundleInfo("4").dump()))),
                   plugIns);
    // The comparison covers the whole tree, so one leftover path is an extra key and fails it.
    auto tree = testing::treeOf(plugIns);
    std::map<std::string, std::string> expected = {
        {"VelmoraDriver.driver", "<dir>"},
        {"VelmoraDriver.driver/Contents", "<dir>"},
        {"VelmoraDriver.driver/Contents/Info.json", testing::bundleInfo("4").dump()},
        {"VelmoraDriver.driver/Contents/Linux", "<dir>"},
        {"VelmoraDriver.driver/Contents/Linux/VelmoraDriver.so", testing::fakePlugInBytes()},
    };
    EXPECT_EQ(tree, expected) << "the old bundle's files and the staging directory must be gone";
}

TEST(InstallPackage, ABundleThePlugInHostCannotReadLeavesThePreviousOneInPlace) {
    TempDir dir;
    installPackage(readPackage(testing::packageOf(testing::goodBundleMembers())), dir.path());
    // The snapshot holds paths and contents, so the final comparison also catches staging files
    // left beside the bundle.
    auto before = testing::treeOf(dir.path());

    nlohmann::json info = testing::bundleInfo("8");
    // The double braces make a JSON object with one key, because nlohmann reads a list of
    // string-first pairs that way. The key should be a UUID. readPackage still accepts the
    // package, so the refusal has to come from installPackage.
    info["CFPlugInFactories"] = {{"not-a-uuid", "VelmoraDriverCreate"}};
    DriverPackage unloadable = readPackage(testing::packageOf(testing::goodBundleMembers(info.dump())));
    EXPECT_THROW(installPackage(unloadable, dir.path()), PackageError);
    EXPECT_EQ(testing::treeOf(dir.path()), before);
}

TEST(BundleVersion, ReadsTheInformationDictionary) {
    TempDir dir;
    struct Case {
        const char* name;
        std::optional<std::string> infoText;  // absent: no Info.json at all
        std::optional<std::string> expected;
    };
    // Reading an installed bundle asks only for text: "1.2" is returned here although a package
    // with that version is refused. All unreadable cases give nullopt and none may throw.
    const std::vector<Case> cases = {
        {"string version", R"({"CFBundleVersion": "42"})", "42"},
        {"non-integer text is still text", R"({"CFBundleVersion": "1.2"})", "1.2"},
        {"number is not text", R"({"CFBundleVersion": 42})", std::nullopt},
        {"no key", R"({"CFBundleIdentifier": "com.velmora.driver"})", std::nullopt},
        {"not a dictionary", R"(["CFBundleVersion", "42"])", std::nullopt},
        {"not JSON", "CFBundleVersion=42", std::nullopt},
        {"no Info.json", std::nullopt, std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The seven cases use b0 to b6. Separate directories keep an Info.json written by an
        // earlier case from being found by the last one, which writes none.
        auto bundle = dir / ("b" + std::to_string(n++) + ".driver");
        std::filesystem::create_directories(bundle / "Contents");
        if (c.infoText) testing::writeFile(bundle / "Contents/Info.json", *c.infoText);
        EXPECT_EQ(readBundleVersion(bundle), c.expected);
    }
    EXPECT_EQ(readBundleVersion(dir / "nowhere.driver"), std::nullopt);
}

}  // namespace
}  // namespace velmora::installer
