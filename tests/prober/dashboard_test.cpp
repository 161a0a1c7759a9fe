// The shipped Grafana dashboard's structure (Grafana itself is not
// available here): its variables, each panel's place, data source and
// queries, and that every series it asks for is one the prober exports.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "tests/prober/dashboard.h"

namespace {

TEST(Dashboard, PanelsAreWholeAndAskForTheProbersSeries) {
    // load parses without exceptions, so an unreadable file or bad JSON comes back as a discarded
    // value. The assertion after it must stay ahead of the first lookup.
    const nlohmann::json d = dashboard::load(DASHBOARD);
    ASSERT_FALSE(d.is_discarded());
    EXPECT_EQ(d.value("uid", ""), "pathecho");
    EXPECT_FALSE(d.value("title", "").empty());
    std::set<std::string> variables;
    for (const auto &v : d["templating"]["list"]) {
        variables.insert(v.value("name", ""));
    }
    // Comparing whole sets catches a variable added as well as one removed. A new variable also
    // needs a replacement in dashboard::queries if panels use it in their PromQL.
    EXPECT_EQ(variables, (std::set<std::string>{"datasource", "job", "target"}));

    // The man page stands for the list of exported series. If it cannot be read, page is empty and
    // the name searches below fail.
    std::ifstream man(MAN_PAGE);
    std::stringstream text;
    text << man.rdbuf();
    const std::string page = text.str();
    std::set<int> ids;
    std::vector<std::array<int, 4>> boxes;
    int panels = 0;
    for (const auto &panel : d["panels"]) {
        const std::string title = panel.value("title", "");
        SCOPED_TRACE(title);
        EXPECT_FALSE(title.empty());
        EXPECT_TRUE(ids.insert(panel.value("id", -1)).second) << "panel ids are unique";
        const auto &g = panel["gridPos"];
        // A missing x reads as -1, and a missing w or h as 0, so the bounds below reject them.
        // Grafana's grid is 24 columns wide: x 12 with w 12 ends at 24 and just fits.
        const std::array<int, 4> box = {g.value("x", -1), g.value("y", -1), g.value("w", 0), g.value("h", 0)};
        EXPECT_GE(box[0], 0);
        EXPECT_LE(box[0] + box[2], 24);
        EXPECT_GT(box[2], 0);
        EXPECT_GT(box[3], 0);
        for (const auto &other : boxes) {
            // Two boxes are apart when one ends at or before the other's start on either axis.
            // With x 0, w 12 beside x 12, w 12, 0 + 12 <= 12 holds, so touching edges are allowed.
            const bool apart = box[0] + box[2] <= other[0] || other[0] + other[2] <= box[0] ||
                               box[1] + box[3] <= other[1] || other[1] + other[3] <= box[1];
            EXPECT_TRUE(apart) << "panels overlap";
        }
        boxes.push_back(box);
        // Row headings have no queries to check, but they take up grid space, so they are skipped
        // after the overlap test and not counted as panels.
        if (panel.value("type", "") == "row") {
            continue;
        }
        ++panels;
        EXPECT_EQ(panel["datasource"].value("uid", ""), "${datasource}");
        ASSERT_FALSE(panel["targets"].empty());
        std::set<std::string> refs;
        for (const auto &target : panel["targets"]) {
            EXPECT_TRUE(refs.insert(target.value("refId", "")).second);
            const std::string expr = target.value("expr", "");
            EXPECT_FALSE(expr.empty());
            // The match ends at the first character outside a-z and underscore, such as the brace
            // that opens the labels.
            static const std::regex metric(R"((pathecho|process)_[a-z_]+)");
            for (auto m = std::sregex_iterator(expr.begin(), expr.end(), metric); m != std::sregex_iterator(); ++m) {
                std::string name = m->str();
                for (const char *suffix : {"_bucket", "_sum", "_count"}) {
                    // A histogram is exposed as three suffixed series but looked up under its base
                    // name: x_seconds_bucket becomes x_seconds. A name without _seconds keeps its
                    // suffix, as its _count or _sum may be part of the metric's own name.
                    if (name.ends_with(suffix) && name.find("_seconds") != std::string::npos) {
                        name.resize(name.size() - std::string(suffix).size());
                    }
                }
                EXPECT_NE(page.find(name), std::string::npos) << name << " is not in the man page";
            }
        }
    }
    EXPECT_GE(panels, 8);
}

}  // namespace
