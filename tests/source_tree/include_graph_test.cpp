// The include graph of the source tree: no header reaches itself through
// others, and no folder does either (a folder's files may use another
// folder's, or be used by it, not both), so each folder can be read and
// built on top of the ones it uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Graph = std::map<std::string, std::set<std::string>>;

const char *const kSourceFolders[] = {"client", "common", "fuzz", "prober", "server", "tests"};

// Every quoted include of the tree's sources that names a file of the tree,
// as an edge from the including file to it (paths relative to the tree).
Graph file_graph(const fs::path &root) {
    static const std::regex include_line(R"re(^\s*#\s*include\s+"([^"]+)")re");
    Graph graph;
    for (const char *folder : kSourceFolders) {
        for (const fs::directory_entry &entry : fs::recursive_directory_iterator(root / folder)) {
            const fs::path &path = entry.path();
            if (!entry.is_regular_file() || (path.extension() != ".h" && path.extension() != ".cpp")) {
                continue;
            }
            const std::string from = fs::relative(path, root).generic_string();
            std::set<std::string> &to = graph[from];
            std::ifstream in(path);
            std::string line;
            std::smatch match;
            while (std::getline(in, line)) {
                if (std::regex_search(line, match, include_line) && fs::exists(root / match[1].str())) {
                    to.insert(match[1].str());
                }
            }
        }
    }
    return graph;
}

Graph folder_graph(const Graph &files) {
    Graph graph;
    for (const auto &[from, targets] : files) {
        const std::string folder = fs::path(from).parent_path().generic_string();
        for (const std::string &to : targets) {
            const std::string to_folder = fs::path(to).parent_path().generic_string();
            if (to_folder != folder) {
                graph[folder].insert(to_folder);
            }
        }
    }
    return graph;
}

// One cycle of `graph` as "a -> b -> a", or empty when it has none.
std::string find_cycle(const Graph &graph) {
    enum class Mark { kNew, kOpen, kDone };
    std::map<std::string, Mark> marks;
    std::vector<std::string> path;
    std::string cycle;
    // Depth-first; an edge back to a node still open closes a cycle.
    auto visit = [&](auto &self, const std::string &node) -> void {
        marks[node] = Mark::kOpen;
        path.push_back(node);
        const auto edges = graph.find(node);
        if (edges != graph.end()) {
            for (const std::string &next : edges->second) {
                if (!cycle.empty()) {
                    break;
                }
                if (marks[next] == Mark::kOpen) {
                    auto at = std::find(path.begin(), path.end(), next);
                    for (; at != path.end(); ++at) {
                        cycle += *at + " -> ";
                    }
                    cycle += next;
                } else if (marks[next] == Mark::kNew) {
                    self(self, next);
                }
            }
        }
        path.pop_back();
        marks[node] = Mark::kDone;
    };
    for (const auto &entry : graph) {
        if (cycle.empty() && marks[entry.first] == Mark::kNew) {
            visit(visit, entry.first);
        }
    }
    return cycle;
}

TEST(IncludeGraph, FindCycleSeesOneAndOnlyOne) {
    EXPECT_EQ(find_cycle({{"a", {"b"}}, {"b", {"c"}}, {"c", {}}}), "");
    EXPECT_EQ(find_cycle({{"a", {"b"}}, {"b", {"c"}}, {"c", {"b"}}}), "b -> c -> b");
    EXPECT_EQ(find_cycle({{"a", {"a"}}}), "a -> a");
}

TEST(IncludeGraph, NoFileAndNoFolderReachesItself) {
    const Graph files = file_graph(PATHECHO_SOURCE_DIR);
    // The tree was found: a wrong root would pass with nothing read.
    ASSERT_GT(files.size(), 100u);
    ASSERT_GT(files.count("common/sender/packet_codec.h"), 0u);
    EXPECT_EQ(find_cycle(files), "");
    EXPECT_EQ(find_cycle(folder_graph(files)), "");
}

}  // namespace
