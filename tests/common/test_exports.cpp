// The shared library exports exactly the functions the public headers declare.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <kerrow/project.h>

#include "common/common.h"
#include "support/support.h"

namespace {

// Compares two sets of names: those listed one per line in KW_EXPORT_LIST_FILE, and those that nm
// reports as defined in the dynamic symbol table of KW_SHARED_LIBRARY. Checking in both directions
// makes a missing export and a stray one fail under separate messages. A second test loads the
// library and looks up each listed name.
std::set<std::string> DeclaredNames() {
    std::set<std::string> names;
    std::ifstream in(KW_EXPORT_LIST_FILE);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) names.insert(line);
    return names;
}

std::set<std::string> ExportedNames() {
    std::set<std::string> names;
    auto r = kwtest::Run({"nm", "-D", "--defined-only", KW_SHARED_LIBRARY});
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string addr, type, name;
        if (!(f >> addr >> type >> name)) continue;
        // Versioned names from the version script carry no suffix; skip the
        // linker's own bookkeeping symbols.
        if (type == "A") continue;
        names.insert(name);
    }
    return names;
}

TEST(Exports, SharedLibraryExportsExactlyTheInterface) {
    auto declared = DeclaredNames();
    auto exported = ExportedNames();
    // A list file that cannot be read gives an empty set, and the first loop below would then
    // check nothing.
    ASSERT_FALSE(declared.empty());
    for (auto &n : declared) EXPECT_TRUE(exported.count(n)) << "declared but not exported: " << n;
    for (auto &n : exported) EXPECT_TRUE(declared.count(n)) << "exported but not declared: " << n;
}

TEST(Exports, LibraryLoadsWithEverySymbolResolved) {
    // RTLD_NOW binds undefined functions during dlopen, so an unresolved one fails here instead of
    // at its first call.
    void *h = dlopen(KW_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    for (auto &n : DeclaredNames()) EXPECT_NE(dlsym(h, n.c_str()), nullptr) << n;
    dlclose(h);
}

}  // namespace
