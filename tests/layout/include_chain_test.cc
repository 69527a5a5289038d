// SPDX-License-Identifier: Apache-2.0
// The folders include only the folders below them: lib/ <- floppyio/, runtime/ <-
// job/ <- vbox/ <- wrapper/. The stand-ins under sim/ share only the support
// library and the two layout headers with the product, so that a stand-in never
// agrees with the controller merely because both use the same code; the product
// never includes the stand-ins or the tests. Reads every #include "..." line of
// the source tree and names each edge that breaks the chain.
#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

const std::string ROOT = VELMARA_SOURCE_DIR;

// What each product folder may include besides itself.
const std::map<std::string, std::set<std::string>> PRODUCT_BELOW = {
    {"lib", {}},
    {"floppyio", {"lib"}},
    {"runtime", {"lib"}},
    {"job", {"lib", "floppyio", "runtime"}},
    {"vbox", {"lib", "floppyio", "runtime", "job"}},
    {"wrapper", {"lib", "floppyio", "runtime", "job", "vbox"}},
};

// Headers of the product that the stand-ins may include besides lib/: the channel
// layout (both sides of the shared block) and the floppy layout (both sides of the
// image). The client stand-in also writes init_data.xml with the runtime's own
// record, so that the two sides can never disagree about that file's format.
const std::set<std::string> SIM_MAY_INCLUDE = {
    "runtime/app_ipc.h",
    "floppyio/floppyio_layout.h",
    "runtime/app_init_data.h",
};

struct EDGE {
    std::string file;   // relative to the root
    int line;
    std::string target; // the included path
};

bool is_source(const std::string& name) {
    auto ends = [&](const char* s) {
        std::string e(s);
        return name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0;
    };
    return ends(".cc") || ends(".h");
}

void collect(const std::string& rel, std::vector<std::string>& files) {
    DIR* d = opendir((ROOT + "/" + rel).c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name[0] == '.') continue;
        std::string child = rel + "/" + name;
        struct stat st;
        if (stat((ROOT + "/" + child).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            collect(child, files);
        } else if (is_source(name)) {
            files.push_back(child);
        }
    }
    closedir(d);
}

std::vector<EDGE> includes_of(const std::string& folder) {
    std::vector<std::string> files;
    collect(folder, files);
    std::vector<EDGE> edges;
    const std::regex line_re("^\\s*#\\s*include\\s+\"([^\"]+)\"");
    for (const std::string& f : files) {
        std::ifstream in(ROOT + "/" + f);
        std::string text;
        int n = 0;
        while (std::getline(in, text)) {
            ++n;
            std::smatch m;
            if (std::regex_search(text, m, line_re)) edges.push_back({f, n, m[1]});
        }
    }
    return edges;
}

std::string top_folder(const std::string& path) {
    size_t slash = path.find('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool is_test_file(const std::string& path) {
    return path.find("_test.cc") != std::string::npos || path.find("_test.h") != std::string::npos;
}

std::string describe(const EDGE& e) {
    return e.file + ":" + std::to_string(e.line) + " includes \"" + e.target + "\"";
}

TEST(IncludeChainTest, ProductFoldersIncludeOnlyFoldersBelowThem) {
    std::vector<std::string> wrong;
    size_t seen = 0;
    for (const auto& [folder, below] : PRODUCT_BELOW) {
        for (const EDGE& e : includes_of(folder)) {
            ++seen;
            // A folder's tests may use the stand-ins and the shared test support.
            if (is_test_file(e.file)) continue;
            std::string to = top_folder(e.target);
            if (to == folder || below.count(to)) continue;
            wrong.push_back(describe(e));
        }
    }
    EXPECT_GT(seen, 100u) << "the product's sources were not found under " << ROOT;
    EXPECT_TRUE(wrong.empty()) << "edges against lib <- floppyio, runtime <- job <- vbox <- wrapper:\n"
                               << ::testing::PrintToString(wrong);
}

TEST(IncludeChainTest, TestsOfAFolderUseNoFolderAboveIt) {
    // A test may lean on the stand-ins and test support, but a lib/ test that
    // needs the controller would tie the bottom of the chain to the top.
    std::vector<std::string> wrong;
    for (const auto& [folder, below] : PRODUCT_BELOW) {
        for (const EDGE& e : includes_of(folder)) {
            if (!is_test_file(e.file)) continue;
            std::string to = top_folder(e.target);
            if (to == folder || below.count(to) || to == "sim" || to == "tests") continue;
            wrong.push_back(describe(e));
        }
    }
    EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

TEST(IncludeChainTest, StandInsShareOnlyTheSupportLibraryAndTheLayouts) {
    std::vector<std::string> wrong;
    for (const char* part : {"sim/vbox", "sim/client", "sim/testsupport"}) {
        for (const EDGE& e : includes_of(part)) {
            std::string to = top_folder(e.target);
            if (to == "sim" || to == "lib" || SIM_MAY_INCLUDE.count(e.target)) continue;
            // The test support is shared by every test program, the stand-ins'
            // own tests among them; those may use anything a test may.
            if (is_test_file(e.file)) continue;
            wrong.push_back(describe(e));
        }
    }
    EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

}  // namespace
