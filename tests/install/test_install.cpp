// The library installs like a Debian C library, and a host program builds against
// the installed copy with pkg-config alone.
#include <gtest/gtest.h>

#include <dirent.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

using kwtest::CommandResult;
using kwtest::FileExists;

// The list comes from the source tree, not from the installed copy, so a header that is added to
// include/kerrow but left out of the install rules fails the test. A folder that cannot be opened
// gives an empty list, which the caller asserts against.
std::vector<std::string> PublicHeaders() {
    std::vector<std::string> names;
    const std::string dir = std::string(KW_TEST_SOURCE_DIR) + "/include/kerrow";
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            // The size test keeps n.size() - 2 from wrapping on one-letter names.
            const std::string n = e->d_name;
            if (n.size() > 2 && n.compare(n.size() - 2, 2, ".h") == 0) names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

// Splits at white space only, with no shell quoting: a flag that held a space would become two
// arguments.
std::vector<std::string> Words(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// pkg-config ends its output with a newline, which would spoil both the comparison and the paths
// built from it.
std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

TEST(Install, PutsTheLibraryHeadersSiblingsAndPkgConfigFileAndTheDemoBuildsAgainstIt) {
    kwtest::TempFolder tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::string prefix = tmp.file("usr");
    const CommandResult inst = kwtest::Run({KW_CMAKE_COMMAND, "--install", KW_TEST_BUILD_DIR, "--prefix", prefix});
    ASSERT_EQ(inst.status, 0) << inst.out << inst.err;

    const std::string libdir = prefix + "/" + KW_INSTALL_LIBDIR;
    EXPECT_TRUE(FileExists(libdir + "/libkerrow.so"));
    const std::vector<std::string> headers = PublicHeaders();
    ASSERT_FALSE(headers.empty());
    for (const std::string &h : headers)
        EXPECT_TRUE(FileExists(prefix + "/" + KW_INSTALL_INCLUDEDIR + "/kerrow/" + h)) << h;

    // The variable is set through env for the child alone, so the test's own environment stays as
    // it is.
    const std::string pc_path = "PKG_CONFIG_PATH=" + libdir + "/pkgconfig";
    const CommandResult siblings = kwtest::Run({"env", pc_path, "pkg-config", "--variable=siblingdir", "kerrow"});
    ASSERT_EQ(siblings.status, 0) << siblings.err;
    const std::string sibling_dir = Trimmed(siblings.out);
    // The path must follow the prefix given at install time, not the one configured.
    EXPECT_EQ(sibling_dir, libdir + "/kerrow");
    for (const char *s : {"libLorquen.so", "libPondra.so", "libTavrin.so", "Fennick"})
        EXPECT_TRUE(FileExists(sibling_dir + "/" + s)) << s;

    const CommandResult flags = kwtest::Run({"env", pc_path, "pkg-config", "--cflags", "--libs", "kerrow"});
    ASSERT_EQ(flags.status, 0) << flags.err;
    std::vector<std::string> cc = {KW_C_COMPILER, std::string(KW_TEST_SOURCE_DIR) + "/examples/kerrow_demo.c"};
    // The flags follow the source file because a linker may drop a library named before the code
    // that needs it.
    for (const std::string &w : Words(flags.out)) cc.push_back(w);
    cc.push_back("-o");
    cc.push_back(tmp.file("kerrow_demo"));
    const CommandResult build = kwtest::Run(cc);
    ASSERT_EQ(build.status, 0) << flags.out << "\n" << build.err;

    // The program needs the installed library by its name.
    const CommandResult dyn = kwtest::Run({"readelf", "-d", tmp.file("kerrow_demo")});
    // readelf prints the names of needed libraries in brackets, so matching them too rules out a
    // path or a longer name.
    EXPECT_NE(dyn.out.find("[libkerrow.so]"), std::string::npos) << dyn.out;
}

}  // namespace
